// Crash-safe, private writes of the vault's small files.
//
// A file is written to a temporary sibling that is created fresh (O_EXCL,
// O_NOFOLLOW, mode 0600 whatever the umask), written whole, fsynced, then
// renamed into place, and the directory is fsynced so the rename survives a
// power cut. Either the old content or the new one is on disk, never a
// mixture, and nobody else can read the secret in between.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "base/bytes.hpp"

namespace keyslots::secure_file {

// Where the failure happened, so callers can name the right path.
struct Failure {
  std::filesystem::path path;
  std::error_code ec;
};

// Writes `bytes` to `temp` (replacing a leftover temp file) and renames it
// over `target`. On failure returns the path that failed (temp for create,
// write and sync; target for the rename).
bool replace(const std::filesystem::path& target, const std::filesystem::path& temp, base::ByteView bytes,
             Failure& failure);

// Like replace, but never replaces an existing target: the final step is a
// hard link that fails with EEXIST when the target appeared meanwhile.
// Returns false with ec == errc::file_exists in that case.
bool create_new(const std::filesystem::path& target, const std::filesystem::path& temp, base::ByteView bytes,
                Failure& failure);

// Creates `dir` with its missing parents; the last component gets mode 0700.
std::error_code create_private_dir(const std::filesystem::path& dir);

// fsync of a directory, so renames and creations inside it are durable.
void sync_dir(const std::filesystem::path& dir);

// Reads a whole file; an error code on failure.
std::error_code read_all(const std::filesystem::path& path, base::Bytes& out);

}  // namespace keyslots::secure_file
