// The in-memory ICE path that fuzz targets and tests run uTP streams over:
// a stream opens across it, carries bytes both ways in order, and gets over
// a lost datagram once the clock passes the retransmission time-out, with
// both ends on one core or on two.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_utp_path.h"
#include "test_util.h"

using namespace sorvtest;

namespace {

struct Received {
  std::string bytes;
};

void on_read(sorv_core_ctx*, sorv_utp_socket*, const uint8_t* d, size_t n, void* user) {
  static_cast<Received*>(user)->bytes.append(reinterpret_cast<const char*>(d), n);
}

// Drops the first datagram side 0 sends after `armed` is set.
struct Loss {
  bool armed = false;
  int dropped = 0;
};

bool lose_once(sorv_fake_path*, int from, std::vector<uint8_t>*, void* user) {
  auto* l = static_cast<Loss*>(user);
  if (from != 0 || !l->armed) return true;
  l->armed = false;
  l->dropped++;
  return false;
}

TEST(FakeUtpPath, CarriesAStreamBothWays) {
  struct Case {
    const char* name;
    bool one_core;
    bool lose_first_write;
  };
  const Case cases[] = {
      {"two cores", false, false},
      {"one core", true, false},
      {"two cores, a write lost", false, true},
      {"one core, a write lost", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCore a;
    std::unique_ptr<TestCore> other;
    TestCore* b = &a;
    if (!c.one_core) {
      other = std::make_unique<TestCore>();
      b = other.get();
    }
    sorv_fake_path path;
    Loss loss;
    path.tap = lose_once;
    path.tap_user = &loss;
    ASSERT_EQ(sorv_fake_path_join(&path, a.core, 0, b->core, 2), 0);
    sorv_utp_socket *out, *in;
    ASSERT_EQ(sorv_fake_path_open(&path, &out, &in), 0);
    EXPECT_EQ(in->ice_agent, sorv_fake_path_agent(&path, 1));
    EXPECT_EQ(sorv_fake_path_socket(&path, 0), out);

    Received at_in, at_out;
    sorv_utp_socket_set_callbacks(in, nullptr, on_read, nullptr, nullptr, nullptr, &at_in);
    sorv_utp_socket_set_callbacks(out, nullptr, on_read, nullptr, nullptr, nullptr, &at_out);
    loss.armed = c.lose_first_write;
    const std::string first = "offer over the path", second = "and the rest of it";
    ASSERT_GT(sorv_utp_socket_write(out, reinterpret_cast<const uint8_t*>(first.data()), first.size()), 0);
    ASSERT_GT(sorv_utp_socket_write(out, reinterpret_cast<const uint8_t*>(second.data()), second.size()), 0);
    const std::string answer = "answer back";
    ASSERT_GT(sorv_utp_socket_write(in, reinterpret_cast<const uint8_t*>(answer.data()), answer.size()), 0);
    // Each pass moves both clocks by 100 ms; a lost datagram is sent again
    // once the time-out (a second or so at the start) has passed.
    for (int i = 0; i < 100 && (at_in.bytes.size() < first.size() + second.size() || at_out.bytes != answer); i++) {
      a.now_usec += 100'000;
      if (b != &a) b->now_usec += 100'000;
      sorv_fake_path_pass(&path);
    }
    EXPECT_EQ(at_in.bytes, first + second);
    EXPECT_EQ(at_out.bytes, answer);
    EXPECT_EQ(loss.dropped, c.lose_first_write ? 1 : 0);
    EXPECT_GT(path.sent[0], 0u);
    EXPECT_GT(path.sent[1], 0u);
  }
}

}  // namespace
