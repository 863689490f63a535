/*
 * Moves files between picked locations and the blob store. Both directions first resolve the
 * location with local_path and turn an unresolvable one into an error carrying its URL. The export
 * then streams the blob through a small buffer into a temporary file and renames that into place,
 * so the order open, create, copy, sync, rename must hold. The export counter is the one piece of
 * state kept here.
 */
#include "files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "base/env.hpp"
#include "base/log.hpp"

namespace files {

namespace {

constexpr size_t kCopyBufferSize = 8192;

std::atomic<uint64_t> export_counter{0};

// A sibling of `destination` no other export uses at the same time.
std::filesystem::path temp_sibling(const std::filesystem::path& destination) {
  const uint64_t n = export_counter.fetch_add(1);
  // A long destination name is cut so the temporary's name stays within
  // the file system's limit (255 bytes); the counter keeps it unique.
  const std::string base = destination.filename().native().substr(0, 200);
  // The longest name is 1 + 200 + 1 + 10 + 1 + 20 + 8 = 241 bytes, with a ten-digit pid and a
  // twenty-digit counter. The pid separates processes whose counters both start at 0.
  std::string name = "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".partial";
  // The same directory keeps the later rename within one file system.
  return destination.parent_path() / name;
}

}  // namespace

std::shared_ptr<blobstore::BlobStore> blob_store_state(const webshell::AppHandle& app) {
  auto blobs = app.state<blobstore::BlobStore>();
  if (!blobs) {
    base::log_line(kBlobStoreNotManaged);
    // abort does not flush stdio buffers.
    std::fflush(stderr);
    std::abort();
  }
  return blobs;
}

base::Result<blobstore::FileMeta> ingest_picked(const blobstore::BlobStore& blobs, const PickedPath& picked) {
  auto path = local_path(picked);
  if (!path) return base::err("unsupported file URL: " + picked.url.value_or(""));
  return blobs.ingest_path(*path);
}

base::Result<blobstore::FileMeta> ingest_picked(const webshell::AppHandle& app, const PickedPath& picked) {
  // The temporary shared_ptr lives until the full expression ends, so the store outlasts the
  // ingest.
  return ingest_picked(*blob_store_state(app), picked);
}

base::Status export_task(const blobstore::BlobStore& blobs, std::string_view hash, const PickedPath& destination) {
  auto path = local_path(destination);
  if (!path) return base::err("files_export: unsupported destination URL: " + destination.url.value_or(""));
  return export_blob(blobs, hash, *path);
}

base::Status export_blob(const blobstore::BlobStore& blobs, std::string_view hash,
                         const std::filesystem::path& destination) {
  // The blob first: a blob that does not open leaves the destination alone.
  auto opened = blobs.open(hash);
  if (!opened.ok()) return opened.error().prefixed("files_export: ");
  filecrypt::Reader reader = std::move(opened).value();

  // A path ending in a slash, such as /a/b/, has an empty filename.
  if (destination.filename().empty())
    return base::err("files_export: create: " + std::make_error_code(std::errc::is_a_directory).message());
  struct stat existing {};
  const bool replaces = ::stat(destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  base::Env& env = base::env();
  const std::filesystem::path temp = temp_sibling(destination);
  base::UniqueFd fd;
  // O_EXCL refuses a name that already exists, so a leftover file is never written into.
  if (auto ec = env.open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666, fd))
    return base::err("files_export: create: " + ec.message());
  auto fail = [&](const std::string& text) {
    fd.reset();
    (void)env.remove(temp);
    return base::err(text);
  };
  if (replaces) {
    // The mask drops the file type bits: 0100640 becomes 0640.
    if (auto ec = env.set_mode(fd.get(), existing.st_mode & 07777)) return fail("files_export: create: " + ec.message());
  }

  // Decrypted bytes are wiped when the buffer goes, whatever the outcome.
  base::SecretBuffer buffer(kCopyBufferSize);
  for (;;) {
    auto n = reader.read(std::span<uint8_t>(buffer.data(), buffer.size()));
    if (!n.ok()) return fail("files_export: copy blob: " + n.error().text());
    // Zero bytes marks the end of the blob.
    if (*n == 0) break;
    if (auto ec = env.write_all(fd.get(), base::ByteView(buffer.data(), *n)))
      return fail("files_export: copy blob: " + ec.message());
  }
  // Synced before the rename, so the destination's name never refers to data still unwritten.
  if (auto ec = env.sync(fd.get())) return fail("files_export: copy blob: " + ec.message());
  fd.reset();
  if (auto ec = base::rename_durably(temp, destination)) return fail("files_export: create: " + ec.message());
  return {};
}

}  // namespace files
