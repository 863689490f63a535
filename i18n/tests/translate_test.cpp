#include "i18n/catalog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "catalog_internal.hpp"

using namespace i18n;

namespace {

const char* const kFoldKey = "notify.newMessage.fold";

// Runs in one process with its own steps in order: the language is
// process-wide.
TEST(Translate, BuiltInCataloguesFollowTheLocaleAndFallBack) {
  struct Case {
    const char* locale;
    const char* key;
    std::vector<MessageArg> args;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"fi", kFoldKey, {{"count", 3.0}}, "3 uutta viestiä"},
      {"fi", kFoldKey, {{"count", 1.0}}, "1 uusi viesti"},
      {"de", kFoldKey, {{"count", 3.0}}, "3 new messages"},
      // Every built-in key has its Finnish text (the fallback to English is
      // checked over injected catalogues below).
      {"fi", "schema.workspace.label", {}, "Työtila"},
      {"fi", "forums.title", {}, "Foorumit"},
      {"fi", "notify.newMessage.title", {{"title", std::string("Kahvi")}}, "Uusi viesti: Kahvi"},
      // Unknown keys come back as themselves.
      {"en", "no.such.key", {}, "no.such.key"},
      {"fi", "no.such.key", {}, "no.such.key"},
      {"fi", "", {}, ""},
      {"fi", "Notify.someone", {}, "Notify.someone"},
      // A missing argument stays visible; values are never read as message text.
      {"en", "notify.newMessage.title", {}, "New message in {title}"},
      {"en", "notify.newMessage.title", {{"title", std::string("{x} #")}}, "New message in {x} #"},
      {"en", "notify.newMessage.body", {{"author", std::string("{text}")}, {"text", std::string("hi")}},
       "{text}: hi"},
  };
  for (const auto& c : cases) {
    set_locale(c.locale);
    EXPECT_EQ(translate(c.key, c.args), c.expected) << c.locale << " " << c.key;
  }
  set_locale("en");
}

// Catalogues built from given texts through the same reader as the built-in
// ones, so each case shows one rule of the chain.
struct Tables {
  CatalogMap map;
  explicit Tables(const std::vector<BuiltinCatalogue>& table) {
    std::string errors;
    map = build_catalogues(table, errors);
    EXPECT_EQ(errors, "");
  }
  std::string translate(std::string_view locale, std::string_view key, const std::vector<MessageArg>& args) const {
    return translate_in(negotiate_locale(locale, map), key, args);
  }
};

TEST(Translate, ChainRulesOverInjectedCatalogues) {
  const std::string plural = R"({"name": "X", "messages": {"k": {"text": "{n, plural, one {A} other {B}}"}}})";
  const std::string empty = R"({"name": "X", "messages": {}})";
  struct Case {
    const char* what;
    std::vector<BuiltinCatalogue> table;
    const char* locale;
    std::vector<MessageArg> args;
    const char* expected;
  };
  const std::vector<Case> cases = {
      // An English fallback is formatted with English plural rules.
      {"fallback keeps English rules", {{"en", plural}, {"fr", empty}}, "fr", {{"n", 0.0}}, "B"},
      {"own catalogue uses its rules", {{"en", plural}, {"fr", plural}}, "fr", {{"n", 0.0}}, "A"},
      // The first catalogue that has the key decides, even with a broken text.
      {"unparsable text comes back unchanged",
       {{"en", R"({"name": "E", "messages": {"k": {"text": "ok"}}})"},
        {"fi", R"({"name": "F", "messages": {"k": {"text": "{"}}})"}},
       "fi",
       {},
       "{"},
      {"unparsable English text", {{"en", R"({"name": "E", "messages": {"k": {"text": "a {b"}}})"}}, "en", {}, "a {b"},
  };
  for (const auto& c : cases) {
    Tables t(c.table);
    EXPECT_EQ(t.translate(c.locale, "k", c.args), c.expected) << c.what;
  }
}

TEST(Translate, WithoutEnglishOnlyTheMatchingCatalogueAnswers) {
  // English refused by the reader: tags without another match give an
  // empty chain and so the key.
  std::vector<BuiltinCatalogue> table = {{"en", R"({"name": "E"})"},
                                         {"fi", R"({"name": "F", "messages": {"k": {"text": "suomeksi"}}})"}};
  std::string errors;
  CatalogMap map = build_catalogues(table, errors);
  EXPECT_EQ(errors.rfind("[i18n] en.json: ", 0), 0u) << errors;
  EXPECT_EQ(translate_in(negotiate_locale("de", map), "k", {}), "k");
  EXPECT_EQ(translate_in(negotiate_locale("fi", map), "k", {}), "suomeksi");
}

TEST(Translate, ConcurrentTranslationsSeeOneLanguageEach) {
  const std::vector<MessageArg> args = {{"count", 2.0}};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        const std::string s = translate(kFoldKey, args);
        if (s != "2 new messages" && s != "2 uutta viestiä") bad.fetch_add(1);
      }
    });
  }
  std::thread switcher([&] {
    for (int n = 0; !stop.load(); ++n) set_locale(n % 2 ? "fi" : "en");
  });
  for (auto& r : readers) r.join();
  stop = true;
  switcher.join();
  EXPECT_EQ(bad.load(), 0);
  set_locale("en");
}

}  // namespace
