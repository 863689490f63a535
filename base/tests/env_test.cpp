// The durable file operations under the faults a disk can produce, the
// descriptor owner, and the test environment's fake clock and variables.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "base/env.hpp"
#include "sorv-testing/test_env.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace base {
namespace {

using sorv_test::TempDir;
using sorv_test::TestEnv;
using sorv_test::UseEnv;

// Returns the permission bits with setuid, setgid and sticky, dropping the file type: 0100600
// becomes 0600. The struct starts zeroed and the result of stat is not checked, so a missing path
// gives 0 and fails the callers' comparisons.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Counts the direct entries of a folder without descending. The empty braces become a default
// iterator, which marks the end.
size_t entries(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Whatever step fails, the target keeps its old bytes and no temporary is
// left where it could be mistaken for the file.
TEST(ReplaceFileTest, AFailingStepKeepsTheOldContent) {
  struct Case {
    const char* name;
    std::function<void(TestEnv&)> fault;
    const char* failing;  // which path the failure names
    std::errc want;
    // True only for the rename case: by then the temporary is complete and stays behind, while a
    // failed write or flush removes it.
    bool temp_left;
  } cases[] = {
      {"disk full mid-write", [](TestEnv& e) { e.fill_disk_after(3); }, "f.tmp", std::errc::no_space_on_device,
       false},
      {"file size limit", [](TestEnv& e) { e.limit_file_size(1); }, "f.tmp", std::errc::file_too_large, false},
      {"flush fails", [](TestEnv& e) { e.fail_sync(std::errc::io_error); }, "f.tmp", std::errc::io_error, false},
      {"rename fails", [](TestEnv& e) { e.fail_rename(std::errc::read_only_file_system); }, "f",
       std::errc::read_only_file_system, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("f", Bytes{1, 2, 3});
    TestEnv env;
    c.fault(env);
    FileFailure failure;
    {
      // The fault applies only inside this scope. The checks and the retry below run on the
      // environment that was installed before.
      UseEnv use(env);
      // With parentheses this is eight bytes of value 9, long enough for the disk limit of 3 and
      // the file size limit of 1 to stop the write partway.
      EXPECT_FALSE(replace_file(dir / "f", dir / "f.tmp", Bytes(8, 9), failure)) << c.name;
    }
    EXPECT_EQ(failure.path, dir / c.failing) << c.name;
    EXPECT_EQ(failure.ec, std::make_error_code(c.want)) << c.name;
    EXPECT_EQ(dir.read("f"), (Bytes{1, 2, 3})) << c.name;
    EXPECT_EQ(std::filesystem::exists(dir / "f.tmp"), c.temp_left) << c.name;
    // The next attempt, with the fault gone, succeeds over any leftover.
    ASSERT_TRUE(replace_file(dir / "f", dir / "f.tmp", Bytes(8, 9), failure)) << c.name;
    EXPECT_EQ(dir.read("f"), Bytes(8, 9)) << c.name;
    EXPECT_EQ(mode_of(dir / "f"), 0600u) << c.name;
    // A single entry shows that the retry turned even the leftover temporary of the rename case
    // into the target.
    EXPECT_EQ(entries(dir.path()), 1u) << c.name;
  }
}

// A file others rely on is in place only once the file and then its folder
// are flushed: each way of placing one does both before it answers, and
// one whose folder cannot be flushed says so.
TEST(DurablePlacementTest, EachWayFlushesTheFileThenItsFolderBeforeItAnswers) {
  struct Case {
    const char* name;
    // Returns true on success. It runs twice per case, once with file operations recorded and once
    // with the folder's flush failing.
    std::function<bool(const std::filesystem::path& dir)> place;  // into dir / "f"
  } cases[] = {
      {"replace_file",
       [](const std::filesystem::path& dir) {
         FileFailure failure;
         return replace_file(dir / "f", dir / "f.tmp", Bytes{1}, failure);
       }},
      {"create_file_once",
       [](const std::filesystem::path& dir) {
         FileFailure failure;
         return create_file_once(dir / "f", dir / "f.tmp", Bytes{1}, failure);
       }},
      {"rename_durably",
       [](const std::filesystem::path& dir) {
         UniqueFd fd;
         // rename_durably takes a finished file, so this case writes and flushes it first. These
         // calls return error codes, where true means failure, so any error makes the placement
         // answer false.
         if (env().open(dir / "f.part", O_WRONLY | O_CREAT, 0600, fd) || env().write_all(fd.get(), Bytes{1}) ||
             env().sync(fd.get()))
           return false;
         return !rename_durably(dir / "f.part", dir / "f");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestEnv recording;
    recording.record_files();
    {
      UseEnv use(recording);
      ASSERT_TRUE(c.place(dir.path()));
      // The mark enters the same record as the file operations, after the placement has returned.
      // A flush recorded later than the mark would therefore count as too late.
      recording.mark("answered");
    }
    EXPECT_EQ(sorv_test::durable_placement_fault(recording.file_ops(), dir / "f", "answered"), "");

    // A second folder is needed because the first already holds "f": create_file_once would fail
    // on the existing file and never show what a failed folder flush does.
    TempDir other;
    TestEnv failing;
    failing.fail_folder_sync(std::errc::io_error);
    UseEnv use(failing);
    EXPECT_FALSE(c.place(other.path()));
  }
  // The check itself tells a placement without the folder's flush.
  TempDir dir;
  TestEnv recording;
  recording.record_files();
  {
    UseEnv use(recording);
    UniqueFd fd;
    ASSERT_FALSE(env().open(dir / "f.part", O_WRONLY | O_CREAT, 0600, fd));
    ASSERT_FALSE(env().write_all(fd.get(), Bytes{1}));
    ASSERT_FALSE(env().rename(dir / "f.part", dir / "f"));
  }
  // This placement flushed nothing, so the checker has to describe a fault. Without this
  // counterexample, the empty answers above could come from a checker that finds nothing.
  EXPECT_NE(sorv_test::durable_placement_fault(recording.file_ops(), dir / "f"), "");
}

TEST(ReplaceFileTest, ALinkAtTheTemporaryNameIsReplacedNotFollowed) {
  TempDir dir;
  dir.write("victim", Bytes{7});
  std::filesystem::create_symlink(dir / "victim", dir / "f.tmp");
  FileFailure failure;
  ASSERT_TRUE(replace_file(dir / "f", dir / "f.tmp", Bytes{1}, failure));
  // Had the write followed the link, the victim would now hold 1 instead of 7.
  EXPECT_EQ(dir.read("victim"), Bytes{7});
  EXPECT_EQ(dir.read("f"), Bytes{1});
}

TEST(CreateFileOnceTest, NeverReplacesAndLeavesNoTemporary) {
  TempDir dir;
  FileFailure failure;
  ASSERT_TRUE(create_file_once(dir / "k", dir / "k.tmp", Bytes{1, 2}, failure));
  EXPECT_FALSE(create_file_once(dir / "k", dir / "k.tmp", Bytes{3}, failure));
  // The failure names the target, not the temporary, because the target's existence is what
  // stopped the call.
  EXPECT_EQ(failure.path, dir / "k");
  EXPECT_EQ(failure.ec, std::errc::file_exists);
  EXPECT_EQ(dir.read("k"), (Bytes{1, 2}));
  EXPECT_EQ(entries(dir.path()), 1u);

  TestEnv env;
  env.fill_disk_after(1);
  UseEnv use(env);
  EXPECT_FALSE(create_file_once(dir / "n", dir / "n.tmp", Bytes{1, 2}, failure));
  EXPECT_EQ(failure.ec, std::errc::no_space_on_device);
  // The second byte did not fit, so neither "n" nor its temporary may remain; the one entry is "k"
  // from before.
  EXPECT_EQ(entries(dir.path()), 1u);
}

// Under the common umask 022 every folder it makes, parents too, is its
// owner's alone; one that was there keeps its mode.
TEST(CreatePrivateFolderTest, MakesEveryMissingFolderPrivate) {
  TempDir dir;
  // The umask belongs to the whole process, so it is fixed for the test and put back at the end.
  // Under 022 a folder made with mode 0777 would get 0755, so the 0700 below has to come from the
  // function itself.
  const mode_t old_mask = ::umask(022);
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_FALSE(create_private_folder(dir / "a" / "b" / "v"));
  EXPECT_EQ(mode_of(dir / "a"), 0755u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b" / "v"), 0700u);
  EXPECT_FALSE(create_private_folder(dir / "a" / "b" / "v"));  // already there
  dir.write("file", Bytes{1});
  // An existing path counts as success only when it is a folder; a plain file is an error, both as
  // the target and as a parent.
  EXPECT_EQ(create_private_folder(dir / "file"), std::errc::not_a_directory);
  EXPECT_EQ(create_private_folder(dir / "file" / "v"), std::errc::not_a_directory);
  ::umask(old_mask);
}

TEST(CreatePrivateFileTest, AMissingFileIsMadeEmptyAndPrivateAnExistingOneIsLeftAlone) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  ASSERT_FALSE(create_private_file(dir / "new.db"));
  EXPECT_EQ(mode_of(dir / "new.db"), 0600u);
  EXPECT_EQ(dir.read("new.db"), Bytes{});
  dir.write("kept.db", Bytes{1, 2, 3});
  // 0640 differs from the 0600 given to new files, so a call that reset the mode of an existing
  // file would be noticed.
  ASSERT_EQ(::chmod((dir / "kept.db").c_str(), 0640), 0);
  ASSERT_FALSE(create_private_file(dir / "kept.db"));
  EXPECT_EQ(mode_of(dir / "kept.db"), 0640u);
  EXPECT_EQ(dir.read("kept.db"), (Bytes{1, 2, 3}));
  // A missing parent is reported, not created, unlike with create_private_folder.
  EXPECT_EQ(create_private_file(dir / "missing" / "x.db"), std::errc::no_such_file_or_directory);
  ::umask(old_mask);
}

TEST(ReadFileTest, ReadsWholeFilesAndReportsTheSystemError) {
  TempDir dir;
  Bytes big(10000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  dir.write("big", big);
  // The buffer starts with a byte in it: a read that appended instead of replacing would return
  // 10001 bytes.
  Bytes out{5};
  ASSERT_FALSE(read_file(dir / "big", out));
  EXPECT_EQ(out, big);
  EXPECT_EQ(read_file(dir / "missing", out), std::errc::no_such_file_or_directory);
}

TEST(TruncateTest, CutsAndExtendsAnOpenFile) {
  TempDir dir;
  dir.write("f", Bytes{1, 2, 3, 4, 5});
  UniqueFd fd;
  ASSERT_FALSE(system_env().open(dir / "f", O_RDWR, 0, fd));
  EXPECT_FALSE(env().truncate(fd.get(), 2));
  Bytes out;
  ASSERT_FALSE(read_file(dir / "f", out));
  EXPECT_EQ(out, (Bytes{1, 2}));
  EXPECT_FALSE(env().truncate(fd.get(), 4));
  ASSERT_FALSE(read_file(dir / "f", out));
  // Extending fills with zeros; the 3 and 4 cut off earlier do not come back.
  EXPECT_EQ(out, (Bytes{1, 2, 0, 0}));
  UniqueFd read_only;
  ASSERT_FALSE(system_env().open(dir / "f", O_RDONLY, 0, read_only));
  // The descriptor is not open for writing, and the system reports that as an invalid argument.
  EXPECT_EQ(env().truncate(read_only.get(), 0), std::errc::invalid_argument);
}

TEST(TestEnvTest, ReadsFailOnceTheirBudgetIsSpent) {
  TempDir dir;
  dir.write("f", Bytes(10, 7));
  TestEnv e;
  UniqueFd fd;
  ASSERT_FALSE(e.open(dir / "f", O_RDONLY, 0, fd));
  e.fail_reads_after(4);
  Bytes buf(8);
  size_t got = 0;
  EXPECT_FALSE(e.read(fd.get(), buf, got));
  EXPECT_EQ(got, 4u);  // what the budget allows
  // The budget of 4 shortened the first read without an error; only the next read, with nothing
  // left to spend, fails.
  EXPECT_EQ(e.read(fd.get(), buf, got), std::errc::io_error);
  EXPECT_EQ(got, 0u);
  e.clear_faults();
  EXPECT_FALSE(e.read(fd.get(), buf, got));
  // 4 + 6 = 10, the whole file, so the failed read did not move the file position.
  EXPECT_EQ(got, 6u);
}

TEST(UniqueFdTest, ClosesOnceAndHandsOver) {
  TempDir dir;
  dir.write("f", Bytes{1});
  UniqueFd a;
  ASSERT_FALSE(system_env().open(dir / "f", O_RDONLY, 0, a));
  int raw = a.get();
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), raw);
  b.reset(raw);  // keeping the same descriptor does not close it
  // Getting the flag back shows two things: the descriptor is still open, and open() set
  // close-on-exec although the caller did not ask for it.
  EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
  b.reset();
  // Nothing may open a file between the reset and this check, since the system could reuse the
  // number and make it look open.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(TestEnvTest, TheFakeClockMovesOnlyWhenToldOrSlept) {
  TestEnv env;
  env.use_fake_clock(std::chrono::seconds(100));
  int woke = 0;
  env.on_sleep = [&] { ++woke; };
  auto start = env.monotonic_now();
  EXPECT_EQ(env.monotonic_now(), start);
  env.sleep_for(std::chrono::milliseconds(250));
  env.advance(std::chrono::seconds(1));
  // The sleep of 250 ms and the advance of 1000 ms both move the clock, without any real waiting.
  EXPECT_EQ(env.monotonic_now() - start, std::chrono::milliseconds(1250));
  // Wall time starts at the 100 s given above: 100000 + 1250 = 101250 ms.
  EXPECT_EQ(env.wall_now().time_since_epoch(), std::chrono::milliseconds(101250));
  // Only sleep_for counts as a sleep and calls on_sleep; advance does neither.
  EXPECT_EQ(env.sleeps(), 1);
  EXPECT_EQ(woke, 1);
}

TEST(TestEnvTest, InstalledForAScopeAndTheVariablesReplaceTheProcesses) {
  TestEnv env;
  env.use_variables({{"A", ""}});
  {
    UseEnv use(env);
    // The local variable hides the function env(), hence the qualified name. Comparing addresses
    // shows that the test's own object is in use, not a copy.
    EXPECT_EQ(&base::env(), &env);
    EXPECT_EQ(base::env().variable("A"), std::string());
    // PATH is not in the table, so the lookup gives nullopt instead of falling back to the
    // process's variables.
    EXPECT_EQ(base::env().variable("PATH"), std::nullopt);
  }
  EXPECT_EQ(&base::env(), &system_env());
}

}  // namespace
}  // namespace base
