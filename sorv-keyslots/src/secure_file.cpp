/*
 * Writes and reads private files so that a crash leaves the old content or the new, not a mixture.
 * replace and create_new both write and sync a temp file first, then give it the target name by
 * rename or by link, and finally sync the directory that holds the name. System errors go back as
 * error codes, with the path concerned in Failure.
 */
#include "secure_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/crypto.hpp"

namespace keyslots::secure_file {
namespace {

// Must be called straight after the failing call, before another one changes errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// A bare name such as "vault.bin" has an empty parent, which can't be opened as a directory, so
// "." is used.
std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Creates `temp` fresh with mode 0600 and writes `bytes` to stable storage.
bool write_temp(const std::filesystem::path& temp, base::ByteView bytes, Failure& failure) {
  // A temp file left by an earlier failure is replaced, never reused: it may
  // have another owner or mode, or be a link planted by someone else.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    failure = {temp, last_error()};
    return false;
  }
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    failure = {temp, last_error()};
    return false;
  }
  // The umask can take bits away from the mode given to open: with 0277 only 0400 would be left.
  // fchmod sets the exact mode.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  // write may accept only a part: of 10000 bytes it might take 4096, and the next round then sends
  // the remaining 5904.
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so one is supplied for last_error below.
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename or link, or a crash could leave the target name on
  // an incomplete file.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Saved before close, which may overwrite errno; a close error is reported only if nothing
  // failed earlier.
  std::error_code ec = ok ? std::error_code() : last_error();
  if (::close(fd) != 0 && ok) {
    ok = false;
    ec = last_error();
  }
  if (!ok) {
    failure = {temp, ec};
    ::unlink(temp.c_str());
  }
  return ok;
}

}  // namespace

bool replace(const std::filesystem::path& target, const std::filesystem::path& temp, base::ByteView bytes,
             Failure& failure) {
  if (!write_temp(temp, bytes, failure)) return false;
  // rename swaps the name in one step, so readers see the old file or the new one. Both paths must
  // be on the same filesystem.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    failure = {target, last_error()};
    return false;
  }
  sync_dir(parent_or_dot(target));
  return true;
}

bool create_new(const std::filesystem::path& target, const std::filesystem::path& temp, base::ByteView bytes,
                Failure& failure) {
  if (!write_temp(temp, bytes, failure)) return false;
  // Unlike rename, link fails with EEXIST if the target exists, so a file already there is never
  // overwritten.
  int rc = ::link(temp.c_str(), target.c_str());
  std::error_code ec = rc == 0 ? std::error_code() : last_error();
  ::unlink(temp.c_str());
  if (rc != 0) {
    failure = {target, ec};
    return false;
  }
  sync_dir(parent_or_dot(target));
  return true;
}

std::error_code create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  auto parent = dir.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // An existing directory is accepted without changes; the chmod below is reached only for one
    // made here.
    if (errno != EEXIST) return last_error();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return {};
  }
  // mkdir applies the umask; the vault folder is private whatever it is.
  if (::chmod(dir.c_str(), 0700) != 0) return last_error();
  sync_dir(parent_or_dot(dir));
  return {};
}

// Makes a new or changed name in the directory durable. It is best effort: errors are dropped,
// since the file operation itself has already succeeded.
void sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::error_code read_all(const std::filesystem::path& path, base::Bytes& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  out.clear();
  // Reserve up front so a secret is never left behind in a freed buffer.
  struct stat st {};
  // Applies to sizes from 1 byte to just under 64 MiB; other files are still read in full, with
  // the vector growing as needed.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size < (1 << 26))
    out.reserve(static_cast<size_t>(st.st_size) + 1);
  uint8_t buf[4096];
  std::error_code ec;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = last_error();
      break;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  // The stack buffer held file content, so it is wiped on success and on error alike.
  base::secure_wipe(buf, sizeof buf);
  ::close(fd);
  return ec;
}

}  // namespace keyslots::secure_file
