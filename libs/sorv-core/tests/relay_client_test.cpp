// Relay clients of a core in the test's thread: the control hello and the
// session id on a real socket to a stand-in relay, the notices that open
// relayed contexts and their joins, the housekeeping under the test's
// clock, which clients exist for which identities, relay.list and
// relay.remove, and the start's look-up of relay host names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "store/host_key.h"
#include "store/identity_db.h"
#include "peer/peer.h"
#include "peer/peer_link.h"
#include "peer/peer_relay.h"

using namespace sorvtest;

namespace {

// The look-ups of host names the cores of these tests make: counted, and
// answered at once with `answer` (or failed); the answer reaches the core on
// its next pass.
struct Lookups {
  std::vector<std::string> names;  // in the order asked
  bool found = true;
  uint8_t answer[4] = {127, 1, 2, 3};
} g_lookups;

int fake_resolve_start(void*, const char* host, void (*done)(void*, int, const uint8_t*), void* arg) {
  g_lookups.names.push_back(host);
  done(arg, g_lookups.found ? 0 : -1, g_lookups.found ? g_lookups.answer : nullptr);
  return 0;
}

// A loopback listener standing in for a relay server: the test accepts the
// core's connections and reads and writes them itself.
struct FakeRelay {
  int listener = -1;
  uint16_t port = 0;
  std::vector<int> accepted;

  FakeRelay() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(listener, 16) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port = ntohs(sa.sin_port);
  }
  ~FakeRelay() {
    for (int s : accepted) close(s);
    if (listener >= 0) close(listener);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string relay_url() const { return "relay://" + address(); }

  // The next connection, the core's loop running meanwhile; -1 after a
  // minute (a bound only for a core that never connects).
  int accept_one(const std::function<void()>& pump) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (s >= 0) {
        accepted.push_back(s);
        return s;
      }
      pump();
    }
    return -1;
  }
};

// Exactly n bytes from s, the core's loop running meanwhile; then checks that
// nothing more came.
bool read_exactly(int s, size_t n, Bytes* out, const std::function<void()>& pump) {
  out->clear();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (out->size() < n && std::chrono::steady_clock::now() < until) {
    uint8_t buf[256];
    ssize_t got = recv(s, buf, std::min(sizeof buf, n - out->size()), MSG_DONTWAIT);
    if (got > 0) {
      out->insert(out->end(), buf, buf + got);
      continue;
    }
    if (got == 0) return false;
    pump();
  }
  for (int i = 0; i < 3; i++) pump();
  uint8_t extra;
  return out->size() == n && recv(s, &extra, 1, MSG_DONTWAIT) < 0;
}

// A core started in the test's thread with its outside services on (no
// -n): relay clients run; host names are looked up by fake_resolve_start.
struct RelayCore {
  TestCore t;
  std::string sock;
  bool started = false;

