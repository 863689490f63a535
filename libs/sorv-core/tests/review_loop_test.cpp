// The loop's descriptor handling: a descriptor number far above 1023 is
// served like any other, and each set still refuses its 65th descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/app_server.h"
#include "platform/pollset.h"
#include "test_util.h"

using sorvtest::Bytes;

namespace {

// What an app writes first on its link: the preamble, then its hello.
bool send_preamble_and_hello(int app, sorvtest::TestApp& login) {
  Bytes msg = sorvtest::kPreamble;
  Bytes f = sorvtest::frame(login.hello());
  msg.insert(msg.end(), f.begin(), f.end());
  return send(app, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
}

}  // namespace

TEST(ReviewLoop, AppSlotOnADescriptorAbove1023IsServed) {
  sorvtest::TestCore t;
  t.core->opt.node_server = false;
  t.core->opt.listen = false;
  ASSERT_EQ(sorv_app_transport_add(t.core, "inproc"), 0);
  ASSERT_EQ(sorv_app_transports_setup(t.core), 0);
  sorv_inproc_assign_slots(t.core);
  sorv_app_slot& slot = t.core->app->server.slots[0];
  ASSERT_TRUE(slot.in_use);
  const int high = fcntl(slot.sock, F_DUPFD_CLOEXEC, 1500);
  if (high < 0) GTEST_SKIP() << "cannot open descriptor 1500 here";
  ASSERT_GE(high, 1500);
  close(slot.sock);
  slot.sock = high;

  const int app = sorv_inproc_slot_fd(t.core, 0);
  sorvtest::TestApp login;
  ASSERT_TRUE(send_preamble_and_hello(app, login));

  // The loop reads 100 bytes per pass; the hello answer follows.
  Bytes got;
  for (int pass = 0; pass < 50 && got.size() < 5; pass++) {
    sorv_core_run_once(t.core);
    uint8_t buf[512];
    ssize_t n = recv(app, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  for (int pass = 0; pass < 10; pass++) {
    uint8_t buf[512];
    ssize_t n = recv(app, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  auto frames = sorvtest::split_frames(got);
  ASSERT_EQ(frames.size(), 1u) << t.out;
  EXPECT_TRUE(login.read_core_hello(frames[0]));
  EXPECT_EQ(t.core->app->server.slots[0].sock, high);
}

TEST(ReviewLoop, EachDescriptorSetTakesAtMost64) {
  sorv_pollset ps;
  for (int fd = 3; fd < 3 + SORV_POLL_SET_MAX; fd++) ASSERT_TRUE(ps.add_read(fd)) << fd;
  EXPECT_FALSE(ps.add_read(5000));
  EXPECT_TRUE(ps.add_read(3));  // already in the set
  // The write set counts apart, and may name descriptors of the read set.
  for (int fd = 3; fd < 3 + SORV_POLL_SET_MAX; fd++) ASSERT_TRUE(ps.add_write(fd)) << fd;
  EXPECT_FALSE(ps.add_write(5000));
  EXPECT_EQ(ps.n, SORV_POLL_SET_MAX);
}

// A slot whose descriptor was closed behind the loop's back: poll() flags it
// invalid, the loop takes it out of its sets with the pre-sweep line (only
// the first five times) and still serves the other slots in the same pass.
TEST(ReviewLoop, DescriptorClosedBehindTheLoopIsSweptAndOthersServed) {
  sorvtest::TestCore t;
  t.core->opt.node_server = false;
  t.core->opt.listen = false;
  ASSERT_EQ(sorv_app_transport_add(t.core, "inproc:2"), 0);
  ASSERT_EQ(sorv_app_transports_setup(t.core), 0);
  sorv_inproc_assign_slots(t.core);
  ASSERT_TRUE(t.core->app->server.slots[0].in_use);
  ASSERT_TRUE(t.core->app->server.slots[1].in_use);
  const int stale = t.core->app->server.slots[0].sock;
  ASSERT_EQ(close(stale), 0);

  const int app = sorv_inproc_slot_fd(t.core, 1);
  sorvtest::TestApp login;
  ASSERT_TRUE(send_preamble_and_hello(app, login));

  Bytes got;
  for (int pass = 0; pass < 8; pass++) {
    sorv_core_run_once(t.core);
    uint8_t buf[512];
    ssize_t n;
    while ((n = recv(app, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.insert(got.end(), buf, buf + n);
  }
  auto frames = sorvtest::split_frames(got);
  ASSERT_EQ(frames.size(), 1u) << t.out;
  EXPECT_TRUE(login.read_core_hello(frames[0]));

  const std::string line =
      "select pre-sweep: fd " + std::to_string(stale) + " is closed but still in mask — clearing\n";
  size_t count = 0;
  for (size_t at = t.out.find(line); at != std::string::npos; at = t.out.find(line, at + 1)) count++;
  EXPECT_EQ(count, 5u) << t.out;
}
