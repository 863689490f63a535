// How a paced sender's packets leave: a window spread over the round trip,
// whatever the loop that drives it does.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine.hpp"
#include "harness.hpp"
#include "scripted_peer.hpp"

namespace utptest {
namespace {

// A loop that comes back late (its thread was not run in time) finds more
// time passed than the pace asked for. Sending all that time's packets at
// once would put a burst on top of whatever the path's own hold-ups bunch
// together, and a receiver's socket buffer of the system's default size
// (about 90 full datagrams) has no room for both: a late loop makes up for
// a quantum of lost time at most, sending no more than twice what a loop on
// time sends at once, however late it is. Counted in datagrams per call,
// on a window of 1 MiB per 40 ms round trip (a quantum of packets every
// half millisecond or so).
TEST(Pacing, ALoopThatComesBackLateSendsAtMostTwiceWhatOneOnTimeSendsAtOnce) {
  struct Case {
    const char* name;
    uint64_t late_us;  // past the time utp_pace_wait_us gave
  };
  const Case cases[] = {
      {"on time", 0},
      {"half a millisecond late", 500},
      {"two milliseconds late", 2000},
      {"ten milliseconds late", 10000},
  };
  size_t on_time = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer p;
    utp_socket* s = p.sock();
    s->rtt_us = 40000;
    s->rtt_var_us = 1000;
    s->cwnd = p.wnd;
    s->slow_start = false;
    p.st->out = pattern(2 * size_t(p.wnd), 31);
    p.st->pump();
    ASSERT_TRUE(s->pace_held) << "the pace holds the window back";
    // Several wakes, each late by the same: the first after the window's
    // first packets went out, the rest once the pace caught up.
    size_t most = 0;
    for (int wake = 0; wake < 8; ++wake) {
      int64_t wait = utp_pace_wait_us(p.a.ctx);
      ASSERT_GE(wait, 0);
      p.net.now_us += uint64_t(wait) + c.late_us;
      size_t before = p.data_sent_since(0).size();
      utp_check_timeouts(p.a.ctx);
      size_t sent = p.data_sent_since(0).size() - before;
      EXPECT_GT(sent, 0u) << "wake " << wake;
      most = std::max(most, sent);
    }
    if (c.late_us == 0) {
      on_time = most;
      continue;
    }
    EXPECT_LE(most, 2 * on_time);
  }
}

}  // namespace
}  // namespace utptest
