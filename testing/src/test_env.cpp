/*
 * Stands between code and a real environment so that a test can inject file faults, run on a fake
 * clock, replace the variables and record file operations in order. Settings, clock and recorded
 * list share mu_; calls into real_ are made with it released, and note() and allowed() lock it
 * themselves, so they must be called with it free. The recorded list feeds
 * durable_placement_fault, which checks that a file was flushed, moved into place and then made
 * lasting by a flush of its folder.
 */
#include "sorv-testing/test_env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace sorv_test {

void TestEnv::limit_file_size(uint64_t bytes) {
  std::lock_guard lock(mu_);
  file_size_limit_ = bytes;
}

void TestEnv::fill_disk_after(uint64_t bytes) {
  std::lock_guard lock(mu_);
  disk_left_ = bytes;
}

void TestEnv::fail_sync(std::errc e) {
  std::lock_guard lock(mu_);
  sync_error_ = e;
}

void TestEnv::fail_rename(std::errc e) {
  std::lock_guard lock(mu_);
  rename_error_ = e;
}

void TestEnv::fail_folder_sync(std::errc e) {
  std::lock_guard lock(mu_);
  folder_sync_error_ = e;
}

void TestEnv::fail_reads_after(uint64_t bytes) {
  std::lock_guard lock(mu_);
  read_left_ = bytes;
}

void TestEnv::clear_faults() {
  std::lock_guard lock(mu_);
  file_size_limit_.reset();
  disk_left_.reset();
  sync_error_.reset();
  rename_error_.reset();
  folder_sync_error_.reset();
  read_left_.reset();
}

void TestEnv::use_fake_clock(std::chrono::steady_clock::duration start) {
  std::lock_guard lock(mu_);
  clock_ = start;
}

void TestEnv::advance(std::chrono::steady_clock::duration d) {
  std::lock_guard lock(mu_);
  // Does nothing while the real clock is in use.
  if (clock_) *clock_ += d;
}

int TestEnv::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void TestEnv::use_variables(std::map<std::string, std::string> vars) {
  std::lock_guard lock(mu_);
  vars_ = std::move(vars);
}

std::chrono::system_clock::time_point TestEnv::wall_now() {
  {
    std::lock_guard lock(mu_);
    // One duration serves both clocks, each counting it from its own epoch: a start of 10 s reads
    // as 10 s after the system_clock epoch here and as 10 s in monotonic_now().
    if (clock_)
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(*clock_));
  }
  return real_.wall_now();
}

std::chrono::steady_clock::time_point TestEnv::monotonic_now() {
  {
    std::lock_guard lock(mu_);
    if (clock_) return std::chrono::steady_clock::time_point(*clock_);
  }
  return real_.monotonic_now();
}

void TestEnv::sleep_for(std::chrono::steady_clock::duration d) {
  bool fake = false;
  {
    std::lock_guard lock(mu_);
    // A fake sleep returns without waiting and moves the clock instead. A negative d adds zero, so
    // a sleep cannot turn the clock back, but it still counts in sleeps_.
    if (clock_) {
      fake = true;
      *clock_ += std::max(d, std::chrono::steady_clock::duration::zero());
      ++sleeps_;
    }
  }
  if (!fake) return real_.sleep_for(d);
  // Runs with mu_ released, so the hook may call back into this object, for instance advance().
  if (on_sleep) on_sleep();
}

void TestEnv::random_fill(std::span<uint8_t> out) { real_.random_fill(out); }

std::optional<std::string> TestEnv::variable(const char* name) {
  {
    std::lock_guard lock(mu_);
    // Once set, the map replaces the real variables wholly: a name it lacks reads as unset even if
    // the process has it.
    if (vars_) {
      auto it = vars_->find(name);
      if (it == vars_->end()) return std::nullopt;
      return it->second;
    }
  }
  return real_.variable(name);
}

void TestEnv::record_files() {
  std::lock_guard lock(mu_);
  recording_ = true;
}

void TestEnv::mark(std::string words) {
  std::lock_guard lock(mu_);
  // Marks go into the same list as the file operations, so their position tells which operations
  // came before them.
  if (recording_) ops_.push_back({FileOp::Kind::Mark, {}, {}, std::move(words)});
}

std::vector<TestEnv::FileOp> TestEnv::file_ops() const {
  std::lock_guard lock(mu_);
  return ops_;
}

