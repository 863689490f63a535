// The encrypted file container: the on-disk form of every blob, metadata
// record and cached variant of the file store.
//
// Layout: a 184-byte header, then chunks. Chunk i starts at
// 184 + i * (chunk size + 16) and holds the ChaCha20-Poly1305 ciphertext of
// one chunk of plaintext (the last one shorter, or empty for an empty file)
// and its tag. The nonce binds the chunk index and whether it is the last;
// the associated data binds the container's random file id and the index,
// so chunks cannot be reordered, dropped, cut or moved between containers.
// The per-file key is wrapped with XChaCha20-Poly1305 under the store's
// key-wrap key, with the rest of the header (size, hash, flags) as
// associated data; a writer that never finished leaves a container that
// readers refuse.
//
// Header: "SFC1", version 1, chunk_log2, flags (bit 0 finalized), reserved,
// file_id[16], wrap_nonce[24], wrapped_key[32], wrap_tag[16],
// plaintext_size (u64 LE), content_hash[32], reserved[48].
//
// Thread safety: FileKeys is immutable and shared freely. A Writer or a
// Reader has one owner and is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/aead.hpp"
#include "base/crypto.hpp"
#include "sorv-filecrypt/file.hpp"
#include "base/result.hpp"

namespace filecrypt {

inline constexpr size_t kHeaderSize = 184;
inline constexpr size_t kTagSize = 16;
inline constexpr uint32_t kMinChunkSize = 4096;
inline constexpr uint32_t kMaxChunkSize = 16777216;
inline constexpr uint32_t kDefaultChunkSize = 65536;

using FileId = std::array<uint8_t, 16>;
using Header = std::array<uint8_t, kHeaderSize>;

enum class FileCryptErrorKind : uint8_t {
  Io,
  NotAContainer,
  Version,
  ChunkSize,
  Auth,
  NotFinalized,
  ContentHash,
  TrailingBytes,
};

// The container's error: its kind and what it carries. text() is what the
// user sees (callers embed it after their own prefixes); callers that must
// tell a damaged container from a failing disk look at `kind`. It leaves
// this library as the tree's base::Error only through to_error().
struct FileCryptError {
  FileCryptErrorKind kind = FileCryptErrorKind::Io;
  std::string io_text;  // Io: the system's (or the writer's own) text
  uint64_t value = 0;   // Version: the version byte; TrailingBytes: the count

  static FileCryptError Io(std::string io_error_text);  // "io: {}"
  static FileCryptError Io(std::error_code ec) { return Io(ec.message()); }
  static FileCryptError NotAContainer();  // "not a sorv-filecrypt container"
  static FileCryptError Version(uint8_t version);  // "unsupported container version {}"
  static FileCryptError ChunkSize();
  static FileCryptError Auth();  // "authentication failed (wrong key or corrupted container)"
  static FileCryptError NotFinalized();
  static FileCryptError ContentHash();
  static FileCryptError TrailingBytes(uint64_t count);  // "{} trailing bytes after the container's end"

  bool is(FileCryptErrorKind k) const { return kind == k; }
  std::string text() const;
  // The kind's name, with the carried value for Io and Version: "Version(2)".
  std::string debug() const;
  // The one conversion into the tree's error: the text, no code.
  base::Error to_error() const { return base::Error(text()); }
  bool operator==(const FileCryptError&) const = default;
};

template <typename T>
using FileCryptResult = base::Expected<T, FileCryptError>;
using FileCryptStatus = FileCryptResult<void>;

// The two keys of one file store, derived from its store key, and the chunk
// size of the containers its writers create. Both keys wipe themselves.
class FileKeys {
 public:
  static FileCryptResult<FileKeys> derive(const base::SecretBytes<32>& store_key, uint32_t chunk_size);
  // 64 lowercase hex digits of HMAC-SHA256(blob_name_key, content hash).
  std::string blob_name(const base::Sha256Digest& content_hash) const;

  const base::AeadKey& key_wrap_key() const { return key_wrap_key_; }
  uint32_t chunk_size() const { return chunk_size_; }

 private:
  base::AeadKey key_wrap_key_;
  base::SecretBytes<32> blob_name_key_;
  uint32_t chunk_size_ = kDefaultChunkSize;
};

struct ContainerSummary {
  base::Sha256Digest content_hash{};
  FileId file_id{};
  uint64_t plaintext_size = 0;
  uint64_t stored_size = 0;
};

// Writes one container in one sequential pass. Borrows the FileKeys, which
// must outlive it. After any failure the writer refuses every later write
// and finish with that first error. Dropping it unfinished wipes the key
// and closes the file, leaving an unfinalized container for its owner to
// remove.
class Writer {
 public:
  static FileCryptResult<Writer> create(const FileKeys& keys, File file);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // Accepts all of `data`; seals a full chunk only once more data follows.
  FileCryptStatus write(base::ByteView data);
  // Seals the last chunk, rewrites the header as finalized, syncs and closes
  // the file (in every outcome).
  FileCryptResult<ContainerSummary> finish();

 private:
  struct State;
  explicit Writer(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Random-access reader: decrypts only the chunk that holds the position and
// keeps that one chunk (wiped when replaced or dropped).
class Reader {
 public:
  static FileCryptResult<Reader> open(const FileKeys& keys, File file);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Copies plaintext from the position up to the end of its chunk at most;
  // 0 at the end (or for an empty buffer). A chunk that does not
  // authenticate is an error and leaves position and cache unchanged.
  FileCryptResult<size_t> read(std::span<uint8_t> buf);
  // No I/O, no bound: reads past the end return 0.
  void seek(uint64_t position);
  uint64_t position() const;

  const base::Sha256Digest& content_hash() const;
  const FileId& file_id() const;
  uint64_t plaintext_size() const;
  uint32_t chunk_size() const;

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The chunk steps, on any sink or source.
FileCryptStatus seal_chunk(const base::AeadKey& file_key, ByteSink& sink, const FileId& file_id, uint64_t index,
                        bool last, base::ByteView plaintext);
FileCryptResult<base::SecretBuffer> open_chunk(const base::AeadKey& file_key, ByteSource& source, const FileId& file_id,
                                            uint64_t index, bool last, uint64_t offset, size_t length);
// Fills header bytes 24..96 with a fresh nonce and the wrapped key.
void wrap_file_key(const FileKeys& keys, Header& header, const base::AeadKey& file_key);
FileCryptResult<base::AeadKey> unwrap_file_key(const FileKeys& keys, const Header& header);

// Stored size of a container of `plaintext_size` bytes.
uint64_t stored_size(uint64_t plaintext_size, uint32_t chunk_size);

}  // namespace filecrypt
