// The core instance in one process: options, timers, the event queue and
// its dispatch, and the loop's handling of a failing UDP socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/app_server.h"
#include "peer/peer_seam.h"
#include "store/store.h"
#include "platform/pollset.h"
#include "test_util.h"

using sorvtest::Bytes;
using sorvtest::TestCore;

namespace {

// Runs the option parser as main would, with a program name in front as argv[0]. The pointers are
// taken after that insert, because an insert may move the strings. They point into the by-value
// args and so hold until this function returns.
int parse(TestCore& t, std::vector<std::string> args) {
  args.insert(args.begin(), "sorv-core");
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  // Ends argv with a null as main's does, but leaves it out of the count: "-p", "0" gives an argc
  // of 3 and four pointers.
  argv.push_back(nullptr);
  return sorv_core_parse_options(t.core, static_cast<int>(args.size()), argv.data());
}

// What an app writes first on its link: the preamble, then its hello.
bool send_preamble_and_hello(int app, sorvtest::TestApp& login) {
  Bytes msg = sorvtest::kPreamble;
  Bytes f = sorvtest::frame(login.hello());
  msg.insert(msg.end(), f.begin(), f.end());
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the
  // test program. A short write counts as a failure too, since the core would then wait for the
  // rest of the hello.
  return send(app, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
}

}  // namespace

// Each block takes a fresh core, because parsed options stay in the core's opt and would carry
// over into the next case.
TEST(Options, DefaultsAndEmbeddedArguments) {
  {
    TestCore t;
    EXPECT_EQ(parse(t, {}), 0);
    EXPECT_EQ(t.out, "Using default parameters. Start with -h for options.\n");
    const sorv_options& o = t.core->opt;
    EXPECT_TRUE(o.broadcast && o.listen && o.node_server && o.relay_serve && o.app_server);
    EXPECT_EQ(o.app_tcp_port, 9094);
    EXPECT_FALSE(o.legacy_app_tcp || o.dht || o.stun_server || o.ice_off);
  }
  {
    TestCore t;
    EXPECT_EQ(parse(t, {"-t", "inproc", "-b", "-l"}), 0);
    EXPECT_EQ(t.out, "Nearby broadcast disabled\nNearby listen disabled\n");
    const sorv_options& o = t.core->opt;
    EXPECT_TRUE(o.node_server && o.relay_serve && o.app_server);
    EXPECT_FALSE(o.broadcast || o.listen || o.dht || o.stun_server || o.ice_off || o.legacy_app_tcp);
    EXPECT_EQ(t.core->app->server.transport_count, 1);
  }
  {
    TestCore t;
    EXPECT_EQ(parse(t, {"-p", "0", "-n", "-Q", "-g", "-i", "-d", "7", "-B", "boot.example:6881", "-T", "stun.example:19302",
                        "-S", "3478", "-c", "10.1.2.3", "-C", "77", "-R", "bob", "-a", "9999"}),
              0);
    const sorv_options& o = t.core->opt;
    EXPECT_TRUE(o.random_node_port && o.ice_off && !o.relay_serve && o.approve_all_apps && o.api_any_interface &&
                o.claim && o.dht && o.stun_server && o.legacy_app_tcp && o.direct_addr_set);
    EXPECT_EQ(t.core->no_outside_services, 1);
    EXPECT_EQ(o.dht_port, 7);
    EXPECT_STREQ(o.bootstrap_host, "boot.example");
    EXPECT_EQ(o.bootstrap_port, 6881);
    EXPECT_STREQ(o.ice_stun_host, "stun.example");
    EXPECT_EQ(o.ice_stun_port, 19302);
    EXPECT_EQ(o.direct_port, 77);
    EXPECT_STREQ(o.direct_alias, "bob");
    EXPECT_EQ(o.app_tcp_port, 9999);
    // A parse that succeeds leaves -1 here; the failing block below expects 1, so -1 reads as "no
    // exit asked for".
    EXPECT_EQ(t.core->exit_status, -1);
  }
  {
    TestCore t;
    // The fifth -t is one over the limit of four: the parse returns -1 and also sets the status
    // the process would exit with.
    EXPECT_EQ(parse(t, {"-t", "tcp:1", "-t", "tcp:2", "-t", "tcp:3", "-t", "tcp:4", "-t", "tcp:5"}), -1);
    EXPECT_EQ(t.core->exit_status, 1);
    EXPECT_TRUE(t.printed("Error: Maximum 4 transports supported\n"));
  }
}

// Timers count from the second they are added. Added at 10, the periodic one with interval 1 first
// runs at 11, and the one-shot with delay 2 runs at 12. The timer which that one-shot adds at 12
// with delay 1 runs at 13.
TEST(Timers, FirstRunsAndOneShots) {
  TestCore t;
  // Static, because the callbacks are plain functions without captures and can't reach a local. It
  // outlives the test body, so it is cleared for a repeated run.
  static std::vector<std::string> runs;
  runs.clear();
  for (int i = 0; i < 10; i++) sorv_core_periodic(t.core);
  ASSERT_EQ(sorv_core_time(t.core), 10u);
  sorv_core_add_timer(t.core, [](sorv_core_ctx* c, void*) { runs.push_back("p" + std::to_string(c->seconds)); },
                      nullptr, 1);
  sorv_core_add_oneshot_timer(
      t.core,
      [](sorv_core_ctx* c, void*) {
        runs.push_back("o" + std::to_string(c->seconds));
        // A callback may add timers.
        sorv_core_add_oneshot_timer(c, [](sorv_core_ctx* c2, void*) { runs.push_back("n" + std::to_string(c2->seconds)); },
                                    nullptr, 1);
      },
      nullptr, 2);
  for (int i = 0; i < 4; i++) sorv_core_periodic(t.core);
  // Within one second the periodic timer, added first, runs before the one-shot: p12 before o12,
  // p13 before n13. The timer added during second 12 must not run in that same pass.
  EXPECT_EQ(runs, (std::vector<std::string>{"p11", "p12", "o12", "p13", "n13", "p14"}));
  int used = 0;
  for (const auto& tm : t.core->timers) used += tm.in_use;
  // Both one-shots gave their table entries back after running; the periodic timer still holds its
  // own.
  EXPECT_EQ(used, 1);
}

TEST(Timers, FullTableIsReported) {
  TestCore t;
  // The long interval doesn't matter, as time never advances here. The expected message names 64,
  // so it has to change together with SORV_TIMERS.
  for (int i = 0; i < SORV_TIMERS; i++) ASSERT_NE(sorv_core_add_timer(t.core, [](sorv_core_ctx*, void*) {}, nullptr, 5), nullptr);
  EXPECT_EQ(sorv_core_add_timer(t.core, [](sorv_core_ctx*, void*) {}, nullptr, 5), nullptr);
  EXPECT_EQ(t.out, "Timer table full (64 timers)\n");
}

TEST(Events, QueueOverflowAndUnknownType) {
  TestCore t;
  sorv_event ev{7, nullptr, nullptr};
  for (int i = 0; i < SORV_EVENT_QUEUE; i++) sorv_event_push(t.core, &ev);
  EXPECT_EQ(t.out, "");
  sorv_event_push(t.core, &ev);
  EXPECT_EQ(t.out, "Event queue overflow.\n");
  int n = 0;
  while (sorv_event* e = sorv_event_pop(t.core)) {
    // Dispatching just the first event is enough to see the message for a type the dispatcher
    // doesn't know; the others are popped for the count.
    if (n == 0) sorv_event_dispatch(t.core, e);
    n++;
  }
  // The push that overflowed neither grew the queue nor cost it an entry: exactly SORV_EVENT_QUEUE
  // events come out.
  EXPECT_EQ(n, SORV_EVENT_QUEUE);
  EXPECT_TRUE(t.printed("Uknown event type 7\n\r"));
}

// A direct connection beats a relayed one whatever the host ids. At equal rank and direction the
// older one stays. At equal rank and opposite directions, the one opened by the host with the
// smaller id stays, so both ends settle on the same connection without talking about it.
TEST(Events, DuplicateConnectionsKeepTheBestTransport) {
  struct Case {
    const char* name;
    bool new_relayed, new_outgoing;
    bool old_relayed, old_outgoing;
    bool host_smaller;  // this host's id below the peer's
    bool new_survives;
  };
  const std::vector<Case> cases = {
      {"tcp replaces relay", false, true, true, true, false, true},
      {"relay loses to tcp", true, true, false, true, false, false},
      {"same rank same direction", false, true, false, true, false, false},
      {"smaller host keeps its outgoing", false, true, false, false, true, true},
      {"larger host keeps the incoming one", false, true, false, false, false, false},
      {"smaller host drops a new incoming", false, false, false, true, true, false},
  };
  for (const auto& c : cases) {
    TestCore t;
    sorv_connmgr_init(t.core);
    uint8_t seed[32] = {}, id[32], priv[64] = {};
    // The peer's host id is 0x80 repeated, so 0x00 repeated sorts below it and 0xFF repeated above
    // it.
    memset(id, c.host_smaller ? 0x00 : 0xFF, 32);
    sorv_store_set_host_key(t.core, seed, id, priv);
    const uint8_t luid[32] = {1}, ruid[32] = {2};
    sorv_connection* old_c = sorv_core_connection_alloc(t.core, luid, ruid);
    sorv_connection* new_c = sorv_core_connection_alloc(t.core, luid, ruid);
    ASSERT_TRUE(old_c && new_c);
    // The same luid, ruid and rhid on both connections are what make them duplicates.
    memset(old_c->rhid, 0x80, 32);
    memset(new_c->rhid, 0x80, 32);
    old_c->state = SORV_CONN_CONNECTED;
    old_c->relayed = c.old_relayed;
    old_c->outgoing = c.old_outgoing;
    new_c->relayed = c.new_relayed;
    new_c->outgoing = c.new_outgoing;
    // The test never sets new_c to connected. If it is in that state afterwards, the dispatch put
    // it there, which is how the checks below tell that it survived.
    sorv_event ev{SORV_EVENT_CONNECTION_UP, new_c, nullptr};
    sorv_event_dispatch(t.core, &ev);
    EXPECT_EQ(new_c->state == SORV_CONN_CONNECTED, c.new_survives) << c.name;
    EXPECT_EQ(old_c->state == SORV_CONN_CONNECTED, !c.new_survives) << c.name;
  }
}

TEST(Loop, UdpReceiveErrorIsLoggedAndTheLoopGoesOn) {
  TestCore t;
  t.core->opt.node_server = false;
  t.core->opt.app_server = false;
  // A UDP socket whose earlier datagram was refused: its next receive fails
  // with ECONNREFUSED. All on the loopback interface.
  int closed_port_sock = socket(AF_INET, SOCK_DGRAM, 0);
  // The zeroed port lets bind pick a free one, and getsockname below writes the chosen port back
  // into this address for the sender to use.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(closed_port_sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(closed_port_sock, reinterpret_cast<sockaddr*>(&a), &len);
  close(closed_port_sock);  // nobody listens there any more

  // Non-blocking, so that a receive after the error has been taken returns at once instead of
  // holding up the loop.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  // Connecting the UDP socket ties it to that peer, so the kernel reports the refusal on this
  // socket as an error of a later call.
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(send(s, "x", 1, 0), 1);
  // Gives the refusal time to come back before the loop first reads the socket.
  usleep(50 * 1000);
  t.core->nearby_socket = s;
  // The first pass meets the pending error, which the kernel clears once reported; the further
  // passes show that the loop carries on.
  for (int i = 0; i < 3; i++) sorv_core_run_once(t.core);
  EXPECT_EQ(t.core->exit_status, -1);
  EXPECT_TRUE(t.printed("recvfrom(): Connection refused\n")) << t.out;
}

// The loop's descriptor handling: a descriptor number far above 1023 is
// served like any other, and each set still refuses its 65th descriptor.
TEST(LoopDescriptors, AppSlotOnADescriptorAbove1023IsServed) {
  sorvtest::TestCore t;
  t.core->opt.node_server = false;
  t.core->opt.listen = false;
  ASSERT_EQ(sorv_app_transport_add(t.core, "inproc"), 0);
  ASSERT_EQ(sorv_app_transports_setup(t.core), 0);
  sorv_inproc_assign_slots(t.core);
  // A reference into the server's table: setting slot.sock below changes the descriptor the loop
  // itself uses.
  sorv_app_slot& slot = t.core->app->server.slots[0];
  ASSERT_TRUE(slot.in_use);
  // A process may hold that many descriptors where its hard limit allows.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // The limit is one more than the highest number allowed, so descriptor 1500 needs a limit of at
  // least 1501. The soft limit is raised only when it is too low and the hard limit leaves room.
  if (files.rlim_cur <= 1500 && files.rlim_max > 1500) {
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  // Returns the lowest free descriptor from 1500 up, open on the same socket. Closing the old
  // number afterwards therefore leaves the link to the app intact.
  const int high = fcntl(slot.sock, F_DUPFD_CLOEXEC, 1500);
  ASSERT_GE(high, 1500) << "cannot open descriptor 1500 here (hard limit " << files.rlim_max << ")";
  close(slot.sock);
  slot.sock = high;

  const int app = sorv_inproc_slot_fd(t.core, 0);
  sorvtest::TestApp login;
  ASSERT_TRUE(send_preamble_and_hello(app, login));

  // The loop reads 100 bytes per pass; the hello answer follows.
  Bytes got;
  // Stops as soon as five bytes have arrived, and gives up after 50 passes so that a silent core
  // fails the test instead of hanging it.
  for (int pass = 0; pass < 50 && got.size() < 5; pass++) {
    sorv_core_run_once(t.core);
    uint8_t buf[512];
    ssize_t n = recv(app, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  // Collects what is still waiting without running the core again, so the answer is complete
  // before it is split into frames.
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

TEST(LoopDescriptors, EachDescriptorSetTakesAtMost64) {
  sorv_pollset ps;
  // The numbers need not be open descriptors, as the set just records them until it is polled.
  for (int fd = 3; fd < 3 + SORV_POLL_SET_MAX; fd++) ASSERT_TRUE(ps.add_read(fd)) << fd;
  EXPECT_FALSE(ps.add_read(5000));
  // Accepted although the set is full, because a descriptor already there takes no new place.
  EXPECT_TRUE(ps.add_read(3));  // already in the set
  // The write set counts apart, and may name descriptors of the read set.
  for (int fd = 3; fd < 3 + SORV_POLL_SET_MAX; fd++) ASSERT_TRUE(ps.add_write(fd)) << fd;
  EXPECT_FALSE(ps.add_write(5000));
  // 64 reads and 64 writes on the same descriptors share their entries, so the count stays at 64
  // and not 128.
  EXPECT_EQ(ps.n, SORV_POLL_SET_MAX);
}

// A slot whose descriptor was closed behind the loop's back: poll() flags it
// invalid, the loop takes it out of its sets with the pre-sweep line (only
// the first five times) and still serves the other slots in the same pass.
TEST(LoopDescriptors, DescriptorClosedBehindTheLoopIsSweptAndOthersServed) {
  sorvtest::TestCore t;
  t.core->opt.node_server = false;
  t.core->opt.listen = false;
  ASSERT_EQ(sorv_app_transport_add(t.core, "inproc:2"), 0);
  ASSERT_EQ(sorv_app_transports_setup(t.core), 0);
  sorv_inproc_assign_slots(t.core);
  ASSERT_TRUE(t.core->app->server.slots[0].in_use);
  ASSERT_TRUE(t.core->app->server.slots[1].in_use);
  // Kept aside because the expected log line names this number, whatever the slot holds later.
  const int stale = t.core->app->server.slots[0].sock;
  ASSERT_EQ(close(stale), 0);

  const int app = sorv_inproc_slot_fd(t.core, 1);
  sorvtest::TestApp login;
  ASSERT_TRUE(send_preamble_and_hello(app, login));

  Bytes got;
  // Eight passes are more than the five that may log the line, so the count below shows the cap
  // and not just the number of passes.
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
