// An app's whole backup: the stored files as a backup sees them, the
// writer of one backup file from the document store and the file store,
// the opening of a backup to restore it, and the restore's file phase.
//
// The backup key comes from the recovery words (sorv-sdk/backup.hpp): the
// writer loads the stored one from the vault, a restore derives it from the
// words typed in.
//
// Errors are the texts the page is shown.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/crypto.hpp"
#include "base/expected.hpp"
#include "base/result.hpp"
#include "document-store/inbound.hpp"
#include "document-store/persistence.hpp"
#include "sorv-backup/lib.hpp"
#include "sorv-keyslots/kek.hpp"
#include "sorv-keyslots/vault.hpp"

namespace backup {

// ---- Stored files --------------------------------------------------------------------

// One stored file as a backup sees it: the content hash and plaintext size
// its sealed container records, the name and MIME type of its record.
struct BackupFileEntry {
  base::Id32 hash{};
  std::string name;
  std::string type;
  uint64_t size = 0;
};

// The stored files a backup writes and a restore puts back. Blocking file
// I/O on the caller's thread; any thread at once.
class BackupFileStore {
 public:
  virtual ~BackupFileStore() = default;
  // Every file whose container opens; never fails.
  virtual std::vector<BackupFileEntry> list_files() const = 0;
  // Its plaintext from the start, or the store's text ("open blob: …").
  virtual base::Result<std::unique_ptr<ByteSource>> open_file(const base::Id32& hash) const = 0;
  // False for anything but 32 bytes.
  virtual bool has_file(base::ByteView hash) const = 0;
  // Stores what `source` yields to its end as the file `entry` names
  // ("restore file: {}" when it fails, the store's own texts otherwise).
  virtual base::Status restore_file(const BackupFileEntry& entry, ByteSource& source) const = 0;
};

// ---- Writing a backup ------------------------------------------------------------------

// What one backup holds: the counts written, and the listed files left out
// because they could not be read (their content is damaged).
struct Written {
  Summary summary;
  std::vector<base::Id32> left_out;
};

// Writes one whole backup of every document (the trash included) and every
// readable stored file to `sink`, which it flushes but does not close,
// reporting each phase's progress at most every 250 ms plus its first and
// last report. A listed file that cannot be opened or read before anything
// is written is left out, named on one standard-error line; a failure while
// it is copied ends the writer. Errors are texts; after one the sink holds
// a stream no reader accepts.
base::Expected<Written, std::string> write_backup(keyslots::AppSecrets& vault, std::string_view app_name,
                                                  store::Persistence& store, const BackupFileStore& files,
                                                  ByteSink& sink, const store::BackupProgressFn& progress);

// ---- Opening a backup to restore it ------------------------------------------------------

inline constexpr std::string_view kWrongWords = "these words do not open this backup";

// The opening steps of a restore on `source` (the backup file from its
// start): the header, the external slot that the backup key of `entropy`
// for `app_name` opens, the Meta record, and Meta's `app` against
// `app_name`. Texts: the format's own, except that every key-slot error
// (a block that does not decode, no slot that opens) is kWrongWords, and
// "this is a backup of {app}, not {app_name}".
base::Expected<Reader, std::string> open_for_restore(std::unique_ptr<ByteSource> source, const kek::Entropy& entropy,
                                                     std::string_view app_name);

// A restore's answer from its document phase: {asOf, documents,
// documentBytes, files, fileBytes, accepted, duplicate, rejected,
// unknownSigners}, the four totals as Meta declares them.
cbor::CborValue restore_answer(const store::ImportReport& report);

// ---- Restoring files ---------------------------------------------------------------------

// What a restore's file phase did: files stored, files the store held
// already, files that could not be stored (unreadable, damaged, not their
// hash).
struct FilesRestored {
  uint64_t restored = 0;
  uint64_t already_present = 0;
  uint64_t failed = 0;
  bool operator==(const FilesRestored&) const = default;
};
// The counts, or the text of the stream's fault that ended the phase.
using FilePhaseEnd = base::Expected<FilesRestored, std::string>;

// Everything the file phase owns while it runs; the reader (and with it the
// open backup file) is released when the phase ends.
struct FilePhase {
  Reader reader;
  // The File record the document phase stopped at; its content is unread.
  std::optional<FileRecord> first;
  std::shared_ptr<const BackupFileStore> files;
  // Each progress report of phase Files, from the phase's thread.
  store::BackupProgressFn progress;
  // Called once, when the phase ends either way.
  std::function<void(const FilePhaseEnd&)> finished;
  // Runs once after `finished`, when set.
  std::function<void()> completion;
};

// Reads the rest of the stream and stores every File record's content the
// file store does not hold yet, checked against its hash by the store. A
// file that cannot be stored counts as failed and the phase goes on; a
// fault of the stream ends it with its text, after which no closing report
// is made. Progress: one report at the start, then at most one per 250 ms
// as files finish and their bytes are read, and one at a successful end.
// Blocks the calling thread to the end (a thread of the blocking pool).
void restore_files_task(FilePhase phase);

}  // namespace backup
