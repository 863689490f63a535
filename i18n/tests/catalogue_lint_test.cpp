// Keeps the two committed catalogue files whole and consistent: every key of
// the key list and no other, a Finnish text for every key but the few kept
// English on purpose, texts that parse and carry the arguments their
// callers pass, Finnish texts tied to the English text they translate and
// written with the glossary's words, quoted texts kept byte for byte, and
// the compiled-in bytes equal to the files.
//
// Each failure names the file, the key and the rule it breaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "catalog_internal.hpp"
#include "catalogue_files.hpp"
#include "i18n/format.hpp"

using namespace i18n;
using nlohmann::json;

namespace {

// An unset variable gives an empty string, which SetUp turns into a failure before any test body
// runs.
std::string source_dir() {
  const char* dir = std::getenv("QUORIN_SOURCE_DIR");
  return dir ? dir : "";
}

// Bytes are read unchanged because several tests compare whole files exactly. A file that cannot
// be opened gives an empty string, which later shows as an empty key list or as "not a JSON
// object".
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Empty lines and "#" comments are dropped. A data file that cannot be read gives no lines at all,
// so a test that only loops over them would pass unnoticed; callers check a count or a minimum
// besides.
std::vector<std::string> data_lines(const std::string& name) {
  std::istringstream in(read_file(source_dir() + "/i18n/tests/data/" + name));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

// One failure line: where and which rule.
#define LINT_FAIL(file, key, rule) ADD_FAILURE() << (file) << ": " << (key) << ": " << rule

struct KeyList {
  // Kept as a vector, not a set, so that a key listed twice can still be detected.
  std::vector<std::string> all;  // in file order
  // Keys whose Finnish text is left out on purpose (english.txt), each with why.
  std::map<std::string, std::string> english;
};

// Read once, on first use, and shared by the tests after that; a test that needs another list
// changes a copy.
const KeyList& key_list() {
  static const KeyList list = [] {
    KeyList l;
    l.all = data_lines("keys.txt");
    for (const auto& line : data_lines("english.txt")) {
      const auto space = line.find(' ');
      // A line "a.b some reason" splits at the first space into "a.b" and "some reason". A line
      // with no space gets an empty reason, which is reported later instead of being dropped here.
      l.english.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
    return l;
  }();
  return list;
}

// The raw text serves the byte comparisons and the parsed document the lookups.
struct Files {
  std::string en_text, fi_text;
  json en, fi;
};

const Files& files() {
  static const Files f = [] {
    Files out;
    out.en_text = read_file(source_dir() + "/i18n/catalogues/en.json");
    out.fi_text = read_file(source_dir() + "/i18n/catalogues/fi.json");
    // With exceptions turned off, broken JSON gives a discarded value that is not an object. SetUp
    // can then name the file instead of an exception escaping from this initialiser.
    out.en = json::parse(out.en_text, nullptr, false);
    out.fi = json::parse(out.fi_text, nullptr, false);
    return out;
  }();
  return f;
}

// Returns a reference into the cached document or to a static empty object, so it stays valid for
// the whole run. Without a usable "messages" object, loops over the entries do nothing, and the
// key test reports the listed keys as missing. A tag other than "en" selects Finnish.
const json& messages(const char* tag) {
  static const json none = json::object();
  const json& doc = std::string(tag) == "en" ? files().en : files().fi;
  if (!doc.is_object() || !doc.contains("messages") || !doc["messages"].is_object()) return none;
  return doc["messages"];
}

// An entry of the wrong shape reads as an empty text, which the blank-text check then reports.
std::string text_of(const json& entry) {
  return entry.is_object() && entry.contains("text") && entry["text"].is_string() ? entry["text"].get<std::string>()
                                                                                    : std::string();
}

// "schema.discussion.label" belongs to "schema"; a key without a dot is its own family.
std::string family(const std::string& key) { return key.substr(0, key.find('.')); }

// An empty string counts as blank, since all_of holds for an empty range. Only these four ASCII
// characters count as whitespace.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The faults of one catalogue's keys against the key list: a key missing, a
// key not listed, and in Finnish a text for a key kept English or no text
// for any other key. Each is "key: rule".
std::vector<std::string> key_faults(const json& catalogue_messages, bool finnish, const KeyList& keys) {
  // Faults on entries present come first, in the catalogue's order, then those on absent keys in
  // the order of keys.txt. An unlisted key gives only the first fault, even if english.txt names
  // it.
  std::vector<std::string> faults;
  const std::set<std::string> listed(keys.all.begin(), keys.all.end());
  for (const auto& [key, entry] : catalogue_messages.items()) {
    if (!listed.count(key)) faults.push_back(key + ": key not in keys.txt");
    else if (finnish && keys.english.count(key))
      faults.push_back(key + ": kept English in english.txt but has a Finnish text");
  }
  // Absence is the rule for a kept-English key in Finnish, so that case adds nothing. English must
  // have every listed key, whatever english.txt says.
  for (const auto& key : keys.all) {
    if (catalogue_messages.contains(key)) continue;
    if (!finnish) faults.push_back(key + ": listed key missing");
    else if (!keys.english.count(key))
      faults.push_back(key + ": no Finnish text (translate it, or list it in english.txt with why)");
  }
  return faults;
}

class CatalogueLint : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so the tests may index the documents as objects. The
  // directory is checked first because key_list() and files() keep whatever their first call
  // reads.
  void SetUp() override {
    ASSERT_FALSE(source_dir().empty()) << "QUORIN_SOURCE_DIR is not set";
    ASSERT_FALSE(key_list().all.empty()) << "i18n/tests/data/keys.txt is missing or empty";
    ASSERT_TRUE(files().en.is_object()) << "en.json: not a JSON object";
    ASSERT_TRUE(files().fi.is_object()) << "fi.json: not a JSON object";
  }
};

// --- Keys -----------------------------------------------------------------

TEST_F(CatalogueLint, KeyListHasTheFamilyCounts) {
  // These counts must change together with keys.txt. They add up to the 1542 distinct keys
  // expected below.
  const std::map<std::string, int> expected = {
      {"schema", 327},        {"action", 263},         {"settings", 123},        {"forums", 112},
      {"dashboard", 85},      {"workspace", 68},      {"discussion", 51},      {"video", 43},            {"rpcError", 42},
      {"members", 33},        {"channel", 32},         {"gate", 28},             {"schemaForm", 24},
      {"people", 23},         {"common", 20},          {"comment", 20},          {"discover", 20},
      {"albums", 17},         {"music", 17},           {"presentations", 16},    {"gettingStarted", 14},
      {"workspacePublic", 13}, {"splash", 12},         {"file", 11},             {"media", 11},
      {"share", 11},          {"topbar", 11},          {"download", 10},         {"delivery", 8},
      {"invite", 7},          {"profile", 6},          {"sharing", 6},           {"syncStatus", 6},
      {"toast", 6},           {"connectionBanner", 5}, {"notify", 5},            {"channels", 4},
      {"schemaSpec", 4},      {"workspaces", 4},       {"contactPicker", 3},     {"syncStop", 3},
      {"upload", 4},          {"dialog", 2},           {"fileExport", 2},        {"identitySelector", 2},
      {"subscriptions", 2},   {"app", 1},              {"nav", 2},               {"rpc", 1},
      {"shell", 1},           {"time", 1},
  };
  std::map<std::string, int> counted;
  std::set<std::string> seen;
  for (const auto& key : key_list().all) {
    // A repeated key is reported but still counted, so it also upsets the count of its family.
    if (!seen.insert(key).second) LINT_FAIL("keys.txt", key, "listed twice");
    ++counted[family(key)];
  }
  // Comparing whole maps also catches a family that is new or gone, not just a changed number.
  EXPECT_EQ(counted, expected);
  EXPECT_EQ(seen.size(), 1542u);
}

TEST_F(CatalogueLint, KeptEnglishKeysAreFewListedAndSayWhy) {
  // Names and formats only; anything to understand is translated.
  EXPECT_LE(key_list().english.size(), 10u);
  const std::set<std::string> listed(key_list().all.begin(), key_list().all.end());
  for (const auto& [key, why] : key_list().english) {
    if (!listed.count(key)) LINT_FAIL("english.txt", key, "not a key of keys.txt");
    if (blank(why)) LINT_FAIL("english.txt", key, "gives no reason");
  }
}

// The second argument turns on the Finnish rules, under which a key from english.txt must be
// absent.
TEST_F(CatalogueLint, FilesHoldExactlyTheListedKeys) {
  for (const char* tag : {"en", "fi"}) {
    for (const auto& fault : key_faults(messages(tag), std::string(tag) == "fi", key_list()))
      ADD_FAILURE() << tag << ".json: " << fault;
  }
}

// The lint's own check on a copy of the Finnish file with one text taken
// out, read back from a temporary folder as the files are read.
TEST_F(CatalogueLint, AFinnishTextRemovedFromACopyFails) {
  json copy = files().fi;
  ASSERT_FALSE(copy["messages"].empty());
  // The middle key depends on the length of the list, so it moves as keys are added. The next
  // assertion makes sure that the chosen key really has a Finnish text to remove.
  const std::string removed = key_list().all.at(key_list().all.size() / 2);
  ASSERT_EQ(copy["messages"].erase(removed), 1u) << removed;
  // The process id keeps parallel runs of this test out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("catalogue-lint-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "fi.json", std::ios::binary) << copy.dump(2) << "\n"; }
  // The stream above is a temporary, so it is flushed and closed before this read.
  const json reread = json::parse(read_file((dir / "fi.json").string()), nullptr, false);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(reread.is_object());

  // Equality with a single expected fault also proves that nothing else in the file is reported.
  EXPECT_EQ(key_faults(reread["messages"], true, key_list()),
            std::vector<std::string>{removed + ": no Finnish text (translate it, or list it in english.txt with why)"});
  // Kept English on purpose, the same copy passes.
  KeyList with_exception = key_list();
  // Only the copy of the list gets the exception; the cached one serves the other tests.
  with_exception.english.emplace(removed, "a test's exception");
  EXPECT_TRUE(key_faults(reread["messages"], true, with_exception).empty());
  // And the untouched file has a text that english.txt would then forbid.
  EXPECT_EQ(key_faults(messages("fi"), true, with_exception),
            std::vector<std::string>{removed + ": kept English in english.txt but has a Finnish text"});
}

TEST_F(CatalogueLint, FilesAreInTheToolsFormAndLoad) {
  for (auto [file, text] : {std::pair{"en.json", &files().en_text}, std::pair{"fi.json", &files().fi_text}}) {
    auto canonical = tools::canonical_form(*text);
    ASSERT_TRUE(canonical.ok()) << file << ": " << canonical.error().text;
    // Compares bytes, so a different indent, member order or final line feed fails even when the
    // JSON means the same.
    if (*canonical != *text) LINT_FAIL(file, "(whole file)", "not in the tool's form; run i18n-catalogue-tool");
    // The reader refuses a key given twice, which the layout check cannot see.
    auto parsed = parse_catalogue(*text);
    if (!parsed.ok()) LINT_FAIL(file, "(whole file)", "does not load: " << parsed.error().text);
  }
  EXPECT_EQ(files().en["name"], "English");
  EXPECT_EQ(files().fi["name"], "Suomi");
  // The two glossary sizes are fixed on purpose: adding or removing a term must be matched here.
  EXPECT_EQ(files().en["glossary"].size(), 5u);
  EXPECT_EQ(files().fi["glossary"].size(), 26u);
}

TEST_F(CatalogueLint, CompiledInBytesEqualTheFiles) {
  for (const auto& c : builtin_catalogues()) {
    // A tag other than "en" is compared with the Finnish file.
    const std::string& text = c.tag == "en" ? files().en_text : files().fi_text;
    if (c.text != text) LINT_FAIL(std::string(c.tag) + ".json", "(whole file)", "embedded bytes differ: stale build");
  }
  std::string errors;
  CatalogMap m = build_catalogues(builtin_catalogues(), errors);
  EXPECT_EQ(errors.find("[i18n]"), std::string::npos) << errors;
  // With no "[i18n]" line, two entries mean that both tags were loaded and are distinct.
  EXPECT_EQ(m.size(), 2u);
}

// --- Texts ----------------------------------------------------------------


TEST_F(CatalogueLint, TextsParseNotesAndStamps) {
  for (const char* tag : {"en", "fi"}) {
    const std::string file = std::string(tag) + ".json";
    for (const auto& [key, entry] : messages(tag).items()) {
      const std::string text = text_of(entry);
      // Parsing alone would not catch this, since an empty text parses to no parts without an
      // error.
      if (blank(text)) LINT_FAIL(file, key, "text empty or only whitespace");
      if (auto parts = parse_message(text); !parts.ok()) LINT_FAIL(file, key, "does not parse: " << parts.error().text);
    }
  }
  for (const auto& [key, entry] : messages("en").items()) {
    if (!entry.contains("note") || !entry["note"].is_string() || blank(entry["note"].get<std::string>()))
      LINT_FAIL("en.json", key, "no note for translators");
  }
  for (const auto& [key, entry] : messages("fi").items()) {
    // Keys unknown to English are reported by the key test. Skipping them also matters because
    // indexing a const document with an absent key is not allowed.
    if (!messages("en").contains(key)) continue;
    // The stamp is computed afresh from the present English text. Editing that text changes the
    // stamp, and the Finnish entry fails until it is stamped anew.
    const std::string stamp = tools::source_stamp(text_of(messages("en")[key]));
    if (!entry.contains("src") || entry["src"] != stamp)
      LINT_FAIL("fi.json", key, "src is not the English text's stamp " << stamp
                                    << ": retranslate, then i18n-catalogue-tool --restamp " << key);
  }
}

// --- Arguments ------------------------------------------------------------

// Every argument of a parsed text at any depth: name -> kind, and for each
// select its selectors; plurals are checked for their arms on the way.
struct Arguments {
  std::map<std::string, std::string> kinds;  // "text", "plural", "select"
  // Selectors are gathered over all uses of an argument and only for selects. Plural arms may
  // differ between the languages.
  std::map<std::string, std::set<std::string>> selectors;
  std::map<std::string, std::vector<std::string>> top_selectors;  // as written, outermost use
  // Messages without file or key; the caller adds both.
  std::vector<std::string> faults;
};

void collect(const std::vector<MessagePart>& parts, Arguments& a) {
  for (const auto& p : parts) {
    const char* kind = p.kind == MessagePart::Kind::Argument ? "text"
                       : p.kind == MessagePart::Kind::Plural ? "plural"
                       : p.kind == MessagePart::Kind::Select ? "select"
                                                             : nullptr;
    // Literal and Hash parts name no argument.
    if (!kind) continue;
    // A chosen value may also be shown ({role, select, … other {{role}}}):
    // the argument counts as the choosing kind.
    auto [it, fresh] = a.kinds.emplace(p.text, kind);
    // The order of uses does not matter. "{role}" before "{role, select, …}" is raised from text
    // to select, and a later plain use leaves select as it is. Only plural and select on the same
    // name clash.
    if (!fresh && it->second != kind) {
      if (it->second == "text") it->second = kind;
      else if (std::string(kind) != "text")
        a.faults.push_back("'" + p.text + "' used as " + it->second + " and " + kind);
    }
    std::vector<std::string> written;
    for (const auto& arm : p.arms) {
      written.push_back(arm.selector);
      if (p.kind == MessagePart::Kind::Select) a.selectors[p.text].insert(arm.selector);
      collect(arm.parts, a);
    }
    if (p.kind == MessagePart::Kind::Plural) {
      // Either form covers a count of one: "one" goes by the language's plural rule, "=1" by the
      // exact number.
      const bool has_one = std::count(written.begin(), written.end(), "one") + std::count(written.begin(), written.end(), "=1") > 0;
      if (!has_one) a.faults.push_back("plural '" + p.text + "' has neither 'one' nor '=1'");
    }
    // Plain arguments have no arms and are left out. The parser requires an "other" arm, so each
    // plural or select has an entry here, which signature() relies on.
    if (!written.empty()) a.top_selectors.emplace(p.text, written);
  }
}

// A text that does not parse gives an empty result, not a failure; the parse test reports it.
Arguments arguments_of(const std::string& text) {
  Arguments a;
  if (auto parts = parse_message(text); parts.ok()) collect(*parts, a);
  return a;
}

// "name select(a b c); other plural(one other); plain" as in choosing.txt.
std::string signature(const Arguments& a) {
  std::string s;
  // The map gives the names in byte order, not text order: "{name} {count, plural, one {#} other
  // {#}}" becomes "count plural(one other); name". Selectors keep their written order.
  for (const auto& [name, kind] : a.kinds) {
    if (!s.empty()) s += "; ";
    s += name;
    if (kind == "text") continue;
    s += " " + kind + "(";
    const auto& sel = a.top_selectors.at(name);
    for (size_t i = 0; i < sel.size(); ++i) s += (i ? " " : "") + sel[i];
    s += ")";
  }
  return s;
}

// The first loop reports contradictions within one text, the second compares the languages.
// Selectors are compared as sets, so Finnish may order its arms differently, but a renamed one
// fails because callers pass the English names as values.
TEST_F(CatalogueLint, FinnishKeepsTheEnglishArguments) {
  for (const char* tag : {"en", "fi"}) {
    for (const auto& [key, entry] : messages(tag).items()) {
      for (const auto& f : arguments_of(text_of(entry)).faults) LINT_FAIL(std::string(tag) + ".json", key, f);
    }
  }
  for (const auto& [key, entry] : messages("fi").items()) {
    if (!messages("en").contains(key)) continue;
    const Arguments en = arguments_of(text_of(messages("en")[key]));
    const Arguments fi = arguments_of(text_of(entry));
    if (fi.kinds != en.kinds) LINT_FAIL("fi.json", key, "arguments differ from English: " << signature(fi) << " vs " << signature(en));
    if (fi.selectors != en.selectors) LINT_FAIL("fi.json", key, "select selectors differ from English");
  }
}

TEST_F(CatalogueLint, ChoosingTextsAreExactlyTheListedOnes) {
  std::map<std::string, std::string> expected;  // key -> signature
  for (const auto& line : data_lines("choosing.txt")) {
    // Splits at the first ": ", so "k: count plural(one other)" gives the key "k" and the
    // signature after it.
    auto colon = line.find(": ");
    expected.emplace(line.substr(0, colon), line.substr(colon + 2));
  }
  // Must change together with choosing.txt; it also fails if that file cannot be read.
  EXPECT_EQ(expected.size(), 49u);
  for (const auto& [key, entry] : messages("en").items()) {
    const Arguments a = arguments_of(text_of(entry));
    const bool chooses = std::any_of(a.kinds.begin(), a.kinds.end(), [](const auto& k) { return k.second != "text"; });
    auto it = expected.find(key);
    if (chooses && it == expected.end()) LINT_FAIL("en.json", key, "chooses but is not in choosing.txt");
    // A listed text that no longer chooses fails here too, because its signature has lost the
    // parentheses.
    if (it != expected.end() && signature(a) != it->second)
      LINT_FAIL("en.json", key, "arguments '" << signature(a) << "', expected '" << it->second << "'");
  }
  for (const auto& [key, sig] : expected) {
    if (!messages("en").contains(key)) LINT_FAIL("en.json", key, "listed choosing text missing");
  }
}

// --- Copies ---------------------------------------------------------------

// Lower case for ASCII and the Finnish letters; other bytes stay.
std::string fold_case(std::string s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') s[i] = static_cast<char>(c - 'A' + 'a');
    // In UTF-8 these letters are the byte 0xC3 and a second byte whose lower-case form lies 0x20
    // higher: Ä is C3 84 and ä is C3 A4. The length never changes, so editing in place works.
    if (c == 0xC3 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d == 0x84 || d == 0x96 || d == 0x85) s[i + 1] = static_cast<char>(d + 0x20);  // Ä Ö Å
    }
  }
  return s;
}