  explicit RelayCore(std::vector<std::string> extra = {}, const std::function<void(const TempDir&)>& prepare = nullptr) {
    g_lookups.names.clear();
    t.core->hooks.resolve_ipv4_start = fake_resolve_start;
    if (prepare) prepare(t.dir);
    sock = t.dir.file("core.sock");
    std::vector<std::string> args = {"sorv-core", "-b", "-l", "-p", "0", "-t", "unix:" + sock};
    args.insert(args.end(), extra.begin(), extra.end());
    started = start_core(t.core, args);
    // The answers, already there, are taken on the first pass.
    if (started) pass();
    started = started && sorv_lookup_pending(t.core) == 0;
  }
  sorv_core_ctx* core() { return t.core; }
  void pass() { sorv_core_run_once(t.core); }
  std::function<void()> pump() {
    return [this] { pass(); };
  }
  // Runs the loop until `done` holds, however slow the machine: a pass
  // waits at most a tenth of a second for its descriptors, so a count of
  // passes is a time limit in disguise. False after a minute (a bound only
  // for a core that never gets there).
  bool pass_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      pass();
    }
    return true;
  }
  // Core seconds go by; the loop is not run.
  void seconds(int n) {
    for (int i = 0; i < n; i++) sorv_core_periodic(t.core);
  }

  // A local identity whose every byte of uid is `tag`.
  Bytes add_identity(uint8_t tag) {
    sorv_identity rec{};
    memset(rec.uid, tag, 32);
    snprintf(rec.name, sizeof rec.name, "id%d", tag);
    sorv_signer& s = rec.signers[0];
    memset(s.pubkey, tag ^ 0x5a, 32);
    s.has_privkey = 1;
    rec.signer_count = 1;
    rec.has_privkey = 1;
    EXPECT_EQ(sorv_identity_put(t.core, &rec), 0);
    return Bytes(rec.uid, rec.uid + 32);
  }

  std::vector<sorv_relay_client*> clients() {
    std::vector<sorv_relay_client*> v;
    for (sorv_relay_client* rc = t.core->peer->relay_clients; rc; rc = rc->next) v.push_back(rc);
    return v;
  }

  std::vector<sorv_connection*> relayed() {
    std::vector<sorv_connection*> v;
    for (int i = 0; i < SORV_CONNECTIONS; i++)
      if (t.core->peer->connections[i].state != SORV_CONN_IDLE && t.core->peer->connections[i].relayed)
        v.push_back(&t.core->peer->connections[i]);
    return v;
  }

  Bytes host_id() {
    uint8_t hid[32];
    sorv_core_get_host_id(t.core, hid);
    return Bytes(hid, hid + 32);
  }

  // The transports of this host in uid's entry.
  std::vector<std::string> own_transports(const Bytes& uid) {
    std::vector<std::string> v;
    Bytes hid = host_id();
    const sorv_host_entry* h = sorv_identity_find_host(t.core, uid.data(), hid.data());
    for (int i = 0; h && i < h->transport_count; i++) v.push_back(h->transports[i]);
    return v;
  }
};

const uint8_t kSession1[10] = {'s', 'e', 's', 's', 'i', 'o', 'n', '-', '0', '1'};
const uint8_t kSession2[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

// One identity and its client at a fake relay, taken to `connected` with
// kSession1; the relay's end of the control connection in `control`.
struct ConnectedClient {
  RelayCore rc;
  FakeRelay relay;
  Bytes uid;
  sorv_relay_client* client = nullptr;
  int control = -1;
  Bytes hello;

  bool setup() {
    if (!rc.started || relay.port == 0) return false;
    uid = rc.add_identity(0x11);
    sorv_relay_add_server(rc.core(), relay.address().c_str());
    if (rc.clients().size() != 1) return false;
    client = rc.clients()[0];
    rc.seconds(1);  // the housekeeping connects
    control = relay.accept_one(rc.pump());
    if (control < 0 || !read_exactly(control, SORV_RELAY_HELLO_BYTES, &hello, rc.pump())) return false;
    send(control, kSession1, sizeof kSession1, MSG_NOSIGNAL);
    return rc.pass_until([&] { return client->state == SORV_RELAY_CONNECTED; });
  }
};

}  // namespace

TEST(RelayWire, HelloAndJoinKeepTheirSizeAndLayoutWhateverTheIdsHold) {
  for (uint8_t fill : {0x00, 0xff, int{'S'}, int{':'}, 0x16}) {
    uint8_t uid[32], hid[32], session[10];
    memset(uid, fill, sizeof uid);
    memset(hid, static_cast<uint8_t>(fill ^ 0x0f), sizeof hid);
    memset(session, static_cast<uint8_t>(fill + 1), sizeof session);
    // One byte more on each side: nothing may be written past the message.
    uint8_t hello[SORV_RELAY_HELLO_BYTES + 1], join[SORV_RELAY_JOIN_BYTES + 1];
    memset(hello, 0xee, sizeof hello);
    memset(join, 0xee, sizeof join);
    sorv_relay_build_hello(uid, hid, hello);
    sorv_relay_build_join(session, join);
    EXPECT_EQ(Bytes(hello, hello + 3), (Bytes{'S', '.', 0x16})) << int(fill);
    EXPECT_EQ(Bytes(hello + 3, hello + 35), Bytes(uid, uid + 32));
    EXPECT_EQ(Bytes(hello + 35, hello + 67), Bytes(hid, hid + 32));
    EXPECT_EQ(hello[67], 0xee);
    EXPECT_EQ(Bytes(join, join + 3), (Bytes{'S', '.', 0x17}));
    EXPECT_EQ(Bytes(join + 3, join + 13), Bytes(session, session + 10));
    EXPECT_EQ(join[13], 0xee);
  }
}

