// The backup file: one file that rebuilds a user's documents and files on
// another machine, opened with a 32-byte secret (the backup key the recovery
// words give) through a key-slot block at its start.
//
// Layout, fixed byte for byte (files written by other installations rely on
// it):
//   fixed header   12 bytes: "SBK1", version 1, chunk exponent 16, two
//                  reserved bytes, the key-slot block length N (u32 LE);
//   key-slot block N <= 65,536 bytes: a KeySlotFile's CBOR whose external
//                  slots wrap the backup master key;
//   body           sealed chunks to the end of the file.
// Chunk i is ChaCha20-Poly1305 under the stream key (the at-rest key
// "backup-stream-v1" of the master key) with the nonce 00 00 00 || i (u64
// BE) || last, and the associated data SHA-256(fixed header || block) || i
// (u64 LE). Every chunk but the last holds 65,536 plaintext bytes; the last
// holds fewer, possibly none, and always exists. So a changed header byte, a
// reordered, dropped or foreign chunk and a cut file never yield plaintext.
//
// The plaintext is a run of records: tag (1 byte), body length L (u32 LE,
// at most 64 MiB), body (one CBOR map, keys in struct order, definite
// lengths, shortest heads), and for File records the content. Sections go
// Meta, Identity*, Ds*, File*, End, and End's Summary must match what was
// read and what Meta announced.
//
// Errors are BackupError; its text() is what callers show, byte for byte.
//
// Thread safety: nothing here is shared. A StreamWriter, StreamReader or
// Reader belongs to the one task that uses it; the free functions are pure.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "base/aead.hpp"
#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/expected.hpp"
#include "document-store/inbound.hpp"
#include "document-store/records.hpp"
#include "sorv-keyslots/keyslot_file.hpp"

namespace backup {

using base::Bytes;
using base::ByteView;

// ---- Sizes of the format ------------------------------------------------------

inline constexpr std::array<uint8_t, 4> kMagic = {'S', 'B', 'K', '1'};
inline constexpr uint8_t kVersion = 1;
inline constexpr uint8_t kChunkLog2 = 16;
inline constexpr size_t kFixedHeaderSize = 12;
inline constexpr size_t kMaxKeySlotBlock = 65536;
inline constexpr size_t kChunkSize = size_t{1} << kChunkLog2;
inline constexpr size_t kTagSize = base::kAeadTagSize;
inline constexpr size_t kSealedChunkSize = kChunkSize + kTagSize;
inline constexpr size_t kFrameSize = 5;
inline constexpr uint32_t kMaxRecordBody = 67108864;
// Nesting a record body may have.
inline constexpr size_t kMaxBodyDepth = 256;

using MasterKey = base::SecretBytes<32>;

// ---- Byte sources and sinks ----------------------------------------------------

// An I/O failure: the system's text, or (InvalidData) the text of a backup
// error met while reading a File record's content.
struct IoError {
  enum class Kind { Other, InvalidData };
  Kind kind = Kind::Other;
  std::string text;

  static IoError from(std::error_code ec) { return IoError{Kind::Other, ec.message()}; }
  bool operator==(const IoError&) const = default;
};
template <typename T>
using IoResult = base::Expected<T, IoError>;

// Where a backup is read from. read() fills at most out.size() bytes and
// answers how many; 0 means the end (or an empty `out`).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual IoResult<size_t> read(std::span<uint8_t> out) = 0;
};

// Where a backup is written to.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual IoResult<void> write_all(ByteView data) = 0;
  virtual IoResult<void> flush() = 0;
};

// A source over bytes in memory, which it copies.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  IoResult<size_t> read(std::span<uint8_t> out) override;

 private:
  Bytes bytes_;
  size_t at_ = 0;
};

// A sink that keeps what it is given; the bytes stay readable through a
// shared handle after the sink is handed over.
class MemorySink final : public ByteSink {
 public:
  MemorySink() : bytes_(std::make_shared<Bytes>()) {}
  IoResult<void> write_all(ByteView data) override;
  IoResult<void> flush() override { return {}; }
  std::shared_ptr<Bytes> bytes() const { return bytes_; }

 private:
  std::shared_ptr<Bytes> bytes_;
};

// ---- Errors ---------------------------------------------------------------------

enum class BackupErrorKind { Io, NotABackup, UnsupportedVersion, KeySlots, Authentication, Truncated, Malformed, Message };

struct BackupError {
  BackupErrorKind kind = BackupErrorKind::Malformed;
  IoError io;          // Io: the failure, unchanged
  std::string detail;  // KeySlots: the key-slot text; Malformed: the detail; Message: the text
  uint8_t version = 0; // UnsupportedVersion: the byte found

