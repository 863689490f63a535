// The app server's fast paths keep what an app sees: frames sent from
// pieces without a copy carry the same bytes in the same order, bytes a full
// socket did not take wait in the queue behind nothing, and every slot still
// gets one bounded read per loop pass, in slot order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/app_server.h"
#include "cbor_helpers.h"
#include "test_util.h"

namespace review_app_throughput_test {

using sorvtest::Bytes;
using sorvtest::TestCore;

namespace {

// A core whose first `n` slots are served over local socket pairs; app[i]
// is the app's end of slot i.
struct LoopCore : TestCore {
  std::vector<int> app;
  explicit LoopCore(int n = 1) {
    core->opt.node_server = false;
    core->opt.listen = false;
    EXPECT_EQ(sorv_app_slots_init(core), 0);
    for (int i = 0; i < n; i++) {
      int sv[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
      EXPECT_EQ(sorv_app_slot_take(core, sv[0], -1), i);
      app.push_back(sv[1]);
    }
  }
  ~LoopCore() {
    for (int fd : app)
      if (fd >= 0) close(fd);
  }
};

// Reads everything the app end receives while the core flushes, until
// `want` bytes have arrived or nothing moves any more.
Bytes read_all_flushing(sorv_core_ctx* core, int slot, int app, size_t want) {
  fcntl(app, F_SETFL, fcntl(app, F_GETFL) | O_NONBLOCK);
  Bytes got;
  uint8_t buf[65536];
  for (int idle = 0; got.size() < want && idle < 1000;) {
    ssize_t n = recv(app, buf, sizeof buf, 0);
    if (n > 0) {
      got.insert(got.end(), buf, buf + n);
      idle = 0;
    } else {
      idle++;
    }
    sorv_app_out_flush(core, slot);
  }
  return got;
}

}  // namespace

TEST(ReviewAppThroughput, ByteStringHeadIsTheWritersEncoding) {
  for (uint64_t len : {0ull, 1ull, 23ull, 24ull, 255ull, 256ull, 65535ull, 65536ull, 4194304ull}) {
    SCOPED_TRACE(len);
    Bytes data(len, 0x5A);
    Bytes enc(len + 16);
    sorv_cbor_writer w;
    sorv_cbor_writer_init(&w, enc.data(), enc.size());
    sorv_cbor_writer_root_array(&w);
    sorv_cbor_writer_add_bytes(&w, data.data(), data.size());
    size_t n = sorv_cbor_writer_finish(&w);
    ASSERT_GT(n, 2u);
    uint8_t head[9];
    size_t h = sorv_cbor_byte_string_head(len, head);
    ASSERT_EQ(n, 1 + h + len + 1);  // array start, head, bytes, break
    EXPECT_EQ(Bytes(enc.begin() + 1, enc.begin() + 1 + static_cast<long>(h)), Bytes(head, head + h));
  }
}

TEST(ReviewAppThroughput, FramesFromPiecesKeepTheirBytesAndOrderThroughAFullSocket) {
  LoopCore t;
  int app = t.app[0];
  int small = 16 * 1024;
  setsockopt(app, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(t.core->app->server.slots[0].sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  struct Case {
    std::vector<size_t> pieces;  // sizes of the payload's pieces
  };
  const std::vector<Case> cases = {
      {{10}}, {{100, 200000, 1}}, {{5}}, {{0, 70000}}, {{3, 4, 5, 6}}, {{300000}},
  };
  Bytes expected;
  uint8_t fill = 1;
  std::vector<Bytes> keep;
  for (const auto& c : cases) {
    std::vector<sorv_frame_part> parts;
    Bytes payload;
    for (size_t n : c.pieces) {
      keep.emplace_back(n, fill++);
      parts.push_back({keep.back().data(), n});
      payload.insert(payload.end(), keep.back().begin(), keep.back().end());
    }
    Bytes f = sorvtest::frame(payload);
    expected.insert(expected.end(), f.begin(), f.end());
    sorv_app_server_send_parts_to_slot(t.core, 0, parts.data(), static_cast<int>(parts.size()));
  }
  // The socket took only part; the rest waits in order.
  EXPECT_GT(sorv_app_out_queued(t.core, 0), 0u);
  EXPECT_EQ(t.core->app->server.slots[0].out.dead, 0);
  Bytes got = read_all_flushing(t.core, 0, app, expected.size());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(sorv_app_out_queued(t.core, 0), 0u);

  // With the queue empty a frame goes out at once, whole.
  Bytes one(1000, 0x77);
  sorv_app_server_send_to_slot(t.core, 0, one.data(), static_cast<uint32_t>(one.size()));
  EXPECT_EQ(sorv_app_out_queued(t.core, 0), 0u);
  Bytes f = sorvtest::frame(one);
  EXPECT_TRUE(read_all_flushing(t.core, 0, app, f.size()) == f);
}

TEST(ReviewAppThroughput, AnAppThatLeftMarksItsQueueDead) {
  LoopCore t;
  close(t.app[0]);
  t.app[0] = -1;
  Bytes payload(100, 1);
  sorv_app_server_send_to_slot(t.core, 0, payload.data(), 100);
  EXPECT_EQ(t.core->app->server.slots[0].out.dead, 1);
  EXPECT_EQ(sorv_app_out_queued(t.core, 0), 0u);
  EXPECT_TRUE(sorv_app_slot_stalled(t.core, 0, 0));
}

// Two apps each send much more than one read: every pass reads one bounded
// chunk from each of them, so neither gets ahead of the other.
TEST(ReviewAppThroughput, EverySlotGetsOneBoundedReadPerPass) {
  LoopCore t(2);
  const uint32_t big = 3u * SORV_APP_READ_CHUNK + 1000;  // one frame still arriving
  for (int i = 0; i < 2; i++) {
    int app = t.app[i];
    int buf = 8 << 20;
    setsockopt(app, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    Bytes b = sorvtest::kPreamble;
    b.insert(b.end(), {0x20, static_cast<uint8_t>(big >> 24), static_cast<uint8_t>(big >> 16),
                       static_cast<uint8_t>(big >> 8), static_cast<uint8_t>(big)});
    b.resize(b.size() + big - 1000, 0xA0);
    ASSERT_EQ(send(app, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  for (uint32_t pass = 1; pass <= 3; pass++) {
    sorv_core_run_once(t.core);
    for (int i = 0; i < 2; i++) {
      SCOPED_TRACE(testing::Message() << "pass " << pass << " slot " << i);
      ASSERT_EQ(t.core->app->server.slots[i].parse_state, SORV_PARSE_PAYLOAD);
      // Preamble and header are taken from the buffer as they are parsed.
      EXPECT_EQ(sorv_ring_buffer_used(&t.core->app->server.slots[i].in), pass * SORV_APP_READ_CHUNK - 8);
    }
  }
  EXPECT_LE(SORV_APP_READ_CHUNK, 256u * 1024);
}

}  // namespace review_app_throughput_test