// `term` occurs in `text` (both folded) as a whole word or words.
bool has_word(const std::string& text, const std::string& term) {
  // Expects folded text, as an upper-case letter would pass for a word boundary. Every non-ASCII
  // byte counts as a letter, while digits and hyphens end a word.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80; };
  // The search goes on after a hit inside a longer word: for "share" in "shared share", the hit at
  // 0 is followed by "d", and the one at 7 succeeds.
  for (size_t at = text.find(term); at != std::string::npos; at = text.find(term, at + 1)) {
    const bool start = at == 0 || !letter(text[at - 1]);
    const size_t end = at + term.size();
    if (start && (end == text.size() || !letter(text[end]))) return true;
  }
  return false;
}

// The words a reader sees: the literal parts at every depth, without
// argument names and selectors ("peer {…}" is no use of the word).
void shown_text(const std::vector<MessagePart>& parts, std::string& out) {
  for (const auto& p : parts) {
    if (p.kind == MessagePart::Kind::Literal) out += p.text;
    // The space after each part keeps the words around a placeholder apart: "peer{x}s" must not
    // read as "peers".
    out += ' ';
    for (const auto& arm : p.arms) shown_text(arm.parts, out);
  }
}

// Gives an empty string for a text that does not parse, so no glossary term is looked for in it.
std::string shown_text(const std::string& text) {
  std::string out;
  if (auto parts = parse_message(text); parts.ok()) shown_text(*parts, out);
  return out;
}