TEST(RelayClient, HelloGoesOutOnceAndTheSessionIdIsTakenAtItsTenthByte) {
  ConnectedClient c;
  ASSERT_TRUE(c.rc.started) << c.rc.t.out;
  c.uid = c.rc.add_identity(0x11);
  sorv_relay_add_server(c.rc.core(), c.relay.address().c_str());
  ASSERT_EQ(c.rc.clients().size(), 1u);
  sorv_relay_client* client = c.rc.clients()[0];
  EXPECT_EQ(client->state, SORV_RELAY_INITIAL);
  // A contact whose only host is dialled directly: the pass that follows the
  // session id reaches it.
  FakeRelay contact_host;
  sorv_identity contact{};
  memset(contact.uid, 0x77, 32);
  snprintf(contact.name, sizeof contact.name, "contact");
  ASSERT_EQ(sorv_identity_put(c.rc.core(), &contact), 0);
  ASSERT_EQ(sorv_identity_add_contact(c.rc.core(), c.uid.data(), contact.uid), 1);
  sorv_host_entry h{};
  memset(h.host_id, 0x78, 32);
  snprintf(h.transports[0], sizeof h.transports[0], "sorv://%s", contact_host.address().c_str());
  h.transport_count = 1;
  ASSERT_EQ(sorv_identity_update_host(c.rc.core(), contact.uid, &h), 0);

  c.rc.seconds(1);
  int control = c.relay.accept_one(c.rc.pump());
  ASSERT_GE(control, 0) << c.rc.t.out;
  Bytes hello;
  ASSERT_TRUE(read_exactly(control, SORV_RELAY_HELLO_BYTES, &hello, c.rc.pump()));
  Bytes want = {'S', '.', 0x16};
  want.insert(want.end(), c.uid.begin(), c.uid.end());
  Bytes hid = c.rc.host_id();
  want.insert(want.end(), hid.begin(), hid.end());
  EXPECT_EQ(hello, want);
  EXPECT_EQ(client->state, SORV_RELAY_READ_SESSION_ID);

  for (size_t i = 0; i < sizeof kSession1; i++) {
    EXPECT_EQ(client->state, SORV_RELAY_READ_SESSION_ID) << i;
    ASSERT_EQ(send(control, kSession1 + i, 1, MSG_NOSIGNAL), 1);
    // Each byte is read before the next is sent, the last one completing
    // the session id.
    ASSERT_TRUE(c.rc.pass_until([&] {
      return i + 1 < sizeof kSession1 ? sorv_ring_buffer_used(&client->input) == i + 1
                                      : client->state == SORV_RELAY_CONNECTED;
    })) << i << c.rc.t.out;
  }
  EXPECT_EQ(client->state, SORV_RELAY_CONNECTED);
  EXPECT_EQ(Bytes(client->session_id, client->session_id + 10), Bytes(kSession1, kSession1 + 10));
  EXPECT_EQ(c.rc.own_transports(c.uid), std::vector<std::string>{c.relay.relay_url()});
  EXPECT_GE(contact_host.accept_one(c.rc.pump()), 0) << "no pass ran after the session id";
  // A second session on the same relay adds nothing to the host entry.
  sorv_relay_close(c.rc.core(), client);
  client->state = SORV_RELAY_READ_SESSION_ID;
  sorv_relay_feed(c.rc.core(), client, kSession2, sizeof kSession2);
  sorv_relay_process(c.rc.core(), client);
  EXPECT_EQ(c.rc.own_transports(c.uid), std::vector<std::string>{c.relay.relay_url()});
}

