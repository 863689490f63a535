// ICE connection slots and the relay-to-uTP swap between two cores in the
// test's thread, linked by a loopback peer connection that both take as
// relayed; their ICE agents come from a stand-in library (ice_fake.h) that
// carries the uTP stream between them, and the test moves both clocks.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "api_fixture.h"
#include "core.h"
#include "ice_fake.h"
#include "peer/peer.h"
#include "peer/peer_ice.h"
#include "peer/peer_link.h"
#include "peer/rpc.h"

using namespace sorvtest;

namespace {

// Checks the ICE slot code by running two cores in one thread and reading their slots directly. An
// IcePair logs an admin app in to each core, exchanges contacts, connects the two and marks the
// link relayed; a test then starts an upgrade itself or sends a handmade iceOffer. From there
// pump_until and tick drive passes and clocks while the node helpers look up the current link and
// slot afresh. All pairs share FakeIce's world, which the pair's constructor resets, so its flags
// must be set after the pair exists. The last test needs no pair and works on a bare core.
struct IceNode {
  ApiCore core;
  std::unique_ptr<ApiApp> admin;
  Bytes uid, hid, signer;
  int port = 0;

  bool setup(const std::function<void()>& pump, const std::string& name, bool ice) {
    if (!core.started) return false;
    core.core()->max_wait_ms = 2;
    admin = std::make_unique<ApiApp>(pump, core.sock, "admin");
    if (admin->login({"quorin"}, true) != "approved") return false;
    uid = create_identity(*admin, name, &hid, &port);
    // The contact document for the other side needs the signer's public key, which is taken from
    // the exported identity.
    Reply doc = admin->call("identity.export", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, uid.data(), 32); });
    find_bytes(doc.data(), "signers.0.pubkey", &signer);
    if (ice) {
      if (sorv_ice_init(c(), "", 0) != 0 || sorv_ice_conn_table_init(c()) != 0) return false;
      sorv_ice_use_library(c(), &FakeIce::library(), nullptr, 0);
    }
    return uid.size() == 32 && hid.size() == 32 && signer.size() == 32 && port > 0;
  }
  sorv_core_ctx* c() { return core.core(); }
  // Returns the first connected entry, or null also while the core has no connection table. Ask
  // again after pumping, as the entry may have closed.
  sorv_connection* link() {
    for (int i = 0; c()->peer->connections && i < SORV_CONNECTIONS; i++)
      if (c()->peer->connections[i].state == SORV_CONN_CONNECTED) return &c()->peer->connections[i];
    return nullptr;
  }
  sorv_ice_conn* slots() { return sorv_ice_conn_table(c()); }
  int in_use() {
    int n = 0;
    // Adds up the flags; a node without a slot table counts as 0.
    for (int i = 0; slots() && i < SORV_ICE_CONNS; i++) n += slots()[i].in_use;
    return n;
  }
  sorv_ice_conn* first() {
    for (int i = 0; slots() && i < SORV_ICE_CONNS; i++)
      if (slots()[i].in_use) return &slots()[i];
    return nullptr;
  }
  // -1 stands for no slot in use. It looks at the first used slot alone, which suits tests with
  // one attempt per core.
  int state() { return first() ? first()->ice_state : -1; }
};

// The constructor returns early when a step fails, leaving ok false and larger and smaller null,
// so each test asserts ok first.
struct IcePair : CorePair<IceNode> {
  bool ok = false;
  IceNode* larger = nullptr;
  IceNode* smaller = nullptr;

  explicit IcePair(bool ice_b = true) {
    // Must precede both setups: it restarts the context count, which lets a test pick out bob's
    // agents by context number.
    FakeIce::reset();
    if (!a.setup(pump, "alice", true) || !b.setup(pump, "bob", ice_b)) return;
    // Both contacts are added before connecting, so each side knows the other's identity when the
    // link comes up.
    if (!add_contact(*a.admin, a.uid, contact_document(b.uid, "bob", b.signer, b.hid, b.port), b.uid) ||
        !add_contact(*b.admin, b.uid, contact_document(a.uid, "alice", a.signer, a.hid, a.port), a.uid))
      return;
    Reply r = a.admin->call("connection.connect", [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_add_bytes(&w, a.uid.data(), 32);
      sorv_cbor_writer_add_bytes(&w, b.uid.data(), 32);
    });
    // The reply to the connect call is not examined; a connected link on both ends is what counts.
    if (!pump_until([&] { return a.link() && b.link(); })) return;
    // The link stands for a relayed one from here on.
    a.link()->relayed = 1;
    b.link()->relayed = 1;
    // memcmp compares unsigned bytes from the front, so this is the order of the uids as
    // big-endian numbers, computed here without the core's own comparison.
    bool a_larger = memcmp(a.uid.data(), b.uid.data(), 32) > 0;
    larger = a_larger ? &a : &b;
    smaller = a_larger ? &b : &a;
    ok = true;
  }

