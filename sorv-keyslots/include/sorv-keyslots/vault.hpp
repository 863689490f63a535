// The vault of an app: one folder holding the key-slot file, the material of
// its silent slot, the app's signing credential and a few sealed secrets.
//
// Opening yields AppSecrets: the unlocked 32-byte master key from which every
// at-rest key is derived, and the app's Ed25519 credential. The vault opens
// without asking the user, through a silent slot (OS credential store or a
// key file beside the key-slot file); a vault that does not exist yet is
// created with exactly one silent slot. Whether a vault exists is decided by
// `keyslots.cbor` alone. Nothing here ever deletes or re-creates an existing
// vault file: a damaged vault stays as it is until someone repairs it.
//
// Files are private: the folder is created 0700, files 0600, and every file
// is written to a temporary sibling, fsynced and renamed into place.
//
// Thread safety: opening runs on the calling thread. An AppSecrets is shared
// by reference counting and may be read from any thread; its key-slot file
// changes only under the "slots lock" (with_key_slots).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sorv-keyslots/app_credential.hpp"
#include "sorv-keyslots/errors.hpp"
#include "sorv-keyslots/keyslot_file.hpp"
#include "base/result.hpp"
#include "sorv-keyslots/slots.hpp"

namespace keyslots {

inline constexpr std::string_view kKeySlotsFileName = "keyslots.cbor";
inline constexpr std::string_view kKeyFileName = "keyslots.key";

enum class UnlockedVia { Keystore, KeyFile };
// "platform keystore" or "key file".
std::string_view unlocked_via_text(UnlockedVia via);

class AppSecrets {
 public:
  AppSecrets(std::filesystem::path dir, std::string app_name, KeySlotFile key_slots, MasterKey master_key,
             AppCredential credential, UnlockedVia unlocked_via);
  AppSecrets(const AppSecrets&) = delete;
  AppSecrets& operator=(const AppSecrets&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& app_name() const { return app_name_; }
  const MasterKey& master_key() const { return master_key_; }
  const AppCredential& credential() const { return credential_; }
  UnlockedVia unlocked_via() const { return unlocked_via_; }

  // Runs `f` with the key-slot file while holding the "slots lock".
  template <typename F>
  auto with_key_slots(F&& f) -> decltype(f(std::declval<KeySlotFile&>())) {
    std::lock_guard lock(slots_lock_);
    return f(key_slots_);
  }
  // A copy of the key-slot file, taken under the lock.
  KeySlotFile key_slots() const {
    std::lock_guard lock(slots_lock_);
    return key_slots_;
  }

 private:
  std::filesystem::path dir_;
  std::string app_name_;
  mutable std::mutex slots_lock_;  // "slots lock"
  KeySlotFile key_slots_;
  MasterKey master_key_;  // wipes itself with the record
  AppCredential credential_;
  UnlockedVia unlocked_via_;
};

// $SORV_APPS_DIR/<app> when the variable is set (even empty), else the
// per-user data folder ($XDG_DATA_HOME, else ~/.local/share) joined with the
// app name; nothing when there is none.
std::optional<std::filesystem::path> vault_dir(const std::string& app_name);

// The vault as the rest of the tree opens it. The two open_or_create_vault
// calls are where the vault's error leaves for base::Error (to_error(): the
// text behind a prefix, the kind's code kept).
//
// Opens or creates the vault in `dir`, writes
// "[secrets] {app}: app id {12 hex} unlocked via {how}" to standard error.
// Error text: "app secrets for {app}: {error}".
base::Result<std::shared_ptr<AppSecrets>> open_or_create_vault_in(const std::filesystem::path& dir,
                                                                  const std::string& app_name);

// The per-user vault of the app, for a core connection made without a
// credential (the caller returns its options unchanged when it has one).
// Error texts: "no per-user data directory for the app vault", or
// "{dir}: {error}". Writes no log line.
base::Result<std::shared_ptr<AppSecrets>> open_or_create_vault(const std::string& app_name);

// The vault's two steps, exposed for the tests and for callers that must
// tell kinds apart.
SecretsResult<std::shared_ptr<AppSecrets>> open_or_create(const std::filesystem::path& dir,
                                                          const std::string& app_name);

// The first slot of a new vault: a keystore slot unless SORV_KEYSTORE is
// exactly "off" or the credential store is unavailable or refuses, else a
// key-file slot. Saves the file (the key material first).
KeySlotResult<UnlockedVia> add_silent_slot(KeySlotFile& file, const MasterKey& master_key,
                                           const std::filesystem::path& dir, const std::string& app_name);

// Creates `dir` (mode 0700) with its parents unless it is a directory.
SecretsStatus ensure_dir(const std::filesystem::path& dir);

// Writes `bytes` to `path` through its ".tmp" sibling (extension replaced).
SecretsStatus write_atomic(const std::filesystem::path& path, base::ByteView bytes);

}  // namespace keyslots
