// The environment: every touch of the system that a test may want to fake —
// the clock, randomness, the process's variables and the file system —
// goes through one Env, so a test can stop time, make a disk fill up at a
// chosen byte or make a rename fail, and watch the code under test keep
// the previous state intact.
//
// Code reaches the environment through env(). It is the real system unless
// a test installed another for a while (the test library's UseEnv); nothing
// in the libraries keeps an Env of its own, so one installed Env reaches every
// layer at once. The file primitives are deliberately few and close to the
// system calls (an error is the system's error code, with the system's
// text); the durable operations on top of them (read_file, replace_file,
// create_file_once, create_private_folder, create_private_file) are
// written once, here, against
// those primitives, so a fake Env sees every step they take.
//
// Thread safety: an Env is called from any thread at once. set_env is for
// tests: they install an Env before the code under test runs and remove it
// after, while no other thread is inside env().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "base/bytes.hpp"

namespace base {

// Owns one file descriptor (a file, a socket, a folder) and closes it when
// it goes. Moves, never copies.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and keeps `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

class Env {
 public:
  virtual ~Env() = default;

  // --- Clock. Wall time is what records carry; monotonic time is what
  // waits and time-outs measure (it never jumps with the wall clock).
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  // Blocks the calling thread; a fake clock advances instead.
  virtual void sleep_for(std::chrono::steady_clock::duration d) = 0;

  // --- Randomness: the kernel's generator through the per-thread pool.
  // Stops the process when the kernel refuses (nothing may use weaker bytes).
  virtual void random_fill(std::span<uint8_t> out) = 0;

  // --- The process's variables: none when unset, an empty text when set
  // but empty. Values are the bytes the system holds.
  virtual std::optional<std::string> variable(const char* name) = 0;

  // --- Files. `flags` and `mode` are open(2)'s; O_CLOEXEC is always added.
  virtual std::error_code open(const std::filesystem::path& path, int flags, mode_t mode, UniqueFd& out) = 0;
  // Writes all of `data` at the descriptor's position (repeating short
  // writes); a write that accepts nothing is an I/O error.
  virtual std::error_code write_all(int fd, ByteView data) = 0;
  // The same at an absolute offset, leaving the position alone.
  virtual std::error_code write_all_at(int fd, uint64_t offset, ByteView data) = 0;
  // One read of at most out.size() bytes; `got` is 0 at the end.
  virtual std::error_code read(int fd, std::span<uint8_t> out, size_t& got) = 0;
  virtual std::error_code seek(int fd, uint64_t offset) = 0;
  // Cuts (or extends with zeros) the file to exactly `size` bytes.
  virtual std::error_code truncate(int fd, uint64_t size) = 0;
  // Flushes to stable storage. A descriptor with nothing to flush (a pipe,
  // /dev/null) counts as flushed.
  virtual std::error_code sync(int fd) = 0;
  // Sets the mode whatever the umask did at creation.
  virtual std::error_code set_mode(int fd, mode_t mode) = 0;
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // A hard link; fails with file_exists when `to` exists.
  virtual std::error_code link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual std::error_code remove(const std::filesystem::path& path) = 0;
  // One folder (not its parents) with exactly `mode`; file_exists when
  // something is already there.
  virtual std::error_code create_folder(const std::filesystem::path& path, mode_t mode) = 0;
};

// The environment in use: the real system unless a test installed another.
Env& env();
// The real system, whatever is installed.
Env& system_env();
// Installs `e` (nullptr: the real system again) and returns what was
// installed before. The Env must outlive its use.
Env* set_env(Env* e);

// --- Durable file operations, written once over the primitives above.

// Where a multi-step operation failed: the path the failing step touched.
struct FileFailure {
  std::filesystem::path path;
  std::error_code ec;
};

// Reads a whole file. The buffer is sized up front so a secret read into it
// is never left behind in a freed, smaller buffer.
std::error_code read_file(const std::filesystem::path& path, Bytes& out);

// Replaces `target` with `bytes` so that a crash at any moment leaves the
// old content or the new one, never a mixture, and nobody else can read the
// bytes in between: `temp` (a sibling; a leftover there is removed, never
// reused or followed) is created fresh with mode 0600, written whole,
// flushed, renamed over `target`, and the folder is flushed so the rename
// survives a power cut. On failure `failure` names `temp` (create, write,
// flush; the temporary is removed), `target` (rename) or the folder (its
// flush: the new content is in place, but a power cut may still undo it).
bool replace_file(const std::filesystem::path& target, const std::filesystem::path& temp, ByteView bytes,
                  FileFailure& failure);

// Like replace_file, but never replaces an existing target: the last step
// is a hard link, which fails with file_exists when the target appeared
// meanwhile.
bool create_file_once(const std::filesystem::path& target, const std::filesystem::path& temp, ByteView bytes,
                      FileFailure& failure);

// Creates `folder` with its missing parents, each folder made with mode
// 0700 whatever the umask (as a missing folder of the user's data is made:
// only its owner may list it), and flushes the new folder's parent so it
// survives a power cut. An existing folder is accepted as it is.
std::error_code create_private_folder(const std::filesystem::path& folder);

// Flushes a folder, so creations and renames inside it survive a power
// cut. A folder that cannot be opened or flushed is an error: what was
// moved into it may not be there after a crash.
// Makes sure `path` is there before a library that creates files with the
// process's umask (the SQL engine, which gives its journals the file's own
// mode) opens it: a missing file is created empty with mode 0600 whatever
// the umask; an existing one, or a link to one, is left as it is.
std::error_code create_private_file(const std::filesystem::path& path);

std::error_code sync_folder(const std::filesystem::path& folder);

// The last step of writing a file others rely on: moves `from` (already
// written and flushed) over its sibling `to` and flushes their folder, so
// that what a caller is told is stored is still there after a power cut.
// An error of the rename leaves `from` where it was; an error of the flush
// comes after the move.
std::error_code rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace base