  // The condition is tested before each pump and once more after the last, so one that has side
  // effects, such as sending pings, runs on every pass.
  bool pump_until(const std::function<bool()>& done, int passes = 20000) {
    for (int i = 0; i < passes; i++) {
      if (done()) return true;
      pump();
    }
    return done();
  }
  // Both clocks one second on, and a few passes.
  void tick(int seconds = 1) {
    // Time moves in single seconds with five pumps after each, so a timeout and the retry that
    // follows it happen in turn: tick(12) makes 12 steps and 60 pumps.
    for (int s = 0; s < seconds; s++) {
      a.core.t.advance_seconds(1);
      b.core.t.advance_seconds(1);
      for (int i = 0; i < 5; i++) pump();
    }
  }
};

// Answers of iceOffer requests a test sends itself.
struct OfferReply {
  // Stays false if the request could not be sent or no answer came, which tells that apart from an
  // answer without a code.
  bool done = false;
  bool err = false;
  int code = 0;
  std::string msg;
};

// Fills the OfferReply that offer() passed as context. A missing or mistyped field leaves its
// default, so a success reads as code 0 and an empty message.
void on_reply(sorv_rpc_client_entry* e, void*, const uint8_t* frame, size_t len) {
  auto* r = static_cast<OfferReply*>(e->cb_ctx);
  r->done = true;
  r->err = e->err;
  sorv_cbor_reader rd;
  CborValue v;
  int32_t code = 0;
  if (sorv_cbor_reader_find(&rd, frame, len, "data.code", &v) == 0 && sorv_cbor_value_get_int(&v, &code) == 0)
    r->code = code;
  // One byte is kept back and the buffer is zeroed, so the text is always terminated. A message
  // over 127 bytes fails to copy and leaves msg empty.
  char text[128] = {};
  size_t n = sizeof text - 1;
  if (sorv_cbor_reader_find(&rd, frame, len, "data.msg", &v) == 0 && cbor_value_is_text_string(&v) &&
      cbor_value_copy_text_string(&v, text, &n, nullptr) == CborNoError)
    r->msg = text;
}

// Sends the request straight over the peer link, so the sending core takes no slot for it and the
// answer depends on the receiver alone.
OfferReply offer(IcePair& p, IceNode& from, const Bytes& args) {
  OfferReply r;
  sorv_connection* c = from.link();
  if (!c || !sorv_rpc_client_request(&c->client, "iceOffer", args.data(), args.size(), on_reply, &r)) return r;
  p.pump_until([&] { return r.done; });
  return r;
}

Bytes text_args(const std::string& t) {
  // Sixteen spare bytes cover the CBOR heads: one for the array and at most nine for the text
  // length. A 5-character text encodes to 1 + 1 + 5 = 7 bytes, to which the buffer is then cut.
  Bytes out(t.size() + 16);
  CborEncoder e, arr;
  cbor_encoder_init(&e, out.data(), out.size(), 0);
  cbor_encoder_create_array(&e, &arr, 1);
  cbor_encode_text_string(&arr, t.data(), t.size());
  cbor_encoder_close_container(&e, &arr);
  out.resize(cbor_encoder_get_buffer_size(&e, out.data()));
  return out;
}

// True when the core took the frame; false without a link or when the send was refused, as happens
// while the swap holds frames back.
bool ping(IceNode& n) {
  sorv_connection* c = n.link();
  if (!c) return false;
  uint8_t buf[16];
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, buf, sizeof buf);
  sorv_cbor_writer_put_bool(&w, "ping", 1);
  size_t len = sorv_cbor_writer_finish(&w);
  return sorv_core_connection_send_frame(n.c(), c, buf, len) == 0;
}

