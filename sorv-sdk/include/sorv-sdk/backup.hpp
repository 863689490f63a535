// Backups of an app: the twelve recovery words and the backup key they
// give. Writing and restoring a backup file is sorv-backup/app_backup.hpp.
//
// The words (16 bytes of entropy, BIP39) do two jobs: they add a recovery
// slot to the vault, and they give the backup key, HKDF of the entropy
// under the label "backup:" + the app name, so the same words open the
// app's backups on any machine. The key is kept in the vault folder as
// `backup-key.sealed`: its 64 lowercase hex digits sealed under the vault's
// master key (purpose "backup-key-v1", the app id as associated data), 104
// bytes, written 0600 through a flushed temporary sibling. Words shown
// during a setup live only in a PendingWords holder, never on disk.
//
// One vault's finishing steps run one at a time (a lock per vault folder,
// taken after "pending words lock" and before the vault's "slots lock"), so
// two of them never share the temporary file or both add a recovery slot.
//
// Secrets (entropy, words, keys) are never logged; every copy wipes itself
// or is wiped before it is dropped.
//
// Errors are the texts the page is shown.
//
// Thread safety: every function may be called from any thread; a
// PendingWords is shared by the handlers of one registration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/crypto.hpp"
#include "base/expected.hpp"
#include "base/result.hpp"
#include "sorv-keyslots/kek.hpp"
#include "sorv-keyslots/vault.hpp"

namespace backup {

inline constexpr std::string_view kBackupKeyFileName = "backup-key.sealed";
// How many different words a user types back to show they were written down.
inline constexpr size_t kConfirmWords = 3;

using BackupKey = base::SecretBytes<32>;
// Ok, or the text the page is shown.
using Outcome = base::Expected<void, std::string>;

// ---- Recovery words and the backup key ---------------------------------------------

struct Readiness {
  bool recovery = false;  // the vault has a slot of kind "recovery"
  bool ready = false;     // `backup-key.sealed` is a regular file (not whether it opens)
};
Readiness backup_key_exists(keyslots::AppSecrets& vault);

// A word typed back: its position (0 is the first) and the text.
struct WordPair {
  uint64_t position = 0;
  std::string word;
};

// At least three different positions, none twice ("type back at least 3
// different words"), every word matching in the order given ("word N does
// not match", N = position + 1), then finish_setup.
Outcome check_confirm_words(keyslots::AppSecrets& vault, std::string_view app_name, const kek::Entropy& entropy,
                            std::span<const WordPair> pairs);

// Binds the words to the vault (a recovery slot they open, added when the
// vault has none: "these words do not open this app's vault", "add
// recovery slot: {}") and stores the backup key ("write {temp}: {}",
// "rename {target}: {}"). A slot added before a failed write stays.
Outcome finish_setup(keyslots::AppSecrets& vault, std::string_view app_name, const kek::Entropy& entropy);

// The stored backup key: "backups are not set up yet", "read {path}: {}",
// "open backup key: {key-slot text}", "stored backup key is malformed".
base::Expected<BackupKey, std::string> load_backup_key(keyslots::AppSecrets& vault);
// The key file's bytes to the key: the last two of load_backup_key's texts.
base::Expected<BackupKey, std::string> open_backup_key(const keyslots::AppSecrets& vault, base::ByteView sealed);

// The temporary sibling a file is written to before a rename: the
// extension followed by ".partial" (b.sbk -> b.sbk.partial, b -> b..partial).
std::filesystem::path partial_path(const std::filesystem::path& path);

void zeroize_entropy(kek::Entropy& entropy);

// The words of a setup in progress, in memory only. Wiped when cleared and
// when the holder goes.
class PendingWords {
 public:
  // Keeps the held entropy, or holds `fresh` (which is wiped either way);
  // the twelve words of what is held.
  std::vector<std::string> offer(kek::Entropy fresh);

  enum class Confirmed { NothingPending, Done, Refused };
  struct ConfirmOutcome {
    Confirmed result = Confirmed::NothingPending;
    std::string text;  // Refused: why
  };
  // With words held: check_confirm_words on them while the lock is held,
  // and on success wipe and forget them.
  ConfirmOutcome confirm(keyslots::AppSecrets& vault, std::string_view app_name, std::span<const WordPair> pairs);

  bool pending() const;

 private:
  mutable std::mutex lock_;  // "pending words lock"
  std::optional<kek::Entropy> entropy_;
};

}  // namespace backup