TEST(RelayClient, NoticesOpenRelayedContextsThatJoinWithTheSessionId) {
  ConnectedClient c;
  ASSERT_TRUE(c.setup()) << c.rc.t.out;
  sorv_core_ctx* core = c.rc.core();
  // ':' ':' '.' opens two and stops; the ':' after the '.' waits.
  const uint8_t notices[] = {':', ':', '.', ':'};
  sorv_relay_feed(core, c.client, notices, sizeof notices);
  sorv_relay_process(core, c.client);
  ASSERT_EQ(c.rc.relayed().size(), 2u) << c.rc.t.out;
  EXPECT_EQ(sorv_ring_buffer_used(&c.client->input), 1u);
  for (sorv_connection* conn : c.rc.relayed()) EXPECT_EQ(conn->relay_client, c.client);
  sorv_relay_process(core, c.client);
  EXPECT_EQ(c.rc.relayed().size(), 3u);
  // Each context joins with exactly the 13 bytes and waits for a hello.
  Bytes want_join = {'S', '.', 0x17};
  want_join.insert(want_join.end(), kSession1, kSession1 + 10);
  for (int i = 0; i < 3; i++) {
    int s = c.relay.accept_one(c.rc.pump());
    ASSERT_GE(s, 0) << i << c.rc.t.out;
    Bytes join;
    EXPECT_TRUE(read_exactly(s, SORV_RELAY_JOIN_BYTES, &join, c.rc.pump())) << i;
    EXPECT_EQ(join, want_join) << i;
  }
  for (sorv_connection* conn : c.rc.relayed()) {
    EXPECT_EQ(conn->transport_state, SORV_TSTATE_SERVER_WAIT_INITIAL);
    EXPECT_EQ(conn->outgoing, 0);
  }
  // Anything else is logged and consumed; the control link stays.
  int sock = c.client->sock;
  const uint8_t odd[] = {'x', '.'};
  sorv_relay_feed(core, c.client, odd, sizeof odd);
  sorv_relay_process(core, c.client);
  EXPECT_TRUE(c.rc.t.printed("Relay error: Unexepected data\n"));
  EXPECT_EQ(sorv_ring_buffer_used(&c.client->input), 1u);
  EXPECT_EQ(c.client->state, SORV_RELAY_CONNECTED);
  EXPECT_EQ(c.client->sock, sock);
  EXPECT_EQ(c.rc.relayed().size(), 3u);
}

TEST(RelayClient, NoVacantContextConsumesTheNoticeWithoutAJoin) {
  ConnectedClient c;
  ASSERT_TRUE(c.setup()) << c.rc.t.out;
  sorv_core_ctx* core = c.rc.core();
  std::vector<sorv_connection*> taken;
  static const uint8_t zero[32] = {};
  while (sorv_connection* conn = sorv_core_connection_alloc(core, zero, zero)) taken.push_back(conn);
  const uint8_t notice = ':';
  sorv_relay_feed(core, c.client, &notice, 1);
  sorv_relay_process(core, c.client);
  EXPECT_TRUE(c.rc.t.printed("Cannot accept new connections at this time. Please try again later!\n"));
  EXPECT_EQ(sorv_ring_buffer_used(&c.client->input), 0u);
  EXPECT_TRUE(c.rc.relayed().empty());
  for (sorv_connection* conn : taken) sorv_core_connection_close(core, conn);
}

