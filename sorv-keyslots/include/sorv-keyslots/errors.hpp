// The two error types of the vault layer, as values: a kind and what it
// carries. text() is what the user sees; callers that must tell kinds apart
// (a wrong secret from a damaged file) test `kind` with is(), everyone else
// shows the text.
//
// KeySlotError is the error of the key-slot layer (file format, slot
// operations, key files, credential store, sealed secrets). SecretsError is
// the vault's error; its KeySlot kind carries a KeySlotError unchanged, with
// its text and its code.
//
// Each leaves this library as the tree's base::Error only through
// to_error(), whose code names the kind (KeySlotError from 21001,
// SecretsError from 21101), so a caller past that edge that still reads
// codes can tell the kinds apart.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/expected.hpp"
#include "base/result.hpp"

namespace keyslots {

// The values are the codes to_error() gives.
enum class KeySlotErrorKind : int64_t {
  Io = 21001,
  Invalid,
  UnsupportedVersion,
  NoSlot,
  NoSuchSlot,
  WrongSecret,
  KeyDerivation,
  Keystore,
  ForeignEntry,
};

struct KeySlotError {
  KeySlotErrorKind kind = KeySlotErrorKind::Invalid;
  std::string subject;  // Io: the path; NoSlot: "External" or "Recovery"; ForeignEntry: the service
  std::string detail;   // Io: the system's text; Invalid, KeyDerivation: why; Keystore: the store's text
  uint32_t number = 0;  // UnsupportedVersion: the version; NoSuchSlot: the slot id

  static KeySlotError Io(const std::filesystem::path& path, const std::string& os_error);  // "key-slot file {}: {}"
  static KeySlotError Io(const std::filesystem::path& path, std::error_code ec) { return Io(path, ec.message()); }
  static KeySlotError Invalid(const std::string& why);  // "key-slot file is not valid: {}"
  static KeySlotError UnsupportedVersion(uint32_t version);  // "unsupported key-slot file version {}"
  static KeySlotError NoSlot(const std::string& kind);  // "no {} slot in key-slot file"
  static KeySlotError NoSuchSlot(uint32_t id);  // "no such slot id {}"
  static KeySlotError WrongSecret();  // "wrong secret (or tampered slot)"
  static KeySlotError KeyDerivation(const std::string& why);  // "key derivation failed: {}"
  // "platform keystore: {}" with the credential store's own error text
  static KeySlotError Keystore(const std::string& store_error);
  // "platform keystore entry {} belongs to another vault of this app"
  static KeySlotError ForeignEntry(const std::string& service);

  bool is(KeySlotErrorKind k) const { return kind == k; }
  std::string text() const;
  int64_t code() const { return static_cast<int64_t>(kind); }
  // The one conversion into the tree's error: the text and the kind's code.
  base::Error to_error() const { return base::Error(text(), code()); }
  bool operator==(const KeySlotError&) const = default;
};

template <typename T>
using KeySlotResult = base::Expected<T, KeySlotError>;
using KeySlotStatus = KeySlotResult<void>;

// The values are the codes to_error() gives; KeySlot has none of its own,
// its error keeps the KeySlotError's code.
enum class SecretsErrorKind : int64_t {
  KeySlot = 0,
  Io = 21101,
  InvalidCredential,
  CredentialAppMismatch,
  NoKeystore,
  Locked,
  NoVault,
  VaultExists,
};

struct SecretsError {
  SecretsErrorKind kind = SecretsErrorKind::Io;
  KeySlotError key_slot;  // KeySlot: the key-slot layer's error, unchanged
  std::string subject;    // Io, CredentialAppMismatch: the file; NoVault, VaultExists: the key-slot file
  std::string detail;     // Io: the system's text; InvalidCredential: why; CredentialAppMismatch: the app name
  std::vector<std::string> slot_kinds;  // Locked: the kind names of the file's slots

  // The key-slot error unchanged: its own text and code.
  static SecretsError KeySlot(KeySlotError key_slot_error);
  static SecretsError Io(const std::filesystem::path& path, std::error_code ec) { return Io(path, ec.message()); }
  static SecretsError Io(const std::filesystem::path& path, const std::string& os_error);  // "{}: {}"
  static SecretsError InvalidCredential(const std::string& why);  // "app credential file is not valid: {}"
  static SecretsError CredentialAppMismatch(const std::filesystem::path& credential_file,
                                            const std::string& app_name);
  static SecretsError NoKeystore();  // "no platform keystore available in this session"
  // "app secrets are locked; available slots: [...]"
  static SecretsError Locked(const std::vector<std::string>& slot_kind_names);
  static SecretsError NoVault(const std::filesystem::path& keyslots_file);  // "no vault at {}"
  static SecretsError VaultExists(const std::filesystem::path& keyslots_file);  // "a vault already exists at {}"

  bool is(SecretsErrorKind k) const { return kind == k; }
  std::string text() const;
  int64_t code() const { return kind == SecretsErrorKind::KeySlot ? key_slot.code() : static_cast<int64_t>(kind); }
  // The one conversion into the tree's error: the text and the code.
  base::Error to_error() const { return base::Error(text(), code()); }
  bool operator==(const SecretsError&) const = default;
};

template <typename T>
using SecretsResult = base::Expected<T, SecretsError>;
using SecretsStatus = SecretsResult<void>;

// Paths as they appear in messages.
std::string path_text(const std::filesystem::path& p);

}  // namespace keyslots
