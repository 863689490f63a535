// Chunk sealing and opening, and the record frames on top of them.
//
// Both sides keep fixed buffers (a chunk of plaintext, a sealed chunk) that
// are wiped when replaced and when dropped; the writer seals straight from
// the caller's bytes when no partial chunk is buffered.
#include <algorithm>
#include <cstring>

#include "details.hpp"
#include "sorv-backup/lib.hpp"

namespace backup {

namespace {

// Three zero bytes, the chunk number in big-endian, then the last-chunk flag. Chunk 258 as the
// last one ends in 01 02 01. A nonce must not repeat under one key, which the rising number
// ensures within a stream. The flag makes a stream cut at a chunk boundary fail, since a chunk
// sealed as a middle one does not open as the last.
base::ChaChaNonce chunk_nonce(uint64_t chunk, bool last) {
  base::ChaChaNonce nonce{};
  for (int i = 0; i < 8; ++i) nonce[3 + i] = static_cast<uint8_t>(chunk >> (56 - 8 * i));
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// The 32-byte header digest, then the chunk number in little-endian, unlike the nonce: chunk 258
// puts 02 01 at offsets 32 and 33. It ties a chunk to its header and to its place.
std::array<uint8_t, 40> chunk_aad(const base::Sha256Digest& digest, uint64_t chunk) {
  std::array<uint8_t, 40> aad{};
  std::copy(digest.begin(), digest.end(), aad.begin());
  for (int i = 0; i < 8; ++i) aad[32 + i] = static_cast<uint8_t>(chunk >> (8 * i));
  return aad;
}

// A fixed buffer that wipes itself.
struct WipedBuffer {
  explicit WipedBuffer(size_t n) : data(new uint8_t[n]()), size(n) {}
  ~WipedBuffer() { base::secure_wipe(data.get(), size); }
  // With copying deleted there is no implicit move either, so the bytes stay in one place until
  // the destructor wipes them.
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  std::unique_ptr<uint8_t[]> data;
  size_t size;
};

}  // namespace

// ---- Writer ---------------------------------------------------------------------

struct StreamWriter::State {
  State(std::unique_ptr<ByteSink> s, const MasterKey& master_key, ByteView header, Totals t)
      : sink(std::move(s)), cipher(stream_key(master_key)), digest(header_digest(header)), announced(t) {}

  std::unique_ptr<ByteSink> sink;
  base::ChaCha20Poly1305 cipher;
  base::Sha256Digest digest;
  WipedBuffer plain{kChunkSize};
  size_t buffered = 0;
  WipedBuffer sealed{kSealedChunkSize};
  uint64_t chunk = 0;
  Summary written;
  Totals announced;
  // Starts at Meta, so the Meta record itself passes the order check in write_record.
  uint8_t last_section = static_cast<uint8_t>(RecordTag::Meta);
  std::optional<BackupError> failed;
  bool finished = false;

  // Takes at most kChunkSize bytes, because the output goes into the fixed `sealed` buffer with
  // the tag added.
  BackupStatus seal_chunk(ByteView plaintext, bool last) {
    const auto nonce = chunk_nonce(chunk, last);
    const auto aad = chunk_aad(digest, chunk);
    std::span<uint8_t> out(sealed.data.get(), plaintext.size() + kTagSize);
    cipher.seal(nonce, aad, plaintext, out);
    auto w = sink->write_all(out);
    if (!w.ok()) return BackupError::Io(std::move(w).error());
    // The number rises only after the sink took the chunk. A failed write does not lead to a
    // second seal under the same nonce, since guarded() refuses further steps.
    ++chunk;
    return {};
  }

  // A full buffer is sealed when more data arrives or in finish(). With nothing buffered,
  // kChunkSize + 10 bytes seal one chunk straight from `data` and leave 10 in the buffer.
  BackupStatus write_all(ByteView data) {
    while (!data.empty()) {
      if (buffered == kChunkSize) {
        if (auto st = seal_chunk(ByteView(plain.data.get(), kChunkSize), false); !st.ok()) return st;
        buffered = 0;
      }
      if (buffered == 0 && data.size() > kChunkSize) {
        if (auto st = seal_chunk(data.first(kChunkSize), false); !st.ok()) return st;
        data = data.subspan(kChunkSize);
        continue;
      }
      const size_t take = std::min(kChunkSize - buffered, data.size());
      std::memcpy(plain.data.get() + buffered, data.data(), take);
      buffered += take;
      data = data.subspan(take);
    }
    return {};
  }

