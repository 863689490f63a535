#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/api.h"
#include "app/app_server.h"
#include "app/login.h"
#include "app/rpc.h"
#include "test_util.h"

using sorvtest::Bytes;
using sorvtest::TestCore;

namespace {

// Records what a fake transport was asked to write, per socket number, and
// can refuse writes as a full socket would.
struct FakeTransport {
  static inline std::vector<std::pair<int, size_t>> writes;
  static inline bool would_block = false;
  static ssize_t read(sorv_core_ctx*, int, void*, size_t) {
    errno = EAGAIN;
    return -1;
  }
  static ssize_t write(sorv_core_ctx*, int sock, const void*, size_t len) {
    if (would_block) {
      errno = EAGAIN;
      return -1;
    }
    writes.emplace_back(sock, len);
    return static_cast<ssize_t>(len);
  }
  static void close(sorv_core_ctx*, int) {}
  static constexpr sorv_app_transport_ops ops = {SORV_TRANSPORT_CUSTOM, nullptr, nullptr, read, write, close, nullptr};
};

// A core whose logged-in slot 0 hands frames to a recording API method.
struct FrameFixture : ::testing::Test {
  TestCore t;
  static inline std::vector<std::string> seen;  // the "v" argument of each frame
  sorv_rpc_method_entry rec{"rec", nullptr, nullptr};
  const uint8_t ssid[32] = {7, 7, 7};

  void SetUp() override {
    seen.clear();
    FakeTransport::writes.clear();
    FakeTransport::would_block = false;
    sorv_api_init(t.core);
    rec.handler = [](sorv_rpc_server_request* req, const uint8_t* args, size_t len) {
      sorv_cbor_reader r;
      CborValue v;
      std::string s;
      if (sorv_cbor_reader_array_item(&r, args, len, 0, &v) == 0) {
        size_t n = 0;
        const char* p = sorv_cbor_value_text_ptr(&v, &n);
        if (p) s.assign(p, n);
      }
      seen.push_back(s);
      sorv_rpc_server_send_ack(req, nullptr, 0);
    };
    sorv_api_register_method(t.core, &rec);
    ASSERT_EQ(sorv_app_transport_add_ops(t.core, &FakeTransport::ops, ""), 0);
    ASSERT_EQ(sorv_app_slot_take(t.core, 100, 0), 0);
  }

  void log_in(int slot = 0) {
    sorv_app_record record{};
    record.in_use = 1;
    memcpy(record.ssid, ssid, 32);
    snprintf(record.name, sizeof record.name, "framer");
    sorv_service_register(t.core, &record);
    sorv_app_slot_set_login(t.core, slot, ssid);
    t.core->app->server.slots[slot].parse_state = SORV_PARSE_HEADER;
  }

  static Bytes call(const std::string& v) {
    return sorvtest::cbor_map([&](sorv_cbor_writer& w) {
      sorv_cbor_writer_put_text(&w, "op", "rec");
      sorv_cbor_writer_begin_array(&w, "args");
      sorv_cbor_writer_add_text(&w, v.c_str());
      sorv_cbor_writer_end(&w);
      sorv_cbor_writer_put_int(&w, "id", 1);
    });
  }

  void feed(const Bytes& b, int slot = 0) {
    sorv_app_frame_parse(t.core, slot, b.data(), static_cast<uint32_t>(b.size()));
  }
};

}  // namespace

TEST_F(FrameFixture, SameFramesWhateverTheSplit) {
  log_in();
  t.core->app->server.slots[0].parse_state = SORV_PARSE_PREAMBLE;
  Bytes stream = sorvtest::kPreamble;
  for (const Bytes& f : {sorvtest::frame(call("one")), sorvtest::frame({}), sorvtest::frame(call("two"), 0x23),
                         sorvtest::frame(call("three"), 0x21)})
    stream.insert(stream.end(), f.begin(), f.end());

  for (size_t chunk : {stream.size(), size_t{1}, size_t{2}, size_t{5}, size_t{100}}) {
    seen.clear();
    t.core->app->server.slots[0].parse_state = SORV_PARSE_PREAMBLE;
    for (size_t i = 0; i < stream.size(); i += chunk)
      feed(Bytes(stream.begin() + static_cast<long>(i),
                 stream.begin() + static_cast<long>(std::min(stream.size(), i + chunk))));
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"})) << "chunk " << chunk;
    EXPECT_EQ(t.core->app->server.slots[0].parse_state, SORV_PARSE_HEADER);
    EXPECT_EQ(sorv_ring_buffer_used(&t.core->app->server.slots[0].in), 0u);
  }
  EXPECT_EQ(t.out, "");
}

