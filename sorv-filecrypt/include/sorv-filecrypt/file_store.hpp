// The encrypted file store: the folder in which the application keeps the
// user's files, each in an encrypted container (see container.hpp).
//
//   root/<blob name>                  a stored file
//   root/.meta/<blob name>            its metadata record (FileMeta JSON)
//   root/cache/<blob name>-<variant>  a derived variant (image sizes)
//   root/.<purpose>.<pid>.<n>         a container being written; the
//                                     purposes are "ingest" (a file coming
//                                     in) and "small" (a record or variant)
//
// A blob name is the keyed hash (FileKeys::blob_name) of the content hash,
// so the listing reveals neither hashes nor names. The store hands out
// unique temporary names, starts ingests and lists the metadata records of
// the blobs present; what goes into blobs and how an ingest is committed is
// the blob store's.
//
// Thread safety: shared by reference counting and callable from any thread;
// its only mutable state is the atomic temporary-name counter.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorv-filecrypt/container.hpp"
#include "sorv-filecrypt/file_meta.hpp"
#include "base/result.hpp"

namespace filecrypt {

class FileStore;

// An ingest in progress: a temporary container being written. Dropping it
// uncommitted deletes the temporary file. The blob store's commit takes the
// writer and the temporary path out of it.
class IngestWriter {
 public:
  IngestWriter(std::filesystem::path temp_file, Writer writer, std::shared_ptr<const FileStore> store);
  IngestWriter(IngestWriter&&) noexcept = default;
  IngestWriter& operator=(IngestWriter&&) noexcept = default;
  ~IngestWriter();

  // Hands the bytes to the container; a failure reads "write: {}".
  base::Status write(base::ByteView data);

  std::optional<std::filesystem::path> temp_file;
  std::optional<Writer> writer;
  std::shared_ptr<const FileStore> store;
};

class FileStore : public std::enable_shared_from_this<FileStore> {
 public:
  static constexpr std::chrono::hours kTempMaxAge{1};

  // Creates root/.meta and root/cache (with missing parents) and derives the
  // keys with 64 KiB chunks. The error is the failed folder creation's.
  // Temporaries of the store left in root by a write that never finished
  // (a crash, a failed rename) are removed once older than kTempMaxAge, by
  // the environment's clock; no other name is touched.
  static base::Result<std::shared_ptr<FileStore>> open(std::filesystem::path root,
                                                       const base::SecretBytes<32>& store_key);

  const std::filesystem::path& root() const { return root_; }
  const FileKeys& keys() const { return keys_; }

  // root/.<purpose>.<pid>.<n>; every call gets its own n.
  std::filesystem::path temp_path(std::string_view purpose) const;
  // "temp create: {}" or "start container: {}" on failure.
  base::Result<IngestWriter> begin_ingest() const;

  // Nothing unless `hash_text` is 64 hex digits (either case) and the
  // variant only ASCII letters and digits (empty allowed).
  std::optional<std::filesystem::path> meta_path(std::string_view hash_text) const;
  std::optional<std::filesystem::path> cache_path(std::string_view hash_text, std::string_view variant) const;

  // Every record of .meta that decrypts, parses and names a blob present,
  // in folder order; failures are skipped silently.
  std::vector<blobstore::FileMeta> list_meta() const;

  // The blob-store rules list_meta relies on: the blob name of a hash text,
  // whether that blob file exists, and the whole plaintext of a container.
  std::optional<std::string> file_name(std::string_view hash_text) const;
  bool has(std::string_view hash_text) const;
  std::optional<base::SecretBuffer> read_sealed(const std::filesystem::path& path) const;

 private:
  FileStore(std::filesystem::path root, FileKeys keys) : root_(std::move(root)), keys_(std::move(keys)) {}
  std::filesystem::path root_;
  FileKeys keys_;
  mutable std::atomic<uint64_t> temp_counter_{0};
};

}  // namespace filecrypt