TEST(RelayClient, HousekeepingTimesOutAndReconnectsWithAFreshHello) {
  // A connect that never completes (the loop is not run) gives up after 30 s.
  {
    RelayCore rc;
    FakeRelay relay;
    ASSERT_TRUE(rc.started) << rc.t.out;
    rc.add_identity(0x21);
    sorv_relay_add_server(rc.core(), relay.address().c_str());
    rc.seconds(1);
    sorv_relay_client* client = rc.clients().at(0);
    ASSERT_EQ(client->state, SORV_RELAY_CONNECTING);
    rc.seconds(30);
    EXPECT_EQ(client->state, SORV_RELAY_CONNECTING);
    rc.seconds(1);
    EXPECT_EQ(client->state, SORV_RELAY_WAIT_RECONNECT);
    EXPECT_EQ(client->sock, -1);
  }
  // Connected and silent for 45 s: time-out, then a new connection 10 s
  // later with a fresh hello, whose session id replaces the old one.
  ConnectedClient c;
  ASSERT_TRUE(c.setup()) << c.rc.t.out;
  c.rc.seconds(45);
  EXPECT_EQ(c.client->state, SORV_RELAY_CONNECTED);
  c.rc.seconds(1);
  EXPECT_EQ(c.client->state, SORV_RELAY_WAIT_RECONNECT);
  EXPECT_TRUE(c.rc.t.printed("Relay control connection time-out\n"));
  EXPECT_EQ(c.client->sock, -1);
  c.rc.seconds(10);
  EXPECT_EQ(c.client->state, SORV_RELAY_WAIT_RECONNECT);
  c.rc.seconds(1);
  EXPECT_EQ(c.client->state, SORV_RELAY_INITIAL);
  c.rc.seconds(1);
  int control = c.relay.accept_one(c.rc.pump());
  ASSERT_GE(control, 0) << c.rc.t.out;
  Bytes hello;
  ASSERT_TRUE(read_exactly(control, SORV_RELAY_HELLO_BYTES, &hello, c.rc.pump()));
  EXPECT_EQ(hello, c.hello);
  send(control, kSession2, sizeof kSession2, MSG_NOSIGNAL);
  ASSERT_TRUE(c.rc.pass_until([&] { return c.client->state == SORV_RELAY_CONNECTED; })) << c.rc.t.out;
  EXPECT_EQ(Bytes(c.client->session_id, c.client->session_id + 10), Bytes(kSession2, kSession2 + 10));
  // Bytes keep a connected link alive: each is read before the clock moves on.
  for (int i = 0; i < 3; i++) {
    c.rc.seconds(40);
    const uint8_t dot = '.';
    send(control, &dot, 1, MSG_NOSIGNAL);
    ASSERT_TRUE(c.rc.pass_until([&] {
      return c.client->last_activity == static_cast<uint32_t>(sorv_core_time(c.rc.core()));
    })) << c.rc.t.out;
  }
  EXPECT_EQ(c.client->state, SORV_RELAY_CONNECTED);
  // The relay goes away: the loop sees the end of the stream.
  close(control);
  std::erase(c.relay.accepted, control);
  EXPECT_TRUE(c.rc.pass_until([&] { return c.client->state != SORV_RELAY_CONNECTED; }));
  EXPECT_EQ(c.client->state, SORV_RELAY_WAIT_RECONNECT);
  EXPECT_TRUE(c.rc.t.printed("Relay control connection disconnected\n"));
}

TEST(RelayClients, OneClientPerIdentityAndAddressWhileAtMostThreeIdentities) {
  RelayCore rc;
  FakeRelay relay;
  ASSERT_TRUE(rc.started) << rc.t.out;
  sorv_core_ctx* core = rc.core();
  // A client whose uid is all zero never connects.
  static const uint8_t zero[32] = {};
  ASSERT_EQ(sorv_relay_add_client(core, relay.address().c_str(), zero), 0);
  rc.seconds(3);
  EXPECT_EQ(rc.clients().at(0)->state, SORV_RELAY_INITIAL);
  EXPECT_EQ(rc.clients().at(0)->sock, -1);
  ASSERT_EQ(sorv_relay_remove_server(core, rc.clients().at(0)->addr, relay.port), 1);

  // One address twice for one identity: one client; for two: two.
  Bytes a = rc.add_identity(1);
  sorv_relay_add_server(core, relay.address().c_str());
  sorv_relay_add_server(core, ("sorv://" + relay.address()).c_str());
  EXPECT_EQ(rc.clients().size(), 1u);
  Bytes b = rc.add_identity(2);
  sorv_relay_ensure_for_identity(core, b.data());
  sorv_relay_ensure_for_identity(core, b.data());
  ASSERT_EQ(rc.clients().size(), 2u);
  EXPECT_EQ(Bytes(rc.clients()[1]->uid, rc.clients()[1]->uid + 32), b);
  EXPECT_EQ(rc.clients()[1]->port, relay.port);
  // An address that does not parse makes none.
  EXPECT_EQ(sorv_relay_add_server(core, "relay.example:40000"), -1);
  EXPECT_EQ(rc.clients().size(), 2u);

  // Closing an identity's clients leaves those not under way alone.
  rc.clients()[0]->state = SORV_RELAY_CONNECTED;
  sorv_relay_close_for_identity(core, a.data());
  EXPECT_EQ(rc.clients()[0]->state, SORV_RELAY_WAIT_RECONNECT);
  EXPECT_EQ(rc.clients()[1]->state, SORV_RELAY_INITIAL);

  // With four local identities none is made, at the load of start or for a
  // new identity.
  rc.add_identity(3);
  Bytes d = rc.add_identity(4);
  sorv_relay_ensure_for_identity(core, d.data());
  EXPECT_EQ(rc.clients().size(), 2u);
  ASSERT_EQ(sorv_relay_remove_server(core, rc.clients()[0]->addr, relay.port), 2);
  sorv_relay_load(core);
  EXPECT_EQ(rc.clients().size(), 0u);
  sorv_relay_ensure_for_identity(core, d.data());
  EXPECT_EQ(rc.clients().size(), 0u);
  // A relay added while no client can be made is still kept for sorv.conf,
  // until it is removed.
  ASSERT_EQ(sorv_relay_add_server(core, relay.address().c_str()), 0);
  char saved[16][64];
  ASSERT_EQ(sorv_relay_list_addresses(core, saved, 16), 1);
  EXPECT_EQ(saved[0], relay.address());
  uint8_t loopback[4] = {127, 0, 0, 1};
  EXPECT_EQ(sorv_relay_remove_server(core, loopback, relay.port), 0);
  EXPECT_EQ(sorv_relay_list_addresses(core, saved, 16), 0);
}

