// sorv.conf holds the only copy of the host key. A file that exists but
// cannot be opened or read must stop the core and stay as it is; only a
// missing file is created afresh.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "store/config.h"
#include "store/store.h"
#include "core.h"
#include "crypto/host_key.h"
#include "test_util.h"

namespace review_config_test {

using sorvtest::Bytes;
using sorvtest::TestCore;

namespace {

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes a sorv.conf holding a host key into `t`'s folder and returns its bytes.
Bytes save_with_key(TestCore& t) {
  uint8_t seed[32] = {5, 6, 7};
  sorv_core_set_host_seed(t.core, seed);
  EXPECT_GT(sorv_config_save(t.core), 0);
  return read_file(t.dir.file("sorv.conf"));
}

}  // namespace

TEST(ReviewConfig, UnreadableFileStopsTheCoreAndStaysUntouched) {
  struct Case {
    const char* name;
    void (*break_it)(TestCore&);
    const char* os_error;
  };
  const std::vector<Case> cases = {
      {"open refused",
       [](TestCore& t) {
         t.core->hooks.fs_open = [](void*, const char*) -> int {
           errno = EACCES;
           return -1;
         };
       },
       "Permission denied"},
      {"size unknown",
       [](TestCore& t) {
         t.core->hooks.fs_lseek = [](void*, int, off_t, int) -> off_t {
           errno = EIO;
           return -1;
         };
       },
       "Input/output error"},
      {"read fails",
       [](TestCore& t) {
         t.core->hooks.fs_read = [](void*, int, void*, size_t) -> ssize_t {
           errno = EIO;
           return -1;
         };
       },
       "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestCore writer;
    Bytes before = save_with_key(writer);
    TestCore t;
    std::ofstream(t.dir.file("sorv.conf"), std::ios::binary)
        .write(reinterpret_cast<const char*>(before.data()), static_cast<std::streamsize>(before.size()));
    c.break_it(t);
    EXPECT_EQ(sorv_config_load(t.core), SORV_CONFIG_UNREADABLE);
    EXPECT_TRUE(t.printed(std::string("Cannot read sorv.conf: ") + c.os_error +
                          ". The core stops so that its host key is not replaced.\n"))
        << t.out;
    EXPECT_TRUE(sorv_core_should_exit(t.core));
    EXPECT_EQ(t.core->exit_status, 1);
    EXPECT_FALSE(sorv_store_host(t.core)->host_key_present);
    EXPECT_EQ(read_file(t.dir.file("sorv.conf")), before);
  }
}

TEST(ReviewConfig, DirectoryInPlaceOfTheFileStopsTheCore) {
  TestCore t;
  ASSERT_EQ(mkdir(t.dir.file("sorv.conf").c_str(), 0700), 0);
  EXPECT_EQ(sorv_config_load(t.core), SORV_CONFIG_UNREADABLE);
  EXPECT_TRUE(t.printed("Error opening file! Configuration could not be loaded! sorv.conf\n")) << t.out;
  EXPECT_TRUE(t.printed("Cannot read sorv.conf: Is a directory.")) << t.out;
  EXPECT_EQ(t.core->exit_status, 1);
  struct stat st {};
  ASSERT_EQ(stat(t.dir.file("sorv.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A short read (the file ended before its size) is a file cut short: its
// bytes are not used, the core stops and the file stays as it is.
TEST(ReviewConfig, ShortReadStopsTheCore) {
  TestCore writer;
  Bytes before = save_with_key(writer);
  TestCore t;
  std::ofstream(t.dir.file("sorv.conf"), std::ios::binary)
      .write(reinterpret_cast<const char*>(before.data()), static_cast<std::streamsize>(before.size()));
  t.core->hooks.fs_lseek = [](void*, int fd, off_t off, int whence) -> off_t {
    off_t r = lseek(fd, off, whence);
    return whence == SEEK_END ? r + 10 : r;
  };
  EXPECT_EQ(sorv_config_load(t.core), SORV_CONFIG_UNREADABLE);
  EXPECT_TRUE(t.printed("Cannot read sorv.conf: cut short (")) << t.out;
  EXPECT_EQ(t.core->exit_status, 1);
  EXPECT_FALSE(sorv_store_host(t.core)->host_key_present);
  EXPECT_EQ(read_file(t.dir.file("sorv.conf")), before);
}

}  // namespace review_config_test
