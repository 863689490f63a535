// The two error types of the vault layer, carried in base::Error: the text is
// what the user sees and `code` names the kind, so callers that must tell
// kinds apart (a wrong secret from a damaged file) can, and everyone else just
// shows the text.
//
// KeySlotError is the error of the key-slot layer (file format, slot
// operations, key files, credential store, sealed secrets). SecretsError is
// the vault's error; its KeySlot kind is a KeySlotError unchanged, so its
// code stays in the KeySlotError range.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.hpp"

namespace keyslots {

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
  // "key-slot file {}: {}"
  static base::Error Io(const std::filesystem::path& path, const std::string& os_error);
  static base::Error Io(const std::filesystem::path& path, std::error_code ec);
  // "key-slot file is not valid: {}"
  static base::Error Invalid(const std::string& why);
  // "unsupported key-slot file version {}"
  static base::Error UnsupportedVersion(uint32_t version);
  // "no {} slot in key-slot file" with "External" or "Recovery"
  static base::Error NoSlot(const std::string& kind);
  // "no such slot id {}"
  static base::Error NoSuchSlot(uint32_t id);
  // "wrong secret (or tampered slot)"
  static base::Error WrongSecret();
  // "key derivation failed: {}"
  static base::Error KeyDerivation(const std::string& why);
  // "platform keystore: {}" with the credential store's own error text
  static base::Error Keystore(const std::string& store_error);
  // "platform keystore entry {} belongs to another vault of this app"
  static base::Error ForeignEntry(const std::string& service);

  static bool is(const base::Error& e, KeySlotErrorKind kind) { return e.code == static_cast<int64_t>(kind); }
  static bool is_key_slot_error(const base::Error& e) {
    return e.code >= static_cast<int64_t>(KeySlotErrorKind::Io) &&
           e.code <= static_cast<int64_t>(KeySlotErrorKind::ForeignEntry);
  }
};

enum class SecretsErrorKind : int64_t {
  KeySlot = 0,  // never stored: a KeySlot error keeps its KeySlotError code
  Io = 21101,
  InvalidCredential,
  CredentialAppMismatch,
  NoKeystore,
  Locked,
  NoVault,
  VaultExists,
};

struct SecretsError {
  // The key-slot error unchanged: its own text.
  static base::Error KeySlot(base::Error key_slot_error) { return key_slot_error; }
  // "{}: {}"
  static base::Error Io(const std::filesystem::path& path, std::error_code ec);
  static base::Error Io(const std::filesystem::path& path, const std::string& os_error);
  // "app credential file is not valid: {}"
  static base::Error InvalidCredential(const std::string& why);
  static base::Error CredentialAppMismatch(const std::filesystem::path& credential_file,
                                           const std::string& app_name);
  // "no platform keystore available in this session"
  static base::Error NoKeystore();
  // "app secrets are locked; available slots: [...]"
  static base::Error Locked(const std::vector<std::string>& slot_kind_names);
  static base::Error NoVault(const std::filesystem::path& keyslots_file);
  static base::Error VaultExists(const std::filesystem::path& keyslots_file);

  static SecretsErrorKind kind_of(const base::Error& e);
  // The display text.
  static const std::string& fmt(const base::Error& e) { return e.text; }
};

// Paths as they appear in messages.
std::string path_text(const std::filesystem::path& p);

}  // namespace keyslots