TEST_F(FrameFixture, ProtocolErrorsCloseTheSlot) {
  struct Case {
    const char* name;
    Bytes input;
    std::string log;
  };
  Bytes too_large = sorvtest::kPreamble;
  for (uint8_t b : {0x20, 0x00, 0x40, 0x00, 0x01}) too_large.push_back(b);
  Bytes bad_version = sorvtest::kPreamble;
  Bytes f = sorvtest::frame(call("x"), 0x24);
  bad_version.insert(bad_version.end(), f.begin(), f.end());
  Bytes two_items = sorvtest::kPreamble;
  f = sorvtest::frame({0x01, 0x02});
  two_items.insert(two_items.end(), f.begin(), f.end());
  Bytes malformed = sorvtest::kPreamble;
  f = sorvtest::frame({0xFF});
  malformed.insert(malformed.end(), f.begin(), f.end());
  const std::vector<Case> cases = {
      {"secure", {'S', '.', 0x18}, "Error: App server secure handshake not implemented.\n"},
      {"magic", {'X', '.', 0x2A},
       "App server handshake error, version 2, type 10 (got 0x2a) - require extended protocol 0x2A\n"},
      {"too large", too_large, "app_server: Frame too large! 4194305 (max: 4194304)\n"},
      {"version", bad_version, "app_server: Invalid frame version byte 0x24\n"},
      {"two items", two_items, "Payload size mismatch, 1 while expecting 2\n"},
      {"malformed", malformed, "Payload size mismatch, 0 while expecting 1\n"},
  };
  for (const auto& c : cases) {
    t.take();
    t.core->app->server.slots[0].parse_state = SORV_PARSE_PREAMBLE;
    sorv_ring_buffer_skip(&t.core->app->server.slots[0].in, sorv_ring_buffer_used(&t.core->app->server.slots[0].in));
    feed(c.input);
    EXPECT_EQ(t.core->app->server.slots[0].parse_state, SORV_PARSE_CLOSING) << c.name;
    EXPECT_EQ(t.out, c.log) << c.name;
    feed({0x00});
    EXPECT_TRUE(t.printed("This transport is in CLOSING state, server is disregarding.\n")) << c.name;
  }
}

TEST_F(FrameFixture, FrameOfFourMebibytesIsTakenWhole) {
  log_in();
  std::string big(SORV_APP_FRAME_MAX - 64, 'b');
  Bytes payload = sorvtest::cbor_map([&](sorv_cbor_writer& w) {
    sorv_cbor_writer_put_text(&w, "op", "rec");
    sorv_cbor_writer_begin_array(&w, "args");
    sorv_cbor_writer_add_text(&w, big.c_str());
    sorv_cbor_writer_end(&w);
  }, SORV_APP_FRAME_MAX);
  ASSERT_GT(payload.size(), big.size());
  feed(sorvtest::frame(payload));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].size(), big.size());
}

TEST_F(FrameFixture, SendsQueueAndGoToTheLowerSlotOfAnSsid) {
  ASSERT_EQ(sorv_app_slot_take(t.core, 101, 0), 1);
  sorv_app_slot_set_login(t.core, 0, ssid);
  sorv_app_slot_set_login(t.core, 1, ssid);
  const uint8_t p[] = {0xF6};
  sorv_app_send_by_ssid(t.core, ssid, p, 1);
  ASSERT_EQ(FakeTransport::writes.size(), 1u);
  EXPECT_EQ(FakeTransport::writes[0], (std::pair<int, size_t>{100, 6}));

  // The legacy direct send queues behind an app that does not read, and
  // returns at once instead of retrying on the core's only thread.
  FakeTransport::would_block = true;
  EXPECT_EQ(sorv_send_core_to_app_via_tcp(t.core, ssid, p, 1), 0);
  EXPECT_EQ(sorv_app_out_queued(t.core, 0), 6u);
  const uint8_t other[32] = {1};
  EXPECT_NE(sorv_send_core_to_app_via_tcp(t.core, other, p, 1), 0);
  FakeTransport::would_block = false;
  sorv_app_out_flush(t.core, 0);
  EXPECT_EQ(sorv_app_out_queued(t.core, 0), 0u);
}

