// The file work of the desktop commands: finding the shell's blob store,
// ingesting a picked location, and exporting a held blob to a destination.
//
// An export never damages the file the user chose to replace: the blob is
// opened first, its plaintext goes into a new temporary sibling of the
// destination ("." + at most 200 bytes of its name + "." + pid + "." + n +
// ".partial"), which is flushed and renamed over the destination only after
// the last byte; any failure removes the temporary and leaves the
// destination as it was. A destination that existed keeps its permission
// bits.
//
// Errors of the export all begin "files_export: ": "unsupported
// destination URL: " + URL, the store's text when the blob does not open
// ("invalid hash", "open blob: ..."), "create: " + system text when the
// destination cannot be written or replaced, "copy blob: " + text when a
// chunk fails to decrypt or a write fails.
//
// Thread safety: any number of ingests and exports may run at once, from
// any threads; they share only the blob store.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "blobstore/blob_store.hpp"
#include "base/result.hpp"
#include "files/picked_path.hpp"
#include "webshell/shell.hpp"

namespace files {

inline constexpr const char* kBlobStoreNotManaged =
    "BlobStore not managed \xE2\x80\x94 run() must app.manage(quorin.blobs) on this boot path";

// The store the shell keeps; stops the process with kBlobStoreNotManaged
// when none is kept (the boot always hands one over first).
std::shared_ptr<blobstore::BlobStore> blob_store_state(const webshell::AppHandle& app);

// A path is ingested as it is; a URL that names no local path fails with
// "unsupported file URL: " + URL.
base::Result<blobstore::FileMeta> ingest_picked(const blobstore::BlobStore& blobs, const PickedPath& picked);
base::Result<blobstore::FileMeta> ingest_picked(const webshell::AppHandle& app, const PickedPath& picked);

// Resolves the destination and exports to it.
base::Status export_task(const blobstore::BlobStore& blobs, std::string_view hash, const PickedPath& destination);
// The copy itself, as described above.
base::Status export_blob(const blobstore::BlobStore& blobs, std::string_view hash,
                         const std::filesystem::path& destination);

}  // namespace files