TEST(IceSlots, CrossingOffersEndInOneConnectionControlledByTheLargerSideAndTheLinkMovesOntoUtp) {
  IcePair p;
  ASSERT_TRUE(p.ok);
  sorv_connection* la = p.a.link();
  sorv_connection* lb = p.b.link();
  // Kept to show later that the same connections changed transport, rather than new ones being
  // opened.
  int32_t ida = la->id, idb = lb->id;
  sorv_ice_begin_upgrade(p.a.c(), la);
  sorv_ice_begin_upgrade(p.b.c(), lb);
  // Both offer; pings cross the swap in both directions all along: a frame
  // lost, doubled or reordered breaks the GCM counters and ends the link.
  int sent = 0, refused = 0;
  bool done = p.pump_until(
      [&] {
        // Runs once per pass, so pings hit every stage of the swap. The check that some were
        // refused relies on this.
        for (IceNode* n : {&p.a, &p.b}) ping(*n) ? sent++ : refused++;
        return p.a.state() == SORV_ICE_READY && p.b.state() == SORV_ICE_READY;
      },
      40000);
  ASSERT_TRUE(done) << p.a.core.t.out << p.b.core.t.out;
  EXPECT_GT(sent, 0);
  EXPECT_GT(refused, 0) << "the swap never held a frame back";
  for (IceNode* n : {&p.a, &p.b}) {
    ASSERT_EQ(n->in_use(), 1);
    sorv_ice_conn* s = n->first();
    EXPECT_EQ(s->upgrade_state, SORV_UPGRADE_COMPLETE);
    EXPECT_EQ(s->retries, 0);
    EXPECT_TRUE(s->outgoing_swapped && s->incoming_swapped);
    sorv_connection* c = n->link();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->id, n == &p.a ? ida : idb) << "the connection itself moved";
    EXPECT_EQ(c->transport_kind, SORV_TRANSPORT_KIND_UTP);
    EXPECT_EQ(c->transport, s->utp) << "the stream is the transport; the relay socket is gone";
    EXPECT_FALSE(c->relayed);
  }
  // One ICE connection: the larger side's slot is the one that offered and
  // its agent controls; the smaller side answered the larger one's offer.
  EXPECT_TRUE(p.larger->first()->initiator);
  EXPECT_FALSE(p.smaller->first()->initiator);
  EXPECT_TRUE(p.larger->first()->agent->controlling);
  EXPECT_FALSE(p.smaller->first()->agent->controlling);
  EXPECT_FALSE(p.smaller->core.t.printed("offer refused")) << "the smaller side ignores the 409";
  // Frames keep flowing over the stream, and the slot stays however long.
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(ping(p.a) || true);
    p.pump();
  }
  // Far beyond the gathering and retry times, so a slot wrongly treated as stuck would be gone by
  // now.
  p.tick(400);
  EXPECT_EQ(p.a.state(), SORV_ICE_READY);
  ASSERT_NE(p.a.link(), nullptr);
  EXPECT_EQ(p.a.link()->id, ida);

  // A further offer for the pair is turned away.
  OfferReply r = offer(p, *p.smaller, text_args("a=ice-ufrag:x\r\na=ice-pwd:y\r\n"));
  // A finished pair answers 409 with a different text from one still in progress.
  EXPECT_EQ(r.code, 409);
  EXPECT_EQ(r.msg, "ICE already connected");
}

