/*
 * Adapts the blob store to the interface through which backups list, read and restore files.
 * Listing starts from the metadata records and opens each container for its facts; opening wraps a
 * container's reader as a byte source; restoring goes the other way, from a byte source through an
 * ingest to a commit. Backups carry binary hashes while the blob store takes hex text, and the
 * conversion happens here.
 */
#include "blobstore/backup_file_store.hpp"

#include <array>

#include "base/hex.hpp"

namespace blobstore {

namespace {

constexpr size_t kRestoreBuffer = 8192;

// A container reader as a backup's byte source.
class ContainerSource final : public backup::ByteSource {
 public:
  explicit ContainerSource(filecrypt::Reader reader) : reader_(std::move(reader)) {}
  backup::IoResult<size_t> read(std::span<uint8_t> out) override {
    auto got = reader_.read(out);
    // Every container failure becomes kind Other, so the backup side can tell them apart only by
    // the text.
    if (!got.ok()) return backup::IoError{backup::IoError::Kind::Other, got.error().text()};
    return got.value();
  }

 private:
  filecrypt::Reader reader_;
};

}  // namespace

std::vector<backup::BackupFileEntry> BlobBackupFileStore::list_files() const {
  std::vector<backup::BackupFileEntry> out;
  for (auto& meta : blobs_->list_meta()) {
    auto facts = blobs_->stat(meta.hash);
    if (!facts) continue;
    backup::BackupFileEntry entry;
    std::copy(facts->content_hash.begin(), facts->content_hash.end(), entry.hash.begin());
    entry.name = std::move(meta.name);
    entry.type = std::move(meta.type);
    entry.size = facts->size;
    out.push_back(std::move(entry));
  }
  return out;
}

base::Result<std::unique_ptr<backup::ByteSource>> BlobBackupFileStore::open_file(const base::Id32& hash) const {
  auto reader = blobs_->open(base::to_hex(hash));
  if (!reader.ok()) return std::move(reader).error();
  return std::unique_ptr<backup::ByteSource>(std::make_unique<ContainerSource>(std::move(reader).value()));
}

bool BlobBackupFileStore::has_file(base::ByteView hash) const {
  // The length is tested first, so a hash of 20 bytes gives false without a lookup.
  return hash.size() == base::Id32{}.size() && blobs_->has(base::to_hex(hash));
}

base::Status BlobBackupFileStore::restore_file(const backup::BackupFileEntry& entry, backup::ByteSource& source) const {
  auto ingest = blobs_->begin_ingest();
  if (!ingest.ok()) return std::move(ingest).error();
  std::array<uint8_t, kRestoreBuffer> buffer{};
  for (;;) {
    auto got = source.read(buffer);
    if (!got) return base::err("restore file: " + got.error().text);
    if (*got == 0) break;
    if (auto wrote = ingest->write(base::ByteView(buffer.data(), *got)); !wrote.ok())
      return base::err("restore file: " + wrote.error().text);
  }
  // The hash is known only when all bytes are in the container, so content that does not match is
  // refused here, after the full copy.
  auto committed = blobs_->commit_ingest(std::move(ingest).value(), entry.name, entry.type, base::to_hex(entry.hash));
  if (!committed.ok()) return std::move(committed).error();
  return {};
}

}  // namespace blobstore
