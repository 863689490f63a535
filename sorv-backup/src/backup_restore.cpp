// A restore's opening and answer, and its file phase: the rest of the
// stream, file by file, into the file store, after the restore has answered.
#include <chrono>
#include <utility>
#include <variant>

#include "base/env.hpp"
#include "sorv-keyslots/slots.hpp"
#include "sorv-backup/app_backup.hpp"

namespace backup {

// Opens a backup with a secret derived from the entropy and the app's name, turns an import report
// into a CBOR answer, and later restores the files from the stream. The stream only runs forward,
// so the file phase takes over the reader where the import left it, together with a File record
// that may already have been read. The record loop and the per-file byte counter share one
// progress record and one timer. A file that cannot be stored is counted and the loop goes on,
// while an error from the record stream ends the phase with its text.
base::Expected<Reader, std::string> open_for_restore(std::unique_ptr<ByteSource> source, const kek::Entropy& entropy,
                                                     std::string_view app_name) {
  // The restoring app's own name: Meta is still sealed at this point.
  const base::SecretBytes<32> secret = keyslots::derived_secret(entropy, "backup:" + std::string(app_name));
  auto reader = Reader::open(std::move(source), secret);
  if (!reader.ok()) {
    // Every key-slot error gives the same fixed text; the key-slot detail is dropped.
    if (reader.error().is(BackupErrorKind::KeySlots)) return std::string(kWrongWords);
    return reader.error().text();
  }
  if (reader->meta().app != app_name)
    return "this is a backup of " + reader->meta().app + ", not " + std::string(app_name);
  return std::move(reader).value();
}

// "documents" is the number of Ds records, which the writer makes one per log entry: two documents
// with three entries each count as 6. Refused entries are given only as a number.
cbor::CborValue restore_answer(const store::ImportReport& report) {
  using cbor::CborValue;
  const auto& meta = report.meta;
  CborValue::Array unknown;
  for (const auto& uid : report.unknown_signers) unknown.push_back(CborValue::text(uid));
  CborValue::Map m;
  const auto add = [&m](const char* key, CborValue value) { m.emplace_back(CborValue::text(key), std::move(value)); };
  add("asOf", CborValue::uinteger(meta.cursor));
  add("documents", CborValue::uinteger(meta.totals.ds));
  add("documentBytes", CborValue::uinteger(meta.totals.ds_bytes));
  add("files", CborValue::uinteger(meta.totals.files));
  add("fileBytes", CborValue::uinteger(meta.totals.file_bytes));
  add("accepted", CborValue::uinteger(report.accepted));
  add("duplicate", CborValue::uinteger(report.duplicate));
  add("rejected", CborValue::uinteger(report.refused.size()));
  add("unknownSigners", CborValue::array(std::move(unknown)));
  return CborValue::map(std::move(m));
}

namespace {

// One timer for every report of the phase, the byte counting included.
class Reports {
 public:
  Reports(store::BackupProgressFn publish, store::BackupProgress start)
      : publish_(std::move(publish)), progress_(start) {
    publish_now();
  }

  store::BackupProgress& progress() { return progress_; }
  void publish_now() {
    if (publish_) publish_(progress_);
    // The clock is read after the callback returns, so its own running time does not count towards
    // the next 250 ms.
    last_ = base::env().monotonic_now();
  }
  void publish_throttled() {
    const auto now = base::env().monotonic_now();
    if (now - last_ >= ProgressReader::kInterval) publish_now();
  }
  // The reports a ProgressReader made while a file was read.
  void take_over(const ProgressReader& read) {
    progress_ = read.progress();
    last_ = read.last_report();
  }
  const store::BackupProgressFn& publish() const { return publish_; }
  std::chrono::steady_clock::time_point last() const { return last_; }

 private:
  store::BackupProgressFn publish_;
  store::BackupProgress progress_;
  std::chrono::steady_clock::time_point last_;
};

void restore_one(FilePhase& phase, const FileRecord& record, FilesRestored& counts, Reports& reports) {
  auto& p = reports.progress();
  if (phase.files->has_file(base::ByteView(record.hash))) {
    // Its bytes stay unread: the reader skips them with the next record.
    ++counts.already_present;
    ++p.done;
    p.bytes += record.size;
    reports.publish_throttled();
    return;
  }
  const BackupFileEntry entry{record.hash, record.name, record.mime, record.size};
  auto content = phase.reader.content();
  // The ProgressReader works on its own copy of the progress and starts from the last report time,
  // so take_over must follow or the bytes it counted are lost.
  ProgressReader read(content, p, reports.publish(), reports.last());
  const bool stored = phase.files->restore_file(entry, read).ok();
  reports.take_over(read);
  ++(stored ? counts.restored : counts.failed);
  ++reports.progress().done;
  reports.publish_throttled();
}

FilePhaseEnd run_files(FilePhase& phase) {
  const auto& totals = phase.reader.meta().totals;
  store::BackupProgress start;
  start.total = totals.files;
  start.total_bytes = totals.file_bytes;
  start.phase = store::BackupProgress::Phase::Files;
  Reports reports(phase.progress, start);

  FilesRestored counts;
  // This record's content is next in the stream, and next() would skip it, so it has to be handled
  // before the loop.
  if (phase.first) restore_one(phase, *phase.first, counts, reports);
  for (;;) {
    auto next = phase.reader.next();
    if (!next.ok()) return next.error().text();
    if (!*next) break;
    if (const auto* file = std::get_if<FileRecord>(&**next)) restore_one(phase, *file, counts, reports);
  }
  reports.publish_now();
  return counts;
}

}  // namespace

void restore_files_task(FilePhase phase) {
  const FilePhaseEnd end = run_files(phase);
  if (phase.finished) phase.finished(end);
  // The callback is taken out of the phase before it runs, and it runs after `finished` has
  // received the result.
  if (auto completion = std::exchange(phase.completion, nullptr)) completion();
}

}  // namespace backup