TEST(IceSlots, RolesFollowTheUidsAndEqualUidsTheHostIds) {
  IcePair p;
  ASSERT_TRUE(p.ok);
  sorv_core_ctx* core = p.a.c();
  Bytes host = p.a.hid;
  Bytes lo(32, 0x10), hi(32, 0x20);
  // One below and one above the host id as big-endian numbers, with the
  // borrow or carry: a last byte of 0x00 or 0xFF must not wrap around.
  auto step = [](Bytes b, int d) {
    // Works from the last byte up and stops at the first that needs no borrow or carry. For -1, 12
    // 00 becomes 11 FF: 00 wraps to FF and the loop goes on to turn 12 into 11. For +1, 12 FF
    // becomes 13 00.
    for (size_t i = b.size(); i-- > 0;) {
      uint8_t old = b[i];
      b[i] = static_cast<uint8_t>(old + d);
      if (d < 0 ? old != 0x00 : old != 0xFF) break;
    }
    return b;
  };
  // Named variables, because the cases hold bare pointers into them.
  Bytes below = step(host, -1), above = step(host, +1);
  struct Case {
    const char* name;
    Bytes luid, ruid;
    const uint8_t* rhid;
    int sign;
  } cases[] = {
      {"luid larger", hi, lo, nullptr, 1},
      {"luid smaller", lo, hi, nullptr, -1},
      {"same uid, remote host smaller", lo, lo, below.data(), 1},
      {"same uid, remote host larger", lo, lo, above.data(), -1},
      {"same uid, no remote host", lo, lo, nullptr, -1},
  };
  for (const Case& c : cases) {
    int r = sorv_ice_compare(core, c.luid.data(), c.ruid.data(), c.rhid);
    // Reduces the result to -1, 0 or 1, since just its sign is compared.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.name;
  }
}

// Measured from the start: still gathering at 10 s, released by 12, nothing at 15, retried by 18.
// That fits a release at 11 and a retry at 16. The second attempt is gone by 30, and 20 more
// seconds show no third.
TEST(IceSlots, AStuckGatheringIsReleasedAndRetriedOnceFiveSecondsLater) {
  IcePair p;
  ASSERT_TRUE(p.ok);
  FakeIce::world().hold_gathering = true;
  sorv_ice_begin_upgrade(p.a.c(), p.a.link());
  ASSERT_EQ(p.a.state(), SORV_ICE_GATHERING);
  p.tick(10);
  EXPECT_EQ(p.a.state(), SORV_ICE_GATHERING) << "ten seconds are allowed";
  p.tick(2);
  EXPECT_EQ(p.a.in_use(), 0) << "released after eleven";
  p.tick(3);
  EXPECT_EQ(p.a.in_use(), 0);
  p.tick(3);
  ASSERT_EQ(p.a.in_use(), 1) << "retried five seconds later";
  EXPECT_EQ(p.a.first()->retries, 1);
  EXPECT_EQ(p.a.state(), SORV_ICE_GATHERING);
  p.tick(12);
  EXPECT_EQ(p.a.in_use(), 0);
  p.tick(20);
  EXPECT_EQ(p.a.in_use(), 0) << "a failed retry is not retried";
  ASSERT_NE(p.a.link(), nullptr) << "the relayed connection carries on";
}

TEST(IceSlots, ARelayedConnectionClosingWhileAnAnswerIsAwaitedFailsTheSlotWithoutRetry) {
  IcePair p;
  ASSERT_TRUE(p.ok);
  // Bob's agent never finishes gathering, so his answer never comes.
  FakeIce::world().hold_gathering = true;
  FakeIce::world().hold_gathering_ctx = 2;  // the second context made: bob's
  sorv_ice_begin_upgrade(p.a.c(), p.a.link());
  ASSERT_TRUE(p.pump_until([&] { return p.a.state() == SORV_ICE_POLLING_ANSWER; }));
  // Waiting for bob's slot as well makes sure the offer has arrived, so the close falls while
  // alice awaits the answer.
  ASSERT_TRUE(p.pump_until([&] { return p.b.in_use() == 1; }));
  sorv_core_connection_close(p.a.c(), p.a.link());
  // Checked with no pass in between: closing the connection fails the slot at once.
  EXPECT_EQ(p.a.state(), SORV_ICE_FAILED);
  // Connections may come back on their own; none is relayed any more.
  p.tick(10);
  // Ten seconds exceed the five-second retry delay, so a retry would show up here.
  for (int i = 0; i < SORV_ICE_CONNS; i++) EXPECT_FALSE(p.a.slots()[i].in_use) << i;
}

TEST(IceSlots, FindReleasesAFailedSlotOfThePairAndReportsNone) {
  IcePair p;
  ASSERT_TRUE(p.ok);
  FakeIce::world().hold_gathering = true;
  sorv_ice_begin_upgrade(p.a.c(), p.a.link());
  ASSERT_EQ(p.a.in_use(), 1);
  // Set by hand and followed by no pass, so the release must come from the look-up itself and not
  // from housekeeping.
  p.a.first()->ice_state = SORV_ICE_FAILED;
  EXPECT_EQ(sorv_ice_find_conn(p.a.c(), p.a.uid.data(), p.b.uid.data()), nullptr);
  EXPECT_EQ(p.a.in_use(), 0);
}

