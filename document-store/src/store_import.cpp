// Backup import: a backup's documents go through the same inbound checks as
// a peer's, in passes, so a record that needs one later in the file (an
// edit before its genesis) is taken in a later pass.
#include <chrono>
#include <cstdio>

#include "envelope_wire.hpp"
#include "base/env.hpp"
#include "document-store/store.hpp"

namespace store {

namespace {

// One decoded record waiting to be injected. It moves from pass to pass until it is counted; size
// is the length of its encoded item, added to the progress bytes at that moment.
struct ImportEntry {
  Envelope envelope;
  Bytes luid;
  uint64_t size = 0;
};

// A text in double quotes, with quotes, backslashes and control characters
// escaped.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The count covers all refusals but the list stops at three, so five refusals print "5 records
// refused" with three key and reason pairs.
std::string refused_line(const std::vector<std::pair<std::string, std::string>>& refused) {
  std::string list(1, '[');
  for (size_t i = 0; i < refused.size() && i < 3; ++i) {
    if (i) list += ", ";
    list += '(';
    list += quote_text(refused[i].first);
    list += ", ";
    list += quote_text(refused[i].second);
    list += ')';
  }
  list += "]";
  return "[backup] restore: " + std::to_string(refused.size()) + " records refused, e.g. " + list;
}

}  // namespace

base::Expected<ImportResult, std::string> Store::import_backup_records(BackupRecordSource& source,
                                                                       const BackupProgressFn& progress) const {
  ImportResult result;
  ImportReport& report = result.report;
  report.meta = source.meta();
  BackupProgress p;
  p.total = report.meta.totals.ds;
  p.total_bytes = report.meta.totals.ds_bytes;
  if (progress) progress(p);
  auto last_report = base::env().monotonic_now();

  std::vector<ImportEntry> pending;
  for (;;) {
    auto next = source.next_record();
    if (!next.ok()) return std::move(next).error();
    if (!*next) break;
    BackupRecord& record = **next;
    if (std::holds_alternative<BackupEndRecord>(record)) break;
    if (auto* file = std::get_if<BackupFileRecord>(&record)) {
      result.file = std::move(*file);
      break;
    }
    auto* ds = std::get_if<BackupDsRecord>(&record);
    if (!ds) continue;  // identity records are not the store's
    auto envelope = decode_envelope(ds->item, KeyForms::TextOrBytes);
    // Decoding finishes before the first injection, so a malformed record fails the import with
    // nothing stored.
    if (!envelope.ok()) return "change record: malformed backup: decode: " + envelope.error();
    pending.push_back(ImportEntry{std::move(envelope).value(), std::move(ds->luid), ds->item.size()});
  }

  for (;;) {
    const size_t count = pending.size();
    std::vector<ImportEntry> deferred;
    // Every deferred record is tried again, so refusals are those of the latest pass alone, while
    // accepted and duplicate add up over the passes.
    report.refused.clear();
    report.unknown_signers.clear();
    for (auto& entry : pending) {
      const std::string key = to_hex(entry.envelope.hash);
      // The envelope and luid are passed as copies, because a refused entry must still be whole
      // for the next pass.
      auto outcome = inject(entry.envelope, entry.luid);
      bool counted = false;
      if (!outcome.ok()) {
        // Errors are deferred like rejections. An envelope whose render was refused is already
        // logged, so a further pass counts it as a duplicate.
        report.refused.emplace_back(key, outcome.error().text());
      } else {
        switch (outcome->kind) {
          case InjectOutcome::Kind::Accepted: ++report.accepted; counted = true; break;
          case InjectOutcome::Kind::Duplicate: ++report.duplicate; counted = true; break;
          case InjectOutcome::Kind::Rejected: report.refused.emplace_back(key, outcome->reason); break;
          case InjectOutcome::Kind::UnknownSigner:
            report.unknown_signers.insert(to_hex(outcome->uid));
            report.refused.emplace_back(key, "unknown signer");
            break;
        }
      }
      if (!counted) {
        deferred.push_back(std::move(entry));
        continue;
      }
      ++p.done;
      p.bytes += entry.size;
      const auto now = base::env().monotonic_now();
      // Reports are at least 250 ms apart; the first comparison keeps an earlier clock reading
      // from passing as elapsed time.
      if (now >= last_report && now - last_report >= std::chrono::milliseconds(250)) {
        if (progress) progress(p);
        last_report = now;
      }
    }
    // Another pass runs only if this one shortened the list, which guarantees an end. With an edit
    // before its genesis, the first pass defers one of two and the second takes it.
    if (deferred.empty() || deferred.size() == count) break;
    pending = std::move(deferred);
  }

  p.done = report.accepted + report.duplicate;
  if (progress) progress(p);
  // Refusals do not fail the import; the caller finds them in the returned report.
  if (!report.refused.empty()) std::fprintf(stderr, "%s\n", refused_line(report.refused).c_str());
  return result;
}

}  // namespace store
