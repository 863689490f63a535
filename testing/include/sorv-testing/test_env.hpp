// An Env for tests: the real system, except where the test asked for a
// fault or a fake.
//
// Faults make the code under test meet what a full disk or a broken file
// system does, without touching the machine's limits:
//   limit_file_size(n)  a write reaching past byte n of its file writes what
//                       fits and then fails with "File too large" (what a
//                       per-process file size limit does);
//   fill_disk_after(n)  after n more bytes written in all files, writes fail
//                       with "No space left on device";
//   fail_sync(e) / fail_rename(e)  every flush / rename fails with e;
//   fail_folder_sync(e) the flush of every folder fails with e;
//   fail_reads_after(n) after n more bytes read from all files, reads fail
//                       with "Input/output error" (a failing disk).
// The fake clock stands still until the test moves it or the code sleeps
// (a sleep advances it at once and calls on_sleep); the fake variables
// replace the process's whole set.
//
// Recording (record_files) notes every file operation in order with the
// path it touched, a descriptor standing for the path it was opened with,
// so a test can show what was flushed before what; mark() puts a moment of
// the test's own (an answer that arrived) among them.
//
// UseEnv installs an Env for one scope. Thread safety: the settings may be
// changed while other threads use the Env.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/env.hpp"

namespace sorv_test {

class TestEnv : public base::Env {
 public:
  TestEnv() = default;

  void limit_file_size(uint64_t bytes);
  void fill_disk_after(uint64_t bytes);
  void fail_sync(std::errc e);
  void fail_rename(std::errc e);
  void fail_folder_sync(std::errc e);
  void fail_reads_after(uint64_t bytes);
  // Back to the real file system.
  void clear_faults();

  // Both clocks start at `start` (the wall clock at the Unix epoch plus it).
  void use_fake_clock(std::chrono::steady_clock::duration start = std::chrono::hours(1));
  void advance(std::chrono::steady_clock::duration d);
  // Called after each sleep has advanced the fake clock (with no lock held).
  std::function<void()> on_sleep;
  // How many times the code slept on the fake clock.
  int sleeps() const;

  void use_variables(std::map<std::string, std::string> vars);

  // One file operation as recorded.
  struct FileOp {
    enum class Kind { Open, Write, Truncate, Sync, Rename, Link, Remove, Mark };
    Kind kind;
    std::filesystem::path path;  // the file or folder; Rename and Link: the source; Mark: none
    std::filesystem::path to;    // Rename and Link: the destination
    std::string mark;            // Mark: the test's words
  };
  // From now on every file operation is recorded.
  void record_files();
  void mark(std::string words);
  std::vector<FileOp> file_ops() const;

  std::chrono::system_clock::time_point wall_now() override;
  std::chrono::steady_clock::time_point monotonic_now() override;
  void sleep_for(std::chrono::steady_clock::duration d) override;
  void random_fill(std::span<uint8_t> out) override;
  std::optional<std::string> variable(const char* name) override;
  std::error_code open(const std::filesystem::path& path, int flags, mode_t mode, base::UniqueFd& out) override;
  std::error_code write_all(int fd, base::ByteView data) override;
  std::error_code write_all_at(int fd, uint64_t offset, base::ByteView data) override;
  std::error_code read(int fd, std::span<uint8_t> out, size_t& got) override;
  std::error_code seek(int fd, uint64_t offset) override;
  std::error_code truncate(int fd, uint64_t size) override;
  std::error_code sync(int fd) override;
  std::error_code set_mode(int fd, mode_t mode) override;
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::error_code link(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::error_code remove(const std::filesystem::path& path) override;
  std::error_code create_folder(const std::filesystem::path& path, mode_t mode) override;

 private:
  // How many of `size` bytes at `offset` may be written, and the error for
  // the rest (none when all fit). Takes the bytes from the disk budget.
  size_t allowed(uint64_t offset, size_t size, std::error_code& rest);
  std::error_code write_at(int fd, uint64_t offset, base::ByteView data, bool positioned);
  void note(FileOp::Kind kind, int fd);
  void note(FileOp::Kind kind, const std::filesystem::path& path, const std::filesystem::path& to = {});

  base::Env& real_ = base::system_env();
  mutable std::mutex mu_;
  std::optional<uint64_t> file_size_limit_;
  std::optional<uint64_t> disk_left_;
  std::optional<std::errc> sync_error_;
  std::optional<std::errc> rename_error_;
  std::optional<std::errc> folder_sync_error_;
  std::map<int, bool> is_folder_;
  std::optional<uint64_t> read_left_;
  std::optional<std::chrono::steady_clock::duration> clock_;
  int sleeps_ = 0;
  std::optional<std::map<std::string, std::string>> vars_;
  bool recording_ = false;
  std::map<int, std::filesystem::path> open_paths_;
  std::vector<FileOp> ops_;
};

// Whether `ops` put `target` in place the way a file others rely on must
// be, before the first mark reading `before` (the whole record when
// empty): moved there by a rename or a link from a file flushed after its
// last write, and its folder flushed after the move. What is missing, in
// words, or empty when nothing is.
std::string durable_placement_fault(const std::vector<TestEnv::FileOp>& ops, const std::filesystem::path& target,
                                    std::string_view before = {});

// Installs an Env for the scope; the one before comes back after.
class UseEnv {
 public:
  explicit UseEnv(base::Env& e) : before_(base::set_env(&e)) {}
  ~UseEnv() { base::set_env(before_); }
  UseEnv(const UseEnv&) = delete;
  UseEnv& operator=(const UseEnv&) = delete;

 private:
  base::Env* before_;
};

}  // namespace sorv_test