TEST_F(FrameFixture, QueueLimitStallAndBacklog) {
  FakeTransport::would_block = true;
  std::vector<uint8_t> payload(1024 * 1024, 0xF6);
  sorv_app_server_send_to_slot(t.core, 0, payload.data(), static_cast<uint32_t>(payload.size()) - 5);
  EXPECT_FALSE(sorv_app_take_backlog(t.core));  // exactly 1 MiB queued is not over it
  sorv_app_server_send_to_slot(t.core, 0, payload.data(), 1);
  EXPECT_TRUE(sorv_app_take_backlog(t.core));
  EXPECT_FALSE(sorv_app_take_backlog(t.core));
  EXPECT_FALSE(sorv_app_all_drained(t.core));

  // 30 seconds without progress is tolerated; 31 are not.
  int64_t now = sorv_platform_mono_sec(t.core);
  EXPECT_FALSE(sorv_app_slot_stalled(t.core, 0, now + 30));
  t.advance_seconds(31);
  uint32_t queued = sorv_app_out_queued(t.core, 0);
  sorv_app_server_drop_stalled(t.core);
  EXPECT_EQ(t.out, "App slot 0 stopped reading (" + std::to_string(queued) + " bytes queued) — dropping it\n");
  EXPECT_FALSE(t.core->app->server.slots[0].in_use);
  EXPECT_EQ(sorv_app_out_queued(t.core, 0), 0u);
  EXPECT_TRUE(sorv_app_all_drained(t.core));

  // Over 32 MiB the app is given up at once.
  t.take();
  ASSERT_EQ(sorv_app_slot_take(t.core, 102, 0), 0);
  std::vector<uint8_t> four(4 * 1024 * 1024 - 5, 0xF6);
  for (int i = 0; i < 8; i++) sorv_app_server_send_to_slot(t.core, 0, four.data(), static_cast<uint32_t>(four.size()));
  EXPECT_EQ(t.out, "");
  sorv_app_server_send_to_slot(t.core, 0, payload.data(), 1);
  EXPECT_EQ(t.out, "App slot 0: 33554438 bytes unread by the app — dropping it\n");
  EXPECT_TRUE(sorv_app_slot_stalled(t.core, 0, sorv_platform_mono_sec(t.core)));
}

TEST(AppTransports, SpecsAndLimits) {
  struct Case {
    std::vector<const char*> specs;
    int last_result;
    std::string log;
  };
  const std::vector<Case> cases = {
      {{"tcp:9094", "unix:/tmp/x.sock", "inproc", "inproc:2", "tcp:1"},
       -1,
       "Error: Maximum 4 transports supported\n"},
      {{"udp:1"}, -1, "Error: Unknown transport spec 'udp:1'\n  Supported: tcp:<port>, unix:<path>, stdio, inproc\n"},
      {{"inprocx"}, -1, "Error: Unknown transport spec 'inprocx'\n  Supported: tcp:<port>, unix:<path>, stdio, inproc\n"},
  };
  for (const auto& c : cases) {
    TestCore t;
    int r = 0;
    for (const char* s : c.specs) r = sorv_app_transport_add(t.core, s);
    EXPECT_EQ(r, c.last_result) << c.specs[0];
    EXPECT_EQ(t.out, c.log) << c.specs[0];
  }
  for (const char* spec : {"tcp:0", "tcp:abc", "tcp:65536"}) {
    TestCore t;
    ASSERT_EQ(sorv_app_transport_add(t.core, spec), 0);
    EXPECT_EQ(sorv_app_transports_setup(t.core), -1) << spec;
    EXPECT_EQ(t.out, std::string("TCP transport: invalid port '") + (spec + 4) + "'\nError: Failed to setup transport 0\n");
  }
  TestCore t;
  ASSERT_EQ(sorv_app_transport_add(t.core, "unix:"), 0);
  EXPECT_EQ(sorv_app_transports_setup(t.core), -1);
  EXPECT_EQ(t.out, "Unix transport: path required\nError: Failed to setup transport 0\n");
}

