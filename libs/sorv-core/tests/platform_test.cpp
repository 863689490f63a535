/*
 * Checks the small building blocks the core rests on: the ring buffer with its loans, option
 * parsing, socket pairs, state names, log rate limiting, random bytes and file replacement. The
 * ring buffer tests need no core and work on a caller's array, so they can look at the exact byte
 * positions. Most of the others make a fresh TestCore, whose `out` collects what the code prints
 * and whose hooks can be swapped to force a failure. Within a test the steps build on each other,
 * so changing one size or order shifts the positions and counts expected further down.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "test_util.h"

using sorvtest::TestCore;

TEST(RingBuffer, WrapsAroundAndKeepsOrder) {
  uint8_t storage[8] = {};
  sorv_ring_buffer rb;
  sorv_ring_buffer_init(&rb, storage, 8);
  // Bring the buffer to 6 bytes held from position 5.
  uint8_t fill[5] = {0, 0, 0, 0, 0};
  ASSERT_EQ(sorv_ring_buffer_write(&rb, fill, 5), 5u);
  // Skipping everything leaves the read position at 5, not back at 0. The six bytes written next
  // therefore land at 5, 6, 7, 0, 1 and 2, which is the wrap this test is after.
  ASSERT_EQ(sorv_ring_buffer_skip(&rb, 5), 5u);
  const uint8_t older[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(sorv_ring_buffer_write(&rb, older, 6), 6u);
  EXPECT_EQ(rb.read_pos, 5u);
  EXPECT_EQ(sorv_ring_buffer_used(&rb), 6u);

  const uint8_t more[4] = {7, 8, 9, 10};
  // The two free places are 3 and 4, so 7 and 8 go there while 9 and 10 are left for the caller to
  // deal with.
  EXPECT_EQ(sorv_ring_buffer_write(&rb, more, 4), 2u);  // only the free space
  EXPECT_EQ(storage[3], 7);
  EXPECT_EQ(storage[4], 8);
  EXPECT_EQ(sorv_ring_buffer_free_space(&rb), 0u);
  EXPECT_EQ(sorv_ring_buffer_write(&rb, more, 1), 0u);  // full takes nothing

  uint8_t out[8] = {};
  EXPECT_EQ(sorv_ring_buffer_read(&rb, out, 8), 8u);
  const uint8_t want[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, memcmp(out, want, 8));
  EXPECT_EQ(sorv_ring_buffer_used(&rb), 0u);
  EXPECT_EQ(sorv_ring_buffer_read(&rb, out, 1), 0u);
}

// Bytes handled where they lie: while any loan is out, neither they nor
// what was consumed after them (a nested frame) can be written over, and
// the last loan returned gives all of it back at once.
TEST(RingBuffer, LentBytesStayOutOfTheWritersReachUntilTheLastLoanIsBack) {
  // Positions run through the whole test: the outer loan covers 0 to 4, the nested header 5 and 6,
  // the inner loan 7 to 9, and the unread 11 and 12 lie at 10 and 11. That leaves 12 to 15 to
  // write to.
  uint8_t storage[16] = {};
  sorv_ring_buffer rb;
  sorv_ring_buffer_init(&rb, storage, 16);
  const uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_EQ(sorv_ring_buffer_write(&rb, data, 12), 12u);
  uint8_t* outer = sorv_ring_buffer_lend(&rb, 5);
  ASSERT_EQ(outer, storage);
  uint8_t h[2];
  ASSERT_EQ(sorv_ring_buffer_read(&rb, h, 2), 2u);  // a nested header
  uint8_t* inner = sorv_ring_buffer_lend(&rb, 3);
  ASSERT_EQ(inner, storage + 7);
  EXPECT_EQ(sorv_ring_buffer_used(&rb), 2u);
  EXPECT_EQ(sorv_ring_buffer_free_space(&rb), 4u);  // 16 - 2 unread - 10 lent or read meanwhile
  const uint8_t more[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  EXPECT_EQ(sorv_ring_buffer_write(&rb, more, 8), 4u);  // up to the end, never round to the front
  sorv_ring_buffer_give_back(&rb);  // the inner loan: the outer still holds it all
  EXPECT_EQ(sorv_ring_buffer_free_space(&rb), 0u);
  const uint8_t want[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(0, memcmp(outer, want, 5));
  sorv_ring_buffer_give_back(&rb);
  // Six bytes are unread by now (11, 12 and A0 to A3), so 16 - 6 gives 10.
  EXPECT_EQ(sorv_ring_buffer_free_space(&rb), 10u);
  sorv_ring_buffer_give_back(&rb);  // one too many takes nothing back
  EXPECT_EQ(sorv_ring_buffer_free_space(&rb), 10u);

  // Bytes that wrap around the end are not lent, and nothing is consumed.
  uint8_t out[6];
  ASSERT_EQ(sorv_ring_buffer_read(&rb, out, 5), 5u);  // 11, 12, A0..A2 read; A3 at 15 left
  ASSERT_EQ(sorv_ring_buffer_write(&rb, more, 3), 3u);  // 0..2
  // The four unread bytes lie at 15, 0, 1 and 2. Three of them from 15 on would not be contiguous,
  // so a single pointer can't cover them; once the byte at 15 is read, the same request succeeds
  // from the front.
  EXPECT_EQ(sorv_ring_buffer_lend(&rb, 3), nullptr);
  EXPECT_EQ(sorv_ring_buffer_used(&rb), 4u);
  EXPECT_EQ(sorv_ring_buffer_lend(&rb, 0), nullptr);
  EXPECT_EQ(sorv_ring_buffer_lend(&rb, 5), nullptr);  // more than there is
  ASSERT_EQ(sorv_ring_buffer_read(&rb, out, 1), 1u);
  EXPECT_EQ(sorv_ring_buffer_lend(&rb, 3), storage);
  // The buffer is empty and its last loan returns here, which rewinds it. Skipping to empty in the
  // test above did not.
  sorv_ring_buffer_give_back(&rb);
  // Emptied with nothing lent, the next bytes start at the front.
  EXPECT_EQ(rb.read_pos, 0u);
  EXPECT_EQ(sorv_ring_buffer_free_space(&rb), 16u);
}

TEST(Getopt, GroupedFlagsArgumentAndRest) {
  TestCore t;
  char a0[] = "sorv-core", a1[] = "-bl", a2[] = "-p", a3[] = "37009", a4[] = "rest";
  char* argv[] = {a0, a1, a2, a3, a4, nullptr};
  sorv_getopt_state st;
  const char* opts = "hbilgQc:C:R:sp:ra:t:d:B:S:T:n";
  EXPECT_EQ(sorv_getopt(t.core, &st, 5, argv, opts), 'b');
  EXPECT_EQ(sorv_getopt(t.core, &st, 5, argv, opts), 'l');
  EXPECT_EQ(sorv_getopt(t.core, &st, 5, argv, opts), 'p');
  ASSERT_NE(st.optarg, nullptr);
  EXPECT_STREQ(st.optarg, "37009");
  // Parsing stops at the first argument that is not an option and leaves `optind` on it, so the
  // caller can pick up the rest from there.
  EXPECT_EQ(sorv_getopt(t.core, &st, 5, argv, opts), -1);
  EXPECT_EQ(st.optind, 4);
  EXPECT_STREQ(argv[st.optind], "rest");
}

TEST(Getopt, MissingArgumentUnknownOptionAndEndMarkers) {
  struct Case {
    std::vector<std::string> args;
    int first;
    std::string message;
  };
  // Each row gives the result of the first call and the whole output, so an empty message also
  // checks that nothing was printed. With "bp:" the colon makes -p take an argument, which may be
  // attached, as in -pabc.
  const std::vector<Case> cases = {
      {{"core", "-p"}, '?', "core: option requires an argument -- p\n"},
      {{"core", "-x"}, '?', "core: illegal option -- x\n"},
      {{"core", "-"}, -1, ""},
      {{"core", "--", "-b"}, -1, ""},
      {{"core", "plain"}, -1, ""},
      {{"core", "-pabc"}, 'p', ""},
  };
  for (const auto& c : cases) {
    TestCore t;
    std::vector<char*> argv;
    // The pointers in `argv` refer to this copy's characters, so it must outlive the call and not
    // be resized after they are taken.
    std::vector<std::string> store = c.args;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    sorv_getopt_state st;
    EXPECT_EQ(sorv_getopt(t.core, &st, static_cast<int>(store.size()), argv.data(), "bp:"), c.first) << c.args[1];
    EXPECT_EQ(t.out, c.message) << c.args[1];
  }
}

namespace {
int count_listening_tcp_sockets_of_this_process() {
  // Count our descriptors that are listening sockets.
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    int fd = atoi(e->d_name);
    // Besides the standard streams this drops "." and "..", which atoi turns into 0.
    if (fd <= 2) continue;
    int val = 0;
    socklen_t len = sizeof val;
    // On a descriptor that is not a socket, getsockopt fails and it is not counted; this includes
    // the one opendir itself holds.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &val, &len) == 0 && val) n++;
  }
  closedir(d);
  return n;
}
}  // namespace

TEST(SocketPair, ConnectedAndNoListenerLeft) {
  int before = count_listening_tcp_sockets_of_this_process();
  int fds[2];
  ASSERT_EQ(sorv_socketpair(SOCK_STREAM, fds), 0);
  // Compared with the earlier count rather than zero, as the test process may have listeners of
  // its own.
  EXPECT_EQ(count_listening_tcp_sockets_of_this_process(), before);
  const char msg[] = "ping";
  ASSERT_EQ(send(fds[0], msg, 4, 0), 4);
  char got[4];
  ASSERT_EQ(recv(fds[1], got, 4, 0), 4);
  EXPECT_EQ(0, memcmp(got, msg, 4));
  EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  close(fds[0]);
  close(fds[1]);
}

TEST(Platform, StateNamesRateLimitAndRandom) {
  EXPECT_STREQ(sorv_connection_state_name(0), "new");
  EXPECT_STREQ(sorv_connection_state_name(5), "error");
  EXPECT_STREQ(sorv_connection_state_name(6), "unknown");
  EXPECT_STREQ(sorv_connection_state_name(-1), "unknown");

  uint32_t counter = 0;
  std::vector<int> logged;
  // The first five calls pass, then each hundredth; the count lives in the caller's variable,
  // which starts at zero.
  for (int i = 1; i <= 300; i++)
    if (sorv_rate_limit(&counter)) logged.push_back(i);
  EXPECT_EQ(logged, (std::vector<int>{1, 2, 3, 4, 5, 100, 200, 300}));

  TestCore t;
  uint8_t a[32] = {}, b[32] = {};
  sorv_platform_fill_random(t.core, a, 32);
  sorv_platform_fill_random(t.core, b, 32);
  EXPECT_NE(0, memcmp(a, b, 32));
}

TEST(Platform, FilesWithoutHooksFailWithALogLine) {
  TestCore t;
  // Only the open hook is cleared, yet removing fails as well and logs the same line.
  t.core->hooks.fs_open = nullptr;
  EXPECT_EQ(sorv_fs_open(t.core, "x"), -1);
  EXPECT_EQ(sorv_fs_remove(t.core, "x"), -1);
  EXPECT_EQ(t.out, "sorv_fs not initialised properly\nsorv_fs not initialised properly\n");
}

TEST(Platform, ReplaceKeepsTheOldFileWhenTheWriteFails) {
  TestCore t;
  ASSERT_EQ(sorv_fs_replace(t.core, "data", "old", 3), 3);
  struct stat st {};
  ASSERT_EQ(stat(t.dir.file("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Opening is left working, so the failure comes at the write, as on a full disk.
  t.core->hooks.fs_write = [](void*, int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  // Success returned the number of bytes, 3 above; a failed write gives -3, and both the old
  // contents and the absence of a leftover data.tmp are checked after it.
  EXPECT_EQ(sorv_fs_replace(t.core, "data", "new contents", 12), -3);
  FILE* f = fopen(t.dir.file("data").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n), "old");
  EXPECT_FALSE(std::filesystem::exists(t.dir.file("data.tmp")));
}
