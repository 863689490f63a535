/*
 * Turns a byte stream into an encrypted container, a header followed by separately sealed chunks,
 * and reads it back from any position. Writer::create draws a random file key, which the header
 * carries wrapped under a key derived from the store key. Writer puts out an unfinalized header,
 * seals chunks as data arrives, and on finish rewrites the header with size, content hash and
 * finalized flag. Reader unwraps the file key, which authenticates the header too, then decrypts
 * one chunk at a time into a cache. Both sides share the nonce and associated data helpers.
 */
#include "sorv-filecrypt/container.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "base/hex.hpp"
#include "base/hkdf.hpp"

namespace filecrypt {
namespace {

constexpr uint8_t kMagic[4] = {'S', 'F', 'C', '1'};
constexpr uint8_t kVersion = 1;
// The wrapped key at 48..80 and its tag at 80..96 are written as one 48-byte block, so they must
// stay adjacent. Moving a field also means changing the ranges in wrap_aad.
[[maybe_unused]] constexpr size_t kOffChunkLog2 = 5, kOffFlags = 6, kOffFileId = 8, kOffWrapNonce = 24, kOffWrappedKey = 48,
                 kOffWrapTag = 80, kOffSize = 96, kOffHash = 104;

FileCryptError of(FileCryptErrorKind k, std::string io_text = {}, uint64_t value = 0) {
  return FileCryptError{k, std::move(io_text), value};
}

// Bytes 3 to 10 hold the index in big-endian order and byte 11 the last flag: index 258 sets bytes
// 9 and 10 to 1 and 2. With the flag in the nonce, a middle chunk fails to open as the final one,
// so a cut at a chunk boundary is noticed.
base::ChaChaNonce chunk_nonce(uint64_t index, bool last) {
  base::ChaChaNonce n{};
  for (int i = 0; i < 8; ++i) n[3 + i] = static_cast<uint8_t>(index >> (56 - 8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

// Binds a chunk to its container and place, so one moved to another index or container fails its
// tag. The index is little-endian here, unlike in the nonce.
std::array<uint8_t, 24> chunk_aad(const FileId& file_id, uint64_t index) {
  std::array<uint8_t, 24> a{};
  std::copy(file_id.begin(), file_id.end(), a.begin());
  for (int i = 0; i < 8; ++i) a[16 + i] = static_cast<uint8_t>(index >> (8 * i));
  return a;
}

// Covers the header except bytes 24..96, which hold the nonce, wrapped key and tag: 24 bytes from
// the front and 88 from offset 96 make 112. A changed nonce makes the unwrap fail without being
// listed here.
std::array<uint8_t, 112> wrap_aad(const Header& h) {
  std::array<uint8_t, 112> a{};
  std::copy(h.begin(), h.begin() + 24, a.begin());
  std::copy(h.begin() + 96, h.end(), a.begin() + 24);
  return a;
}

// A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 6144 & 6143 is 4096.
// Zero would pass that test and is kept out by the lower bound.
bool valid_chunk_size(uint64_t size) {
  return size >= kMinChunkSize && size <= kMaxChunkSize && (size & (size - 1)) == 0;
}

// Sealing with a cipher context kept for the whole container.
FileCryptStatus seal_with(base::ChaCha20Poly1305& cipher, ByteSink& sink, const FileId& file_id, uint64_t index,
                       bool last, base::ByteView plaintext, base::Bytes& scratch) {
  scratch.resize(plaintext.size() + kTagSize);
  auto aad = chunk_aad(file_id, index);
  cipher.seal(chunk_nonce(index, last), aad, plaintext, scratch);
  if (std::error_code ec = sink.write_all(scratch)) return FileCryptError::Io(ec);
  return {};
}

FileCryptStatus open_with(base::ChaCha20Poly1305& cipher, ByteSource& source, const FileId& file_id, uint64_t index,
                       bool last, uint64_t offset, std::span<uint8_t> out, base::Bytes& scratch) {
  if (std::error_code ec = source.seek(offset)) return FileCryptError::Io(ec);
  scratch.resize(out.size() + kTagSize);
  bool eof = false;
  if (std::error_code ec = source.read_exact(scratch, eof)) return FileCryptError::Io(ec);
  if (eof) return FileCryptError::Auth();
  auto aad = chunk_aad(file_id, index);
  if (!cipher.open(chunk_nonce(index, last), aad, scratch, out)) return FileCryptError::Auth();
  return {};
}

}  // namespace

// --- errors ---

FileCryptError FileCryptError::Io(std::string t) { return of(FileCryptErrorKind::Io, std::move(t)); }
FileCryptError FileCryptError::NotAContainer() { return of(FileCryptErrorKind::NotAContainer); }
FileCryptError FileCryptError::Version(uint8_t v) { return of(FileCryptErrorKind::Version, {}, v); }
FileCryptError FileCryptError::ChunkSize() { return of(FileCryptErrorKind::ChunkSize); }
FileCryptError FileCryptError::Auth() { return of(FileCryptErrorKind::Auth); }
FileCryptError FileCryptError::NotFinalized() { return of(FileCryptErrorKind::NotFinalized); }
FileCryptError FileCryptError::ContentHash() { return of(FileCryptErrorKind::ContentHash); }
FileCryptError FileCryptError::TrailingBytes(uint64_t count) { return of(FileCryptErrorKind::TrailingBytes, {}, count); }

std::string FileCryptError::text() const {
  switch (kind) {
    case FileCryptErrorKind::Io: return "io: " + io_text;
    case FileCryptErrorKind::NotAContainer: return "not a sorv-filecrypt container";
    case FileCryptErrorKind::Version: return "unsupported container version " + std::to_string(value);
    case FileCryptErrorKind::ChunkSize: return "invalid chunk size (must be a power of two, 4096..=16777216)";
    case FileCryptErrorKind::Auth: return "authentication failed (wrong key or corrupted container)";
    case FileCryptErrorKind::NotFinalized: return "container was never finalized (interrupted write)";
    case FileCryptErrorKind::ContentHash: return "content hash mismatch";
    case FileCryptErrorKind::TrailingBytes:
      return std::to_string(value) + (value == 1 ? " trailing byte" : " trailing bytes") + " after the container's end";
  }
  return "io: " + io_text;
}

std::string FileCryptError::debug() const {
  switch (kind) {
    case FileCryptErrorKind::Io: return "Io(" + io_text + ")";
    case FileCryptErrorKind::NotAContainer: return "NotAContainer";
    case FileCryptErrorKind::Version: return "Version(" + std::to_string(value) + ")";
    case FileCryptErrorKind::ChunkSize: return "ChunkSize";
    case FileCryptErrorKind::Auth: return "Auth";
    case FileCryptErrorKind::NotFinalized: return "NotFinalized";
    case FileCryptErrorKind::ContentHash: return "ContentHash";
    case FileCryptErrorKind::TrailingBytes: return "TrailingBytes";
  }
  return text();
}

// --- keys ---

FileCryptResult<FileKeys> FileKeys::derive(const base::SecretBytes<32>& store_key, uint32_t chunk_size) {
  if (!valid_chunk_size(chunk_size)) return FileCryptError::ChunkSize();
  base::SecretBytes<32> prk = base::hkdf_sha256_extract({}, store_key.view());
  FileKeys k;
  // The two labels give separate keys from one extracted secret. Changing a label changes its key,
  // so existing headers would no longer unwrap or existing blobs would be sought under other
  // names.
  base::hkdf_sha256_expand(prk, base::to_bytes("sorv-filecrypt-v1:key-wrap"), k.key_wrap_key_.data(), 32);
  base::hkdf_sha256_expand(prk, base::to_bytes("sorv-filecrypt-v1:blob-name"), k.blob_name_key_.data(), 32);
  k.chunk_size_ = chunk_size;
  return k;
}

// Equal content gets the same 64-digit name under one store key, while the name does not reveal
// the content hash without that key.
std::string FileKeys::blob_name(const base::Sha256Digest& content_hash) const {
  return base::to_hex(base::hmac_sha256(blob_name_key_.view(), content_hash));
}

// Empty content still counts one chunk, which is just a tag: 184 + 16 = 200. With 4096-byte
// chunks, 8242 bytes round up to 3 chunks, giving 184 + 8242 + 48 = 8474.
uint64_t stored_size(uint64_t plaintext_size, uint32_t chunk_size) {
  uint64_t chunks = plaintext_size == 0 ? 1 : (plaintext_size + chunk_size - 1) / chunk_size;
  return kHeaderSize + plaintext_size + kTagSize * chunks;
}

// --- key wrap ---

namespace {

// Wraps with a nonce the caller drew (never used before).
void wrap_with_nonce(const FileKeys& keys, Header& header, const base::AeadKey& file_key,
                     const base::XChaChaNonce& nonce) {
  // The wrap authenticates the header as it stands now, so flags, size, hash and id must be filled
  // in before this call, and a later change to them needs a new wrap.
  std::copy(nonce.begin(), nonce.end(), header.begin() + kOffWrapNonce);
  auto aad = wrap_aad(header);
  std::array<uint8_t, 48> out{};
  base::xchacha20poly1305_seal(keys.key_wrap_key(), nonce, aad, file_key.view(), out);
  std::copy(out.begin(), out.end(), header.begin() + kOffWrappedKey);
}

}  // namespace

void wrap_file_key(const FileKeys& keys, Header& header, const base::AeadKey& file_key) {
  base::XChaChaNonce nonce{};
  base::random_fill(nonce.data(), nonce.size());
  wrap_with_nonce(keys, header, file_key, nonce);
}

// Rebuilds the associated data from the given header, so success means the wrapping key fits and
// no covered field has changed. A wrong key and damage look the same, hence the single Auth error.
FileCryptResult<base::AeadKey> unwrap_file_key(const FileKeys& keys, const Header& header) {
  base::XChaChaNonce nonce{};
  std::copy(header.begin() + kOffWrapNonce, header.begin() + kOffWrappedKey, nonce.begin());
  auto aad = wrap_aad(header);
  base::AeadKey key;
  if (!base::xchacha20poly1305_open(keys.key_wrap_key(), nonce, aad,
                                    base::ByteView(header.data() + kOffWrappedKey, 48),
                                    std::span<uint8_t>(key.data(), 32)))
    return FileCryptError::Auth();
  return key;
}

// Sets up a cipher for this one chunk and writes at the sink's current position. An index must not
// be sealed twice with different plaintext under one file key, as the nonce would repeat.
FileCryptStatus seal_chunk(const base::AeadKey& file_key, ByteSink& sink, const FileId& file_id, uint64_t index,
                        bool last, base::ByteView plaintext) {
  base::ChaCha20Poly1305 cipher(file_key);
  base::Bytes scratch;
  return seal_with(cipher, sink, file_id, index, last, plaintext, scratch);
}

// offset is where the sealed chunk starts in the source; length counts plaintext without the tag.
// On failure the caller gets just the error.
FileCryptResult<base::SecretBuffer> open_chunk(const base::AeadKey& file_key, ByteSource& source, const FileId& file_id,
                                            uint64_t index, bool last, uint64_t offset, size_t length) {
  base::ChaCha20Poly1305 cipher(file_key);
  base::Bytes scratch;
  base::SecretBuffer out(length);
  QTRY_VOID(open_with(cipher, source, file_id, index, last, offset, std::span<uint8_t>(out.data(), out.size()),
                      scratch));
  return out;
}

// --- writer ---

struct Writer::State {
  // Borrowed: finish wraps the header again through this pointer, so the FileKeys object must
  // outlive the writer at the same address.
  const FileKeys* keys;
  base::AeadKey file_key;
  base::ChaCha20Poly1305 cipher;
  File file;
  Header header{};
  FileId file_id{};
  // The nonce of the final wrap, drawn with the rest at creation.
  base::XChaChaNonce finish_nonce{};
  uint64_t chunk_size;
  uint64_t next_index = 0;
  base::Sha256 hash;
  uint64_t plaintext_size = 0;
  // Plaintext not yet sealed, with room for the tag: a chunk is sealed in
  // place and leaves in one write, with no second copy of it.
  base::SecretBuffer buffer;
  // May equal chunk_size: a full chunk waits until it is known whether more data follows.
  size_t buffered = 0;
  // The first error sticks and is returned by later calls, because the file may end in a partly
  // written chunk and the buffer may already hold ciphertext.
  std::optional<FileCryptError> failed;
  bool finished = false;

  State(const FileKeys& k, const base::AeadKey& key, File f)
      : keys(&k),
        file_key(key),
        cipher(key),
        file(std::move(f)),
        chunk_size(k.chunk_size()),
        buffer(k.chunk_size() + kTagSize) {}

  // Encrypts over the plaintext, so the same buffer content must not be sealed twice. With nothing
  // buffered it still emits a 16-byte tag, which gives an empty container its chunk. The caller
  // resets buffered and advances next_index.
  FileCryptStatus seal_buffer(bool last) {
    auto aad = chunk_aad(file_id, next_index);
    std::span<uint8_t> out(buffer.data(), buffered + kTagSize);
    cipher.seal(chunk_nonce(next_index, last), aad, base::ByteView(buffer.data(), buffered), out);
    if (std::error_code ec = file.write_all(out)) return FileCryptError::Io(ec);
    return {};
  }
};

Writer::Writer(std::unique_ptr<State> s) : s_(std::move(s)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

FileCryptResult<Writer> Writer::create(const FileKeys& keys, File file) {
  // Every random byte of the container in one draw, in the order the
  // format lists them: file key, file id, then the nonces of both wraps.
  constexpr size_t kKey = 32, kId = std::tuple_size_v<FileId>, kNonce = std::tuple_size_v<base::XChaChaNonce>;
  // The 96 bytes split into key 0..32, file id 32..48, creation nonce 48..72 and finishing nonce
  // 72..96. Two nonces are needed because the header is wrapped twice under the same key with
  // different associated data.
  base::SecretBytes<kKey + kId + 2 * kNonce> drawn = base::SecretBytes<kKey + kId + 2 * kNonce>::random();
  const uint8_t* next = drawn.data();
  base::AeadKey file_key(next);
  next += kKey;
  auto s = std::make_unique<State>(keys, file_key, std::move(file));
  std::copy(next, next + kId, s->file_id.begin());
  next += kId;
  base::XChaChaNonce create_nonce{};
  std::copy(next, next + kNonce, create_nonce.begin());
  next += kNonce;
  std::copy(next, next + kNonce, s->finish_nonce.begin());
  std::copy(std::begin(kMagic), std::end(kMagic), s->header.begin());
  s->header[4] = kVersion;
  s->header[kOffChunkLog2] = static_cast<uint8_t>(__builtin_ctzll(s->chunk_size));
  std::copy(s->file_id.begin(), s->file_id.end(), s->header.begin() + kOffFileId);
  wrap_with_nonce(keys, s->header, s->file_key, create_nonce);
  // The finalized flag is still clear, so Reader::open recognises a write that was cut off later.
  // This also places chunk 0 right behind the header.
  if (std::error_code ec = s->file.write_all(s->header)) return FileCryptError::Io(ec);
  return Writer(std::move(s));
}

// With 4096-byte chunks, writing 4096 bytes seals nothing; one byte more seals chunk 0 as a middle
// chunk and stays buffered for chunk 1. The full chunk is held back because its last flag is fixed
// at sealing.
FileCryptStatus Writer::write(base::ByteView data) {
  State& s = *s_;
  if (s.failed) return *s.failed;
  if (s.finished) return FileCryptError::Io("write after finish");
  while (!data.empty()) {
    if (s.buffered == s.chunk_size) {
      // A full chunk is sealed only now that more data follows it.
      if (auto st = s.seal_buffer(false); !st.ok()) {
        s.failed = st.error();
        return st;
      }
      s.buffered = 0;
      // New plaintext needs a new index, or the nonce would repeat under the same file key.
      ++s.next_index;
    }
    size_t n = std::min<size_t>(data.size(), s.chunk_size - s.buffered);
    std::memcpy(s.buffer.data() + s.buffered, data.data(), n);
    s.hash.update(data.first(n));
    s.buffered += n;
    s.plaintext_size += n;
    data = data.subspan(n);
  }
  return {};
}

// The last chunk goes out first, then the finalized header, then the sync. 8192 bytes in 4096-byte
// chunks end with chunk 1 sealed as last and no empty chunk behind it.
FileCryptResult<ContainerSummary> Writer::finish() {
  State& s = *s_;
  if (s.failed) return *s.failed;
  if (s.finished) return FileCryptError::Io("container already finished");
  s.finished = true;
  auto fail = [&](FileCryptError e) -> FileCryptError {
    s.failed = e;
    s.file.close();
    return e;
  };
  if (auto st = s.seal_buffer(true); !st.ok()) return fail(st.error());
  s.buffered = 0;
  ++s.next_index;
  base::Sha256Digest content_hash = s.hash.finish();
  // The wrap covers flag, size and hash, so they are set before it is redone. The size is
  // little-endian: 8242 becomes 50, 32 and six zeros.
  s.header[kOffFlags] |= 1;
  for (int i = 0; i < 8; ++i) s.header[kOffSize + i] = static_cast<uint8_t>(s.plaintext_size >> (8 * i));
  std::copy(content_hash.begin(), content_hash.end(), s.header.begin() + kOffHash);
  wrap_with_nonce(*s.keys, s.header, s.file_key, s.finish_nonce);
  if (std::error_code ec = s.file.seek(0)) return fail(FileCryptError::Io(ec));
  if (std::error_code ec = s.file.write_all(s.header)) return fail(FileCryptError::Io(ec));
  // The finished container must survive a crash before it is renamed into
  // place by its owner.
  if (std::error_code ec = s.file.sync()) return fail(FileCryptError::Io(ec));
  s.file.close();
  ContainerSummary summary;
  summary.content_hash = content_hash;
  summary.file_id = s.file_id;
  summary.plaintext_size = s.plaintext_size;
  summary.stored_size = stored_size(s.plaintext_size, static_cast<uint32_t>(s.chunk_size));
  return summary;
}

// --- reader ---

struct Reader::State {
  base::AeadKey file_key;
  base::ChaCha20Poly1305 cipher;
  File file;
  base::Sha256Digest content_hash{};
  FileId file_id{};
  uint64_t plaintext_size = 0;
  uint32_t chunk_size = 0;
  uint64_t position = 0;
  std::optional<uint64_t> cached_index;
  size_t cached_length = 0;
  base::SecretBuffer cache;    // plaintext of the cached chunk
  base::SecretBuffer loading;  // a chunk being opened: ciphertext, then plaintext

  State(const base::AeadKey& key, File f) : file_key(key), cipher(key), file(std::move(f)) {}
};

Reader::Reader(std::unique_ptr<State> s) : s_(std::move(s)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

// Magic and version are checked before the unwrap because they decide how to interpret the rest;
// flag and chunk size are judged after it, once the header is authenticated. A file shorter than
// the header counts as not a container.
FileCryptResult<Reader> Reader::open(const FileKeys& keys, File file) {
  if (std::error_code ec = file.seek(0)) return FileCryptError::Io(ec);
  Header h{};
  bool eof = false;
  if (std::error_code ec = file.read_exact(h, eof)) return FileCryptError::Io(ec);
  if (eof || !std::equal(std::begin(kMagic), std::end(kMagic), h.begin())) return FileCryptError::NotAContainer();
  if (h[4] != kVersion) return FileCryptError::Version(h[4]);
  QTRY(base::AeadKey key, unwrap_file_key(keys, h));
  if (!(h[kOffFlags] & 1)) return FileCryptError::NotFinalized();
  uint8_t log2 = h[kOffChunkLog2];
  if (log2 < 12 || log2 > 24) return FileCryptError::ChunkSize();

  auto s = std::make_unique<State>(key, std::move(file));
  s->chunk_size = uint32_t{1} << log2;
  std::copy(h.begin() + kOffHash, h.begin() + kOffHash + 32, s->content_hash.begin());
  std::copy(h.begin() + kOffFileId, h.begin() + kOffFileId + 16, s->file_id.begin());
  for (int i = 7; i >= 0; --i) s->plaintext_size = (s->plaintext_size << 8) | h[kOffSize + i];
  // The header says where the last chunk ends; our writers stop there.
  struct stat st {};
  if (::fstat(s->file.fd(), &st) != 0) return FileCryptError::Io(std::error_code(errno, std::generic_category()));
  const auto actual = static_cast<uint64_t>(st.st_size);
  // The first comparison keeps stored_size from wrapping on a huge size field. A file that is too
  // short passes here and fails with Auth when a missing chunk is read.
  if (s->plaintext_size <= actual && actual > stored_size(s->plaintext_size, s->chunk_size)) {
    return FileCryptError::TrailingBytes(actual - stored_size(s->plaintext_size, s->chunk_size));
  }
  return Reader(std::move(s));
}

// Returns bytes from one chunk at most, so callers loop until 0, which marks the end. For 8242
// bytes in 4096-byte chunks, position 5000 lies in chunk 1 at offset 904 and yields up to 3192
// bytes. An error leaves the position unchanged.
FileCryptResult<size_t> Reader::read(std::span<uint8_t> buf) {
  State& s = *s_;
  if (s.position >= s.plaintext_size || buf.empty()) return size_t{0};
  uint64_t index = s.position / s.chunk_size;
  size_t offset = static_cast<size_t>(s.position % s.chunk_size);
  if (!s.cached_index || *s.cached_index != index) {
    uint64_t chunks = (s.plaintext_size + s.chunk_size - 1) / s.chunk_size;
    bool last = index + 1 == chunks;
    size_t length = last ? static_cast<size_t>(s.plaintext_size - index * s.chunk_size) : s.chunk_size;
    if (s.loading.size() != s.chunk_size + kTagSize) s.loading = base::SecretBuffer(s.chunk_size + kTagSize);
    if (s.cache.size() != s.chunk_size + kTagSize) s.cache = base::SecretBuffer(s.chunk_size + kTagSize);
    // Chunks before this one are full, so they sit at a fixed stride: chunk 2 starts at 184 + 2 *
    // 4112 = 8408.
    uint64_t file_offset = kHeaderSize + index * (uint64_t{s.chunk_size} + kTagSize);
    // Read ciphertext and tag into the load buffer and decrypt in place.
    if (std::error_code ec = s.file.seek(file_offset)) return FileCryptError::Io(ec);
    bool eof = false;
    std::span<uint8_t> sealed(s.loading.data(), length + kTagSize);
    if (std::error_code ec = s.file.read_exact(sealed, eof)) return FileCryptError::Io(ec);
    if (eof) return FileCryptError::Auth();
    auto aad = chunk_aad(s.file_id, index);
    if (!s.cipher.open(chunk_nonce(index, last), aad, sealed, std::span<uint8_t>(s.loading.data(), length)))
      return FileCryptError::Auth();
    // The old plaintext is wiped as its buffer becomes the next load target.
    std::swap(s.cache, s.loading);
    base::secure_wipe(s.loading.data(), s.loading.size());
    // Recorded after the tag has been checked, so a failed load leaves the index matching the old
    // cache.
    s.cached_index = index;
    s.cached_length = length;
  }
  size_t n = std::min(buf.size(), s.cached_length - offset);
  std::memcpy(buf.data(), s.cache.data() + offset, n);
  s.position += n;
  return n;
}

// A position past the end is accepted; read then returns 0.
void Reader::seek(uint64_t position) { s_->position = position; }
uint64_t Reader::position() const { return s_->position; }
// Comes from the authenticated header; read checks chunk tags and does not recompute this hash.
const base::Sha256Digest& Reader::content_hash() const { return s_->content_hash; }
const FileId& Reader::file_id() const { return s_->file_id; }
uint64_t Reader::plaintext_size() const { return s_->plaintext_size; }
uint32_t Reader::chunk_size() const { return s_->chunk_size; }

}  // namespace filecrypt
