#include "sorv-keyslots/errors.hpp"

namespace keyslots {
namespace {

base::Error make(KeySlotErrorKind k, std::string text) { return base::Error(std::move(text), static_cast<int64_t>(k)); }
base::Error make(SecretsErrorKind k, std::string text) { return base::Error(std::move(text), static_cast<int64_t>(k)); }

}  // namespace

std::string path_text(const std::filesystem::path& p) { return p.string(); }

base::Error KeySlotError::Io(const std::filesystem::path& path, const std::string& os_error) {
  return make(KeySlotErrorKind::Io, "key-slot file " + path_text(path) + ": " + os_error);
}
base::Error KeySlotError::Io(const std::filesystem::path& path, std::error_code ec) { return Io(path, ec.message()); }
base::Error KeySlotError::Invalid(const std::string& why) {
  return make(KeySlotErrorKind::Invalid, "key-slot file is not valid: " + why);
}
base::Error KeySlotError::UnsupportedVersion(uint32_t version) {
  return make(KeySlotErrorKind::UnsupportedVersion, "unsupported key-slot file version " + std::to_string(version));
}
base::Error KeySlotError::NoSlot(const std::string& kind) {
  return make(KeySlotErrorKind::NoSlot, "no " + kind + " slot in key-slot file");
}
base::Error KeySlotError::NoSuchSlot(uint32_t id) {
  return make(KeySlotErrorKind::NoSuchSlot, "no such slot id " + std::to_string(id));
}
base::Error KeySlotError::WrongSecret() { return make(KeySlotErrorKind::WrongSecret, "wrong secret (or tampered slot)"); }
base::Error KeySlotError::KeyDerivation(const std::string& why) {
  return make(KeySlotErrorKind::KeyDerivation, "key derivation failed: " + why);
}
base::Error KeySlotError::Keystore(const std::string& store_error) {
  return make(KeySlotErrorKind::Keystore, "platform keystore: " + store_error);
}
base::Error KeySlotError::ForeignEntry(const std::string& service) {
  return make(KeySlotErrorKind::ForeignEntry,
              "platform keystore entry " + service + " belongs to another vault of this app");
}

base::Error SecretsError::Io(const std::filesystem::path& path, std::error_code ec) { return Io(path, ec.message()); }
base::Error SecretsError::Io(const std::filesystem::path& path, const std::string& os_error) {
  return make(SecretsErrorKind::Io, path_text(path) + ": " + os_error);
}
base::Error SecretsError::InvalidCredential(const std::string& why) {
  return make(SecretsErrorKind::InvalidCredential, "app credential file is not valid: " + why);
}
base::Error SecretsError::CredentialAppMismatch(const std::filesystem::path& credential_file,
                                                const std::string& app_name) {
  return make(SecretsErrorKind::CredentialAppMismatch,
              "app credential " + path_text(credential_file) + " was not sealed for app " + app_name +
                  " (vault created under another app name, or tampered); wipe the vault to start fresh");
}
base::Error SecretsError::NoKeystore() {
  return make(SecretsErrorKind::NoKeystore, "no platform keystore available in this session");
}
base::Error SecretsError::Locked(const std::vector<std::string>& names) {
  std::string list = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) list += ", ";
    list += "\"" + names[i] + "\"";
  }
  list += "]";
  return make(SecretsErrorKind::Locked, "app secrets are locked; available slots: " + list);
}
base::Error SecretsError::NoVault(const std::filesystem::path& p) {
  return make(SecretsErrorKind::NoVault, "no vault at " + path_text(p));
}
base::Error SecretsError::VaultExists(const std::filesystem::path& p) {
  return make(SecretsErrorKind::VaultExists, "a vault already exists at " + path_text(p));
}

SecretsErrorKind SecretsError::kind_of(const base::Error& e) {
  if (KeySlotError::is_key_slot_error(e)) return SecretsErrorKind::KeySlot;
  return static_cast<SecretsErrorKind>(e.code);
}

}  // namespace keyslots