void TestEnv::note(FileOp::Kind kind, int fd) {
  std::lock_guard lock(mu_);
  if (!recording_) return;
  // A descriptor that did not come from open() is recorded with an empty path.
  auto it = open_paths_.find(fd);
  ops_.push_back({kind, it == open_paths_.end() ? std::filesystem::path() : it->second, {}, {}});
}

void TestEnv::note(FileOp::Kind kind, const std::filesystem::path& path, const std::filesystem::path& to) {
  std::lock_guard lock(mu_);
  // Normalising works on the text alone, so "d/./f" and "d/f" compare equal later without the disk
  // being touched.
  if (recording_) ops_.push_back({kind, path.lexically_normal(), to.lexically_normal(), {}});
}

std::error_code TestEnv::open(const std::filesystem::path& path, int flags, mode_t mode, base::UniqueFd& out) {
  std::error_code ec = real_.open(path, flags, mode, out);
  if (!ec) {
    {
      // A number the system hands out again names the newest file. Kept
      // whether recording or not: a file opened before may be flushed after.
      std::lock_guard lock(mu_);
      open_paths_[out.get()] = path.lexically_normal();
      // Judged by the flag, not by the disk: a folder opened without O_DIRECTORY counts as a file
      // when sync() looks for folder faults.
      is_folder_[out.get()] = (flags & O_DIRECTORY) != 0;
    }
    note(FileOp::Kind::Open, path);
  }
  return ec;
}

// Returns how many of size bytes may be written at offset and puts in rest the error owed for the
// remainder. The file limit cuts first, then the disk budget cuts what is left and is charged for
// the bytes granted. With a limit of 100, offset 90 and size 30, n is 10 and rest is
// file_too_large; with 4 disk bytes left, n drops to 4, rest becomes no_space_on_device and the
// budget reaches 0.
size_t TestEnv::allowed(uint64_t offset, size_t size, std::error_code& rest) {
  std::lock_guard lock(mu_);
  size_t n = size;
  rest = {};
  if (file_size_limit_) {
    // The comparison comes first because the unsigned subtraction would wrap for an offset past
    // the limit.
    uint64_t room = offset >= *file_size_limit_ ? 0 : *file_size_limit_ - offset;
    if (room < n) {
      n = static_cast<size_t>(room);
      rest = std::make_error_code(std::errc::file_too_large);
    }
  }
  if (disk_left_) {
    if (*disk_left_ < n) {
      n = static_cast<size_t>(*disk_left_);
      rest = std::make_error_code(std::errc::no_space_on_device);
    }
    *disk_left_ -= n;
  }
  return n;
}

std::error_code TestEnv::write_at(int fd, uint64_t offset, base::ByteView data, bool positioned) {
  std::error_code rest;
  // The granted head is really written before the fault is reported, leaving a partly written file
  // as a full disk would. A real write error takes precedence over the injected one.
  size_t n = allowed(offset, data.size(), rest);
  base::ByteView head = data.first(n);
  std::error_code ec = positioned ? real_.write_all_at(fd, offset, head) : real_.write_all(fd, head);
  return ec ? ec : rest;
}

std::error_code TestEnv::write_all(int fd, base::ByteView data) {
  // Noted before the write and whatever its result, since a write that fails may still have
  // changed the file.
  note(FileOp::Kind::Write, fd);
  // Moving by 0 just asks for the position, which the file size limit needs. A descriptor that
  // cannot seek, such as a pipe, counts from 0.
  off_t at = ::lseek(fd, 0, SEEK_CUR);
  return write_at(fd, at < 0 ? 0 : static_cast<uint64_t>(at), data, false);
}

std::error_code TestEnv::write_all_at(int fd, uint64_t offset, base::ByteView data) {
  note(FileOp::Kind::Write, fd);
  return write_at(fd, offset, data, true);
}

std::error_code TestEnv::read(int fd, std::span<uint8_t> out, size_t& got) {
  got = 0;
  size_t want = out.size();
  {
    std::lock_guard lock(mu_);
    if (read_left_) {
      // A spent allowance fails before the real read, while a partial one shortens it: with 10
      // bytes left, a 16-byte read asks for 10, and once those are read the next gives io_error.
      // An empty out still passes.
      if (*read_left_ == 0 && want > 0) return std::make_error_code(std::errc::io_error);
      want = static_cast<size_t>(std::min<uint64_t>(want, *read_left_));
    }
  }
  std::error_code ec = real_.read(fd, out.first(want), got);
  std::lock_guard lock(mu_);
  // Charged by the bytes received, not those asked for. The lock was free during the read, so the
  // allowance is looked up again and the subtraction capped to keep it from wrapping.
  if (read_left_) *read_left_ -= std::min<uint64_t>(got, *read_left_);
  return ec;
}

