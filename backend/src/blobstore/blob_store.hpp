// The blob store: every file the user attaches, once per distinct content,
// sealed at rest in the encrypted file store's folder.
//
// A file is addressed by its content hash (the SHA-256 of its plaintext)
// given as text: exactly 64 hexadecimal digits, either case, an upper-case
// text naming the same blob as its lower-case form. Any other text names
// nothing: `has` is false, `stat` and `meta` none, `open` and `read`
// "invalid hash", and the writes of records do nothing. The store keeps
// the blob under the keyed hash of the content hash (FileStore::file_name),
// its FileMeta record sealed in ".meta" and derived variants in "cache".
//
// Every file the store writes is finished in a temporary sibling and moved
// into place by one rename, so a reader sees the previous complete file or
// the new complete one, and a failed ingest leaves no partial blob under a
// blob name. Nothing is ever deleted; a blob's record is rewritten by every
// commit of its content (the last ingest decides `name` and `type`).
//
// A default-built store holds no folder: it holds nothing, and every write
// fails with "blob store not open".
//
// Thread safety: shared by reference counting and used from any thread at
// once without a lock; each writer works on its own temporary file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/result.hpp"
#include "sorv-filecrypt/container.hpp"
#include "sorv-filecrypt/file_meta.hpp"
#include "sorv-filecrypt/file_store.hpp"

namespace blobstore {

// The facts of a stored blob, from its container header alone.
struct BlobStat {
  base::Sha256Digest content_hash{};
  filecrypt::FileId file_id{};
  uint64_t size = 0;
  uint64_t chunk_size = 0;
};

// The MIME type a file name's extension gives ("application/octet-stream"
// for any extension not known, and for a name without one).
std::string mime_type_of(std::string_view file_name);

class BlobStore {
 public:
  BlobStore() = default;
  explicit BlobStore(std::shared_ptr<filecrypt::FileStore> files) : files_(std::move(files)) {}

  // The folder store beneath, or null for a default-built store.
  const std::shared_ptr<filecrypt::FileStore>& file_store() const { return files_; }

  // --- Naming and reading.

  // The blob name of a valid hash text, else none.
  std::optional<std::string> file_name(std::string_view hash) const;
  // A regular file under the blob name; never opens it.
  bool has(std::string_view hash) const;
  // The container header's facts; none for any failure.
  std::optional<BlobStat> stat(std::string_view hash) const;
  // A reader at offset 0: "invalid hash", or "open blob: " and the system's
  // or the container's text.
  base::Result<filecrypt::Reader> open(std::string_view hash) const;
  // The whole plaintext: open's errors, or "read blob: " and the text of a
  // failed read (a chunk that does not authenticate).
  base::Result<base::SecretBuffer> read(std::string_view hash) const;
  // The plaintext of any sealed file of this store; none on any failure.
  std::optional<base::SecretBuffer> read_sealed(const std::filesystem::path& path) const;
  // The stored record of the hash, as stored (its `hash` is not compared).
  std::optional<blobstore::FileMeta> meta(std::string_view hash) const;
  // Every record whose blob is present, in folder order.
  std::vector<blobstore::FileMeta> list_meta() const;

  // --- Sealed records.

  // Seals `bytes` into a new container at `path` through a temporary
  // sibling. Errors: "temp create: " + system text; the container's text
  // when it cannot be started or finished; the write's text; "rename: " +
  // system text.
  base::Status write_sealed(const std::filesystem::path& path, base::ByteView bytes) const;
  // Replaces the record of `meta.hash`; a failure is only logged, as
  // "[files] meta sidecar for <first 8 of hash>: <text>".
  void write_meta(const blobstore::FileMeta& meta) const;
  // Keeps one derived variant; every failure is dropped.
  void cache_put(std::string_view hash, std::string_view variant, base::ByteView bytes) const;

  // --- Ingest.

  // "temp create: " or "start container: " on failure.
  base::Result<filecrypt::IngestWriter> begin_ingest() const;
  // Finishes the ingest, names the blob by its content (keeping an existing
  // blob of that content untouched), writes its record and returns it. An
  // expected hash is compared without case: "hash mismatch: got <hash>".
  // Other errors: "finish container: ", "rename: ". Consumes the ingest in
  // every outcome; only a failed rename leaves its temporary file.
  base::Result<blobstore::FileMeta> commit_ingest(filecrypt::IngestWriter ingest, std::string_view name,
                                                  std::string_view type,
                                                  std::optional<std::string_view> expected_hash = std::nullopt) const;
  // Bytes held in memory, name and type as given (an empty type is stored
  // as "application/octet-stream").
  base::Result<blobstore::FileMeta> ingest_bytes(base::ByteView bytes, std::string_view name,
                                                 std::string_view type) const;
  // A file on disk: its last path component as the name (empty unless valid
  // UTF-8), the type from its extension. "open <path>: <text>", "read: ",
  // "write: " or the ingest's own errors.
  base::Result<blobstore::FileMeta> ingest_path(const std::filesystem::path& path) const;

 private:
  std::shared_ptr<filecrypt::FileStore> files_;
};

}  // namespace blobstore

namespace backend {
// The store as the boot opens it and the shell keeps it.
using BlobStore = blobstore::BlobStore;
}  // namespace backend