TEST(RelayClients, HostNamesAreLookedUpOnceEachAtStartAndNeverWithoutOutsideServices) {
  auto conf = [](std::vector<std::string> relays) {
    return [relays](const TempDir& dir) {
      Bytes doc = cbor_map([&](sorv_cbor_writer& w) {
        sorv_cbor_writer_begin_array(&w, "relay");
        for (const auto& r : relays) sorv_cbor_writer_add_text(&w, r.c_str());
        sorv_cbor_writer_end(&w);
      });
      std::ofstream(dir.file("sorv.conf"), std::ios::binary).write(reinterpret_cast<const char*>(doc.data()),
                                                                     static_cast<std::streamsize>(doc.size()));
    };
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const TempDir&)> prepare;
    bool found;
    std::vector<std::string> looked_up;  // the relays' names, then the STUN server's when ICE runs
    std::string relay_for_new_identity;  // "" none
    const char* log;
    std::vector<std::string> saved;  // what sorv.conf keeps
  };
  const Case cases[] = {
      // The relay and the STUN server by one name: looked up once.
      {"default", {}, nullptr, true, {SORV_DEFAULT_RELAY_HOST}, "127.1.2.3:40000", nullptr, {"127.1.2.3:40000"}},
      {"default not found", {}, nullptr, false, {SORV_DEFAULT_RELAY_HOST}, "",
       "Relay relay.sorv.net: address not found, running without it\n", {}},
      {"no outside services", {"-n"}, nullptr, true, {}, "", nullptr, {}},
      {"configured name", {}, conf({"sorv://relay.lab:4100"}), true, {"relay.lab", SORV_DEFAULT_RELAY_HOST},
       "127.1.2.3:4100", nullptr, {"sorv://relay.lab:4100"}},
      {"configured address", {}, conf({"127.9.9.9:4200"}), true, {SORV_DEFAULT_RELAY_HOST}, "127.9.9.9:4200", nullptr,
       {"127.9.9.9:4200"}},
      {"configured name not found", {}, conf({"relay.lab:4100"}), false, {"relay.lab", SORV_DEFAULT_RELAY_HOST}, "",
       "Relay relay.lab:4100: address not found, running without it\n", {"relay.lab:4100"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    g_lookups.found = k.found;
    RelayCore rc(k.args, k.prepare);
    ASSERT_TRUE(rc.started) << rc.t.out;
    EXPECT_EQ(g_lookups.names, k.looked_up);
    if (k.log) {
      EXPECT_TRUE(rc.t.printed(k.log)) << rc.t.out;
    }
    Bytes uid = rc.add_identity(9);
    sorv_relay_ensure_for_identity(rc.core(), uid.data());
    char saved[16][64];
    int n = sorv_relay_list_addresses(rc.core(), saved, 16);
    EXPECT_EQ(std::vector<std::string>(saved, saved + n), k.saved);
    std::vector<sorv_relay_client*> clients = rc.clients();
    if (k.relay_for_new_identity.empty()) {
      EXPECT_TRUE(clients.empty());
      continue;
    }
    ASSERT_EQ(clients.size(), 1u);
    char text[32];
    snprintf(text, sizeof text, "%d.%d.%d.%d:%d", clients[0]->addr[0], clients[0]->addr[1], clients[0]->addr[2],
             clients[0]->addr[3], clients[0]->port);
    EXPECT_EQ(text, k.relay_for_new_identity);
  }
}

namespace {

// Look-ups that stay unanswered until the test answers them, from a thread
// of its own as the system's resolver would. The hooks' user is the test
// core's own, so the lookups of a test are reached through g_held.
struct HeldLookups;
HeldLookups* g_held = nullptr;

struct HeldLookups {
  HeldLookups() { g_held = this; }
  ~HeldLookups() { g_held = nullptr; }

  std::mutex m;
  struct Held {
    std::string host;
    void (*done)(void*, int, const uint8_t*);
    void* arg;
  };
  std::vector<Held> held;

  static int start(void*, const char* host, void (*done)(void*, int, const uint8_t*), void* arg) {
    HeldLookups* self = g_held;
    std::lock_guard lk(self->m);
    self->held.push_back({host, done, arg});
    return 0;
  }
  std::vector<std::string> hosts() {
    std::lock_guard lk(m);
    std::vector<std::string> v;
    for (const Held& h : held) v.push_back(h.host);
    return v;
  }
  void answer_all(const uint8_t* addr) {
    std::vector<Held> taken;
    {
      std::lock_guard lk(m);
      taken.swap(held);
    }
    std::thread([&] {
      for (const Held& h : taken) h.done(h.arg, addr ? 0 : -1, addr);
    }).join();
  }
};

}  // namespace

// The relay's and the STUN server's name are under way while the app
// transport opens and an app logs in: the answer comes to the loop later,
// from another thread, and only then does the core say the name was not
// found or make the relay's clients.
TEST(RelayClients, TheStartAndAnAppsLoginWaitForNoNameServer) {
  const uint8_t found[4] = {10, 7, 7, 7};
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "found" : "not found");
    HeldLookups lookups;
    TestCore t;
    t.core->hooks.resolve_ipv4_start = HeldLookups::start;
    const std::string sock = t.dir.file("core.sock");
    ASSERT_TRUE(start_core(t.core, {"sorv-core", "-b", "-l", "-p", "0", "-t", "unix:" + sock})) << t.out;
    EXPECT_EQ(lookups.hosts(), std::vector<std::string>{SORV_DEFAULT_RELAY_HOST});
    auto pump = [&] { sorv_core_run_once(t.core); };
    ApiApp admin(pump, sock, "admin");
    ASSERT_EQ(admin.login({"quorin"}, true), "approved") << t.out;
    Reply r = admin.call("identity.create", [](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, "Alice"); });
    Bytes uid = r.bytes("uid");
    ASSERT_EQ(uid.size(), 32u) << t.out;
    EXPECT_EQ(sorv_lookup_pending(t.core), 1);
    EXPECT_FALSE(t.printed("not found")) << t.out;
    EXPECT_FALSE(t.printed("Failed to resolve")) << t.out;
    EXPECT_EQ(t.core->peer->relay_clients, nullptr);

    lookups.answer_all(answered ? found : nullptr);
    for (int i = 0; i < 1000 && sorv_lookup_pending(t.core) > 0; i++) pump();
    ASSERT_EQ(sorv_lookup_pending(t.core), 0);
    EXPECT_EQ(t.printed("Relay relay.sorv.net: address not found, running without it\n"), !answered) << t.out;
    EXPECT_EQ(t.printed("sorv_ice: Failed to resolve STUN server relay.sorv.net\n"), !answered) << t.out;
    sorv_relay_client* rc = t.core->peer->relay_clients;
    if (!answered) {
      EXPECT_EQ(rc, nullptr);
      continue;
    }
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(Bytes(rc->addr, rc->addr + 4), Bytes(found, found + 4));
    EXPECT_EQ(rc->port, SORV_DEFAULT_RELAY_PORT);
    EXPECT_EQ(Bytes(rc->uid, rc->uid + 32), uid);
    EXPECT_EQ(rc->next, nullptr);
  }
}