  static BackupError Io(IoError e);                         // "io: {}"
  static BackupError NotABackup();                          // "not a sorv backup file"
  static BackupError UnsupportedVersion(uint8_t version);   // "unsupported backup version {}"
  static BackupError KeySlots(std::string key_slot_text);   // "key slots: {}"
  static BackupError Authentication();                      // "authentication failed (wrong key or corrupted backup)"
  static BackupError Truncated();                           // "backup is truncated"
  static BackupError Malformed(std::string detail);         // "malformed backup: {}"
  static BackupError Message(std::string text);             // "{}"

  bool is(BackupErrorKind k) const { return kind == k; }
  std::string text() const;
  bool operator==(const BackupError&) const = default;
};
template <typename T>
using BackupResult = base::Expected<T, BackupError>;
using BackupStatus = BackupResult<void>;

// ---- Records ----------------------------------------------------------------------

// The store's backup types are the format's records.
using Meta = store::BackupMeta;
using Totals = store::BackupTotals;
using Summary = store::BackupSummary;
using IdentityRecord = store::BackupIdentityRecord;
using DsRecord = store::BackupDsRecord;
using FileRecord = store::BackupFileRecord;
using EndRecord = store::BackupEndRecord;
using BackupRecord = store::BackupRecord;

enum class RecordTag : uint8_t { Meta = 1, Identity = 2, Ds = 3, File = 4, End = 5 };

// "Meta", "Identity", "Ds", "File", "End"; "unknown" for any other value.
std::string_view record_name(uint8_t tag);

// "Summary { identities: 0, ds: 2, files: 1, file_bytes: 10 }" and
// "Totals { ds: 2, ds_bytes: 10, files: 1, file_bytes: 10 }", as messages show them.
std::string display(const Summary& s);
std::string display(const Totals& t);

// Record bodies, keys in struct order.
Bytes encode_meta(const Meta& meta);
Bytes encode_identity(const IdentityRecord& record);
Bytes encode_ds(const DsRecord& record);
Bytes encode_file(const FileRecord& record);
Bytes encode_summary(const Summary& summary);

// Reading a body: keys in any order, unknown keys skipped, every listed key
// required once. A failure is Malformed "decode: {}" with the decoder's text.
BackupResult<Meta> decode_meta(ByteView body);
BackupResult<IdentityRecord> decode_identity(ByteView body);
BackupResult<DsRecord> decode_ds(ByteView body);
BackupResult<FileRecord> decode_file(ByteView body);
BackupResult<Summary> decode_summary(ByteView body);

// One stored log entry as a backup carries it in a Ds record's `item`:
// {hash, data, time, receivedAt, signed?}, signatures {uid, signerId?, algo,
// sign, claim?}. Not the store's envelope encoding, whose key order and
// integer kinds differ.
Bytes encode_envelope(const store::LogEntry& entry);

// ---- Header ---------------------------------------------------------------------------

// The fixed header and the key-slot block as they stand in the file, and
// the key slots decoded from the block.
struct BackupHeader {
  Bytes bytes;
  keyslots::KeySlotFile key_slots;
};

// The header of a backup whose key-slot block is `key_slots`: Message "a
// backup needs at least one key slot" for a file without slots, KeySlots
// when it does not encode, Malformed "key-slot header too large" over 65,536.
BackupResult<Bytes> encode_header(const keyslots::KeySlotFile& key_slots);

// Reads and checks the fixed header and the key-slot block, leaving `source`
// at the first chunk.
BackupResult<BackupHeader> read_header(ByteSource& source);

// SHA-256 of the header bytes (fixed header and key-slot block).
base::Sha256Digest header_digest(ByteView header);
// The at-rest key "backup-stream-v1" of the backup master key.
base::AeadKey stream_key(const MasterKey& master_key);

// ---- The sealed stream ----------------------------------------------------------------

// Seals the plaintext stream into chunks on a sink that already holds the
// header, and writes records in section order, counting them. A File
// record's content follows it through write_all, exactly `size` bytes.
// Any failure leaves the writer unusable.
class StreamWriter {
 public:
  StreamWriter(std::unique_ptr<ByteSink> sink, const MasterKey& master_key, ByteView header, Totals announced);
  ~StreamWriter();
  StreamWriter(StreamWriter&&) noexcept;
  StreamWriter& operator=(StreamWriter&&) noexcept;

  // Appends plaintext; a full chunk is sealed only once more bytes follow,
  // as only they show it is not the last.
  BackupStatus write_all(ByteView data);
  // Seals what is buffered as the last chunk (after a full chunk, an empty
  // one), so the last chunk is always shorter than a full one.
  BackupStatus finish();

