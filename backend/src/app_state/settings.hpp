// Typed settings of the state documents and the writes of one entry.
//
// The backend never writes a whole setting: it writes or removes one keyed
// entry of a map-valued setting ("settings." + name + "." + key) or of a
// status ("status." + name + "." + id), as one signed local edit of the
// user. The registry names the settings the backend knows, the levels
// (scopes) at which each may be given and the type of its value; an entry
// is checked against it before any document is touched.
//
// Names, keys and ids follow one rule: non-empty, only A-Z a-z 0-9 _ -.
//
// Thread safety: the registry and the checks are plain values and pure
// functions; the writes block on the store and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cbor.hpp"
#include "base/expected.hpp"
#include "base/result.hpp"
#include "document-store/operators.hpp"
#include "document-store/store.hpp"

namespace backend {
struct SharedState;
}
namespace shared_state {
struct EnsuredStates;
}

namespace app_state {

using cbor::CborValue;

// The level at which a setting value is given.
enum class SettingScope : uint8_t { User = 0, Group = 1, Host = 2, Local = 3 };
// The type a setting's value must have.
enum class SettingType : uint8_t { Bool = 0, Int = 1, Text = 2, Bytes = 3, Map = 4 };

// "User", "Group", "Host", "Local"; "Bool", "Int", "Text", "Bytes", "Map".
std::string_view to_text(SettingScope scope);
std::string_view to_text(SettingType type);

// Whether `value` is of `type` (Int: any integer).
bool has_type(const CborValue& value, SettingType type);

struct SettingDef {
  CborValue default_value;
  std::string name;
  std::vector<SettingScope> scopes;
  SettingType type;

  bool allows(SettingScope scope) const;
  // Applies the value given at `level` (or none) to the running value: no
  // value, a level the setting does not allow or a value of another type
  // changes nothing; a map merges into a running map entry by entry (text
  // keys, ascending; an earlier entry can be replaced, never removed);
  // anything else replaces the running value.
  void apply(CborValue& running, SettingScope level, const CborValue* given) const;
};

struct StatusDef {
  std::string name;
  SettingType type;
};

struct SettingsRegistry {
  std::vector<SettingDef> settings;
  std::vector<StatusDef> statuses;

  const SettingDef* setting(std::string_view name) const;
  const StatusDef* status(std::string_view name) const;
};

// pullRoots (User, Host; Map; {}) and lending (Host; Map; {}); the status
// backups (Map).
SettingsRegistry setting_registry();

// The settings layer's error.
class SettingError {
 public:
  enum class Kind { UnknownSetting, WrongScope, WrongType, InvalidKey };

  static SettingError unknown_setting(std::string name);
  static SettingError wrong_scope(std::string name, SettingScope scope);
  static SettingError wrong_type(std::string name, SettingType type);
  static SettingError invalid_key(std::string text);

  Kind kind() const { return kind_; }
  // "unknown setting <name>", "setting <name> cannot be set at <scope>
  // scope", "setting <name> expects <type>", "<text> is not a valid key or
  // id (use A-Z a-z 0-9 _ -)".
  std::string text() const;

 private:
  SettingError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  SettingScope scope_ = SettingScope::User;
  SettingType type_ = SettingType::Map;
};

// The error of every state-document operation: the store's or the settings
// layer's; its text is the text of the one it holds.
class StateError {
 public:
  StateError(store::StoreError e) : e_(std::move(e)) {}
  StateError(SettingError e) : e_(std::move(e)) {}
  std::string text() const;
  const store::StoreError* store_error() const { return std::get_if<store::StoreError>(&e_); }
  const SettingError* setting_error() const { return std::get_if<SettingError>(&e_); }

 private:
  std::variant<store::StoreError, SettingError> e_;
};

template <typename T>
using StateResult = base::Expected<T, StateError>;

// Whether `text` is a valid name, key or id.
bool valid_key(std::string_view text);

// Checks, in this order: the name, the key, that the setting is registered,
// that `scope` is among its scopes, that it is a Map setting.
base::Expected<void, SettingError> check_setting_entry(const SettingsRegistry& registry, std::string_view name,
                                                       std::string_view key, SettingScope scope);

// "settings." + name + "." + key, and "status." + name + "." + id.
std::string setting_entry_path(std::string_view name, std::string_view key);
std::string status_entry_path(std::string_view name, std::string_view id);

// $set of `path` to the value, or $unset of `path` without one.
operators::Update entry_update(const std::string& path, std::optional<CborValue> value);

// Applies `update` to the state document `hash` as a local edit of the
// handle's user; the store's error unchanged.
store::StoreResult<void> apply_state_edit(const shared_state::EnsuredStates& states, const base::Id32& hash,
                                          const operators::Update& update);

// Writes (`value`) or removes (none) one entry of a Host-scope setting in
// this device's `hostState`, after preparing the user's state documents;
// the failure's text.
base::Result<void> set_host_setting(backend::SharedState& shared, base::ByteView uid, std::string_view name,
                                    std::string_view key, std::optional<CborValue> value);

}  // namespace app_state
