/*
 * Checks the functions that tidy the catalogue files: stamping each Finnish entry with the start
 * of its English text's digest, writing both files in one layout, and refusing input that cannot
 * be stamped. The tests pass the files as strings and look at the returned texts, so nothing on
 * disk is touched.
 */
#include "catalogue_files.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace i18n::tools;
using nlohmann::json;

namespace {

const char* const kEnglish =
    R"({"name": "English", "messages": {"a": {"text": "Hello", "note": "n"}, "b": {"text": "Bye", "note": "n"}}})";

// The key must exist in the document. A src that is absent or not a string reads as "(none)",
// which no real stamp equals.
std::string src_of(const std::string& fi, const char* key) {
  const json doc = json::parse(fi);
  const json& entry = doc["messages"][key];
  return entry.contains("src") && entry["src"].is_string() ? entry["src"].get<std::string>() : "(none)";
}

TEST(CatalogueFiles, StampIsTheStartOfTheEnglishDigest) {
  // SHA-256("Hello") = 185f8db3…; of the empty text e3b0c442….
  EXPECT_EQ(source_stamp("Hello"), "185f8db3");
  EXPECT_EQ(source_stamp(""), "e3b0c442");
}

// A null src counts as missing and is filled in both cases. An existing stamp is kept even when
// stale, so that an outdated translation stays visible until someone asks for "a" to be restamped.
TEST(CatalogueFiles, FillsMissingStampsAndRenewsOnlyOnRequest) {
  const std::string finnish =
      R"({"name": "Suomi", "messages": {"a": {"text": "Hei", "src": "00000000"}, "b": {"text": "Hei hei", "src": null}}})";
  struct Case {
    const char* what;
    std::set<std::string> restamp;
    const char* a_src;
  };
  for (const Case& c : {Case{"a stale stamp stays", {}, "00000000"}, Case{"restamped", {"a"}, "185f8db3"}}) {
    auto out = tidy_catalogues({kEnglish, finnish}, c.restamp);
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_EQ(src_of(out->fi, "a"), c.a_src) << c.what;
    EXPECT_EQ(src_of(out->fi, "b"), source_stamp("Bye")) << c.what;
  }
}

TEST(CatalogueFiles, WritesTheOneLayout) {
  // The input is compact and has "b" before "a", so spacing and order both have to change.
  auto out = tidy_catalogues({R"({"name":"English","messages":{"b":{"text":"ä","note":"n"},"a":{"text":"x","note":"n"}}})",
                              R"({"name":"Suomi","messages":{}})"},
                             {});
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(out->en,
            "{\n  \"messages\": {\n    \"a\": {\n      \"note\": \"n\",\n      \"text\": \"x\"\n    },\n"
            "    \"b\": {\n      \"note\": \"n\",\n      \"text\": \"ä\"\n    }\n  },\n  \"name\": \"English\"\n}\n");
  EXPECT_EQ(out->fi, "{\n  \"messages\": {},\n  \"name\": \"Suomi\"\n}\n");
  // Running the output through the formatter again must change nothing.
  auto again = canonical_form(out->en);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, out->en);
}

// The English side is sound in every case, so each refusal comes from the Finnish text or the
// restamp set.
TEST(CatalogueFiles, RefusesWhatItCannotStamp) {
  struct Case {
    const char* what;
    std::string fi;
    std::set<std::string> restamp;
  };
  const std::vector<Case> cases = {
      {"Finnish key without English", R"({"name": "Suomi", "messages": {"zz": {"text": "x"}}})", {}},
      {"restamp of a key Finnish lacks", R"({"name": "Suomi", "messages": {}})", {"a"}},
      {"broken JSON", R"({"name": "Suomi", "messages": {)", {}},
      {"messages not an object", R"({"name": "Suomi", "messages": []})", {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(tidy_catalogues({kEnglish, c.fi}, c.restamp).ok()) << c.what;
}

}  // namespace
