/*
 * Opens an app's vault, or creates it when no key-slot file is there, without asking the user for
 * anything. Opening decodes the key-slot file, recovers the master key through unlock_silent and
 * loads the app credential with it. Creating generates a master key, wraps it in a silent slot,
 * which also saves the key-slot file, and only then creates the credential. The silent slot uses
 * the platform keystore if it can and a key file otherwise.
 */
#include "sorv-keyslots/vault.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "base/hex.hpp"
#include "sorv-keyslots/kek.hpp"
#include "sorv-keyslots/keystore.hpp"
#include "base/env.hpp"

namespace keyslots {
namespace {

// A regular file that is not a symbolic link.
bool is_plain_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// lstat does not follow links, so even a dangling symbolic link counts as present.
bool exists_at_all(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Only the exact text "off" counts; an unset variable or "OFF" leaves the keystore in use.
bool keystore_switched_off() {
  const char* v = std::getenv("SORV_KEYSTORE");
  return v && std::string_view(v) == "off";
}

std::vector<std::string> kind_names(const KeySlotFile& f) {
  std::vector<std::string> names;
  for (const Slot& s : f.slots) names.push_back(s.kind.name());
  return names;
}

SecretsResult<std::shared_ptr<AppSecrets>> open_vault(const std::filesystem::path& dir, const std::string& app_name,
                                                      const std::filesystem::path& k) {
  if (!is_plain_file(k)) return SecretsError::NoVault(k);
  base::Bytes bytes;
  if (std::error_code ec = base::read_file(k, bytes)) return SecretsError::KeySlot(KeySlotError::Io(k, ec));
  auto decoded = KeySlotFile::from_cbor(bytes);
  if (!decoded.ok()) return SecretsError::KeySlot(std::move(decoded).error());
  KeySlotFile file = std::move(decoded).value();
  // The location is set by hand here, because add_slot saves only a file that has one.
  file.location = k;

  // This loop looks for the same two slot kinds as unlock_silent, so whenever that returns a
  // master key, via holds a value and can be dereferenced below.
  std::optional<UnlockedVia> via;
  for (const Slot& s : file.slots) {
    if (std::holds_alternative<SlotKind::Keystore>(s.kind.v)) {
      (void)keystore::available();
      via = UnlockedVia::Keystore;
      break;
    }
    if (std::holds_alternative<SlotKind::File>(s.kind.v)) {
      via = UnlockedVia::KeyFile;
      break;
    }
  }
  auto unlocked = unlock_silent(file);
  if (!unlocked.ok()) return SecretsError::KeySlot(std::move(unlocked).error());
  std::optional<MasterKey> master = std::move(unlocked).value();
  // No error and no key means the file has no silent slot, so the caller learns which kinds it
  // does have.
  if (!master) return SecretsError::Locked(kind_names(file));
  return AppCredential::load(dir, std::move(file), std::move(*master), app_name, *via);
}

SecretsResult<std::shared_ptr<AppSecrets>> create_vault(const std::filesystem::path& dir, const std::string& app_name,
                                                        const std::filesystem::path& k) {
  QTRY_VOID(ensure_dir(dir));
  if (is_plain_file(k)) return SecretsError::VaultExists(k);
  // Whatever else occupies the path, such as a folder or a symbolic link, is refused and not
  // written over.
  if (exists_at_all(k)) return SecretsError::KeySlot(KeySlotError::Io(k, "key-slot file exists"));
  GeneratedFile g = generate_key_slot_file();
  // Must come before add_silent_slot: with no location, add_slot would keep the slot in memory and
  // write nothing.
  g.file.location = k;
  auto via = add_silent_slot(g.file, g.master_key, dir, app_name);
  if (!via.ok()) return SecretsError::KeySlot(std::move(via).error());
  QTRY(AppCredential credential, AppCredential::create(dir, g.master_key, app_name));
  return std::make_shared<AppSecrets>(dir, app_name, std::move(g.file), std::move(g.master_key),
                                      std::move(credential), *via);
}

}  // namespace

std::string_view unlocked_via_text(UnlockedVia via) {
  return via == UnlockedVia::Keystore ? "platform keystore" : "key file";
}

AppSecrets::AppSecrets(std::filesystem::path dir, std::string app_name, KeySlotFile key_slots, MasterKey master_key,
                       AppCredential credential, UnlockedVia unlocked_via)
    : dir_(std::move(dir)),
      app_name_(std::move(app_name)),
      key_slots_(std::move(key_slots)),
      master_key_(std::move(master_key)),
      credential_(std::move(credential)),
      unlocked_via_(unlocked_via) {}

// Takes the first usable setting in order. A relative XDG_DATA_HOME such as "data" is passed over,
// so with HOME=/home/u the app "x" gets /home/u/.local/share/x. Without a usable HOME either, the
// result is empty.
std::optional<std::filesystem::path> vault_dir(const std::string& app_name) {
  if (const char* apps = std::getenv("SORV_APPS_DIR")) return std::filesystem::path(apps) / app_name;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data && std::filesystem::path(data).is_absolute())
    return std::filesystem::path(data) / app_name;
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / app_name;
  return std::nullopt;
}

// A symbolic link or folder at the key-slot path is not a plain file, so it goes to create_vault,
// which refuses it.
SecretsResult<std::shared_ptr<AppSecrets>> open_or_create(const std::filesystem::path& dir,
                                                          const std::string& app_name) {
  auto k = dir / kKeySlotsFileName;
  if (is_plain_file(k)) return open_vault(dir, app_name, k);
  return create_vault(dir, app_name, k);
}

base::Result<std::shared_ptr<AppSecrets>> open_or_create_vault_in(const std::filesystem::path& dir,
                                                                  const std::string& app_name) {
  auto r = open_or_create(dir, app_name);
  if (!r.ok()) return r.error().to_error().prefixed("app secrets for " + app_name + ": ");
  base::Id32 id = app_credential::public_key_digest(**r);
  // Six bytes of the digest print as 12 hex digits, enough to recognise the app in a log. The line
  // goes to stderr and holds no secret.
  std::string line = "[secrets] " + app_name + ": app id " + base::to_hex(base::ByteView(id.data(), 6)) +
                     " unlocked via " + std::string(unlocked_via_text((*r)->unlocked_via())) + "\n";
  std::fputs(line.c_str(), stderr);
  return std::move(r).value();
}

base::Result<std::shared_ptr<AppSecrets>> open_or_create_vault(const std::string& app_name) {
  auto dir = vault_dir(app_name);
  if (!dir) return base::err("no per-user data directory for the app vault");
  auto r = open_or_create(*dir, app_name);
  if (!r.ok()) return r.error().to_error().prefixed(path_text(*dir) + ": ");
  return std::move(r).value();
}

// Prefers the keystore and falls back to a key file on any failure there, including a key-slot
// file that could not be saved. Errors from the key-file path are final and go to the caller.
KeySlotResult<UnlockedVia> add_silent_slot(KeySlotFile& file, const MasterKey& master_key,
                                           const std::filesystem::path& dir, const std::string& app_name) {
  if (!keystore_switched_off() && keystore::available()) {
    // If add_slot appended slot 1 to an empty list and the save then failed, the list is cut back
    // from 1 to 0.
    size_t slots_before = file.slots.size();
    auto id = add_keystore_slot(file, master_key, app_name);
    if (id.ok()) return UnlockedVia::Keystore;
    // A slot whose file was not saved must not ride along with the fallback.
    file.slots.resize(slots_before);
    std::string line =
        "[secrets] platform keystore unavailable (" + id.error().text() + "); falling back to key file\n";
    std::fputs(line.c_str(), stderr);
  }
  auto p = dir / kKeyFileName;
  // The key file is written before the slot that names it, so a saved slot does not point at a key
  // that was never created.
  QTRY(kek::Kek key, kek::create_key_file(p));
  QTRY_VOID(add_slot(file, master_key, SlotKind{SlotKind::File{path_text(p)}}, key));
  return UnlockedVia::KeyFile;
}

SecretsStatus ensure_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // An existing folder is accepted as it is, with its mode unchanged. A symbolic link to a folder
  // does not pass this check.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (std::error_code ec = base::create_private_folder(dir)) return SecretsError::Io(dir, ec);
  return {};
}

SecretsStatus write_atomic(const std::filesystem::path& path, base::ByteView bytes) {
  auto temp = path;
  // The extension is swapped, not extended: core-pin.cbor goes through core-pin.tmp in the same
  // folder.
  temp.replace_extension("tmp");
  base::FileFailure failure;
  if (!base::replace_file(path, temp, bytes, failure)) return SecretsError::Io(failure.path, failure.ec);
  return {};
}

}  // namespace keyslots
