/*
 * Puts clock, randomness, environment and file calls behind a replaceable Env, and builds durable
 * file operations on it. New content goes to a temporary file, is flushed, takes its final name by
 * rename or link, and then the folder is flushed so that the name survives a crash too. Failures
 * come back as error codes, with FileFailure adding the path concerned.
 */
#include "base/env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/crypto.hpp"

namespace base {
namespace {

// Call this directly after the failed call, before anything else can overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// "a.txt" gives "." and "/x/a.txt" gives "/x", so the result can always be opened as a folder
// name.
std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

class SystemEnv final : public Env {
 public:
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::steady_clock::duration d) override { std::this_thread::sleep_for(d); }

  void random_fill(std::span<uint8_t> out) override { base::random_fill(out.data(), out.size()); }

  std::optional<std::string> variable(const char* name) override {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::error_code open(const std::filesystem::path& path, int flags, mode_t mode, UniqueFd& out) override {
    // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return last_error();
    out.reset(fd);
    return {};
  }

  std::error_code write_all(int fd, ByteView data) override {
    size_t done = 0;
    // write() may accept less than it was given. If 6 of 10 bytes go through, the next turn starts
    // at byte 6 with 4 left.
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return last_error();
      // Without this a write that makes no progress would loop forever.
      if (n == 0) return std::make_error_code(std::errc::io_error);
      done += static_cast<size_t>(n);
    }
    return {};
  }

  // pwrite() leaves the descriptor's own file position where it was, unlike write_all().
  std::error_code write_all_at(int fd, uint64_t offset, ByteView data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return last_error();
      if (n == 0) return std::make_error_code(std::errc::io_error);
      done += static_cast<size_t>(n);
    }
    return {};
  }

  // May deliver fewer bytes than `out` holds. For a non-empty `out`, success with `got` at 0 means
  // end of file.
  std::error_code read(int fd, std::span<uint8_t> out, size_t& got) override {
    got = 0;
    for (;;) {
      ssize_t n = ::read(fd, out.data(), out.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return last_error();
      got = static_cast<size_t>(n);
      return {};
    }
  }

  std::error_code seek(int fd, uint64_t offset) override {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
    return {};
  }

  std::error_code truncate(int fd, uint64_t size) override {
    for (;;) {
      if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return {};
      if (errno != EINTR) return last_error();
    }
  }

  std::error_code sync(int fd) override {
    // EINVAL: a special file that has nothing to flush.
    if (::fsync(fd) != 0 && errno != EINVAL) return last_error();
    return {};
  }

  std::error_code set_mode(int fd, mode_t mode) override {
    if (::fchmod(fd, mode) != 0) return last_error();
    return {};
  }

  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  std::error_code link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  std::error_code remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }

  std::error_code create_folder(const std::filesystem::path& path, mode_t mode) override {
    if (::mkdir(path.c_str(), mode) != 0) return last_error();
    // mkdir applies the umask; the caller asked for exactly this mode.
    if (::chmod(path.c_str(), mode) != 0) return last_error();
    return {};
  }
};

// Null stands for the system environment.
std::atomic<Env*> installed_env{nullptr};

// Creates `temp` fresh with mode 0600 and writes `bytes` to stable storage.
bool write_temp(Env& e, const std::filesystem::path& temp, ByteView bytes, FileFailure& failure) {
  // A temporary left by an earlier failure is replaced, never reused: it may
  // have another owner or mode, or be a link planted by someone else.
  if (std::error_code ec = e.remove(temp); ec && ec != std::errc::no_such_file_or_directory) {
    failure = {temp, ec};
    return false;
  }
  UniqueFd fd;
  // O_EXCL makes the open fail if the name has reappeared since the removal, so whatever is there
  // is not written to.
  if (std::error_code ec = e.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, fd)) {
    failure = {temp, ec};
    return false;
  }
  // The mode given to open() is reduced by the umask; this sets it exactly, before any content is
  // written.
  std::error_code ec = e.set_mode(fd.get(), 0600);
  if (!ec) ec = e.write_all(fd.get(), bytes);
  if (!ec) ec = e.sync(fd.get());
  // Taken out of the UniqueFd so that the result of close() can be checked, as some file systems
  // report a write error only there. An earlier error takes precedence.
  int raw = fd.release();
  if (::close(raw) != 0 && !ec) ec = last_error();
  if (ec) {
    failure = {temp, ec};
    (void)e.remove(temp);
    return false;
  }
  return true;
}

}  // namespace

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held must not close it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Env& system_env() {
  // Never destroyed: threads that outlive main (a core link still waiting
  // to reconnect while the process exits) keep using it.
  static SystemEnv* const env = new SystemEnv();
  return *env;
}

