// The typed settings of the state documents on their own: the checks of one
// entry, the merge of a device's effective settings from its levels, and
// the match texts of the layers.
#include <gtest/gtest.h>

#include "app_state/effective.hpp"
#include "app_state/settings.hpp"
#include "sorv-testing/cbor_builders.hpp"

namespace backend {
namespace state_settings_test {
namespace {

using app_state::SettingScope;
using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::Bool;
using sorv_test::I;
using sorv_test::M;
using sorv_test::MK;
using sorv_test::Null;
using sorv_test::T;
using sorv_test::U;

// Takes the value by copy, so the const case tables below can pass their entries and keep them.
// The result is unwrapped with no check of its own, so a fixture has to be a value that from_value
// accepts.
store::Document doc(CborValue v) { return std::move(store::Document::from_value(std::move(v))).value(); }

// The cases fix which message wins when several rules are broken: the form of the name comes
// first, then the form of the key, then whether the name is registered, then the scope. "x.y" with
// key "a b" therefore reports the name, while "nope" with key "a.b" reports the key and not the
// unknown setting.
TEST(SettingEntryCheck, RefusesInTheOrderOfItsRules) {
  const auto registry = app_state::setting_registry();
  // Held as a std::string so that a literal can be joined in front of it with +. The offending
  // name or key is that prefix, so an empty name and an empty key both give exactly this text.
  const std::string invalid = " is not a valid key or id (use A-Z a-z 0-9 _ -)";
  struct Case {
    const char* what;
    std::string name, key;
    SettingScope scope;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"pull root at User", "pullRoots", "ab12", SettingScope::User, ""},
      {"pull root at Host", "pullRoots", "AB_c-9", SettingScope::Host, ""},
      {"lending at Host", "lending", "00ff", SettingScope::Host, ""},
      {"lending at User", "lending", "00ff", SettingScope::User, "setting lending cannot be set at User scope"},
      {"pull root at Group", "pullRoots", "00ff", SettingScope::Group, "setting pullRoots cannot be set at Group scope"},
      {"pull root at Local", "pullRoots", "00ff", SettingScope::Local, "setting pullRoots cannot be set at Local scope"},
      {"unknown", "nope", "00ff", SettingScope::User, "unknown setting nope"},
      {"names are case-sensitive", "PullRoots", "00ff", SettingScope::User, "unknown setting PullRoots"},
      {"key with a dot", "pullRoots", "a.b", SettingScope::User, "a.b" + invalid},
      {"key with a blank", "pullRoots", "a b", SettingScope::User, "a b" + invalid},
      {"key with a non-ASCII letter", "pullRoots", "\xC3\xA9", SettingScope::User, "\xC3\xA9" + invalid},
      {"empty key", "pullRoots", "", SettingScope::User, invalid},
      {"empty name", "", "ab", SettingScope::User, invalid},
      {"bad name before bad key", "x.y", "a b", SettingScope::User, "x.y" + invalid},
      {"bad key before unknown name", "nope", "a.b", SettingScope::User, "a.b" + invalid},
  };
  for (const auto& c : cases) {
    // A pass is mapped to the empty string, which lets one comparison cover both the entries that
    // pass and the exact text of each refusal.
    auto r = app_state::check_setting_entry(registry, c.name, c.key, c.scope);
    EXPECT_EQ(r.ok() ? std::string() : r.error().text(), c.error) << c.what;
  }
  EXPECT_EQ(std::string(invalid).front(), ' ') << "an empty key's message begins with the blank";
}

// The path built from a name and a key is also the key of the update. Since the entry check
// refuses a dot in either part, a checked entry always gives a path of three segments.
TEST(SettingEntryCheck, EntryPathsAndUpdates) {
  EXPECT_EQ(app_state::setting_entry_path("lending", "ab"), "settings.lending.ab");
  EXPECT_EQ(app_state::status_entry_path("backups", "cd"), "status.backups.cd");
  // A value goes into set under the full path, and nullopt puts the path into unset instead. Each
  // call fills one side and leaves the other empty, so an entry is never set and removed by the
  // same update.
  auto set = app_state::entry_update("settings.lending.ab", U(5));
  EXPECT_EQ(set.set.size(), 1u);
  EXPECT_EQ(set.set.at("settings.lending.ab"), U(5));
  EXPECT_TRUE(set.unset.empty());
  auto unset = app_state::entry_update("settings.lending.ab", std::nullopt);
  EXPECT_TRUE(unset.set.empty());
  EXPECT_EQ(unset.unset, std::vector<std::string>{"settings.lending.ab"});
}

// ---- Merge ---------------------------------------------------------------------

CborValue app_with(std::vector<std::pair<std::string, CborValue>> fields) {
  // The fixed fields come first and the caller's are appended as they are. Unlike host_with,
  // nothing is replaced here, so passing "_type" or "v" would list that key twice.
  std::vector<std::pair<std::string, CborValue>> all{{"_type", T("appState")}, {"v", U(1)}};
  for (auto& f : fields) all.push_back(std::move(f));
  return M(std::move(all));
}
CborValue host_with(std::vector<std::pair<std::string, CborValue>> fields) {
  // The default facts are what the layer cases rely on: "os:linux" and "type:desktop" match this
  // host and "os:windows" does not. Changing them changes which layers apply in the merge tests.
  std::vector<std::pair<std::string, CborValue>> all{
      {"_type", T("hostState")},
      {"v", U(1)},
      {"facts", M({{"type", T("desktop")}, {"os", T("linux")}, {"version", T("0.1.22")}})}};
  // A field whose name is already present takes over the default's value in place, so the map gets
  // no duplicate key. For example, "facts" would replace the desktop and linux facts, while
  // "settings" is new and is appended. The move is made only when nothing was replaced, since the
  // inner loop still reads f.
  for (auto& f : fields) {
    bool replaced = false;
    for (auto& a : all)
      if (a.first == f.first) a.second = f.second, replaced = true;
    if (!replaced) all.push_back(std::move(f));
  }
  return M(std::move(all));
}
// The match is a CborValue and not a string so that a case can give a number there. Without a
// priority the key is left out altogether, which is the form the "sorts as 0" case needs.
CborValue layer(CborValue match, std::optional<CborValue> priority, CborValue settings) {
  std::vector<std::pair<std::string, CborValue>> m{{"match", std::move(match)}, {"settings", std::move(settings)}};
  if (priority) m.emplace_back("priority", std::move(*priority));
  return M(std::move(m));
}
CborValue roots(std::vector<std::pair<std::string, CborValue>> e) { return M({{"pullRoots", M(std::move(e))}}); }

// The registry, plus a setting that layers may give (neither registered
// setting allows Group scope).
app_state::SettingsRegistry with_layered() {
  auto r = app_state::setting_registry();
  // The entry gives the default value, the name, the scopes that may set it, and the type. Local
  // is not among the scopes, and Group is the one that lets a layer's value through.
  r.settings.push_back(
      {M(), "layered", {SettingScope::User, SettingScope::Group, SettingScope::Host}, app_state::SettingType::Map});
  return r;
}
CborValue layered(std::vector<std::pair<std::string, CborValue>> e) { return M({{"layered", M(std::move(e))}}); }

TEST(MergeSettings, LevelsLayersAndTheirOrder) {
  const auto registry = with_layered();
  // A nullopt document means that the device or the app has no state at all, which differs from a
  // document without settings: with no hostState there are no facts to match, so no layer applies.
  struct Case {
    const char* what;
    std::optional<CborValue> app, host;
    CborValue pull_roots, lending, layered;
  };
  // Maps merge key by key, and the later level wins a shared key. With a=1, b=1 from the user and
  // b=2, c=2 from the host, the result is a=1, b=2, c=2. Layers run from low to high priority,
  // then by id, so the last one applied wins: at equal priority a, aa and b each write k, which
  // ends as "b", while the key that each layer alone sets survives. A layer of priority 9 still
  // loses k to the host.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, M(), M(), M()},
      {"no settings", app_with({}), host_with({}), M(), M(), M()},
      {"user and host merge, host wins a shared key", app_with({{"settings", roots({{"a", U(1)}, {"b", U(1)}})}}),
       host_with({{"settings", roots({{"b", U(2)}, {"c", U(2)}})}}), M({{"a", U(1)}, {"b", U(2)}, {"c", U(2)}}), M(),
       M()},
      {"lending in the appState is ignored", app_with({{"settings", M({{"lending", M({{"x", U(9)}})}})}}),
       host_with({}), M(), M(), M()},
      {"lending and pullRoots in a layer are ignored",
       app_with({{"layers", M({{"l", layer(T("type:desktop"), std::nullopt,
                                           M({{"lending", M({{"x", U(9)}})}, {"pullRoots", M({{"y", U(9)}})}}))}})}}),
       host_with({}), M(), M(), M()},
      {"lending in the hostState is used", app_with({}), host_with({{"settings", M({{"lending", M({{"x", U(9)}})}})}}),
       M(), M({{"x", U(9)}}), M()},
      {"pullRoots as text at Host is skipped", app_with({{"settings", roots({{"a", U(1)}})}}),
       host_with({{"settings", M({{"pullRoots", T("zz")}})}}), M({{"a", U(1)}}), M(), M()},
      {"priorities 5 and -1 apply -1 first",
       app_with({{"layers", M({{"hi", layer(T("os:linux"), I(5), layered({{"k", T("five")}}))},
                               {"lo", layer(T("os:linux"), I(-1), layered({{"k", T("minus one")}}))}})}}),
       host_with({}), M(), M(), M({{"k", T("five")}})},
      {"equal priorities by id: a, aa, b",
       app_with({{"layers", M({{"b", layer(T("os:linux"), I(1), layered({{"k", T("b")}, {"b", U(1)}}))},
                               {"aa", layer(T("os:linux"), I(1), layered({{"k", T("aa")}, {"aa", U(1)}}))},
                               {"a", layer(T("os:linux"), I(1), layered({{"k", T("a")}, {"a", U(1)}}))}})}}),
       host_with({}), M(), M(), M({{"a", U(1)}, {"aa", U(1)}, {"b", U(1)}, {"k", T("b")}})},
      {"id a before id aa",
       app_with({{"layers", M({{"aa", layer(T("os:linux"), std::nullopt, layered({{"k", T("aa")}}))},
                               {"a", layer(T("os:linux"), std::nullopt, layered({{"k", T("a")}}))}})}}),
       host_with({}), M(), M(), M({{"k", T("aa")}})},
      {"no priority sorts as 0",
       app_with({{"layers", M({{"a", layer(T("os:linux"), I(1), layered({{"k", T("one")}}))},
                               {"b", layer(T("os:linux"), std::nullopt, layered({{"k", T("zero")}}))}})}}),
       host_with({}), M(), M(), M({{"k", T("one")}})},
      {"a match that is a number is skipped",
       app_with({{"layers", M({{"a", layer(I(1), std::nullopt, layered({{"k", U(1)}}))}})}}), host_with({}), M(), M(),
       M()},
      {"a layer that does not match is skipped",
       app_with({{"layers", M({{"a", layer(T("os:windows"), std::nullopt, layered({{"k", U(1)}}))}})}}),
       host_with({}), M(), M(), M()},
      {"user, then layers, then host",
       app_with({{"settings", layered({{"u", U(1)}, {"k", T("user")}})},
                 {"layers", M({{"a", layer(T("os:linux"), I(9), layered({{"k", T("layer")}, {"l", U(1)}}))}})}}),
       host_with({{"settings", layered({{"k", T("host")}})}}), M(), M(),
       M({{"k", T("host")}, {"l", U(1)}, {"u", U(1)}})},
      {"no hostState: no layer",
       app_with({{"layers", M({{"a", layer(T("os:linux"), std::nullopt, layered({{"k", U(1)}}))}})}}), std::nullopt,
       M(), M(), M()},
      {"non-text keys are left out", app_with({{"settings", M({{"pullRoots", MK({{I(1), U(1)}, {T("a"), U(2)}})}})}}),
       host_with({}), M({{"a", U(2)}}), M(), M()},
      {"a null entry stays as null", app_with({{"settings", roots({{"a", Null()}})}}), host_with({}),
       M({{"a", Null()}}), M(), M()},
      {"settings that are not a map count as empty", app_with({{"settings", A({U(1)})}}),
       host_with({{"settings", T("x")}}), M(), M(), M()},
  };
  for (const auto& c : cases) {
    std::optional<store::Document> app, host;
    if (c.app) app = doc(*c.app);
    if (c.host) host = doc(*c.host);
    auto merged = app_state::merge_settings(registry, app, host, {});
    // The merge yields an entry for every registered setting even if no level gives it. This is an
    // ASSERT because the at() calls below need all three names to be there.
    ASSERT_EQ(merged.size(), 3u) << c.what;
    EXPECT_EQ(merged.at("pullRoots").debug(), c.pull_roots.debug()) << c.what;
    EXPECT_EQ(merged.at("lending").debug(), c.lending.debug()) << c.what;
    EXPECT_EQ(merged.at("layered").debug(), c.layered.debug()) << c.what;
  }
  // The registry as it is: defaults only, empty maps.
  auto plain = app_state::merge_settings(app_state::setting_registry(), std::nullopt, std::nullopt, {});
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain.at("pullRoots").debug(), M().debug());
  EXPECT_EQ(plain.at("lending").debug(), M().debug());
}

