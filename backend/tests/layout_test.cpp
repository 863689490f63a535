// The backend's sources stand in three layers: the frame the methods run in
// (`frame/`), the features over it, and the application that assembles
// them (`app/` with its public headers). Nothing below the application may
// include it, or a feature could no longer be built and tested without the
// whole boot; and the frame includes no feature, or each feature would
// depend on all the others through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sorv-testing/temp_dir.hpp"

namespace backend {
namespace {

namespace fs = std::filesystem;

// The application's public headers: the entry, the boot and the desktop
// commands.
constexpr std::array<std::string_view, 3> kRoofHeaders = {"backend/app.hpp", "backend/boot.hpp",
                                                          "backend/commands.hpp"};

bool under(const fs::path& path, const fs::path& folder) {
  auto p = path.lexically_normal();
  auto f = folder.lexically_normal();
  auto [end, rest] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return end == f.end();
}

// The name in a `#include "name"` line, if the line is one. Read by hand:
// std::regex sets off g++ 12's maybe-uninitialized warnings in its headers.
std::optional<std::string> quoted_include(const std::string& line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return std::nullopt;
  i = line.find_first_not_of(" \t", i + 1);
  const std::string_view word = "include";
  if (i == std::string::npos || line.compare(i, word.size(), word) != 0) return std::nullopt;
  i = line.find_first_not_of(" \t", i + word.size());
  if (i == std::string::npos || line[i] != '"') return std::nullopt;
  const size_t end = line.find('"', i + 1);
  if (end == std::string::npos) return std::nullopt;
  return line.substr(i + 1, end - i - 1);
}

// "file: include" for every quoted include of a file outside `src/app/`
// that names an application header, by its path from `src/`, from the
// including file, or as a public header.
std::vector<std::string> roof_includes(const fs::path& src) {
  const fs::path roof = src / "app";
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file() || under(entry.path(), roof)) continue;
    const auto ext = entry.path().extension();
    if (ext != ".hpp" && ext != ".cpp" && ext != ".h" && ext != ".inc") continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      const auto include = quoted_include(line);
      if (!include || include->empty()) continue;
      const std::string& named = *include;
      bool upward = std::find(kRoofHeaders.begin(), kRoofHeaders.end(), named) != kRoofHeaders.end();
      for (const fs::path& base : {src, entry.path().parent_path()}) {
        const fs::path target = base / named;
        upward = upward || (fs::exists(target) && under(target, roof));
      }
      if (upward) found.push_back(fs::relative(entry.path(), src).string() + ": " + named);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// "file:line: include" for every quoted include of a file in `src/frame/`
// that names a file of another folder of `src/` (a feature's or the
// application's), by its path from `src/` or from the including file, or
// a public header (which belong to the features and the application too).
std::vector<std::string> frame_upward_includes(const fs::path& src) {
  const fs::path frame = src / "frame";
  std::vector<std::string> found;
  if (!fs::is_directory(frame)) return {"no frame folder under " + src.string()};
  for (const auto& entry : fs::recursive_directory_iterator(frame)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const auto include = quoted_include(line);
      if (!include || include->empty()) continue;
      const std::string& named = *include;
      bool upward = named.starts_with("backend/");
      for (const fs::path& base : {src, entry.path().parent_path()}) {
        const fs::path target = (base / named).lexically_normal();
        if (!under(target, src) || under(target, frame)) continue;
        const fs::path from_src = target.lexically_relative(src);
        upward = upward || (!from_src.empty() && fs::is_directory(src / *from_src.begin()));
      }
      if (upward)
        found.push_back(fs::relative(entry.path(), src).string() + ":" + std::to_string(number) + ": " + named);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(LayoutTest, NothingBelowTheApplicationIncludesIt) {
  const auto found = roof_includes(BACKEND_SOURCE_DIR);
  EXPECT_TRUE(found.empty()) << joined(found);
}

TEST(LayoutTest, TheCheckFindsEveryWayOfReachingUp) {
  sorv_test::TempDir dir;
  const fs::path src = dir.path() / "src";
  auto write = [&](const std::string& name, const std::string& text) {
    fs::create_directories((src / name).parent_path());
    std::ofstream(src / name) << text;
  };
  write("app/registrations.hpp", "#pragma once\n");
  write("app/setup.cpp", "#include \"app/registrations.hpp\"\n#include \"backend/boot.hpp\"\n");
  write("frame/rendered_rows.hpp", "#pragma once\n");

  struct Case {
    const char* file;
    const char* text;
    bool flagged;
  };
  const Case cases[] = {
      {"frame/a.cpp", "#include \"app/registrations.hpp\"\n", true},
      {"discussions/b.cpp", "  #  include \"backend/boot.hpp\"\n", true},
      {"lists/c.hpp", "#include \"../app/registrations.hpp\"\n", true},
      {"forums/statements/d.cpp", "#include \"backend/commands.hpp\"\n", true},
      {"videos/e.cpp", "#include \"frame/rendered_rows.hpp\"\n#include \"backend/shared_state.hpp\"\n", false},
      {"sync/f.cpp", "// #include \"app/registrations.hpp\" only in a comment\n", false},
      {"identities/g.cpp", "#include <app/registrations.hpp>\n", false},
  };
  for (const auto& c : cases) write(c.file, c.text);

  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (!c.flagged) continue;
    const std::string text = c.text;
    const size_t open = text.find('"');
    expected.push_back(std::string(c.file) + ": " + text.substr(open + 1, text.find('"', open + 1) - open - 1));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(joined(roof_includes(src)), joined(expected));
}

TEST(LayoutTest, TheFrameIncludesNoFeature) {
  const auto found = frame_upward_includes(BACKEND_SOURCE_DIR);
  EXPECT_TRUE(found.empty()) << joined(found);
}

TEST(LayoutTest, TheFrameCheckFindsEveryWayOfReachingAFeature) {
  sorv_test::TempDir dir;
  const fs::path src = dir.path() / "src";
  auto write = [&](const std::string& name, const std::string& text) {
    fs::create_directories((src / name).parent_path());
    std::ofstream(src / name) << text;
  };
  write("forums/indexes.hpp", "#pragma once\n");
  write("app/read_schema.hpp", "#pragma once\n");
  write("frame/rendered_sql.hpp", "#pragma once\n");
  write("frame/read_schema.cpp",
        "#include \"frame/read_schema.hpp\"\n"
        "\n"
        "#include \"forums/indexes.hpp\"\n"
        "#include \"rendered_sql.hpp\"\n"
        "  #  include \"../app/read_schema.hpp\"\n"
        "#include \"document-store/sqlite.hpp\"\n"
        "// #include \"forums/indexes.hpp\" only in a comment\n"
        "#include <forums/indexes.hpp>\n");
  write("frame/deeper/rows.hpp", "#include \"../../search/fts.hpp\"\n#include \"backend/shared_state.hpp\"\n");
  write("search/fts.hpp", "#pragma once\n");
  write("videos/playback.cpp", "#include \"frame/read_schema.hpp\"\n#include \"forums/indexes.hpp\"\n");

  EXPECT_EQ(joined(frame_upward_includes(src)),
            "frame/deeper/rows.hpp:1: ../../search/fts.hpp\n"
            "frame/deeper/rows.hpp:2: backend/shared_state.hpp\n"
            "frame/read_schema.cpp:3: forums/indexes.hpp\n"
            "frame/read_schema.cpp:5: ../app/read_schema.hpp\n");
}

}  // namespace
}  // namespace backend
