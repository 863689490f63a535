/*
 * Holds the table of known settings and statuses, the checks an entry has to pass, and the steps
 * that turn one keyed value into a local edit of a state document. set_host_setting runs the whole
 * chain: prepare the state documents, check the entry against their registry, build the dotted
 * path, make a set or unset of it and apply that to the device's document. SettingDef::apply
 * serves the reading side, where a caller folds the values of several levels into one running
 * value.
 */
#include "app_state/settings.hpp"

#include <algorithm>
#include <map>

#include "frame/text_keyed.hpp"
#include "shared_state/ensure.hpp"

namespace app_state {

std::string_view to_text(SettingScope scope) {
  switch (scope) {
    case SettingScope::User:
      return "User";
    case SettingScope::Group:
      return "Group";
    case SettingScope::Host:
      return "Host";
    case SettingScope::Local:
      return "Local";
  }
  // Reached only by a number outside the enum. Without a default case the compiler can warn when a
  // new enumerator is not handled above.
  return "";
}

std::string_view to_text(SettingType type) {
  switch (type) {
    case SettingType::Bool:
      return "Bool";
    case SettingType::Int:
      return "Int";
    case SettingType::Text:
      return "Text";
    case SettingType::Bytes:
      return "Bytes";
    case SettingType::Map:
      return "Map";
  }
  return "";
}

bool has_type(const CborValue& value, SettingType type) {
  switch (type) {
    case SettingType::Bool:
      return value.is_bool();
    case SettingType::Int:
      return value.is_integer();
    case SettingType::Text:
      return value.is_text();
    case SettingType::Bytes:
      return value.is_bytes();
    case SettingType::Map:
      return value.is_map();
  }
  return false;
}

bool SettingDef::allows(SettingScope scope) const {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

void SettingDef::apply(CborValue& running, SettingScope level, const CborValue* given) const {
  // A setting such as lending, whose sole scope is Host, keeps its running value when one is given
  // at User.
  if (!given || !allows(level) || !has_type(*given, type)) return;
  if (type == SettingType::Map && running.is_map()) {
    // With running {a: 1, b: 2} and given {b: 3, c: 4} the result is {a: 1, b: 3, c: 4}. Entries
    // are replaced whole, so a map nested under b is not merged further.
    frame::TextKeyed merged = frame::cbor_map_to_btree(running);
    for (auto& [k, v] : frame::cbor_map_to_btree(*given)) merged.insert_or_assign(k, v);
    running = frame::text_keyed_to_map(merged);
    return;
  }
  // A Map setting also ends here when the running value is not a map yet; the given map is then
  // taken as it is.
  running = *given;
}

// The pointer leads into the settings vector, so it holds only as long as the registry lives and
// the vector is not changed.
const SettingDef* SettingsRegistry::setting(std::string_view name) const {
  for (const auto& s : settings)
    if (s.name == name) return &s;
  return nullptr;
}

const StatusDef* SettingsRegistry::status(std::string_view name) const {
  for (const auto& s : statuses)
    if (s.name == name) return &s;
  return nullptr;
}

SettingsRegistry setting_registry() {
  SettingsRegistry r;
  // The fields are filled by position: default, name, scopes, type. The default has to be of the
  // given type, here an empty map for Map.
  r.settings.push_back(
      {CborValue::map(), "pullRoots", {SettingScope::User, SettingScope::Host}, SettingType::Map});
  r.settings.push_back({CborValue::map(), "lending", {SettingScope::Host}, SettingType::Map});
  r.statuses.push_back({"backups", SettingType::Map});
  return r;
}

SettingError SettingError::unknown_setting(std::string name) {
  return SettingError(Kind::UnknownSetting, "unknown setting " + name);
}

SettingError SettingError::wrong_scope(std::string name, SettingScope scope) {
  SettingError e(Kind::WrongScope, "setting " + name + " cannot be set at " + std::string(to_text(scope)) + " scope");
  e.scope_ = scope;
  return e;
}

SettingError SettingError::wrong_type(std::string name, SettingType type) {
  SettingError e(Kind::WrongType, "setting " + name + " expects " + std::string(to_text(type)));
  e.type_ = type;
  return e;
}

SettingError SettingError::invalid_key(std::string text) {
  return SettingError(Kind::InvalidKey, text + " is not a valid key or id (use A-Z a-z 0-9 _ -)");
}

std::string SettingError::text() const { return text_; }

std::string StateError::text() const {
  if (const auto* s = std::get_if<store::StoreError>(&e_)) return s->text();
  return std::get<SettingError>(e_).text();
}

bool valid_key(std::string_view text) {
  if (text.empty()) return false;
  // The dot must stay outside the allowed set, because names and keys are joined with dots: a key
  // a.b would make settings.pullRoots.a.b, which reads as one level deeper. Bytes of non-ASCII
  // characters are refused too.
  for (unsigned char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Expected<void, SettingError> check_setting_entry(const SettingsRegistry& registry, std::string_view name,
                                                       std::string_view key, SettingScope scope) {
  if (!valid_key(name)) return SettingError::invalid_key(std::string(name));
  if (!valid_key(key)) return SettingError::invalid_key(std::string(key));
  const SettingDef* def = registry.setting(name);
  if (!def) return SettingError::unknown_setting(std::string(name));
  if (!def->allows(scope)) return SettingError::wrong_scope(std::string(name), scope);
  // Only a map has entries that can be addressed by key, so a setting of another type is refused
  // even when its name and scope fit.
  if (def->type != SettingType::Map) return SettingError::wrong_type(std::string(name), def->type);
  return {};
}

// Joins without checking, so name and key must have passed valid_key. For lending and ab12 the
// path is settings.lending.ab12.
std::string setting_entry_path(std::string_view name, std::string_view key) {
  std::string p = "settings.";
  p.append(name).append(".").append(key);
  return p;
}

std::string status_entry_path(std::string_view name, std::string_view id) {
  std::string p = "status.";
  p.append(name).append(".").append(id);
  return p;
}

operators::Update entry_update(const std::string& path, std::optional<CborValue> value) {
  operators::Update u;
  // Exactly one of set and unset receives the path. Removal is asked for by an empty optional, not
  // by a CBOR null inside it.
  if (value)
    u.set.emplace(path, std::move(*value));
  else
    u.unset.push_back(path);
  return u;
}

store::StoreResult<void> apply_state_edit(const shared_state::EnsuredStates& states, const base::Id32& hash,
                                          const operators::Update& update) {
  auto edited = states.store->apply_local_edit(states.uid, store::Filter::hash_eq({}, hash), update, std::nullopt);
  if (!edited.ok()) return std::move(edited).error();
  return {};
}

base::Result<void> set_host_setting(backend::SharedState& shared, base::ByteView uid, std::string_view name,
                                    std::string_view key, std::optional<CborValue> value) {
  // This comes first because its result carries both the registry for the check and the hash of
  // the document to edit. A bad key is therefore reported only once this step has succeeded.
  auto states = shared_state::ensure_states(shared, uid);
  if (!states.ok()) return base::err(std::move(states).error().text);
  auto checked = check_setting_entry(states->registry, name, key, SettingScope::Host);
  if (!checked.ok()) return base::err(checked.error().text());
  auto edited =
      apply_state_edit(*states, states->host_state_hash, entry_update(setting_entry_path(name, key), std::move(value)));
  if (!edited.ok()) return base::err(edited.error().text());
  return {};
}

}  // namespace app_state