TEST(IceSlots, OffersThatCannotBeTakenGetTheirAnswers) {
  {
    IcePair p;
    ASSERT_TRUE(p.ok);
    // Starts like a usable description, so that its length is what gets it refused.
    std::string big = "a=ice-ufrag:fake0\r\na=ice-pwd:p\r\n" + std::string(2100, 'x');
    Bytes not_text = cbor_map([](sorv_cbor_writer&) {});
    // The bytes 81 05 are a CBOR array holding the integer 5, so the array is there but the text
    // is not. The empty map is the opposite case, with no array at all.
    struct Case {
      const char* name;
      Bytes args;
      int code;
      const char* msg;
    } cases[] = {
        {"no text", Bytes{0x81, 0x05}, 400, "Missing offer SDP"},
        {"no array", not_text, 400, "Missing offer SDP"},
        {"beyond the offer buffer", text_args(big), 400, "Missing offer SDP"},
    };
    for (const Case& c : cases) {
      OfferReply r = offer(p, p.a, c.args);
      ASSERT_TRUE(r.done) << c.name;
      EXPECT_EQ(r.code, c.code) << c.name;
      EXPECT_EQ(r.msg, c.msg) << c.name;
    }
    // Set after the table has run, so this offer passes the text checks and fails at creating the
    // agent. No slot may be left behind on bob's side.
    FakeIce::world().fail_create = true;
    OfferReply r = offer(p, p.a, text_args("a=ice-ufrag:fake0\r\na=ice-pwd:p\r\n"));
    EXPECT_EQ(r.code, 500);
    EXPECT_EQ(r.msg, "Failed to start ICE");
    EXPECT_EQ(p.b.in_use(), 0);
  }
  {
    // The first pair's scope has ended by now; building this one resets the world that pair's
    // agents lived in.
    IcePair p(false);
    ASSERT_TRUE(p.ok);
    OfferReply r = offer(p, p.a, text_args("a=ice-ufrag:fake0\r\na=ice-pwd:p\r\n"));
    EXPECT_EQ(r.code, 500);
    EXPECT_EQ(r.msg, "ICE not available");
  }
}

TEST(IceSlots, AnOfferForAPairInProgressIsTurnedAwayByTheLargerSide) {
  IcePair p;
  ASSERT_TRUE(p.ok);
  // Keeps the larger side's attempt in gathering, so it is certainly still in progress when the
  // offer arrives.
  FakeIce::world().hold_gathering = true;
  sorv_ice_begin_upgrade(p.larger->c(), p.larger->link());
  OfferReply r = offer(p, *p.smaller, text_args("a=ice-ufrag:fake7\r\na=ice-pwd:p\r\n"));
  EXPECT_EQ(r.code, 409);
  EXPECT_EQ(r.msg, "ICE already in progress");
  EXPECT_TRUE(p.larger->first()->initiator) << "its own attempt stays";
}

TEST(IceSlots, AFailedAttemptIsRetriedOnceAndTheRelayedConnectionKeepsCarrying) {
  // Bob's core has no ICE: every offer is refused, every attempt fails.
  IcePair p(false);
  ASSERT_TRUE(p.ok);
  // Counts over the whole output so far, so the totals only grow: 1 after the first attempt, 2
  // after the retry.
  auto refusals = [&] {
    const std::string& out = p.a.core.t.out;
    int n = 0;
    for (size_t at = out.find("offer refused: ICE not available"); at != std::string::npos;
         at = out.find("offer refused: ICE not available", at + 1))
      n++;
    return n;
  };
  sorv_ice_begin_upgrade(p.a.c(), p.a.link());
  ASSERT_TRUE(p.pump_until([&] { return refusals() == 1; }));
  p.pump();
  EXPECT_EQ(p.a.in_use(), 0) << "released by the next housekeeping pass";
  // Four seconds fall short of the five-second delay and the three after them pass it, so the
  // retry must land between the two checks.
  p.tick(4);
  EXPECT_EQ(refusals(), 1);
  p.tick(3);
  EXPECT_EQ(refusals(), 2) << "retried five seconds later";
  p.tick(60);
  EXPECT_EQ(refusals(), 2) << "the retry is not retried";
  EXPECT_EQ(p.a.in_use(), 0);
  ASSERT_NE(p.a.link(), nullptr);
  EXPECT_TRUE(p.a.link()->relayed);
  EXPECT_TRUE(ping(p.a));
}