  // The section order (Meta, Identity, Ds, File, End), then the 5-byte
  // frame and the body.
  BackupStatus write_record(RecordTag tag, ByteView body);
  BackupStatus write_meta(const Meta& meta);
  BackupStatus write_identity(const IdentityRecord& record);
  BackupStatus write_ds(const DsRecord& record);
  // Counts the file and its declared size; the content follows.
  BackupStatus write_file(const FileRecord& record);

  struct Finished {
    Summary summary;
    std::unique_ptr<ByteSink> sink;
  };
  // Checks the counts against Meta's totals, writes End, seals the last
  // chunk and flushes the sink, which it gives back. The writer is spent.
  BackupResult<Finished> write_end_record();

  const Summary& written() const;
  uint64_t chunks_sealed() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Opens the sealed chunks of one backup in order and hands out their
// plaintext. Never hands out plaintext that did not authenticate.
class StreamReader {
 public:
  // `source` stands at the first chunk.
  StreamReader(std::unique_ptr<ByteSource> source, const MasterKey& master_key, ByteView header);
  ~StreamReader();
  StreamReader(StreamReader&&) noexcept;
  StreamReader& operator=(StreamReader&&) noexcept;

  // Fills `out` completely, opening chunks as needed; Truncated when the
  // stream ends first.
  BackupStatus read_exact(std::span<uint8_t> out);
  // True when the plaintext and the file are both used up.
  BackupResult<bool> at_end();
  // Reads, authenticates and decrypts the next chunk.
  BackupStatus open_chunk();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

struct RawRecord {
  uint8_t tag = 0;
  Bytes body;
};
// One frame and its body (not a File record's content).
BackupResult<RawRecord> read_record(StreamReader& stream);

// ---- Reading records ------------------------------------------------------------------

// An opened backup past its Meta record: the records in order, each File
// record's content through read_content (what a caller leaves unread is
// skipped), End checked against the counts and Meta's totals. After End
// nothing more; after any error the same error again.
class Reader final : public store::BackupRecordSource {
 public:
  // The whole opening: header, the first external slot that `secret` opens
  // (KeySlots with the key-slot text when none does), the Meta record.
  static BackupResult<Reader> open(std::unique_ptr<ByteSource> source, const base::SecretBytes<32>& secret);
  // From the stream on: `source` stands at the first chunk of the backup
  // whose header bytes are `header`, and `master_key` is its master key.
  static BackupResult<Reader> open_stream(std::unique_ptr<ByteSource> source, ByteView header,
                                          const MasterKey& master_key);

  const Meta& meta() const override { return meta_; }
  // The next record, or nothing once End has been read.
  BackupResult<std::optional<BackupRecord>> next();
  // next() for the store's import: the error as its text.
  base::Expected<std::optional<BackupRecord>, std::string> next_record() override;

  // Reads the current File record's content: at most out.size() bytes, 0
  // once it is all read. A backup error comes out as InvalidData with the
  // error's text; an I/O error unchanged.
  IoResult<size_t> read_content(std::span<uint8_t> out);
  uint64_t pending_content() const { return pending_; }

  // The current File record's content as a source; it points at this
  // reader, which must stay where it is while the source is used.
  class Content final : public ByteSource {
   public:
    explicit Content(Reader& reader) : reader_(&reader) {}
    IoResult<size_t> read(std::span<uint8_t> out) override { return reader_->read_content(out); }

   private:
    Reader* reader_;
  };
  Content content() { return Content(*this); }

  // The records read so far.
  const Summary& counts() const { return counts_; }

 private:
  Reader(StreamReader stream, Meta meta) : stream_(std::move(stream)), meta_(std::move(meta)) {}
  BackupResult<std::optional<BackupRecord>> read_next();
  BackupStatus skip_pending();

  StreamReader stream_;
  Meta meta_;
  uint8_t last_tag_ = static_cast<uint8_t>(RecordTag::Meta);
  Summary counts_;
  uint64_t pending_ = 0;
  bool done_ = false;
  std::optional<BackupError> failed_;
};

// ---- Progress -------------------------------------------------------------------------

// Counts the bytes read through it into a progress record's `bytes` and
// reports the record when 250 ms or more have passed since the last report
// (monotonic clock of base::env()). Failed reads count nothing.
class ProgressReader final : public ByteSource {
 public:
  static constexpr std::chrono::milliseconds kInterval{250};

  ProgressReader(ByteSource& inner, store::BackupProgress progress, store::BackupProgressFn report,
                 std::chrono::steady_clock::time_point last_report);
  IoResult<size_t> read(std::span<uint8_t> out) override;

  const store::BackupProgress& progress() const { return progress_; }
  std::chrono::steady_clock::time_point last_report() const { return last_report_; }

 private:
  ByteSource& inner_;
  store::BackupProgress progress_;
  store::BackupProgressFn report_;
  std::chrono::steady_clock::time_point last_report_;
};

}  // namespace backup