// A core freed while its look-ups are under way leaves their answers
// nowhere to go: they come later and touch nothing of it.
TEST(RelayClients, AnAnswerAfterTheCoreIsGoneIsDropped) {
  HeldLookups lookups;
  {
    TestCore t;
    t.core->hooks.resolve_ipv4_start = HeldLookups::start;
    ASSERT_TRUE(start_core(t.core, {"sorv-core", "-b", "-l", "-p", "0", "-t", "unix:" + t.dir.file("core.sock")}));
    ASSERT_EQ(lookups.hosts().size(), 1u);
  }
  const uint8_t found[4] = {10, 7, 7, 7};
  lookups.answer_all(found);
  EXPECT_TRUE(lookups.hosts().empty());
}

TEST(RelayApi, ListReportsEachStateAndRemoveClosesTheContextsOfItsClients) {
  ConnectedClient c;
  ASSERT_TRUE(c.setup()) << c.rc.t.out;
  sorv_core_ctx* core = c.rc.core();
  ApiApp admin(c.rc.pump(), c.rc.sock, "admin");
  ASSERT_EQ(admin.login({"quorin"}, true), "approved");
  struct Case {
    int state;
    const char* text;
  };
  const Case cases[] = {{0, "initial"},   {1, "connecting"}, {2, "open"},           {3, "read_session_id"},
                        {4, "connected"}, {5, "closing"},    {6, "wait_reconnect"}, {9, "unknown"}};
  // The loop leaves a client without a socket alone whatever its state.
  int sock = c.client->sock;
  c.client->sock = -1;
  for (const Case& k : cases) {
    c.client->state = k.state;
    Reply r = admin.call("relay.list");
    ASSERT_EQ(r.array_size(""), 1u);
    EXPECT_EQ(r.text("0.host"), c.relay.address());
    EXPECT_EQ(r.text("0.state"), k.text);
    EXPECT_EQ(r.boolean("0.connected"), k.state == 4 ? 1 : 0) << k.text;
    EXPECT_EQ(r.bytes("0.uid"), c.uid);
  }
  c.client->state = SORV_RELAY_CONNECTED;
  c.client->sock = sock;
  // A notice opens a context whose session connection is still under way
  // (the loop has not run); removing the relay closes it before the client
  // goes, and the loop then has nothing left that points at the client.
  const uint8_t notice = ':';
  sorv_relay_feed(core, c.client, &notice, 1);
  sorv_relay_process(core, c.client);
  ASSERT_EQ(c.rc.relayed().size(), 1u);
  EXPECT_EQ(c.rc.relayed()[0]->transport_state, SORV_TSTATE_CONNECTING);
  EXPECT_EQ(sorv_relay_remove_server(core, c.client->addr, c.relay.port), 1);
  EXPECT_TRUE(c.rc.relayed().empty());
  for (int i = 0; i < 10; i++) c.rc.pass();
  EXPECT_EQ(admin.call("relay.list").array_size(""), 0u);
  // Through the method: an address no client uses answers false.
  EXPECT_EQ(admin.call("relay.remove", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, c.relay.address().c_str()); })
                .boolean(""),
            0);
  sorv_relay_add_server(core, c.relay.address().c_str());
  sorv_relay_client* again = c.rc.clients().at(0);
  again->state = SORV_RELAY_CONNECTED;
  memcpy(again->session_id, kSession2, 10);
  sorv_relay_feed(core, again, &notice, 1);
  sorv_relay_process(core, again);
  ASSERT_EQ(c.rc.relayed().size(), 1u);
  EXPECT_EQ(admin.call("relay.remove", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, c.relay.address().c_str()); })
                .boolean(""),
            1);
  EXPECT_TRUE(c.rc.relayed().empty());
  EXPECT_TRUE(c.rc.clients().empty());
}
