/*
 * Works out the settings in force on one device by folding several levels of values over each
 * setting's default. `get_host_state` loads the two documents and passes them to `merge_settings`,
 * which picks the layers through `matching_layers` and `layer_matches` and then runs each
 * setting's own `apply` level by level. Apart from those two loads the code touches no shared
 * state.
 */
#include "app_state/effective.hpp"

#include <algorithm>

#include "app_state/genesis.hpp"
#include "shared_state/ensure.hpp"

namespace app_state {

namespace {

// The length of a Unicode White_Space character encoded at the start (or,
// with `from_end`, at the end) of `s`; 0 when there is none.
size_t white_space_at(std::string_view s, bool from_end) {
  // Every White_Space code point, UTF-8 encoded.
  static constexpr std::string_view kSpaces[] = {
      "\t",           "\n",           "\v",           "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (std::string_view sp : kSpaces) {
    // No entry is a prefix or suffix of another, so the order of the list does not affect the
    // result.
    if (from_end ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  }
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  while (size_t n = white_space_at(s, false)) s.remove_prefix(n);
  while (size_t n = white_space_at(s, true)) s.remove_suffix(n);
  return s;
}

// False alike for a missing key, a value that is not text and a different text. The comparison is
// by bytes, so case counts.
bool text_equals(const frame::TextKeyed& view, std::string_view key, std::string_view value) {
  auto it = view.find(key);
  const std::string* t = it == view.end() ? nullptr : it->second.as_text();
  return t && *t == value;
}

bool condition_holds(std::string_view condition, const frame::TextKeyed& facts, const frame::TextKeyed& groups) {
  condition = trim_white_space(condition);
  // Splits at the first colon only, so "group:a:b" asks for the group "a:b". Space around the
  // whole condition is trimmed, but space after the colon belongs to the value: "type: laptop"
  // looks for " laptop".
  const size_t colon = condition.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view key = condition.substr(0, colon);
  const std::string_view value = condition.substr(colon + 1);
  if (key == "type") return text_equals(facts, "type", value);
  if (key == "os") return text_equals(facts, "os", value);
  if (key == "group") {
    auto it = groups.find(value);
    const bool* b = it == groups.end() ? nullptr : it->second.as_bool();
    return b && *b;
  }
  return false;
}

}  // namespace

bool layer_matches(std::string_view match, const store::Document& host_state) {
  const frame::TextKeyed facts = frame::cbor_map_to_btree(host_state.get("facts"));
  const frame::TextKeyed groups = frame::cbor_map_to_btree(host_state.get("groups"));
  // An empty text is one empty condition; a trailing comma gives a last
  // empty one.
  size_t start = 0;
  while (true) {
    const size_t comma = match.find(',', start);
    // For "type:laptop, os:linux" the comma is at 11, so the first condition is the 11 characters
    // before it. The next search starts at 12 and yields " os:linux", whose space
    // `condition_holds` trims.
    const std::string_view condition =
        match.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!condition_holds(condition, facts, groups)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

std::vector<MatchingLayer> matching_layers(const frame::TextKeyed& layers, const store::Document& host_state) {
  std::vector<MatchingLayer> out;
  for (const auto& [id, value] : layers) {
    const frame::TextKeyed layer = frame::cbor_map_to_btree(value);
    auto match = layer.find("match");
    // A layer without a text match is left out, not applied everywhere. An empty text selects no
    // device either, since its single condition has no colon.
    if (match == layer.end() || !match->second.is_text()) continue;
    if (!layer_matches(*match->second.as_text(), host_state)) continue;
    MatchingLayer m;
    m.id = id;
    // A missing priority, or one that is not an integer in range, counts as 0 and does not drop
    // the layer.
    if (auto p = layer.find("priority"); p != layer.end()) m.priority = p->second.as_i64().value_or(0);
    if (auto s = layer.find("settings"); s != layer.end()) m.settings = frame::cbor_map_to_btree(s->second);
    out.push_back(std::move(m));
  }
  return out;
}

EffectiveSettings merge_settings(const SettingsRegistry& registry, const std::optional<store::Document>& app,
                                 const std::optional<store::Document>& host, const frame::TextKeyed& local) {
  const frame::TextKeyed user_values = app ? frame::cbor_map_to_btree(app->get("settings")) : frame::TextKeyed{};
  const frame::TextKeyed host_values = host ? frame::cbor_map_to_btree(host->get("settings")) : frame::TextKeyed{};
  std::vector<MatchingLayer> layers;
  if (app && host) {
    layers = matching_layers(frame::cbor_map_to_btree(app->get("layers")), *host);
    // Ids are distinct map keys, so the order is total.
    std::stable_sort(layers.begin(), layers.end(), [](const MatchingLayer& a, const MatchingLayer& b) {
      // Lower priorities come first and are applied first. Layers a (10), b (0) and c (0) are
      // applied as b, c, a.
      if (a.priority != b.priority) return a.priority < b.priority;
      return a.id < b.id;
    });
  }
  // Null means that the level does not name the setting. The pointer leads into the level's map,
  // which must stay unchanged while it is used.
  auto given = [](const frame::TextKeyed& level, const std::string& name) -> const CborValue* {
    auto it = level.find(name);
    return it == level.end() ? nullptr : &it->second;
  };

  EffectiveSettings out;
  for (const SettingDef& def : registry.settings) {
    CborValue value = def.default_value;
    // `apply` is called for every level, also with null when nothing is given there, so each
    // setting's `apply` has to accept null. The scope tells it which level the value comes from.
    def.apply(value, SettingScope::User, given(user_values, def.name));
    for (const MatchingLayer& layer : layers) def.apply(value, SettingScope::Group, given(layer.settings, def.name));
    def.apply(value, SettingScope::Host, given(host_values, def.name));
    def.apply(value, SettingScope::Local, given(local, def.name));
    out.insert_or_assign(def.name, std::move(value));
  }
  return out;
}

StateResult<EffectiveSettings> get_host_state(const shared_state::EnsuredStates& states, base::ByteView hid,
                                              const frame::TextKeyed& local) {
  // An absent document is a success with an empty value and goes on to the merge; only a failed
  // load ends the call. The host document is found from `hid`, so this also serves devices other
  // than the one running.
  auto app = states.store->get(states.app_state_hash);
  if (!app.ok()) return StateError(std::move(app).error());
  auto host = states.store->get(host_state_hash(states.app_state_hash, states.uid, hid));
  if (!host.ok()) return StateError(std::move(host).error());
  return merge_settings(states.registry, app.value(), host.value(), local);
}

}  // namespace app_state
