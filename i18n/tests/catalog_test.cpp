/*
 * Feeds small JSON texts to the catalogue reader and the table builder, checks how a requested
 * language tag becomes an ordered chain of catalogues, and then holds the real English and Finnish
 * catalogues against key lists and their files on disk. Where a test needs the real catalogues as
 * a map, it builds a fresh one from builtin_catalogues(), so no parsed map is shared between
 * tests. The last test sends the texts of that map through parse_message and compares the argument
 * names of the two languages.
 */
#include "i18n/catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "i18n/format.hpp"
#include "catalog_internal.hpp"

using namespace i18n;

namespace {

// Binary mode keeps the bytes as they are on disk, which the layout comparison needs. A file that
// cannot be opened reads as an empty string, so the caller's own comparison or JSON parse has to
// notice it.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Has no glossary and no note, so both are optional. The refusal cases append to this text, which
// leaves the appended part as the sole reason for a refusal.
const char* const kMinimal = R"({"name": "X", "messages": {"a.b": {"text": "hi"}}})";

// Leading and trailing whitespace, a null note and unknown members, both at the top ("extra") and
// inside an entry ("other"), must all be accepted.
TEST(Catalogue, ReadsNameGlossaryAndTexts) {
  auto f = parse_catalogue(
      "  {\"name\": \"Suomi\", \"glossary\": {\"discussion\": \"keskustelu\"}, \"extra\": 1,\n"
      "   \"messages\": {\"a.b\": {\"text\": \"T\", \"note\": null, \"src\": \"0011aabb\", \"other\": []}}}\n\t");
  ASSERT_TRUE(f.ok()) << f.error().text;
  EXPECT_EQ(f->name, "Suomi");
  EXPECT_EQ(f->glossary.at("discussion"), "keskustelu");
  EXPECT_EQ(f->messages.at("a.b"), "T");
  // If this text did not load by itself, the cases built by appending to it would be refused for
  // the wrong reason.
  ASSERT_TRUE(parse_catalogue(kMinimal).ok());
}

// A member given twice is tried at three depths: at the top, among the message keys and inside one
// entry. A plain JSON document would keep one of the two values and hide the mistake.
TEST(Catalogue, RefusesMalformedFiles) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"text after the object", std::string(kMinimal) + " x"},
      {"a second object", std::string(kMinimal) + "{}"},
      {"no messages", R"({"name": "X"})"},
      {"messages not an object", R"({"name": "X", "messages": []})"},
      {"no name", R"({"messages": {}})"},
      {"name given twice", R"({"name": "X", "name": "Y", "messages": {}})"},
      {"message key given twice", R"({"name": "X", "messages": {"k": {"text": "a"}, "k": {"text": "b"}}})"},
      {"entry member given twice", R"({"name": "X", "messages": {"k": {"text": "a", "text": "b"}}})"},
      {"message without text", R"({"name": "X", "messages": {"k": {"note": "n"}}})"},
      {"text not a string", R"({"name": "X", "messages": {"k": {"text": 3}}})"},
      {"note not a string", R"({"name": "X", "messages": {"k": {"text": "a", "note": 3}}})"},
      {"glossary entry not a string", R"({"name": "X", "glossary": {"a": 1}, "messages": {}})"},
      {"not an object", "[]"},
      {"empty text", ""},
      {"broken JSON", R"({"name": "X", "messages": {)"},
  };
  for (const auto& c : cases) {
    auto f = parse_catalogue(c.text);
    EXPECT_FALSE(f.ok()) << c.what;
  }
}

TEST(Catalogue, ReaderFaultsCarryTheirPosition) {
  auto f = parse_catalogue("{\"name\": \"X\",\n \"messages\": {}} trailing");
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().text.find("line 2"), std::string::npos) << f.error().text;
  EXPECT_EQ(f.error().text.find("[json"), std::string::npos) << f.error().text;
}