Env& env() {
  Env* e = installed_env.load(std::memory_order_acquire);
  return e ? *e : system_env();
}

// Returns the previous pointer so that a caller can put it back; null restores the system
// environment. No ownership is taken, so `e` must outlive its use.
Env* set_env(Env* e) { return installed_env.exchange(e, std::memory_order_acq_rel); }

// `out` is untouched if the open fails, but after a read error it holds the bytes read so far.
std::error_code read_file(const std::filesystem::path& path, Bytes& out) {
  Env& e = env();
  UniqueFd fd;
  if (std::error_code ec = e.open(path, O_RDONLY, 0, fd)) return ec;
  out.clear();
  struct stat st {};
  // The size is just a hint to avoid regrowth, and the loop still reads to the end of file. From
  // 64 MiB (1 << 26) upwards nothing is reserved ahead, so a huge reported size causes no huge
  // allocation.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 && st.st_size < (1 << 26))
    out.reserve(static_cast<size_t>(st.st_size) + 1);
  uint8_t buf[4096];
  std::error_code ec;
  for (;;) {
    size_t got = 0;
    ec = e.read(fd.get(), buf, got);
    if (ec || got == 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  // The file may hold a key, so no copy is left on the stack.
  secure_wipe(buf, sizeof buf);
  return ec;
}

// rename() swaps the name in one step, so a reader finds either the old content or the new. Both
// paths must be on the same file system. If flushing the folder fails the result is false although
// `target` already has the new content.
bool replace_file(const std::filesystem::path& target, const std::filesystem::path& temp, ByteView bytes,
                  FileFailure& failure) {
  Env& e = env();
  if (!write_temp(e, temp, bytes, failure)) return false;
  if (std::error_code ec = e.rename(temp, target)) {
    failure = {target, ec};
    return false;
  }
  if (std::error_code ec = sync_folder(parent_or_dot(target))) {
    failure = {parent_or_dot(target), ec};
    return false;
  }
  return true;
}

bool create_file_once(const std::filesystem::path& target, const std::filesystem::path& temp, ByteView bytes,
                      FileFailure& failure) {
  Env& e = env();
  if (!write_temp(e, temp, bytes, failure)) return false;
  // link() fails if `target` exists, where rename() would overwrite it. Of several callers racing
  // for one name, one succeeds, and the file appears with its full content.
  std::error_code ec = e.link(temp, target);
  (void)e.remove(temp);
  if (ec) {
    failure = {target, ec};
    return false;
  }
  if (std::error_code flushed = sync_folder(parent_or_dot(target))) {
    failure = {parent_or_dot(target), flushed};
    return false;
  }
  return true;
}

std::error_code create_private_folder(const std::filesystem::path& folder) {
  // From the outermost missing one inwards.
  auto parent = folder.parent_path();
  // The root is its own parent, so the second test ends the recursion there.
  if (!parent.empty() && parent != folder) {
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) {
      if (errno != ENOENT) return last_error();
      // For "/a/b/c" with just "/a" present, this creates and flushes "/a/b" before the code below
      // makes "c".
      if (std::error_code ec = create_private_folder(parent)) return ec;
    }
  }
  if (std::error_code made = env().create_folder(folder, 0700)) {
    // Creating first and examining the clash afterwards lets two processes race for the same
    // folder and both succeed. An existing folder keeps its mode.
    if (made != std::errc::file_exists) return made;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return {};
  }
  return sync_folder(parent_or_dot(folder));
}

std::error_code create_private_file(const std::filesystem::path& path) {
  Env& e = env();
  UniqueFd fd;
  std::error_code ec = e.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, fd);
  // Something already at this path counts as success and is left as it is.
  if (ec == std::errc::file_exists) return {};
  if (ec) return ec;
  if (std::error_code set = e.set_mode(fd.get(), 0600)) return set;
  return sync_folder(parent_or_dot(path));
}

// Flushing a file does not flush the folder entry that names it; that takes an fsync on the folder
// itself.
std::error_code sync_folder(const std::filesystem::path& folder) {
  Env& e = env();
  UniqueFd fd;
  if (std::error_code ec = e.open(folder, O_RDONLY | O_DIRECTORY, 0, fd)) return ec;
  return e.sync(fd.get());
}

std::error_code rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::error_code ec = env().rename(from, to)) return ec;
  return sync_folder(parent_or_dot(to));
}

}  // namespace base