TEST(AppTransports, InprocPairsTakeTheFirstSlots) {
  struct Case {
    const char* spec;
    int pairs;
  };
  for (const Case& c : {Case{"inproc:3", 3}, Case{"inproc:9", 4}, Case{"inproc:0", 1}, Case{"inproc", 1}}) {
    TestCore t;
    ASSERT_EQ(sorv_app_transport_add(t.core, c.spec), 0);
    ASSERT_EQ(sorv_app_transports_setup(t.core), 0);
    sorv_inproc_assign_slots(t.core);
    EXPECT_EQ(sorv_inproc_count(t.core), c.pairs) << c.spec;
    EXPECT_TRUE(sorv_inproc_active(t.core));
    std::string want = "App transport: inproc (" + std::to_string(c.pairs) + " app" + (c.pairs == 1 ? "" : "s") +
                       ", fd0 " + std::to_string(sorv_inproc_slot_fd(t.core, 0)) + ")\n";
    EXPECT_EQ(t.out, want);
    for (int i = 0; i < SORV_APP_SLOTS; i++) {
      EXPECT_EQ(t.core->app->server.slots[i].in_use, i < c.pairs) << c.spec << " slot " << i;
      if (i < c.pairs) {
        EXPECT_TRUE(sorv_app_slot_is_inproc(t.core, i));
      }
    }
    EXPECT_EQ(sorv_inproc_slot_fd(t.core, c.pairs), -1);
    EXPECT_EQ(sorv_inproc_slot_fd(t.core, -1), -1);
  }
}

