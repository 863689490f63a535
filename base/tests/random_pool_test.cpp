// Buffered kernel randomness: bytes are never handed out twice, requests
// of any size across the buffer's edge are filled, and a forked child
// draws afresh instead of repeating what its parent will hand out next.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/random_pool.hpp"

namespace {

base::Bytes draw(size_t n) {
  base::Bytes b(n, 0);
  EXPECT_TRUE(base::random_pool_fill(b.data(), b.size()));
  return b;
}

TEST(RandomPool, NoDrawRepeatsAndEverySizeIsFilled) {
  std::set<base::Bytes> seen;
  for (int i = 0; i < 2000; ++i) EXPECT_TRUE(seen.insert(draw(16)).second);  // crosses several refills
  // Two short draws can match by chance (one byte: once in 256), so a
  // single byte is checked over many draws, longer ones pairwise.
  std::set<base::Bytes> single;
  for (int i = 0; i < 64; ++i) single.insert(draw(1));
  EXPECT_GT(single.size(), 1u);
  for (size_t n : {15u, 4095u, 4096u, 4097u, 10000u}) {
    const base::Bytes a = draw(n), b = draw(n);
    EXPECT_NE(a, b) << n;
    // 4 KiB of zeros would mean an unfilled stretch.
    if (n >= 64) {
      EXPECT_NE(a, base::Bytes(n, 0)) << n;
    }
  }
}

TEST(RandomPool, ThreadsDrawTheirOwnBytes) {
  std::array<base::Bytes, 4> drawn;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < drawn.size(); ++t) threads.emplace_back([&, t] { drawn[t] = draw(64); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<base::Bytes>(drawn.begin(), drawn.end()).size(), drawn.size());
}

TEST(RandomPool, AForkedChildDoesNotRepeatItsParentsBufferedBytes) {
  (void)draw(16);  // the parent's buffer now holds unused bytes
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    base::Bytes b(64, 0);
    const bool ok = base::random_pool_fill(b.data(), b.size());
    const ssize_t written = write(fds[1], b.data(), b.size());
    _exit(ok && written == 64 ? 0 : 1);
  }
  close(fds[1]);
  base::Bytes child(64, 0);
  size_t got = 0;
  while (got < child.size()) {
    const ssize_t n = read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, child.size());
  EXPECT_NE(draw(64), child);
}

}  // namespace