// The three bad texts fail in different ways: text after the object, no messages, and a repeated
// name. In each case the tag "fi" becomes the file name in the error, and "en" has to survive
// beside it.
TEST(Catalogue, AFaultyCatalogueIsReportedOnceAndTheOtherStillLoads) {
  const std::string good = kMinimal;
  const std::vector<std::string> bad = {
      good + "\n}",
      R"({"name": "Suomi"})",
      R"({"name": "Suomi", "name": "Suomi", "messages": {}})",
  };
  for (const auto& b : bad) {
    std::vector<BuiltinCatalogue> table = {{"en", good}, {"fi", b}};
    std::string errors;
    CatalogMap m = build_catalogues(table, errors);
    // rfind with position 0 can match only at the start, so this is a prefix test. Together with
    // the next two checks it demands exactly one complete line for each faulty catalogue.
    EXPECT_EQ(errors.rfind("[i18n] fi.json: ", 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_EQ(errors.back(), '\n');
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(m.count("en"));
  }
}

// A repeated tag is no fault, so errors stays empty. "fi" comes first in the table, yet the map
// begins with "en".
TEST(Catalogue, SortsByTagAndTheLaterOfTwoEqualTagsWins) {
  std::vector<BuiltinCatalogue> table = {
      {"fi", R"({"name": "F", "messages": {}})"},
      {"en", R"({"name": "E1", "messages": {}})"},
      {"en", R"({"name": "E2", "messages": {}})"},
  };
  std::string errors;
  CatalogMap m = build_catalogues(table, errors);
  EXPECT_TRUE(errors.empty());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first, "en");
  EXPECT_EQ(m.at("en").name, "E2");
}

TEST(Locale, CandidatesAndNegotiation) {
  struct Case {
    std::string requested;
    std::vector<std::string> chain;
  };
  // Case is ignored and "_" separates like "-": "FI_fi" gives "fi", then the fallback "en". "fin"
  // must not match "fi" as a mere prefix, "-fi" has an empty language part, and "EN" lists English
  // once rather than again as its own fallback.
  const std::vector<Case> cases = {
      {"fi", {"fi", "en"}},     {"fi-FI", {"fi", "en"}}, {"FI_fi", {"fi", "en"}}, {"fi_", {"fi", "en"}},
      {"en-US", {"en"}},        {"sv-SE", {"en"}},       {"", {"en"}},            {"-fi", {"en"}},
      {"EN", {"en"}},           {"fi--x", {"fi", "en"}}, {"fin", {"en"}},         {"de", {"en"}},
  };
  CatalogMap m;
  m.emplace("en", LocaleFile{"English", {}, {}});
  m.emplace("fi", LocaleFile{"Suomi", {}, {}});
  for (const auto& c : cases) {
    auto chain = negotiate_locale(c.requested, m);
    std::vector<std::string> tags;
    for (const auto& [tag, file] : chain) {
      tags.push_back(tag);
      // The chain points into the map it was given, so the map must outlive the chain.
      EXPECT_EQ(file, &m.at(tag));
    }
    EXPECT_EQ(tags, c.chain) << "requested '" << c.requested << "'";
  }
}

// locale_candidates names "en" even when it is not among the available tags; negotiate_locale then
// drops it for want of a catalogue. A caller can therefore get an empty chain.
TEST(Locale, WithoutEnglishOnlyMatchingCatalogues) {
  CatalogMap m;
  m.emplace("fi", LocaleFile{"Suomi", {}, {}});
  EXPECT_EQ(locale_candidates("de", {"fi"}), (std::vector<std::string>{"en"}));
  EXPECT_TRUE(negotiate_locale("de", m).empty());
  EXPECT_EQ(negotiate_locale("fi-FI", m).size(), 1u);
}

// The only test that touches the process-wide language; it runs its steps
// in the order that matters.
TEST(Locale, CurrentLocaleFollowsSetLocale) {
  // Holds only while nothing earlier in the same process has set a language.
  EXPECT_EQ(current_locale(), "en");
  struct Step {
    const char* tag;
    const char* current;
  };
  // Finnish and English alternate so that each fallback has something to replace: "de" after
  // "fi-FI" must give "en", not keep "fi". The last step leaves the process in English again.
  for (const Step& s : {Step{"FI_fi", "fi"}, Step{"", "en"}, Step{"fi-FI", "fi"}, Step{"de", "en"}, Step{"fi", "fi"},
                        Step{"en-US", "en"}}) {
    set_locale(s.tag);
    EXPECT_EQ(current_locale(), s.current) << s.tag;
  }
}

TEST(BuiltinCatalogues, TranslationsOfTheSchemaTexts) {
  using Texts = std::map<std::string, std::string>;
  EXPECT_EQ(translations("schema.discussion.label"), (Texts{{"en", "Discussion"}, {"fi", "Keskustelu"}}));
  EXPECT_EQ(translations("schema.discussion.field.name.placeholder"),
            (Texts{{"en", "Discussion name..."}, {"fi", "Keskustelun nimi..."}}));
  EXPECT_EQ(translations("schema.workspace.label"), (Texts{{"en", "Workspace"}, {"fi", "Työtila"}}));
  // The stored pattern comes back unformatted, with its arms and "#" intact.
  EXPECT_EQ(translations("notify.newMessage.fold").at("fi"),
            "{count, plural, one {# uusi viesti} other {# uutta viestiä}}");
  // An unknown key, an empty key and a key in the wrong case all give an empty map rather than an
  // error.
  EXPECT_TRUE(translations("schema.nope.label").empty());
  EXPECT_TRUE(translations("").empty());
  EXPECT_TRUE(translations("Schema.discussion.label").empty());
}

TEST(BuiltinCatalogues, BothLoadWithoutAFault) {
  std::string errors;
  CatalogMap m = build_catalogues(builtin_catalogues(), errors);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(m.at("en").name, "English");
  EXPECT_EQ(m.at("fi").name, "Suomi");
}

// The key list kept as test data: every key in English, in Finnish all but
// those kept English on purpose, and nothing else in either.
TEST(BuiltinCatalogues, KeySetsEqualTheKeyList) {
  std::set<std::string> english, finnish, kept_english;
  std::istringstream kept(read_file(std::string(I18N_TEST_DATA_DIR) + "/english.txt"));
  for (std::string line; std::getline(kept, line);) {
    // A line is a key, a space and the reason. Without a space, find gives npos and substr takes
    // the whole line as the key.
    if (!line.empty() && line[0] != '#') kept_english.insert(line.substr(0, line.find(' ')));
  }
  std::istringstream list(read_file(std::string(I18N_TEST_DATA_DIR) + "/keys.txt"));
  for (std::string line; std::getline(list, line);) {
    if (line.empty() || line[0] == '#') continue;
    english.insert(line);
    // The expected Finnish set is the English one less the kept keys. Being sets, they cannot show
    // a key that is listed twice.
    if (!kept_english.count(line)) finnish.insert(line);
  }
  std::string errors;
  CatalogMap m = build_catalogues(builtin_catalogues(), errors);
  std::set<std::string> en_keys, fi_keys;
  for (const auto& [k, t] : m.at("en").messages) en_keys.insert(k);
  for (const auto& [k, t] : m.at("fi").messages) fi_keys.insert(k);
  EXPECT_EQ(en_keys, english);
  EXPECT_EQ(fi_keys, finnish);
}

// Another change adds families to the same files; each keeps one layout so
// that edits stay line-sized diffs: two-space indentation, members in byte
// order, UTF-8 unescaped, a final line feed. English entries carry a note,
// Finnish ones the start of the SHA-256 of the English text they translate.
TEST(BuiltinCatalogues, FilesKeepTheirLayoutAndSourceDigests) {
  nlohmann::json en, fi;
  for (auto [name, doc] : {std::pair<const char*, nlohmann::json*>{"en", &en}, {"fi", &fi}}) {
    const std::string text = read_file(std::string(I18N_CATALOGUE_DIR) + "/" + name + ".json");
    *doc = nlohmann::json::parse(text);
    // The JSON library keeps object members sorted by key, so writing the parsed document again
    // gives the one expected layout. Any difference in order, spacing or escaping shows up as
    // unequal text.
    EXPECT_EQ(doc->dump(2, ' ', false) + "\n", text) << name << ".json";
  }
  for (const auto& [key, entry] : en["messages"].items()) {
    EXPECT_TRUE(entry.contains("note") && entry["note"].is_string()) << key;
  }
  for (const auto& [key, entry] : fi["messages"].items()) {
    // A Finnish key with no English entry yields null here, and get throws, which fails the test.
    const std::string english = en["messages"][key]["text"].get<std::string>();
    auto digest = base::sha256(base::ByteView(reinterpret_cast<const uint8_t*>(english.data()), english.size()));
    // Four of the digest's 32 bytes make the eight hex digits of src.
    EXPECT_EQ(entry["src"], base::to_hex(base::ByteView(digest.data(), 4))) << key;
  }
}

}  // namespace