namespace {

int connect_unix(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

struct LoopCore : TestCore {
  LoopCore() {
    core->opt.node_server = false;
    core->opt.listen = false;
  }
  void pump(int passes = 3) {
    for (int i = 0; i < passes; i++) sorv_core_run_once(core);
  }
  // One in-process app on the first slot; its end of the pair, or -1.
  int inproc_app() {
    if (sorv_app_transport_add(core, "inproc") != 0 || sorv_app_transports_setup(core) != 0) {
      ADD_FAILURE() << "in-process app transport not set up";
      return -1;
    }
    sorv_inproc_assign_slots(core);
    return sorv_inproc_slot_fd(core, 0);
  }
  int slots_in_use() const {
    int n = 0;
    for (const auto& s : core->app->server.slots) n += s.in_use;
    return n;
  }
};

}  // namespace

TEST(AppServerLoop, TwentyFirstConnectionIsClosed) {
  LoopCore t;
  std::string path = t.dir.file("core.sock");
  ASSERT_EQ(sorv_app_transport_add(t.core, ("unix:" + path).c_str()), 0);
  ASSERT_EQ(sorv_app_transports_setup(t.core), 0);
  std::vector<int> clients;
  for (int i = 0; i < SORV_APP_SLOTS; i++) {
    int c = connect_unix(path);
    ASSERT_GE(c, 0);
    clients.push_back(c);
    for (int k = 0; k < 50 && t.slots_in_use() < i + 1; k++) t.pump(1);
  }
  EXPECT_EQ(t.slots_in_use(), SORV_APP_SLOTS);
  EXPECT_FALSE(t.printed("No vacant app connection found!"));
  int extra = connect_unix(path);
  ASSERT_GE(extra, 0);
  // The line says why: here every slot holds a link that has not logged in.
  const std::string refused =
      "No vacant app connection found! (all 20 taken: 0 logged in, 0 waiting for an admin app's approval, 20 not "
      "logged in)\n";
  for (int k = 0; k < 50 && !t.printed(refused); k++) t.pump(1);
  EXPECT_TRUE(t.printed(refused)) << t.out;
  char b;
  EXPECT_EQ(recv(extra, &b, 1, 0), 0);  // closed by the core
  close(extra);

  // A client that leaves frees its slot; a bad preamble closes the link.
  close(clients[0]);
  for (int k = 0; k < 50 && t.slots_in_use() == SORV_APP_SLOTS; k++) t.pump(1);
  EXPECT_EQ(t.slots_in_use(), SORV_APP_SLOTS - 1);
  ASSERT_EQ(send(clients[1], "XYZ", 3, MSG_NOSIGNAL), 3);
  for (int k = 0; k < 50 && t.slots_in_use() == SORV_APP_SLOTS - 1; k++) t.pump(1);
  EXPECT_EQ(t.slots_in_use(), SORV_APP_SLOTS - 2);
  EXPECT_TRUE(t.printed("App slot 1 parser → CLOSING (fd "));
  EXPECT_EQ(recv(clients[1], &b, 1, 0), 0);
  for (int c : clients) close(c);
}

TEST(AppServerLoop, SlowAppPausesPeersUntilDrained) {
  LoopCore t;
  int app = t.inproc_app();
  ASSERT_GE(app, 0);
  int small = 64 * 1024;
  setsockopt(app, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(t.core->app->server.slots[0].sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  std::vector<uint8_t> payload(64 * 1024, 0xF6);
  for (int i = 0; i < 32; i++) sorv_app_server_send_to_slot(t.core, 0, payload.data(), static_cast<uint32_t>(payload.size()));
  ASSERT_GT(sorv_app_out_queued(t.core, 0), SORV_APP_BACKLOG);
  t.pump(1);
  EXPECT_EQ(t.core->paused, 1);
  EXPECT_EQ(t.core->read_pause[42], 1);

  // The app reads until its queue is below 256 KiB; the pause ends.
  fcntl(app, F_SETFL, fcntl(app, F_GETFL) | O_NONBLOCK);
  std::vector<uint8_t> sink(65536);
  for (int k = 0; k < 10000 && sorv_app_out_queued(t.core, 0) >= SORV_APP_DRAINED; k++) {
    while (recv(app, sink.data(), sink.size(), 0) > 0) {
    }
    sorv_app_out_flush(t.core, 0);
  }
  EXPECT_LT(sorv_app_out_queued(t.core, 0), SORV_APP_DRAINED);
  t.pump(1);
  EXPECT_EQ(t.core->paused, 0);
  EXPECT_EQ(t.core->read_pause[42], 0);
}

TEST(AppServerLoop, SlotCloseNeverClosesStandardStreams) {
  TestCore t;
  ASSERT_EQ(sorv_app_slots_init(t.core), 0);
  ASSERT_EQ(sorv_app_slot_take(t.core, 2, -1), 0);
  sorv_app_slot_close(t.core, 0);
  EXPECT_NE(fcntl(2, F_GETFD), -1);
  EXPECT_EQ(t.core->app->server.slots[0].sock, -1);
}

// Outside input: whatever bytes follow a good preamble, the parser either
// waits for more or closes the slot with one of its lines, never more.
TEST_F(FrameFixture, RandomInputNeverCrashes) {
  log_in();
  uint32_t x = 12345;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int round = 0; round < 2000; round++) {
    t.take();
    sorv_app_slot& s = t.core->app->server.slots[0];
    s.parse_state = SORV_PARSE_HEADER;
    sorv_ring_buffer_skip(&s.in, sorv_ring_buffer_used(&s.in));
    Bytes input(next() % 300);
    for (auto& b : input) b = static_cast<uint8_t>(next());
    if (!input.empty() && next() % 2) input[0] = 0x20;          // mostly plausible headers
    if (input.size() > 4 && next() % 2) input[1] = input[2] = 0;  // and small lengths
    feed(input);
    if (s.parse_state == SORV_PARSE_CLOSING) {
      EXPECT_TRUE(t.printed("app_server: ") || t.printed("Payload size mismatch")) << t.out;
    }
  }
}

// Within a loop pass the frames for an app wait in its queue and leave in
// one write when the pass ends, in the order they were made; a slot closed
// during the pass is offered what it was sent first.
TEST(AppServerLoop, FramesOfAPassLeaveTogetherWhenItEnds) {
  LoopCore t;
  int app = t.inproc_app();
  ASSERT_GE(app, 0);
  fcntl(app, F_SETFL, fcntl(app, F_GETFL) | O_NONBLOCK);
  auto read_all = [&] {
    Bytes got;
    uint8_t b[4096];
    for (ssize_t n; (n = recv(app, b, sizeof b, 0)) > 0;) got.insert(got.end(), b, b + n);
    return got;
  };
  const Bytes one = {0xF5}, two = {0xF4}, three = {0xF6};

  sorv_app_server_cork(t.core);
  sorv_app_server_send_to_slot(t.core, 0, one.data(), 1);
  sorv_app_server_send_to_slot(t.core, 0, two.data(), 1);
  EXPECT_TRUE(read_all().empty());
  EXPECT_EQ(sorv_app_out_queued(t.core, 0), 12u);
  sorv_app_server_uncork(t.core);
  Bytes both = sorvtest::frame(one);
  Bytes f2 = sorvtest::frame(two);
  both.insert(both.end(), f2.begin(), f2.end());
  EXPECT_EQ(read_all(), both);
  EXPECT_EQ(sorv_app_out_queued(t.core, 0), 0u);

  // Uncorked, a frame goes out at once.
  sorv_app_server_send_to_slot(t.core, 0, three.data(), 1);
  EXPECT_EQ(read_all(), sorvtest::frame(three));

  // A corked frame, then the slot closes in the same pass: the app reads the
  // frame, then the end of the link.
  sorv_app_server_cork(t.core);
  sorv_app_server_send_to_slot(t.core, 0, one.data(), 1);
  sorv_app_slot_close(t.core, 0);
  sorv_app_server_uncork(t.core);
  EXPECT_EQ(read_all(), sorvtest::frame(one));
  char b;
  EXPECT_EQ(recv(app, &b, 1, 0), 0);
}