std::error_code TestEnv::seek(int fd, uint64_t offset) { return real_.seek(fd, offset); }

std::error_code TestEnv::truncate(int fd, uint64_t size) {
  note(FileOp::Kind::Truncate, fd);
  return real_.truncate(fd, size);
}

std::error_code TestEnv::sync(int fd) {
  {
    std::lock_guard lock(mu_);
    // Applies to files and folders alike, so it is reported ahead of folder_sync_error_.
    if (sync_error_) return std::make_error_code(*sync_error_);
    if (auto it = is_folder_.find(fd); folder_sync_error_ && it != is_folder_.end() && it->second)
      return std::make_error_code(*folder_sync_error_);
  }
  std::error_code ec = real_.sync(fd);
  // A failed flush leaves no Sync in the list, so it cannot pass as one in
  // durable_placement_fault.
  if (!ec) note(FileOp::Kind::Sync, fd);
  return ec;
}

std::error_code TestEnv::set_mode(int fd, mode_t mode) { return real_.set_mode(fd, mode); }

std::error_code TestEnv::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  {
    std::lock_guard lock(mu_);
    if (rename_error_) return std::make_error_code(*rename_error_);
  }
  std::error_code ec = real_.rename(from, to);
  if (!ec) note(FileOp::Kind::Rename, from, to);
  return ec;
}

std::error_code TestEnv::link(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec = real_.link(from, to);
  if (!ec) note(FileOp::Kind::Link, from, to);
  return ec;
}

std::error_code TestEnv::remove(const std::filesystem::path& path) {
  std::error_code ec = real_.remove(path);
  if (!ec) note(FileOp::Kind::Remove, path);
  return ec;
}

std::error_code TestEnv::create_folder(const std::filesystem::path& path, mode_t mode) {
  return real_.create_folder(path, mode);
}

}  // namespace sorv_test

namespace sorv_test {

// Returns an empty string if target was placed durably, otherwise a sentence naming the missing
// step. Write tmp, Sync tmp, Rename tmp to f, Sync folder passes; with the first two swapped, tmp
// is reported as not flushed after its last write.
std::string durable_placement_fault(const std::vector<TestEnv::FileOp>& ops, const std::filesystem::path& target,
                                    std::string_view before) {
  using Kind = TestEnv::FileOp::Kind;
  const std::filesystem::path file = target.lexically_normal();
  std::filesystem::path folder = file.parent_path();
  // A bare file name has no parent path, so its folder is looked for as ".".
  if (folder.empty()) folder = ".";
  size_t end = ops.size();
  // The first matching mark ends the range; an empty before takes in the whole list.
  if (!before.empty()) {
    for (size_t i = 0; i < ops.size(); ++i)
      if (ops[i].kind == Kind::Mark && ops[i].mark == before) {
        end = i;
        break;
      }
    if (end == ops.size()) return "no mark \"" + std::string(before) + "\" was recorded";
  }
  // The move that put the file in place: the last one before the end.
  std::optional<size_t> moved;
  // Later matches overwrite earlier ones, so a target replaced several times is judged by its last
  // placement.
  for (size_t i = 0; i < end; ++i)
    if ((ops[i].kind == Kind::Rename || ops[i].kind == Kind::Link) && ops[i].to == file) moved = i;
  if (!moved) return file.string() + " was not moved into place by a rename or a link";
  const std::filesystem::path& source = ops[*moved].path;
  std::optional<size_t> last_write, last_sync;
  for (size_t i = 0; i < *moved; ++i) {
    if (ops[i].path != source) continue;
    if (ops[i].kind == Kind::Write || ops[i].kind == Kind::Truncate) last_write = i;
    if (ops[i].kind == Kind::Sync) last_sync = i;
  }
  // A flush is required even if no write was recorded. With writes at 2 and 5 and a flush at 3,
  // the flush is too old and the source is reported.
  if (!last_sync || (last_write && *last_sync < *last_write))
    return source.string() + " was not flushed after its last write before it became " + file.string();
  // The search starts after the move, because an earlier folder flush cannot cover the new entry.
  for (size_t i = *moved + 1; i < end; ++i)
    if (ops[i].kind == Kind::Sync && ops[i].path == folder) return {};
  return "the folder " + folder.string() + " was not flushed after " + file.string() + " was moved there" +
         (before.empty() ? std::string() : " and before \"" + std::string(before) + "\"");
}

}  // namespace sorv_test
