/*
 * Writes a whole backup in one forward pass, after settling everything that Meta must announce. It
 * loads the backup key, gathers and encodes the log entries, and reads each file through once, and
 * only then puts the header, Meta, the Ds records, the File records with their content, and End on
 * the sink. The totals cannot change after Meta is written, because the End step compares them
 * with what was counted. An error after the header has gone out leaves a partial backup on the
 * caller's sink.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/env.hpp"
#include "base/hex.hpp"
#include "sorv-keyslots/sealed.hpp"
#include "sorv-keyslots/slots.hpp"
#include "sorv-backup/app_backup.hpp"
#include "sorv-sdk/backup.hpp"

namespace backup {

namespace {

using Clock = std::chrono::steady_clock;
using Phase = store::BackupProgress::Phase;

constexpr size_t kCopyBuffer = 65536;
constexpr std::chrono::milliseconds kReportEvery{250};

// The writer's own sink is handed to the stream; the caller keeps its own.
class BorrowedSink final : public ByteSink {
 public:
  // Holds a reference only: the caller's sink must outlive the stream, and destroying this wrapper
  // leaves that sink in place.
  explicit BorrowedSink(ByteSink& inner) : inner_(inner) {}
  IoResult<void> write_all(ByteView data) override { return inner_.write_all(data); }
  IoResult<void> flush() override { return inner_.flush(); }

 private:
  ByteSink& inner_;
};

// One phase's reports: the opening one, one whenever 250 ms have passed
// since the last, and the closing one.
class PhaseReports {
 public:
  // Keeps a reference to the callback, which must outlive this object. The opening send() also
  // sets last_, so maybe() has a time to compare with.
  PhaseReports(const store::BackupProgressFn& report, Phase phase, uint64_t total, uint64_t total_bytes)
      : report_(report) {
    progress_.phase = phase;
    progress_.total = total;
    progress_.total_bytes = total_bytes;
    send();
  }
  store::BackupProgress& progress() { return progress_; }
  void maybe() {
    if (base::env().monotonic_now() - last_ >= kReportEvery) send();
  }
  void send() {
    last_ = base::env().monotonic_now();
    if (report_) report_(progress_);
  }

 private:
  const store::BackupProgressFn& report_;
  store::BackupProgress progress_;
  Clock::time_point last_;
};

// ds_bytes adds up the encoded items without their luids; cursor is the largest received_at, or 0
// when there are no entries.
struct Collected {
  std::vector<std::pair<base::Bytes, base::Bytes>> items;  // (luid, item)
  uint64_t ds_bytes = 0;
  uint64_t cursor = 0;
};

// Every log entry of every stored and trashed document, in receivedAt
// order across documents, each once.
base::Expected<Collected, std::string> collect_entries(store::Persistence& store) {
  std::vector<std::pair<base::Id32, base::Bytes>> roots;
  auto docs = store.query(store::Filter{});
  if (!docs) return "find_docs: " + docs.error().text();
  for (auto& [hash, doc] : *docs) roots.emplace_back(hash, std::move(doc.luid));
  auto trash = store.all_trash();
  if (!trash) return "list trash: " + trash.error().text();
  for (auto& entry : *trash) roots.emplace_back(entry.root, std::move(entry.luid));

  std::vector<std::pair<store::LogEntry, base::Bytes>> entries;
  for (const auto& [root, luid] : roots) {
    // The whole log: an entry stored while the clock stood before 1970 has
    // receivedAt 0 and must not be lost on restore.
    auto log = store.log_of_root(root);
    if (!log) return "change log " + base::to_hex(root) + ": " + log.error().text();
    for (auto& e : *log) entries.emplace_back(std::move(e), luid);
  }
  // Orders by received_at, then time: (20,5), (10,9), (20,3) become (10,9), (20,3), (20,5). Full
  // ties keep the order in which the logs were read, stored documents before trash.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto ka = std::pair(static_cast<uint64_t>(a.first.received_at), static_cast<uint64_t>(a.first.time));
    const auto kb = std::pair(static_cast<uint64_t>(b.first.received_at), static_cast<uint64_t>(b.first.time));
    return ka < kb;
  });

  Collected out;
  const store::LogEntry* previous = nullptr;
  for (const auto& [entry, luid] : entries) {
    // A repeat is dropped before it is encoded, so the item count and ds_bytes cover only what
    // will be written.
    if (previous && previous->hash == entry.hash) continue;
    previous = &entry;
    out.cursor = std::max(out.cursor, static_cast<uint64_t>(entry.received_at));
    base::Bytes item = encode_envelope(entry);
    out.ds_bytes += item.size();
    out.items.emplace_back(luid, std::move(item));
  }
  return out;
}

// Whether the file opens and its first `size` bytes read back; a source
// that ends early is left for the copy to report.
bool reads_through(const BackupFileStore& files, const BackupFileEntry& entry, std::vector<uint8_t>& buffer) {
  auto source = files.open_file(entry.hash);
  if (!source) return false;
  uint64_t left = entry.size;
  while (left > 0) {
    // Reads no further than the declared size: with full reads, 150,000 bytes take 65,536, 65,536
    // and 18,928. An entry of size 0 only has to open.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    auto got = (*source)->read(std::span<uint8_t>(buffer.data(), want));
    if (!got) return false;
    if (*got == 0) break;
    left -= *got;
  }
  return true;
}

uint64_t now_millis() {
  const auto since = base::env().wall_now().time_since_epoch();
  // A time before 1970 is negative and would turn into a huge number when cast to unsigned, so it
  // becomes 0.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void log_left_out(const std::vector<base::Id32>& left_out) {
  std::string line = "[backup] export: left out " + std::to_string(left_out.size()) + " damaged file(s): ";
  for (size_t i = 0; i < left_out.size(); ++i) line += (i ? ", " : "") + base::to_hex(left_out[i]);
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

base::Expected<Written, std::string> write_backup(keyslots::AppSecrets& vault, std::string_view app_name,
                                                  store::Persistence& store, const BackupFileStore& files,
                                                  ByteSink& sink, const store::BackupProgressFn& progress) {
  // Loaded first, so that a vault that cannot give the key fails before the store is read.
  auto backup_key = load_backup_key(vault);
  if (!backup_key) return std::move(backup_key).error();

  auto collected = collect_entries(store);
  if (!collected) return std::move(collected).error();

  // Every listed file is read through once before anything is written: a
  // damaged blob cannot be deleted, so stopping at it would end every
  // backup from then on. Those that fail are left out and named.
  std::vector<uint8_t> buffer(kCopyBuffer, 0);
  std::vector<BackupFileEntry> listed;
  Written written;
  for (auto& entry : files.list_files()) {
    if (reads_through(files, entry, buffer))
      listed.push_back(std::move(entry));
    else
      written.left_out.push_back(entry.hash);
  }
  if (!written.left_out.empty()) log_left_out(written.left_out);

  Totals totals;
  totals.ds = collected->items.size();
  totals.ds_bytes = collected->ds_bytes;
  totals.files = listed.size();
  for (const auto& f : listed) totals.file_bytes += f.size;
  const uint64_t created_at = now_millis();

  // Each backup gets a newly generated master key, wrapped once by each of the two slots below;
  // either secret opens the file.
  auto generated = keyslots::generate_key_slot_file();
  if (auto slot = keyslots::add_external_slot(generated.file, generated.master_key, *backup_key); !slot)
    return slot.error().text();
  {
    // This secret comes from the vault's own master key, so the vault can open the backup without
    // the backup key.
    const auto slot_secret = keyslots::at_rest_key(vault.master_key(), keyslots::kPurposeBackupSlot);
    if (auto slot = keyslots::add_external_slot(generated.file, generated.master_key, slot_secret); !slot)
      return slot.error().text();
  }
  // Both slots must be in place by now: the digest of these header bytes is bound into every
  // chunk, so a slot added later would make the chunks fail to open.
  auto header = encode_header(generated.file);
  if (!header) return header.error().text();
  // The header goes straight to the sink because StreamWriter expects it to be there already and
  // writes only chunks.
  if (auto wrote = sink.write_all(*header); !wrote) return BackupError::Io(wrote.error()).text();

  StreamWriter stream(std::make_unique<BorrowedSink>(sink), generated.master_key, *header, totals);
  Meta meta;
  meta.app = std::string(app_name);
  meta.created_at = created_at;
  meta.cursor = collected->cursor;
  meta.totals = totals;
  if (auto st = stream.write_meta(meta); !st) return st.error().text();

  {
    PhaseReports reports(progress, Phase::Documents, totals.ds, totals.ds_bytes);
    for (auto& [luid, item] : collected->items) {
      // Taken before the item is moved into the record, as its size cannot be relied on
      // afterwards.
      const uint64_t length = item.size();
      if (auto st = stream.write_ds(DsRecord{std::move(luid), std::move(item)}); !st) return st.error().text();
      reports.progress().done += 1;
      reports.progress().bytes += length;
      reports.maybe();
    }
    reports.send();
  }

  {
    PhaseReports reports(progress, Phase::Files, totals.files, totals.file_bytes);
    for (const auto& entry : listed) {
      // Opened a second time, after the read-through; a failure now ends the backup, since Meta
      // has already announced this file.
      auto source = files.open_file(entry.hash);
      if (!source) return std::move(source).error().text;
      if (auto st = stream.write_file(FileRecord{entry.hash, entry.name, entry.type, entry.size}); !st)
        return st.error().text();
      uint64_t left = entry.size;
      while (left > 0) {
        // Capped by what is left, so a source longer than declared still gives exactly entry.size
        // bytes: 70,000 is asked for as 65,536 and then 4,464.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        auto got = (*source)->read(std::span<uint8_t>(buffer.data(), want));
        if (!got) return BackupError::Io(got.error()).text();
        // The record already promises entry.size bytes, so the gap cannot be passed over. With
        // 1,000 declared and 600 read, the text says 400 bytes short.
        if (*got == 0) return "file source ended " + std::to_string(left) + " bytes short of its declared size";
        left -= *got;
        reports.progress().bytes += *got;
        reports.maybe();
        if (auto st = stream.write_all(ByteView(buffer.data(), *got)); !st) return st.error().text();
      }
      reports.progress().done += 1;
      reports.maybe();
    }
    reports.send();
  }

  // Success here means that the counts matched, the last chunk was sealed and the sink was
  // flushed.
  auto finished = stream.write_end_record();
  if (!finished) return finished.error().text();
  written.summary = finished->summary;
  return written;
}

}  // namespace backup
