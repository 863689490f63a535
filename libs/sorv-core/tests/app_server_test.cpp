#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/api.h"
#include "app/app_server.h"
#include "app/login.h"
#include "peer/rpc.h"
#include "cbor_helpers.h"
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

// Where the app server listens: a TCP transport is reachable from this
// machine only, unless the core was started with -g.
namespace {

// A loopback port nobody listens on right now.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(AppTransports, TcpListensOnLoopbackUnlessAnyInterfaceIsAsked) {
  struct Case {
    bool any_interface;
    uint32_t address;
  };
  for (const Case& c : {Case{false, INADDR_LOOPBACK}, Case{true, INADDR_ANY}}) {
    SCOPED_TRACE(c.any_interface ? "-g" : "default");
    sorvtest::TestCore t;
    t.core->api_any_interface = c.any_interface;
    int port = free_port();
    ASSERT_GT(port, 0);
    const std::string spec = "tcp:" + std::to_string(port);
    ASSERT_EQ(sorv_app_transport_add(t.core, spec.c_str()), 0);
    ASSERT_EQ(sorv_app_transports_setup(t.core), 0) << t.out;
    const int s = t.core->app->server.transports[0].listen_sock;
    ASSERT_GE(s, 0);
    EXPECT_EQ(t.out, "App transport: " + spec + " (fd " + std::to_string(s) + ")\n");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), c.address);
    EXPECT_EQ(ntohs(a.sin_port), port);
  }
}

// The app server's fast paths keep what an app sees: frames sent from
// pieces without a copy carry the same bytes in the same order, bytes a full
// socket did not take wait in the queue behind nothing, and every slot still
// gets one bounded read per loop pass, in slot order.
namespace {

// A core whose first `n` slots are served over local socket pairs; app[i]
// is the app's end of slot i.
struct PairedSlotsCore : TestCore {
  std::vector<int> app;
  explicit PairedSlotsCore(int n = 1) {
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
  ~PairedSlotsCore() {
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

TEST(AppOutQueue, FramesFromPiecesKeepTheirBytesAndOrderThroughAFullSocket) {
  PairedSlotsCore t;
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

TEST(AppOutQueue, AnAppThatLeftMarksItsQueueDead) {
  PairedSlotsCore t;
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
TEST(AppServerLoop, EverySlotGetsOneBoundedReadPerPass) {
  PairedSlotsCore t(2);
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
