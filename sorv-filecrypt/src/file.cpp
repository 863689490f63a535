/*
 * Gives an owned file descriptor sequential and positioned I/O, passing its operations through
 * base::env().
 */
#include "sorv-filecrypt/file.hpp"

#include <fcntl.h>

namespace filecrypt {

base::Result<File> File::open_read(const std::filesystem::path& path) {
  base::UniqueFd fd;
  if (std::error_code ec = base::env().open(path, O_RDONLY, 0, fd)) return base::err(ec.message());
  return File(std::move(fd));
}

base::Result<File> File::create_truncate(const std::filesystem::path& path) {
  base::UniqueFd fd;
  // Read access is kept besides write. Mode 0600 limits a newly created file to its owner, and an
  // existing file loses its contents.
  if (std::error_code ec = base::env().open(path, O_RDWR | O_CREAT | O_TRUNC, 0600, fd))
    return base::err(ec.message());
  return File(std::move(fd));
}

std::error_code File::write_all(base::ByteView data) { return base::env().write_all(fd_.get(), data); }

std::error_code File::write_at(uint64_t offset, base::ByteView data) {
  return base::env().write_all_at(fd_.get(), offset, data);
}

std::error_code File::seek(uint64_t offset) { return base::env().seek(fd_.get(), offset); }

// Repeats short reads until out is full. End of file sets eof without an error and may leave out
// partly filled; an empty out succeeds without reading.
std::error_code File::read_exact(std::span<uint8_t> out, bool& eof) {
  eof = false;
  base::Env& env = base::env();
  size_t done = 0;
  while (done < out.size()) {
    size_t got = 0;
    if (std::error_code ec = env.read(fd_.get(), out.subspan(done), got)) return ec;
    if (got == 0) {
      eof = true;
      return {};
    }
    done += got;
  }
  return {};
}

std::error_code File::sync() { return base::env().sync(fd_.get()); }

}  // namespace filecrypt