  // The last chunk has to be shorter than a full one, because the reader knows it by its length.
  // When the plaintext ends exactly on a chunk boundary, the full chunk goes out as a middle one
  // and an empty last chunk, just a tag, follows.
  BackupStatus finish() {
    if (buffered == kChunkSize) {
      if (auto st = seal_chunk(ByteView(plain.data.get(), kChunkSize), false); !st.ok()) return st;
      buffered = 0;
    }
    auto st = seal_chunk(ByteView(plain.data.get(), buffered), true);
    buffered = 0;
    return st;
  }
};

StreamWriter::StreamWriter(std::unique_ptr<ByteSink> sink, const MasterKey& master_key, ByteView header,
                           Totals announced)
    : s_(std::make_unique<State>(std::move(sink), master_key, header, announced)) {}
// Defaulted here and not in the class, because destroying the unique_ptr needs State to be a
// complete type.
StreamWriter::~StreamWriter() = default;
StreamWriter::StreamWriter(StreamWriter&&) noexcept = default;
StreamWriter& StreamWriter::operator=(StreamWriter&&) noexcept = default;

namespace {

// Runs one step of a writer that may already have failed or finished, and
// keeps the first failure.
template <typename Step>
BackupStatus guarded(std::optional<BackupError>& failed, bool finished, Step step) {
  // Tested before `finished`, so a call after a failure gets the original error and not the
  // message about a finished writer.
  if (failed) return *failed;
  if (finished) return BackupError::Message("the backup writer has already finished");
  auto st = step();
  if (!st.ok()) failed = st.error();
  return st;
}

}  // namespace

// For file content, which has no frame. Nothing is counted here: write_file has already added the
// declared size, so the caller must write exactly that many bytes after it.
BackupStatus StreamWriter::write_all(ByteView data) {
  return guarded(s_->failed, s_->finished, [&] { return s_->write_all(data); });
}

BackupStatus StreamWriter::finish() {
  auto st = guarded(s_->failed, s_->finished, [&] { return s_->finish(); });
  // Set after a failure too, so the stream cannot be ended twice.
  s_->finished = true;
  return st;
}

BackupStatus StreamWriter::write_record(RecordTag tag, ByteView body) {
  return guarded(s_->failed, s_->finished, [&]() -> BackupStatus {
    const auto t = static_cast<uint8_t>(tag);
    // Equal tags pass, a lower one is refused. The error is returned from inside the step, so
    // guarded() keeps it and the writer stays failed.
    if (s_->last_section > t) return details::section_order(t, s_->last_section);
    s_->last_section = t;
    const auto n = static_cast<uint32_t>(body.size());
    // The tag, then the body length in little-endian: a body of 300 bytes gives 2C 01 00 00.
    const uint8_t frame[kFrameSize] = {t, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                       static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    if (auto st = s_->write_all(frame); !st.ok()) return st;
    return s_->write_all(body);
  });
}

BackupStatus StreamWriter::write_meta(const Meta& meta) { return write_record(RecordTag::Meta, encode_meta(meta)); }

BackupStatus StreamWriter::write_identity(const IdentityRecord& record) {
  auto st = write_record(RecordTag::Identity, encode_identity(record));
  if (st.ok()) ++s_->written.identities;
  return st;
}

BackupStatus StreamWriter::write_ds(const DsRecord& record) {
  auto st = write_record(RecordTag::Ds, encode_ds(record));
  if (st.ok()) ++s_->written.ds;
  return st;
}

BackupStatus StreamWriter::write_file(const FileRecord& record) {
  auto st = write_record(RecordTag::File, encode_file(record));
  if (st.ok()) {
    ++s_->written.files;
    // Counts the declared size before the content is written.
    s_->written.file_bytes += record.size;
  }
  return st;
}

BackupResult<StreamWriter::Finished> StreamWriter::write_end_record() {
  const Summary& w = s_->written;
  const Totals& a = s_->announced;
  // Compared before the End record goes out, so a backup that does not hold what its Meta
  // announced gets no End. Setting `failed` makes the write_record call below return this error.
  if (!s_->failed && !s_->finished && (w.ds != a.ds || w.files != a.files || w.file_bytes != a.file_bytes)) {
    s_->failed = details::written_differs(w, a);
  }
  if (auto st = write_record(RecordTag::End, encode_summary(w)); !st.ok()) return std::move(st).error();
  if (auto st = finish(); !st.ok()) return std::move(st).error();
  if (auto f = s_->sink->flush(); !f.ok()) {
    s_->failed = BackupError::Io(std::move(f).error());
    return *s_->failed;
  }
  // The sink leaves the writer here. `finished` is set by now, so later writes stop in guarded()
  // before they would reach the empty pointer.
  return Finished{w, std::move(s_->sink)};
}

const Summary& StreamWriter::written() const { return s_->written; }
uint64_t StreamWriter::chunks_sealed() const { return s_->chunk; }

// ---- Reader ----------------------------------------------------------------------

struct StreamReader::State {
  State(std::unique_ptr<ByteSource> s, const MasterKey& master_key, ByteView header)
      : source(std::move(s)), cipher(stream_key(master_key)), digest(header_digest(header)) {}

  std::unique_ptr<ByteSource> source;
  base::ChaCha20Poly1305 cipher;
  base::Sha256Digest digest;
  // The sealed chunk as read, opened in place: its plaintext is the first
  // `available` bytes, of which `used` have been handed out.
  WipedBuffer chunk_buf{kSealedChunkSize};
  size_t available = 0;
  size_t used = 0;
  uint64_t chunk = 0;
  bool last_seen = false;

  // Fills the buffer across short reads, because a length below kSealedChunkSize is what marks the
  // last chunk. A single short read taken as the end would make a good chunk fail.
  BackupStatus open_chunk() {
    uint8_t* buf = chunk_buf.data.get();
    size_t got = 0;
    while (got < kSealedChunkSize) {
      auto n = source->read(std::span<uint8_t>(buf + got, kSealedChunkSize - got));
      if (!n.ok()) return BackupError::Io(std::move(n).error());
      if (*n == 0) break;
      got += *n;
    }
    // Less than a tag cannot be a chunk. This also catches a source that ends right after a middle
    // chunk, where nothing at all is read.
    if (got < kTagSize) return BackupError::Truncated();
    // A chunk cut short reads as a last chunk and then fails to open.
    const bool last = got < kSealedChunkSize;
    const auto nonce = chunk_nonce(chunk, last);
    const auto aad = chunk_aad(digest, chunk);
    // The old plaintext is already overwritten, so nothing may be handed out until the new chunk
    // has opened.
    available = used = 0;
    if (!cipher.open(nonce, aad, ByteView(buf, got), std::span<uint8_t>(buf, got - kTagSize))) {
      return BackupError::Authentication();
    }
    available = got - kTagSize;
    ++chunk;
    last_seen = last;
    return {};
  }
};

StreamReader::StreamReader(std::unique_ptr<ByteSource> source, const MasterKey& master_key, ByteView header)
    : s_(std::make_unique<State>(std::move(source), master_key, header)) {}
StreamReader::~StreamReader() = default;
StreamReader::StreamReader(StreamReader&&) noexcept = default;
StreamReader& StreamReader::operator=(StreamReader&&) noexcept = default;

BackupStatus StreamReader::open_chunk() { return s_->open_chunk(); }

BackupStatus StreamReader::read_exact(std::span<uint8_t> out) {
  State& s = *s_;
  while (!out.empty()) {
    if (s.used == s.available) {
      if (s.last_seen) return BackupError::Truncated();
      if (auto st = s.open_chunk(); !st.ok()) return st;
      // Goes round again because the chunk may be the empty last one; the next pass then reports
      // the truncation.
      continue;
    }
    const size_t n = std::min(out.size(), s.available - s.used);
    std::memcpy(out.data(), s.chunk_buf.data.get() + s.used, n);
    s.used += n;
    out = out.subspan(n);
  }
  return {};
}

// May open the next chunk but consumes no plaintext. That is needed when the records end exactly
// on a chunk boundary and the empty last chunk is still unread.
BackupResult<bool> StreamReader::at_end() {
  State& s = *s_;
  if (s.used < s.available) return false;
  if (!s.last_seen) {
    if (auto st = s.open_chunk(); !st.ok()) return std::move(st).error();
    if (s.available > 0 || !s.last_seen) return false;
  }
  // The last chunk was found by its short length, so the source is asked once more whether bytes
  // follow it.
  uint8_t probe;
  auto n = s.source->read(std::span<uint8_t>(&probe, 1));
  if (!n.ok()) return BackupError::Io(std::move(n).error());
  return *n == 0;
}

BackupResult<RawRecord> read_record(StreamReader& stream) {
  uint8_t frame[kFrameSize];
  if (auto st = stream.read_exact(frame); !st.ok()) return std::move(st).error();
  const uint32_t length =
      uint32_t{frame[1]} | uint32_t{frame[2]} << 8 | uint32_t{frame[3]} << 16 | uint32_t{frame[4]} << 24;
  // Refused before memory is reserved for the body.
  if (length > kMaxRecordBody) return details::record_too_large(length);
  // The body grows as it arrives, so a length that the stream does not
  // hold costs no more memory than the bytes that are there.
  RawRecord record{frame[0], {}};
  record.body.reserve(std::min<size_t>(length, kChunkSize));
  for (size_t have = 0; have < length;) {
    // Takes at most one chunk's worth per pass: a length of two and a half chunks is read in three
    // steps.
    const size_t n = std::min<size_t>(length - have, kChunkSize);
    record.body.resize(have + n);
    if (auto st = stream.read_exact(std::span<uint8_t>(record.body).subspan(have, n)); !st.ok()) {
      return std::move(st).error();
    }
    have += n;
  }
  return record;
}

}  // namespace backup