namespace {

// The names of the placeholders a parsed text uses, at any depth.
void argument_names(const std::vector<MessagePart>& parts, std::set<std::string>& out) {
  for (const auto& p : parts) {
    // Literal and Hash parts carry no argument name. For the other three kinds, text is the name.
    if (p.kind == MessagePart::Kind::Argument || p.kind == MessagePart::Kind::Plural ||
        p.kind == MessagePart::Kind::Select)
      out.insert(p.text);
    // Arms nest, so the walk recurses: "{count, plural, one {{name}} other {# {name}}}" gives
    // count and name, each once.
    for (const auto& arm : p.arms) argument_names(arm.parts, out);
  }
}

TEST(BuiltinCatalogues, EveryTextParsesAndFinnishUsesTheEnglishArguments) {
  std::string errors;
  CatalogMap m = build_catalogues(builtin_catalogues(), errors);
  std::map<std::string, std::set<std::string>> english_args;
  // English must come first, because the Finnish pass looks up the names that the English pass
  // stored.
  for (const auto& tag : {"en", "fi"}) {
    for (const auto& [key, text] : m.at(tag).messages) {
      auto parts = parse_message(text);
      ASSERT_TRUE(parts.ok()) << tag << " " << key << ": " << parts.error().text;
      std::set<std::string> names;
      argument_names(*parts, names);
      if (std::string(tag) == "en") english_args[key] = names;
      else EXPECT_EQ(names, english_args.at(key)) << key;
    }
  }
}

}  // namespace