// The first four letters (code points) of a word.
std::string stem(const std::string& word) {
  size_t bytes = 0;
  // Counts letters but cuts at bytes, taking continuation bytes along with their lead byte.
  // "työtila" gives "työt", which is five bytes; a shorter word comes back whole.
  for (int letters = 0; letters < 4 && bytes < word.size(); ++letters) {
    ++bytes;
    while (bytes < word.size() && (static_cast<unsigned char>(word[bytes]) & 0xC0) == 0x80) ++bytes;
  }
  return word.substr(0, bytes);
}

TEST_F(CatalogueLint, FinnishTextsAreTranslatedWithTheGlossary) {
  std::map<std::string, std::string> reviewed;
  for (const auto& line : data_lines("reviewed.txt")) {
    auto space = line.find(' ');
    // The reason is compulsory, since a line here exempts its key from both checks below.
    ASSERT_NE(space, std::string::npos) << "reviewed.txt: '" << line << "' gives no reason";
    EXPECT_TRUE(messages("fi").contains(line.substr(0, space))) << "reviewed.txt: " << line.substr(0, space) << ": no Finnish text";
    reviewed.emplace(line.substr(0, space), line.substr(space + 1));
  }
  std::vector<std::pair<std::string, std::string>> glossary;  // folded English term, folded Finnish stem
  for (const auto& [term, word] : files().fi["glossary"].items())
    glossary.emplace_back(fold_case(term), fold_case(stem(word.get<std::string>())));
  for (const auto& [key, entry] : messages("fi").items()) {
    if (reviewed.count(key) || !messages("en").contains(key)) continue;
    const std::string english = text_of(messages("en")[key]);
    const std::string finnish = text_of(entry);
    if (finnish == english) {
      LINT_FAIL("fi.json", key, "Finnish text equals the English one (list it in reviewed.txt if meant)");
      // One failure is enough for an untranslated text; the glossary check would only repeat it.
      continue;
    }
    const std::string en_folded = fold_case(shown_text(english)), fi_folded = fold_case(shown_text(finnish));
    for (const auto& [term, fi_stem] : glossary) {
      // The English term must stand as a whole word, but the Finnish stem may occur anywhere,
      // because Finnish inflects and compounds its words. For "keskustelu" the stem is "kesk",
      // which also finds "keskustelun".
      if (has_word(en_folded, term) && fi_folded.find(fi_stem) == std::string::npos)
        LINT_FAIL("fi.json", key, "English has '" << term << "' but the Finnish text lacks '" << fi_stem << "'");
    }
  }
}

// --- Quoted texts ---------------------------------------------------------

TEST_F(CatalogueLint, QuotedTextsAreKeptByteForByte) {
  size_t checked = 0;
  for (const auto& line : data_lines("quoted.tsv")) {
    auto tab1 = line.find('\t');
    ASSERT_NE(tab1, std::string::npos) << "quoted.tsv: " << line;
    auto tab2 = line.find('\t', tab1 + 1);
    const std::string tag = line.substr(0, tab1);
    const std::string key = line.substr(tab1 + 1, tab2 - tab1 - 1);
    // Everything after the second tab belongs to the text, so further tabs in it are kept.
    const std::string text = line.substr(tab2 + 1);
    const json& m = messages(tag == "fi" ? "fi" : "en");
    if (!m.contains(key)) LINT_FAIL(tag + ".json", key, "quoted key missing");
    else if (text_of(m[key]) != text)
      LINT_FAIL(tag + ".json", key, "text '" << text_of(m[key]) << "' differs from the quoted '" << text << "'");
    ++checked;
  }
  // Without this, an unreadable or empty quoted.tsv would pass with nothing compared.
  EXPECT_GT(checked, 0u);
}

}  // namespace
