// What a socket holds of the packets that arrive ahead of a missing one, and
// the receive window it advertises for them: every packet within the window
// is kept, however far ahead of the hole, and only what a sender puts past
// the window is dropped.
#include <gtest/gtest.h>

#include <string>

#include "engine.hpp"
#include "scripted_peer.hpp"

namespace utptest {
namespace {

TEST(ReceiveWindow, PacketsAheadOfAHoleAreKeptUpToTheAdvertisedWindowAndNoFurther) {
  struct Case {
    const char* name;
    int ahead;           // packets that arrive after the missing first one
    size_t size;         // bytes each
    int kept;            // of them
    int spared;          // blocks kept for the next hole once it is filled
  };
  const int full = int(UTP_RECV_WINDOW / 1180);
  const Case cases[] = {
      {"three thousand full packets", 3000, 1180, 3000, 3000},
      {"six thousand half packets", 6000, 600, 6000, 6000},
      {"ten thousand packets of 800 bytes", 10000, 800, 10000, 10000},
      {"past the window", full + 40, 1180, full, full},
      {"two thousand packets of 100 bytes", 2000, 100, 2000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer p;
    std::string stream;
    for (int k = 0; k <= c.ahead; ++k) stream += pattern(c.size, uint64_t(k));
    for (int k = 1; k <= c.ahead; ++k) p.data(k, stream.substr(size_t(k) * c.size, c.size));
    utp_issue_deferred_acks(p.a.ctx);
    EXPECT_EQ(p.st->got.size(), 0u);
    EXPECT_EQ(p.sock()->in_count, uint32_t(c.kept));
    EXPECT_EQ(p.sock()->in_refused, uint32_t(c.ahead - c.kept));
    // The window it says it has left is the window less what it holds: a
    // sender that keeps to it never sends a packet it drops.
    const std::vector<uint8_t>* ack = p.last_ack();
    ASSERT_NE(ack, nullptr);
    uint32_t left = parse(*ack).h.wnd_size;
    EXPECT_EQ(left, UTP_RECV_WINDOW - size_t(c.kept) * c.size);
    if (c.kept < c.ahead) {
      EXPECT_LT(left, c.size);
    }

    // The hole is filled: everything it kept is read, in order.
    p.data(0, stream.substr(0, c.size));
    size_t read = size_t(c.kept + 1) * c.size;
    ASSERT_EQ(p.st->got.size(), read);
    EXPECT_TRUE(p.st->got == stream.substr(0, read));
    EXPECT_EQ(p.sock()->in_count, 0u);
    // The blocks it handed back are kept for the next hole, within the
    // window, unless they are small; a socket that held nothing for two seconds keeps no store
    // and no blocks.
    EXPECT_LE(p.sock()->in_spare_bytes, size_t(UTP_RECV_WINDOW));
    EXPECT_EQ(p.sock()->in_spare_count, uint32_t(c.spared));
    p.net.now_us += 1'900'000;
    utp_check_timeouts(p.a.ctx);
    EXPECT_NE(p.sock()->in, nullptr);
    p.net.now_us += 200'000;
    utp_check_timeouts(p.a.ctx);
    EXPECT_EQ(p.sock()->in, nullptr);
    EXPECT_EQ(p.sock()->in_spare, nullptr);
    EXPECT_EQ(p.sock()->in_spare_count, 0u);
  }
}

// The store grows while it holds packets past a second hole, after the
// first was filled: what it held must come out in order once the second is.
TEST(ReceiveWindow, PacketsHeldPastAMovedHoleSurviveTheStoreGrowing) {
  ScriptedPeer p;
  const size_t size = 1000;
  const int second_hole = 200, last = 3000;
  std::string stream;
  for (int k = 0; k <= last; ++k) stream += pattern(size, uint64_t(k));
  auto send = [&](int k) { p.data(k, stream.substr(size_t(k) * size, size)); };
  for (int k = 1; k <= last / 10; ++k)
    if (k != second_hole) send(k);
  send(0);
  ASSERT_EQ(p.st->got.size(), size_t(second_hole) * size);
  for (int k = last / 10 + 1; k <= last; ++k) send(k);
  EXPECT_EQ(p.sock()->in_count, uint32_t(last - second_hole));
  send(second_hole);
  ASSERT_EQ(p.st->got.size(), stream.size());
  EXPECT_TRUE(p.st->got == stream);
  EXPECT_EQ(p.sock()->in_refused, 0u);
}

}  // namespace
}  // namespace utptest
