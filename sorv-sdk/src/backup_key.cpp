/*
 * Derives an app's backup key from its recovery entropy, stores it sealed in the vault's directory
 * and opens it again. PendingWords keeps the entropy in memory under its mutex while the user
 * types some words back; confirm passes them to check_confirm_words, which goes on to finish_setup
 * once they match. finish_setup sees to the recovery slot first and writes the key file last,
 * under a lock keyed by the vault's directory. Later, load_backup_key reads that file and
 * open_backup_key unseals it and checks its form.
 */
#include <algorithm>
#include <memory>
#include <set>
#include <system_error>

#include "base/env.hpp"
#include "base/fifo_mutex.hpp"
#include "sorv-keyslots/sealed.hpp"
#include "sorv-keyslots/slots.hpp"
#include "sorv-sdk/backup.hpp"
#include "sorv-sdk/secrets.hpp"

namespace backup {

namespace {

constexpr std::string_view kRecoveryKind = "recovery";
constexpr std::string_view kBackupKeyLabel = "backup:";

std::filesystem::path key_path(const keyslots::AppSecrets& vault) { return vault.dir() / kBackupKeyFileName; }

// The view points into the name string and copies nothing, so it must not outlive that string.
// Sealing and opening both pass these bytes and have to agree on them.
base::ByteView app_id(const keyslots::AppSecrets& vault) {
  const std::string& app = vault.app_name();
  return base::ByteView(reinterpret_cast<const uint8_t*>(app.data()), app.size());
}

// One finishing step per vault at a time: they share the temporary file,
// and two could each add a recovery slot.
base::KeyedFifoMutex<std::string>& finishing_locks() {
  static base::KeyedFifoMutex<std::string> locks;
  return locks;
}

// The key as 64 lowercase hex digits, in a buffer that wipes itself.
base::SecretBuffer hex_text(const BackupKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  base::SecretBuffer out(64);
  // High nibble first: a byte 0x3a puts '3' (0x3a >> 4 = 3) at 2 * i and 'a' (0x3a & 0x0f = 10)
  // right after it.
  for (size_t i = 0; i < 32; ++i) {
    out.data()[2 * i] = static_cast<uint8_t>(kDigits[key.data()[i] >> 4]);
    out.data()[2 * i + 1] = static_cast<uint8_t>(kDigits[key.data()[i] & 0x0f]);
  }
  return out;
}

}  // namespace

// Looks only for the slot and the file; the file is not opened, so `ready` does not promise that
// it will unseal.
Readiness backup_key_exists(keyslots::AppSecrets& vault) {
  Readiness r;
  r.recovery = secrets::has_slot_kind(vault, kRecoveryKind);
  std::error_code ec;
  // Not followed: a link in the key's place counts as no key.
  r.ready = std::filesystem::symlink_status(key_path(vault), ec).type() == std::filesystem::file_type::regular;
  if (ec) r.ready = false;
  return r;
}

// Stays in the target's directory, so the finished file can be renamed into place. "a.key" becomes
// "a.key.partial", and a name without an extension gets a second dot: "a" becomes "a..partial".
std::filesystem::path partial_path(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (!path.filename().has_extension()) name += ".";
  name += ".partial";
  return path.parent_path() / name;
}

void zeroize_entropy(kek::Entropy& entropy) { base::secure_wipe(entropy.data(), entropy.size()); }

Outcome check_confirm_words(keyslots::AppSecrets& vault, std::string_view app_name, const kek::Entropy& entropy,
                            std::span<const WordPair> pairs) {
  std::set<uint64_t> positions;
  for (const auto& p : pairs) positions.insert(p.position);
  // The set drops repeats, so the second test refuses them: positions 3, 3 and 7 give a set of two
  // for three pairs.
  if (positions.size() < kConfirmWords || positions.size() < pairs.size())
    return std::string("type back at least " + std::to_string(kConfirmWords) + " different words");
  for (const auto& p : pairs) {
    // Positions count from 0 and messages from 1, so position 11 is reported as "word 12". The
    // range is tested before the lookup, which therefore sees 0 to 11 only.
    if (p.position >= 12 || !kek::word_matches(entropy, static_cast<size_t>(p.position), p.word))
      return std::string("word " + std::to_string(p.position + 1) + " does not match");
  }
  return finish_setup(vault, app_name, entropy);
}

Outcome finish_setup(keyslots::AppSecrets& vault, std::string_view app_name, const kek::Entropy& entropy) {
  // On the heap: g++ 12 at -O2 takes the guard's key for uninitialised.
  auto held = std::make_unique<base::KeyedFifoMutex<std::string>::Guard>(finishing_locks().lock(vault.dir().string()));

  // With a slot already there, as after an earlier run whose file write failed, the words must
  // open it. Otherwise the stored key would come from words that cannot recover this vault.
  if (secrets::has_slot_kind(vault, kRecoveryKind)) {
    if (!secrets::check_recovery_words(vault, entropy)) return std::string("these words do not open this app's vault");
  } else if (auto added = secrets::add_recovery_slot(vault, entropy); !added) {
    return std::string("add recovery slot: " + added.error().text());
  }

  // The app name is part of the label, "backup:notes" for an app called notes, so apps sharing the
  // same words still use different labels.
  BackupKey key = keyslots::derived_secret(entropy, std::string(kBackupKeyLabel) + std::string(app_name));
  base::Bytes sealed;
  {
    // The block ends the hex text's life, and so wipes it, before any file work starts; only the
    // sealed bytes go on.
    base::SecretBuffer text = hex_text(key);
    sealed = keyslots::seal(vault.master_key(), keyslots::kPurposeBackupKey, app_id(vault), text.view());
  }

  const auto target = key_path(vault);
  const auto temp = partial_path(target);
  base::FileFailure failure;
  if (!base::replace_file(target, temp, sealed, failure)) {
    // The failing path tells the stages apart: the temporary path means the write failed, another
    // path the rename.
    if (failure.path == temp) return std::string("write " + temp.string() + ": " + failure.ec.message());
    return std::string("rename " + target.string() + ": " + failure.ec.message());
  }
  return {};
}

base::Expected<BackupKey, std::string> load_backup_key(keyslots::AppSecrets& vault) {
  const auto path = key_path(vault);
  base::Bytes sealed;
  if (auto ec = base::read_file(path, sealed)) {
    // A missing file gets its own message, so that "not set up" does not look like a read error.
    if (ec == std::errc::no_such_file_or_directory) return std::string("backups are not set up yet");
    return std::string("read " + path.string() + ": " + ec.message());
  }
  return open_backup_key(vault, sealed);
}

base::Expected<BackupKey, std::string> open_backup_key(const keyslots::AppSecrets& vault, base::ByteView sealed) {
  // Purpose and app id must be the same as those finish_setup seals with.
  auto opened = keyslots::open_sealed(vault.master_key(), keyslots::kPurposeBackupKey, app_id(vault), sealed);
  if (!opened) return std::string("open backup key: " + opened.error().text());
  const auto view = opened->view();
  // The plaintext is exactly 64 hex digits; parse_hex_key would also take
  // white space around them.
  const bool hex_only = view.size() == 64 && std::all_of(view.begin(), view.end(), [](uint8_t c) {
                          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                        });
  if (!hex_only) return std::string("stored backup key is malformed");
  auto key = kek::parse_hex_key(std::string_view(reinterpret_cast<const char*>(view.data()), view.size()));
  if (!key) return std::string("stored backup key is malformed");
  return std::move(*key);
}

std::vector<std::string> PendingWords::offer(kek::Entropy fresh) {
  std::lock_guard lock(lock_);
  // Entropy already waiting wins over `fresh`, so asking again before confirming shows the same
  // words and does not invalidate what the user wrote down.
  if (!entropy_) entropy_ = fresh;
  // Wipes this call's copy whether or not it was taken up.
  zeroize_entropy(fresh);
  return kek::recovery_words(*entropy_);
}

PendingWords::ConfirmOutcome PendingWords::confirm(keyslots::AppSecrets& vault, std::string_view app_name,
                                                   std::span<const WordPair> pairs) {
  // Held through the whole setup, file write included, so offer and pending wait until a running
  // confirm is over.
  std::lock_guard lock(lock_);
  if (!entropy_) return {Confirmed::NothingPending, {}};
  auto checked = check_confirm_words(vault, app_name, *entropy_, pairs);
  // The entropy stays after a refusal, so the user can try again with the same words.
  if (!checked) return {Confirmed::Refused, std::move(checked).error()};
  // The optional's value wipes itself as it goes.
  entropy_.reset();
  return {Confirmed::Done, {}};
}

bool PendingWords::pending() const {
  std::lock_guard lock(lock_);
  return entropy_.has_value();
}

}  // namespace backup
