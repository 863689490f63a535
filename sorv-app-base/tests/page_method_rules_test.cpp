// Rules the sources keep: every page method is registered through the
// page-method frame, and an RPC code is written as a name of rpc::Code,
// never as a number, outside the codes' own header.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = QUORIN_PROJECT_SOURCE_DIR;

struct Line {
  std::string file;
  size_t number;
  std::string text;
};

// Every line of the C++ sources under `dirs`, comments after `//` cut off.
std::vector<Line> source_lines(const std::vector<std::string>& dirs) {
  std::vector<Line> out;
  for (const auto& dir : dirs) {
    for (const auto& entry : fs::recursive_directory_iterator(kRoot / dir)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      std::ifstream in(entry.path());
      std::string text;
      for (size_t n = 1; std::getline(in, text); ++n) {
        if (auto c = text.find("//"); c != std::string::npos) text.resize(c);
        out.push_back({fs::relative(entry.path(), kRoot).generic_string(), n, text});
      }
    }
  }
  return out;
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string where(const Line& l) { return l.file + ":" + std::to_string(l.number) + ": " + l.text; }

TEST(PageMethodRulesTest, OnlyTheFrameRegistersPageMethods) {
  const auto lines = source_lines({"backend/src", "sorv-app-base/src"});
  ASSERT_FALSE(lines.empty());
  std::vector<std::string> found;
  for (const auto& l : lines) {
    if (l.text.find("register_method(") == std::string::npos) continue;
    // The frame itself, and the methods peers call on their own server (the
    // forum sync's, the file serving's and the lent storage's).
    if (ends_with(l.file, "sorv-app-base/src/page_method.cpp") || ends_with(l.file, "forums/sync.cpp") ||
        ends_with(l.file, "transfer/serve.cpp") || ends_with(l.file, "lending/store_methods.cpp"))
      continue;
    found.push_back(where(l));
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

std::string_view trimmed_end(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool ends_with_word(std::string_view s, std::string_view word) {
  s = trimmed_end(s);
  if (s.size() < word.size() || s.substr(s.size() - word.size()) != word) return false;
  return s.size() == word.size() || !(std::isalnum(static_cast<unsigned char>(s[s.size() - word.size() - 1])) ||
                                      s[s.size() - word.size() - 1] == '_');
}

// True when `line` writes an RPC code as a number from 300 to 599: the code
// of a reply's error, of a failure, Error or refusal, or a constant or field
// holding one.
bool writes_numeric_code(std::string_view line) {
  for (size_t i = 0; i + 3 <= line.size(); ++i) {
    const auto digit = [&](size_t k) { return k < line.size() && std::isdigit(static_cast<unsigned char>(line[k])); };
    const auto word = [&](size_t k) {
      return k < line.size() && (std::isalnum(static_cast<unsigned char>(line[k])) || line[k] == '_');
    };
    if (line[i] < '3' || line[i] > '5' || !digit(i + 1) || !digit(i + 2) || word(i + 3) || (i > 0 && word(i - 1)))
      continue;
    const std::string_view before = trimmed_end(line.substr(0, i));
    std::string_view after = line.substr(i + 3);
    while (!after.empty() && std::isspace(static_cast<unsigned char>(after.front()))) after.remove_prefix(1);
    if (before.empty()) continue;
    const char last = before.back();
    const std::string_view head = before.substr(0, before.size() - 1);
    if (last == '(' || last == '{') {
      for (std::string_view callee : {"error", "failure", "Refusal", "err"})
        if (ends_with_word(head, callee) || trimmed_end(head).ends_with(callee)) return true;
    } else if (last == '=' && !after.empty() && after.front() == ';') {
      // `code = 400;`, `int64_t kForbidden = 403;`
      std::string_view name = trimmed_end(head);
      if (name.ends_with("code")) return true;
      size_t start = name.size();
      while (start > 0 && (std::isalnum(static_cast<unsigned char>(name[start - 1])) || name[start - 1] == '_')) --start;
      std::string_view type = trimmed_end(name.substr(0, start));
      if (ends_with_word(type, "int64_t") || ends_with_word(type, "int")) return true;
    } else if (last == ',' && !after.empty() && after.front() == ')' && before.find("Error(") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(PageMethodRulesTest, RpcCodesAreNamedNeverNumbers) {
  std::vector<std::string> found;
  for (const auto& l : source_lines({"backend/src", "sorv-app-base/src"}))
    if (writes_numeric_code(l.text)) found.push_back(where(l));
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);

  // The check sees what it is meant to see.
  for (const char* bad : {"  std::move(reply).error(400, \"x\");", "return failure(500, t);",
                          "return base::Error(std::move(text), 409);", "  int64_t code = 400;",
                          "constexpr int64_t kForbidden = 403;", "return SyncRefusal{500, m};",
                          "return Refusal{400, \"args must be array\"};"})
    EXPECT_TRUE(writes_numeric_code(bad)) << bad;
  for (const char* fine : {"rpc::error(rpc::Code::Failed, t);", "constexpr size_t kMaxPostTitleChars = 300;",
                           "webshell::SchemeResponse{404, {}, {}}", "text(true, 1, 300)",
                           "inline constexpr uint64_t kForumPageLimit = 500;", "x.max(512)"})
    EXPECT_FALSE(writes_numeric_code(fine)) << fine;
}

}  // namespace
