#include "sorv-filecrypt/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace filecrypt {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

base::Result<File> File::open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::err(last_error().message());
  return File(fd);
}

base::Result<File> File::create_truncate(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::err(last_error().message());
  return File(fd);
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code File::write_all(base::ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<size_t>(n);
  }
  return {};
}

std::error_code File::write_at(uint64_t offset, base::ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<size_t>(n);
  }
  return {};
}

std::error_code File::seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
  return {};
}

std::error_code File::read_exact(std::span<uint8_t> out, bool& eof) {
  eof = false;
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd_, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) {
      eof = true;
      return {};
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::error_code File::sync() {
  // EINVAL: a special file (a pipe, /dev/null) that has nothing to sync.
  if (::fsync(fd_) != 0 && errno != EINVAL) return last_error();
  return {};
}

}  // namespace filecrypt