TEST(MergeSettings, LocalValuesApplyOnlyWhereTheScopeAllows) {
  // Neither registered setting is given at Local scope, so local values
  // leave both as the documents make them.
  const auto registry = app_state::setting_registry();
  const frame::TextKeyed local{{"pullRoots", M({{"x", U(1)}})}, {"lending", M({{"y", U(2)}})}};
  // The user's a=1 remains and the local x and y appear nowhere: a value from a scope that the
  // setting does not list is dropped without an error.
  auto merged = app_state::merge_settings(registry, doc(app_with({{"settings", roots({{"a", U(1)}})}})),
                                          doc(host_with({})), local);
  EXPECT_EQ(merged.at("pullRoots").debug(), M({{"a", U(1)}}).debug());
  EXPECT_EQ(merged.at("lending").debug(), M().debug());

  // A setting that allows Local takes the local value last.
  app_state::SettingsRegistry mine;
  // A Map setting merges its local value into the host's: k=1 from the host becomes 2, and j is
  // added beside it.
  mine.settings.push_back({M(), "m", {SettingScope::Host, SettingScope::Local}, app_state::SettingType::Map});
  // An Int has no keys to merge, so the last level replaces the whole value: the default 0 gives
  // way to the host's 3, and that to the local -4.
  mine.settings.push_back({U(0), "n", {SettingScope::Host, SettingScope::Local}, app_state::SettingType::Int});
  auto own = app_state::merge_settings(
      mine, std::nullopt, doc(host_with({{"settings", M({{"m", M({{"k", U(1)}})}, {"n", U(3)}})}})),
      frame::TextKeyed{{"m", M({{"k", U(2)}, {"j", U(1)}})}, {"n", I(-4)}});
  EXPECT_EQ(own.at("m").debug(), M({{"j", U(1)}, {"k", U(2)}}).debug());
  EXPECT_EQ(own.at("n").debug(), I(-4).debug());
}

