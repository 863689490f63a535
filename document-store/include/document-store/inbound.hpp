// The values of the store's outside-facing paths: the answer to one inbound
// envelope, the records a backup import reads and reports, and the edit
// history of one document.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "document-store/domain.hpp"
#include "document-store/envelope.hpp"
#include "base/expected.hpp"
#include "document-store/records.hpp"

namespace store {

// The answer to one inbound envelope when nothing failed.
struct InjectOutcome {
  enum class Kind { Accepted, Duplicate, Rejected, UnknownSigner };
  Kind kind = Kind::Accepted;
  std::string reason;                    // Rejected: why
  base::Bytes uid;                       // UnknownSigner: the signature's uid
  std::optional<base::Bytes> signer_id;  // UnknownSigner: its signerId, when given

  static InjectOutcome accepted() { return {}; }
  static InjectOutcome duplicate() { return {Kind::Duplicate, {}, {}, {}}; }
  static InjectOutcome rejected(std::string why) { return {Kind::Rejected, std::move(why), {}, {}}; }
  static InjectOutcome unknown_signer(base::Bytes uid, std::optional<base::Bytes> signer_id) {
    return {Kind::UnknownSigner, {}, std::move(uid), std::move(signer_id)};
  }
  bool operator==(const InjectOutcome&) const = default;
};

// One envelope from a peer or a backup with the work every step after it
// needs done once: its data hashed, decoded into its document, and the
// root of the tree it belongs to found (the record's 32-byte `root`, else
// its 32-byte `prev`, else the hash: a genesis is its own root). Only
// check() makes one, so a step that takes one cannot be reached with an
// envelope nobody checked. The hash the envelope states is kept apart and
// compared, never used: the store keys everything by `hash()`.
class CheckedEnvelope {
 public:
  // The document error of data that does not decode into a document.
  static base::Expected<CheckedEnvelope, domain::DocumentError> check(Envelope envelope);

  const Envelope& envelope() const { return envelope_; }
  // The SHA-256 of the data.
  const base::Id32& hash() const { return hash_; }
  // Whether the envelope's stated hash is that of its data.
  bool stated_hash_matches() const { return envelope_.hash == hash_; }
  const Document& document() const { return document_; }
  const base::Id32& root() const { return root_; }

 private:
  CheckedEnvelope() = default;
  Envelope envelope_;
  base::Id32 hash_{};
  Document document_;
  base::Id32 root_{};
};

// ---- Backup import ----------------------------------------------------------

// The backup's Meta record as its reader holds it.
struct BackupTotals {
  uint64_t ds = 0;
  uint64_t ds_bytes = 0;
  uint64_t files = 0;
  uint64_t file_bytes = 0;
  bool operator==(const BackupTotals&) const = default;
};
struct BackupMeta {
  std::string app;
  uint64_t created_at = 0;
  uint64_t cursor = 0;
  BackupTotals totals;
  bool operator==(const BackupMeta&) const = default;
};

// The records of a backup's document section, and the first File record
// that ends it (its content bytes follow in the stream).
struct BackupIdentityRecord {
  base::Bytes luid;
  base::Bytes item;
  bool operator==(const BackupIdentityRecord&) const = default;
};
struct BackupDsRecord {
  base::Bytes luid;
  base::Bytes item;  // the CBOR of one Envelope map
  bool operator==(const BackupDsRecord&) const = default;
};
struct BackupFileRecord {
  base::Id32 hash{};
  std::string name;
  std::string mime;
  uint64_t size = 0;
  bool operator==(const BackupFileRecord&) const = default;
};
// What the stream's End record says was written.
struct BackupSummary {
  uint64_t identities = 0;
  uint64_t ds = 0;
  uint64_t files = 0;
  uint64_t file_bytes = 0;
  bool operator==(const BackupSummary&) const = default;
};
struct BackupEndRecord {
  BackupSummary summary;
  bool operator==(const BackupEndRecord&) const = default;
};
using BackupRecord = std::variant<BackupIdentityRecord, BackupDsRecord, BackupFileRecord, BackupEndRecord>;

// The reader of an opened, decrypted backup stream past its Meta record.
// next_record gives the next record, nothing after End, or the reader's
// error text ("backup is truncated", "malformed backup: …", …).
class BackupRecordSource {
 public:
  virtual ~BackupRecordSource() = default;
  virtual const BackupMeta& meta() const = 0;
  virtual base::Expected<std::optional<BackupRecord>, std::string> next_record() = 0;
};

// One progress report of an export's or a restore's phase; the page gets
// it as "backup.progress".
struct BackupProgress {
  enum class Phase { Documents, Files };
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t bytes = 0;
  uint64_t total_bytes = 0;
  Phase phase = Phase::Documents;
  bool operator==(const BackupProgress&) const = default;
};
using BackupProgressFn = std::function<void(const BackupProgress&)>;

struct ImportReport {
  BackupMeta meta;
  // The refusals of the last pass in processing order: (the record's hash
  // field in hex, the refusal text).
  std::vector<std::pair<std::string, std::string>> refused;
  uint64_t accepted = 0;   // over all passes
  uint64_t duplicate = 0;  // over all passes
  // Hex uids whose signer key was not known in the last pass, ascending.
  std::set<std::string> unknown_signers;
};

// What an import gives back: the report, and the File record that ended
// the document section (none when it ended with End).
struct ImportResult {
  ImportReport report;
  std::optional<BackupFileRecord> file;
};

// ---- Edit history -------------------------------------------------------------

// A document's states rebuilt from its log, newest first, one page of them.
struct VersionHistory {
  Document genesis;
  uint64_t edit_count = 0;
  // states[i]: the document after edits[i]; none once it was deleted.
  std::vector<std::optional<Document>> states;
  std::vector<LogEntry> edits;
  // refused[i]: why edits[i] could not be applied (it changed nothing);
  // none when it was.
  std::vector<std::optional<std::string>> refused;
};

}  // namespace store
