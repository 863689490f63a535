/*
 * Builds the two error values of the key-slot code and turns them into messages for people.
 * Factories fill a shared set of plain fields, and text() picks the wording by kind, so the
 * meaning of subject, detail and number depends on the kind. A factory and its case in text()
 * therefore have to change together. A SecretsError can carry a whole KeySlotError inside it, and
 * its message is then the inner one.
 */
#include "sorv-keyslots/errors.hpp"

namespace keyslots {
namespace {

// Fields a kind does not use keep their defaults, an empty string or 0. A factory has to put its
// value in the field that text() reads for that kind, or the message comes out with a gap.
KeySlotError key_slot(KeySlotErrorKind k, std::string subject = {}, std::string detail = {}, uint32_t number = 0) {
  KeySlotError e;
  e.kind = k;
  e.subject = std::move(subject);
  e.detail = std::move(detail);
  e.number = number;
  return e;
}

SecretsError secrets(SecretsErrorKind k, std::string subject = {}, std::string detail = {}) {
  SecretsError e;
  e.kind = k;
  e.subject = std::move(subject);
  e.detail = std::move(detail);
  return e;
}

}  // namespace

std::string path_text(const std::filesystem::path& p) { return p.string(); }

KeySlotError KeySlotError::Io(const std::filesystem::path& path, const std::string& os_error) {
  return key_slot(KeySlotErrorKind::Io, path_text(path), os_error);
}
KeySlotError KeySlotError::Invalid(const std::string& why) { return key_slot(KeySlotErrorKind::Invalid, {}, why); }
// The version travels in number, the same field NoSuchSlot uses for a slot id; kind tells the two
// apart.
KeySlotError KeySlotError::UnsupportedVersion(uint32_t version) {
  return key_slot(KeySlotErrorKind::UnsupportedVersion, {}, {}, version);
}
KeySlotError KeySlotError::NoSlot(const std::string& kind) { return key_slot(KeySlotErrorKind::NoSlot, kind); }
KeySlotError KeySlotError::NoSuchSlot(uint32_t id) { return key_slot(KeySlotErrorKind::NoSuchSlot, {}, {}, id); }
KeySlotError KeySlotError::WrongSecret() { return key_slot(KeySlotErrorKind::WrongSecret); }
KeySlotError KeySlotError::KeyDerivation(const std::string& why) {
  return key_slot(KeySlotErrorKind::KeyDerivation, {}, why);
}
KeySlotError KeySlotError::Keystore(const std::string& store_error) {
  return key_slot(KeySlotErrorKind::Keystore, {}, store_error);
}
KeySlotError KeySlotError::ForeignEntry(const std::string& service) {
  return key_slot(KeySlotErrorKind::ForeignEntry, service);
}

std::string KeySlotError::text() const {
  switch (kind) {
    case KeySlotErrorKind::Io: return "key-slot file " + subject + ": " + detail;
    case KeySlotErrorKind::Invalid: return "key-slot file is not valid: " + detail;
    case KeySlotErrorKind::UnsupportedVersion: return "unsupported key-slot file version " + std::to_string(number);
    case KeySlotErrorKind::NoSlot: return "no " + subject + " slot in key-slot file";
    case KeySlotErrorKind::NoSuchSlot: return "no such slot id " + std::to_string(number);
    case KeySlotErrorKind::WrongSecret: return "wrong secret (or tampered slot)";
    case KeySlotErrorKind::KeyDerivation: return "key derivation failed: " + detail;
    case KeySlotErrorKind::Keystore: return "platform keystore: " + detail;
    case KeySlotErrorKind::ForeignEntry:
      return "platform keystore entry " + subject + " belongs to another vault of this app";
  }
  // Reached when kind holds a value that no case names. With no default label in the switch, a
  // compiler that warns about unhandled enumerators can point out a new kind that has no message
  // yet.
  return "key-slot file is not valid: " + detail;
}

// The inner error is kept whole rather than flattened to text, so callers can still look at its
// kind and fields.
SecretsError SecretsError::KeySlot(KeySlotError key_slot_error) {
  SecretsError e;
  e.kind = SecretsErrorKind::KeySlot;
  e.key_slot = std::move(key_slot_error);
  return e;
}
SecretsError SecretsError::Io(const std::filesystem::path& path, const std::string& os_error) {
  return secrets(SecretsErrorKind::Io, path_text(path), os_error);
}
SecretsError SecretsError::InvalidCredential(const std::string& why) {
  return secrets(SecretsErrorKind::InvalidCredential, {}, why);
}
// Here detail holds the app name, not a cause: text() places it after "was not sealed for app".
SecretsError SecretsError::CredentialAppMismatch(const std::filesystem::path& credential_file,
                                                 const std::string& app_name) {
  return secrets(SecretsErrorKind::CredentialAppMismatch, path_text(credential_file), app_name);
}
SecretsError SecretsError::NoKeystore() { return secrets(SecretsErrorKind::NoKeystore); }
// Names go into slot_kinds in the caller's order, and text() lists them in that order.
SecretsError SecretsError::Locked(const std::vector<std::string>& names) {
  SecretsError e = secrets(SecretsErrorKind::Locked);
  e.slot_kinds = names;
  return e;
}
SecretsError SecretsError::NoVault(const std::filesystem::path& p) {
  return secrets(SecretsErrorKind::NoVault, path_text(p));
}
SecretsError SecretsError::VaultExists(const std::filesystem::path& p) {
  return secrets(SecretsErrorKind::VaultExists, path_text(p));
}

std::string SecretsError::text() const {
  switch (kind) {
    // No prefix is added, so a wrapped key-slot error reads the same as a bare one.
    case SecretsErrorKind::KeySlot: return key_slot.text();
    case SecretsErrorKind::Io: return subject + ": " + detail;
    case SecretsErrorKind::InvalidCredential: return "app credential file is not valid: " + detail;
    case SecretsErrorKind::CredentialAppMismatch:
      return "app credential " + subject + " was not sealed for app " + detail +
             " (vault created under another app name, or tampered); wipe the vault to start fresh";
    case SecretsErrorKind::NoKeystore: return "no platform keystore available in this session";
    case SecretsErrorKind::Locked: {
      // Builds a bracketed, quoted list: the names keystore and recovery give ["keystore",
      // "recovery"], and no names give []. The names are inserted as they are, without escaping.
      std::string list = "[";
      for (size_t i = 0; i < slot_kinds.size(); ++i) {
        if (i) list += ", ";
        list += "\"" + slot_kinds[i] + "\"";
      }
      list += "]";
      return "app secrets are locked; available slots: " + list;
    }
    case SecretsErrorKind::NoVault: return "no vault at " + subject;
    case SecretsErrorKind::VaultExists: return "a vault already exists at " + subject;
  }
  // Fallback for a kind outside the named ones, in the same form as the Io message.
  return subject + ": " + detail;
}

}  // namespace keyslots