TEST(LayerMatches, ConditionsAgainstFactsAndGroups) {
  // Membership needs the value true. The entries false and the number 1 are here to show that the
  // mere presence of a group, or a value that is not a boolean, does not count.
  const store::Document device = doc(host_with({{"groups", M({{"lab", Bool(true)}, {"off", Bool(false)},
                                                               {"one", U(1)}})}}));
  struct Case {
    const char* match;
    bool holds;
  };
  // Conditions are separated by commas and all of them must hold. Blanks around a condition are
  // trimmed, including the tab and the ideographic space U+3000 (bytes E3 80 80), but a blank
  // after the colon belongs to the value, so "type: desktop" fails. A trailing comma leaves an
  // empty condition, which fails, and an empty text matches no device instead of every one.
  // "version:0.1.22" fails although the host has that very fact, since it is not a condition that
  // a layer can use.
  const Case cases[] = {
      {"type:desktop, os:linux", true},
      {"type:desktop,os:linux", true},
      {" \t type:desktop\xE3\x80\x80", true},
      {"type:Desktop", false},
      {"type: desktop", false},
      {"type:desktop,", false},
      {"", false},
      {"type:desktop, os:windows", false},
      {"group:lab", true},
      {"group:off", false},
      {"group:one", false},
      {"group:none", false},
      {"name:x", false},
      {"version:0.1.22", false},
      {"desktop", false},
      {"type:desktop:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app_state::layer_matches(c.match, device), c.holds) << c.match;
  // With neither facts nor groups in the document, a condition simply does not hold; a partly
  // filled hostState is no error.
  const store::Document bare = doc(M({{"_type", T("hostState")}}));
  EXPECT_FALSE(app_state::layer_matches("group:lab", bare));
  EXPECT_FALSE(app_state::layer_matches("type:desktop", bare));
}

}  // namespace
}  // namespace state_settings_test
}  // namespace backend