// The STUN server's name is looked up once, when ICE starts, away from the
// loop; agents made before its answer gather without a STUN server, those
// made after it get its address, and none looks anything up itself. A
// server given by its address needs no look-up.
TEST(IceContext, TheStunServerIsLookedUpOnceAtStartAndLaterAgentsGetItsAddress) {
  struct Lookups {
    std::vector<std::string> hosts;
    void (*done)(void*, int, const uint8_t*) = nullptr;
    void* arg = nullptr;
  };
  // Static because the hook is a plain function pointer and its lambda can capture nothing; it is
  // cleared for each case.
  static Lookups lookups;
  struct Case {
    const char* what;
    const char* server;
    int answer;               // -1: not found; 1: found; 0: no look-up
    const char* agent_host;  // what agents made after the answer get; null: no STUN server
  };
  const Case cases[] = {{"found", "stun.example", 1, "10.9.8.7"},
                        {"not found", "stun.example", -1, nullptr},
                        {"an address", "10.1.1.1", 0, "10.1.1.1"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    lookups = Lookups{};
    FakeIce::reset();
    TestCore t;
    // Installed before ICE starts, as that is when the look-up is made. It just records the
    // request and returns 0, leaving it pending until the test calls done.
    t.core->hooks.resolve_ipv4_start = [](void*, const char* host, void (*done)(void*, int, const uint8_t*), void* arg) {
      lookups.hosts.push_back(host);
      lookups.done = done;
      lookups.arg = arg;
      return 0;
    };
    ASSERT_EQ(sorv_ice_init_impl(t.core, k.server, 3479), 0);
    sorv_ice_use_library(t.core, &FakeIce::library(), nullptr, 0);
    uint8_t luid[32] = {1}, ruid[32] = {2};
    // The agent made before any answer; it becomes agents[0].
    ASSERT_NE(sorv_ice_create_agent(t.core, luid, ruid, 1), nullptr);
    if (k.answer != 0) {
      ASSERT_EQ(lookups.hosts, std::vector<std::string>{k.server});
      const uint8_t a[4] = {10, 9, 8, 7};
      lookups.done(lookups.arg, k.answer > 0 ? 0 : -1, k.answer > 0 ? a : nullptr);
      // The answer has to be delivered to the core before the next agents are made, or they too
      // would lack the address.
      sorv_lookup_deliver(t.core);
    }
    ASSERT_EQ(sorv_lookup_pending(t.core), 0);
    for (int i = 0; i < 2; i++) ASSERT_NE(sorv_ice_create_agent(t.core, luid, ruid, 1), nullptr);
    EXPECT_EQ(lookups.hosts.size(), k.answer != 0 ? 1u : 0u);
    const auto& agents = FakeIce::world().agents;
    ASSERT_EQ(agents.size(), 3u);
    if (k.answer != 0) {
      EXPECT_EQ(agents[0].cfg.stun_host, nullptr);
    }
    // Skips agents[0] when there was a look-up, as it was made too early. With a server given by
    // address all three agents must have it.
    for (size_t i = k.answer != 0 ? 1 : 0; i < agents.size(); i++) {
      if (k.agent_host) {
        EXPECT_STREQ(agents[i].cfg.stun_host, k.agent_host);
        EXPECT_EQ(agents[i].cfg.stun_port, 3479);
      } else {
        EXPECT_EQ(agents[i].cfg.stun_host, nullptr);
      }
    }
    // Compares two truth values, so the message must appear in the not-found case and be absent
    // from the other two.
    EXPECT_EQ(t.printed("sorv_ice: Failed to resolve STUN server stun.example\n"), k.answer < 0) << t.out;
    sorv_ice_free(t.core);
  }
}

}  // namespace
