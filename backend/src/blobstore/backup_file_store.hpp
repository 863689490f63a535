// The blob store as backups see it: the stored files listed with the facts
// of their sealed containers, opened for reading, and written back from a
// backup. Holds a shared handle of the store and nothing else.
//
// Thread safety: as the blob store, any thread at once; blocking file I/O
// on the caller's thread.
#pragma once

#include <memory>

#include "blobstore/blob_store.hpp"
#include "sorv-backup/app_backup.hpp"
#include "sorv-sdk/backup.hpp"

namespace blobstore {

class BlobBackupFileStore final : public backup::BackupFileStore {
 public:
  explicit BlobBackupFileStore(std::shared_ptr<BlobStore> blobs) : blobs_(std::move(blobs)) {}

  // A record whose container is missing or does not open is left out; the
  // hash and size are the container's, name and type the record's.
  std::vector<backup::BackupFileEntry> list_files() const override;
  base::Result<std::unique_ptr<backup::ByteSource>> open_file(const base::Id32& hash) const override;
  bool has_file(base::ByteView hash) const override;
  // Copies 8,192 bytes at a time into an ingest and commits it under the
  // entry's hash: "restore file: {}" when the source or the write fails,
  // "hash mismatch: got {}" when the content is another's.
  base::Status restore_file(const backup::BackupFileEntry& entry, backup::ByteSource& source) const override;

 private:
  std::shared_ptr<BlobStore> blobs_;
};

}  // namespace blobstore
