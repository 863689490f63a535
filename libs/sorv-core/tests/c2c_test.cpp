// Two cores in the test's thread, each with an admin app and a "chat" app
// over real sockets, linked by a loopback peer connection: service notices,
// payloads between the apps, the core-to-core RPC checks, and the upkeep of
// the link under injected clocks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "core.h"
#include "store/identity_db.h"
#include "peer/peer.h"
#include "peer/peer_c2c.h"
#include "peer/peer_link.h"
#include "peer/rpc.h"

namespace c2c_test {

using namespace sorvtest;

namespace {

// Runs `step` until `done` holds, however slow the machine: a pass waits
// at most a few milliseconds for its descriptors, so a count of passes is
// a time limit in disguise, and loopback bytes can take longer than that
// to arrive on a busy machine. False after a minute (a bound only for a
// core that never gets there).
bool pump_until(const std::function<void()>& step, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    step();
  }
  return true;
}

struct Node {
  ApiCore core;
  std::unique_ptr<ApiApp> admin, chat;
  Bytes uid, hid, signer;
  int port = 0;

  bool setup(const std::function<void()>& pump, const std::string& name) {
    if (!core.started) return false;
    admin = std::make_unique<ApiApp>(pump, core.sock, "admin");
    if (admin->login({"quorin"}, true) != "approved") return false;
    uid = create_identity(*admin, name, &hid, &port);
    Reply doc = admin->call("identity.export", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, uid.data(), 32); });
    find_bytes(doc.data(), "signers.0.pubkey", &signer);
    return uid.size() == 32 && hid.size() == 32 && signer.size() == 32 && port > 0;
  }

  Bytes document(const std::string& name) const {
    return contact_document(uid, name, signer, hid, port);
  }

  bool add_contact(const Bytes& doc, const Bytes& ruid) { return sorvtest::add_contact(*admin, uid, doc, ruid); }

  // An app of `protocols` approved, granted this identity and allowed to deal
  // with `contact`.
  std::unique_ptr<ApiApp> app(const std::function<void()>& pump, const std::string& name,
                              const std::vector<std::string>& protocols, const Bytes& contact) {
    auto a = std::make_unique<ApiApp>(pump, core.sock, name);
    if (a->login(protocols, false) != "pending") return nullptr;
    Bytes id = a->app.app_id();
    admin->call("app.approve", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, id.data(), 32); });
    if (a->wait_auth() != "approved" || !a->finish_ready()) return nullptr;
    bool granted = admin->call("app.grantIdentity", [&](sorv_cbor_writer& w) {
                          sorv_cbor_writer_add_bytes(&w, id.data(), 32);
                          sorv_cbor_writer_add_bytes(&w, uid.data(), 32);
                        }).boolean("") == 1;
    bool allowed = allow_contact(*admin, id, uid, contact);
    return granted && allowed ? std::move(a) : nullptr;
  }

  sorv_connection* link() {
    for (int i = 0; core.core()->peer->connections && i < SORV_CONNECTIONS; i++) {
      sorv_connection* c = &core.core()->peer->connections[i];
      if (c->state == SORV_CONN_CONNECTED) return c;
    }
    return nullptr;
  }
};

// The keys of the notice's inner map, in order.
std::vector<std::string> peer_keys(const Bytes& p) {
  std::vector<std::string> keys;
  sorv_cbor_reader r;
  CborValue v, it;
  if (sorv_cbor_reader_find(&r, p.data(), p.size(), "peer", &v) != 0 || !cbor_value_is_map(&v)) return keys;
  cbor_value_enter_container(&v, &it);
  while (!cbor_value_at_end(&it)) {
    char buf[32];
    size_t n = sizeof buf;
    cbor_value_copy_text_string(&it, buf, &n, &it);
    keys.emplace_back(buf, n);
    cbor_value_advance(&it);
  }
  return keys;
}

// Alice's and Bob's cores, linked, with a "chat" app on each side.
struct Mesh : CorePair<Node> {
  bool ok = false;

  // Without `chat`, the two cores only know each other.
  explicit Mesh(bool chat = true) {
    // Both clocks move only when a test moves them; a pass with nothing to
    // do need not wait long for its descriptors.
    a.core.core()->max_wait_ms = 2;
    b.core.core()->max_wait_ms = 2;
    if (!a.setup(pump, "alice") || !b.setup(pump, "bob")) return;
    if (!a.add_contact(b.document("bob"), b.uid) || !b.add_contact(a.document("alice"), a.uid)) return;
    if (!chat) {
      ok = true;
      return;
    }
    a.chat = a.app(pump, "chat-a", {"chat"}, b.uid);
    b.chat = b.app(pump, "chat-b", {"chat"}, a.uid);
    ok = a.chat && b.chat;
  }

  bool connect() {
    Reply r = a.admin->call("connection.connect", [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_add_bytes(&w, a.uid.data(), 32);
      sorv_cbor_writer_add_bytes(&w, b.uid.data(), 32);
    });
    if (r.integer("attempts") != 1) return false;
    return pump_until(pump, [&] { return a.link() && b.link(); });
  }

  Reply send(ApiApp& from, Node& self, Node& other, const Bytes& rsid, const Bytes& payload) {
    return from.call("peer.send", [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_begin_map_item(&w);
      sorv_cbor_writer_put_bytes(&w, "luid", self.uid.data(), 32);
      sorv_cbor_writer_put_bytes(&w, "ruid", other.uid.data(), 32);
      sorv_cbor_writer_put_bytes(&w, "rhid", other.hid.data(), 32);
      sorv_cbor_writer_put_bytes(&w, "rsid", rsid.data(), 32);
      sorv_cbor_writer_put_text(&w, "protocol", "chat");
      sorv_cbor_writer_end(&w);
      sorv_cbor_writer_add_bytes(&w, payload.data(), payload.size());
    });
  }
};

}  // namespace

TEST(CoreToCore, LinkedAppsHearOfEachOtherAndExchangePayloads) {
  Mesh m;
  ASSERT_TRUE(m.ok) << m.a.core.t.out << m.b.core.t.out;
  ASSERT_TRUE(m.connect()) << m.a.core.t.out;
  struct Side {
    Node* self;
    Node* other;
  };
  for (const Side& s : {Side{&m.a, &m.b}, Side{&m.b, &m.a}}) {
    Bytes notice;
    ASSERT_TRUE(s.self->chat->wait_frame([](const Bytes& p) { return peer_notice(p, true); }, &notice))
        << s.self->core.t.out;
    EXPECT_EQ(peer_keys(notice), (std::vector<std::string>{"luid", "ruid", "rhid", "rsid", "protocol", "online"}));
    Bytes x;
    EXPECT_TRUE(find_bytes(notice, "peer.luid", &x) && x == s.self->uid);
    EXPECT_TRUE(find_bytes(notice, "peer.ruid", &x) && x == s.other->uid);
    EXPECT_TRUE(find_bytes(notice, "peer.rhid", &x) && x == s.other->hid);
    EXPECT_TRUE(find_bytes(notice, "peer.rsid", &x) && x == s.other->chat->app.app_id());
  }
  // A 64 KiB payload arrives whole as a frame from the other app.
  Bytes payload(65536);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(m.send(*m.a.chat, m.a, m.b, m.b.chat->app.app_id(), payload).ok());
  Bytes got;
  ASSERT_TRUE(m.b.chat->wait_frame(
      [](const Bytes& p) {
        std::string t;
        return find_text(p, "type", &t) && t == "frame";
      },
      &got));
  Bytes data, rsid;
  EXPECT_TRUE(find_bytes(got, "data", &data) && data == payload);
  EXPECT_TRUE(find_bytes(got, "peer.rsid", &rsid) && rsid == m.a.chat->app.app_id());
  // Numbered payloads keep their order.
  for (int i = 0; i < 200; i++) {
    Bytes p = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    Reply r = m.send(*m.a.chat, m.a, m.b, m.b.chat->app.app_id(), p);
    ASSERT_TRUE(r.ok()) << i << " code " << r.code();
  }
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(m.b.chat->wait_frame(
        [](const Bytes& p) {
          std::string t;
          return find_text(p, "type", &t) && t == "frame";
        },
        &got))
        << i;
    ASSERT_TRUE(find_bytes(got, "data", &data));
    EXPECT_EQ(data, (Bytes{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)})) << i;
  }
  // The app goes away: the other side hears it is offline.
  m.b.chat.reset();
  Bytes off;
  EXPECT_TRUE(m.a.chat->wait_frame([](const Bytes& p) { return peer_notice(p, false); }, &off)) << m.a.core.t.out;
}

namespace {

// What the calling core heard back from the other one.
struct Answers {
  std::vector<Bytes> frames;
  static void take(sorv_rpc_client_entry* e, void*, const uint8_t* f, size_t n) {
    static_cast<Answers*>(e->cb_ctx)->frames.emplace_back(f, f + n);
  }
};

Bytes args_of(const std::function<void(CborEncoder*)>& fill) {
  Bytes buf(70000);
  CborEncoder e, arr;
  cbor_encoder_init(&e, buf.data(), buf.size(), 0);
  cbor_encoder_create_array(&e, &arr, CborIndefiniteLength);
  fill(&arr);
  cbor_encoder_close_container(&e, &arr);
  buf.resize(cbor_encoder_get_buffer_size(&e, buf.data()));
  return buf;
}

void put_bytes(CborEncoder* e, const Bytes& b) { cbor_encode_byte_string(e, b.data(), b.size()); }

}  // namespace

TEST(CoreToCore, SendChecksItsArgumentsAndDropsWhatTheTargetMayNotHear) {
  Mesh m;
  ASSERT_TRUE(m.ok) << m.a.core.t.out << m.b.core.t.out;
  ASSERT_TRUE(m.connect());
  const Bytes me = m.a.chat->app.app_id(), target = m.b.chat->app.app_id(), data = {1, 2, 3};
  // An indefinite-length byte string cannot be located in the message.
  const Bytes chunked = {0x5f, 0x42, 1, 2, 0x41, 3, 0xff};
  struct Case {
    const char* what;
    std::function<void(CborEncoder*)> args;
    const char* msg;  // null: acknowledged
    bool chunked_payload = false;
  };
  const std::vector<Case> cases = {
      {"short rsid", [&](CborEncoder* e) { put_bytes(e, Bytes(31, 1)); put_bytes(e, target); cbor_encode_text_stringz(e, "chat"); put_bytes(e, data); }, "rsid not Buffer(32)."},
      {"rsid missing", [&](CborEncoder* e) { cbor_encode_text_stringz(e, "x"); }, "rsid not Buffer."},
      {"lsid as text", [&](CborEncoder* e) { put_bytes(e, me); cbor_encode_text_stringz(e, "lsid"); cbor_encode_text_stringz(e, "chat"); put_bytes(e, data); }, "lsid not Buffer."},
      {"short lsid", [&](CborEncoder* e) { put_bytes(e, me); put_bytes(e, Bytes(33, 1)); cbor_encode_text_stringz(e, "chat"); put_bytes(e, data); }, "lsid not Buffer(32)."},
      {"protocol as integer", [&](CborEncoder* e) { put_bytes(e, me); put_bytes(e, target); cbor_encode_int(e, 7); put_bytes(e, data); }, "Protocol not string."},
      {"payload as text", [&](CborEncoder* e) { put_bytes(e, me); put_bytes(e, target); cbor_encode_text_stringz(e, "chat"); cbor_encode_text_stringz(e, "hi"); }, "payload not Buffer."},
      {"chunked payload", [&](CborEncoder* e) { put_bytes(e, me); put_bytes(e, target); cbor_encode_text_stringz(e, "chat"); }, "Invalid payload encoding.", true},
      {"unknown target", [&](CborEncoder* e) { put_bytes(e, me); put_bytes(e, Bytes(32, 0x77)); cbor_encode_text_stringz(e, "chat"); put_bytes(e, data); }, nullptr},
  };
  sorv_connection* c = m.a.link();
  for (const Case& k : cases) {
    Answers got;
    Bytes args = args_of(k.args);
    if (k.chunked_payload) args.insert(args.end() - 1, chunked.begin(), chunked.end());
    ASSERT_NE(sorv_rpc_client_request(&c->client, "send", args.data(), args.size(), Answers::take, &got), nullptr);
    pump_until(m.pump, [&] { return !got.frames.empty(); });
    ASSERT_EQ(got.frames.size(), 1u) << k.what;
    Reply r{got.frames[0]};
    if (k.msg) {
      EXPECT_EQ(r.code(), 41) << k.what;
      std::string msg;
      EXPECT_TRUE(find_text(r.frame, "data.msg", &msg) && msg == k.msg) << k.what << ": " << msg;
    } else {
      EXPECT_TRUE(r.ok()) << k.what;
    }
  }
  // Nothing reached the app from any of them.
  m.b.chat->drain();
  for (const Bytes& p : m.b.chat->inbox) {
    std::string t;
    EXPECT_FALSE(find_text(p, "type", &t) && t == "frame");
  }
}

TEST(CoreToCore, OnlyTheFourMethodsAreCalledAndOnlyToCall) {
  Mesh m;
  ASSERT_TRUE(m.ok);
  ASSERT_TRUE(m.connect());
  sorv_rpc_server* s = m.b.core.core()->peer->c2c_server;
  ASSERT_NE(s, nullptr);
  sorv_rpc_server_request req{};
  req.server = s;
  req.caller = m.b.link();
  static bool allowed;
  auto cont = [](sorv_rpc_server_request*, bool ok) { allowed = ok; };
  struct Case {
    const char* op;
    const char* action;
    bool want;
  };
  for (const Case& k : {Case{"send", "call", true}, Case{"peers", "call", true}, Case{"signals", "call", true},
                        Case{"iceOffer", "call", true}, Case{"connection.list", "call", false},
                        Case{"send", "write", false}}) {
    allowed = !k.want;
    s->acl(&req, k.op, k.action, cont);
    EXPECT_EQ(allowed, k.want) << k.op << " " << k.action;
  }
  EXPECT_TRUE(m.b.core.t.printed("core2core ACL check for op send, test for illegal permission write\n"));
  // An app method is not reachable from a peer core.
  Answers got;
  sorv_connection* c = m.a.link();
  sorv_rpc_client_request(&c->client, "identity.list", nullptr, 0, Answers::take, &got);
  pump_until(m.pump, [&] { return !got.frames.empty(); });
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(Reply{got.frames[0]}.code(), 8);
  // An offer is refused while the core has no ICE.
  got.frames.clear();
  Bytes args = args_of([](CborEncoder* e) { cbor_encode_text_stringz(e, "v=0"); });
  sorv_rpc_client_request(&c->client, "iceOffer", args.data(), args.size(), Answers::take, &got);
  pump_until(m.pump, [&] { return !got.frames.empty(); });
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(Reply{got.frames[0]}.code(), 500);
}

TEST(CoreToCore, MessagesAreSizedAndRepeatedServiceRequestsDoNotPileUp) {
  Mesh m;
  ASSERT_TRUE(m.ok);
  ASSERT_TRUE(m.connect());
  sorv_connection* ca = m.a.link();
  sorv_connection* cb = m.b.link();
  struct Case {
    size_t len;
    bool sent;
  };
  for (const Case& k : {Case{SORV_C2C_MAX_MESSAGE, true}, Case{SORV_C2C_MAX_MESSAGE + 1, false}}) {
    Bytes body(k.len, 0x41);
    m.a.core.t.take();
    uint32_t before = ca->bytes_out;
    EXPECT_EQ(sorv_core_rpc_client_send(&ca->client, body.data(), body.size()), k.sent ? 0 : -1);
    EXPECT_EQ(ca->bytes_out > before, k.sent) << k.len;
    EXPECT_EQ(m.a.core.t.printed("sorv_core_rpc_client_send: request too large\n"), !k.sent);
    sorv_rpc_server_request req{};
    req.server = m.b.core.core()->peer->c2c_server;
    req.caller = cb;
    m.b.core.t.take();
    before = cb->bytes_out;
    sorv_core_connection_send(&req, body.data(), body.size());
    EXPECT_EQ(cb->bytes_out > before, k.sent) << k.len;
    EXPECT_EQ(m.b.core.t.printed("sorv_core_connection_send: response too large\n"), !k.sent);
  }
  // Every app registration asks again; the serving side keeps one request.
  auto open_peers = [&] {
    int open = 0;
    for (sorv_rpc_server_request* r = m.b.core.core()->peer->c2c_server->open; r; r = r->next)
      if (r->caller == cb && !strcmp(r->op, "peers")) open++;
    return open;
  };
  for (int i = 0; i < 300; i++) {
    sorv_core_request_peers_all(m.a.core.core());
    if (i % 20 == 0) m.pump();
  }
  pump_until(m.pump, [&] { return sorv_c2c_queued(ca) == 0 && !ca->output_pending && open_peers() == 1; });
  m.pump();
  EXPECT_EQ(open_peers(), 1);
  EXPECT_FALSE(m.b.core.t.printed("request memory full"));
  ASSERT_TRUE(m.send(*m.a.chat, m.a, m.b, m.b.chat->app.app_id(), Bytes{9}).ok());
  Bytes got;
  EXPECT_TRUE(m.b.chat->wait_frame(
      [](const Bytes& p) {
        std::string t;
        return find_text(p, "type", &t) && t == "frame";
      },
      &got));
}

namespace {

bool g_block = false;
ssize_t blocking_send(sorv_connection* c, const uint8_t* d, size_t n) {
  if (g_block) return 0;
  return sorv_peer_tcp_send_impl(c, d, n);
}
int g_queued_at_writable = -1;
void record_writable(sorv_core_ctx*, sorv_connection* c) { g_queued_at_writable = sorv_c2c_queued(c); }

}  // namespace

TEST(CoreToCore, RpcMessagesWaitBehindAPendingFrameAndLeaveInOrder) {
  Mesh m;
  ASSERT_TRUE(m.ok);
  ASSERT_TRUE(m.connect());
  Bytes up;
  ASSERT_TRUE(m.a.chat->wait_frame([](const Bytes& p) { return peer_notice(p, true); }, &up));
  sorv_core_ctx* core = m.b.core.core();
  sorv_connection* c = m.b.link();
  c->send = blocking_send;
  g_block = true;
  core->peer_calls.writable = record_writable;
  const uint8_t ping[] = {0xbf, 0x64, 0x70, 0x69, 0x6e, 0x67, 0xf5, 0xff};
  ASSERT_EQ(sorv_core_connection_send_frame(core, c, ping, sizeof ping), -3);
  // A service coming online is a signal on the open `peers`; an answer
  // follows it.
  sorv_core_send_service_online(core, sorv_service_find(core, m.b.chat->app.app_id().data()), true);
  sorv_rpc_server_request req{};
  req.server = core->peer->c2c_server;
  req.caller = c;
  const Bytes answer = cbor_map([](sorv_cbor_writer& w) { sorv_cbor_writer_put_int(&w, "fin", 999); });
  sorv_core_connection_send(&req, answer.data(), answer.size());
  EXPECT_EQ(sorv_c2c_queued(c), 2);
  g_block = false;
  g_queued_at_writable = -1;
  sorv_core_connection_flush(core, c);
  EXPECT_EQ(g_queued_at_writable, 0);
  EXPECT_EQ(sorv_c2c_queued(c), 0);
  // The other side reads them in order: the re-announced service first.
  Bytes notice;
  EXPECT_TRUE(m.a.chat->wait_frame([](const Bytes& p) { return peer_notice(p, true); }, &notice));
  // A full queue closes the connection so both sides start over.
  g_block = true;
  ASSERT_EQ(sorv_core_connection_send_frame(core, c, ping, sizeof ping), -3);
  for (int i = 0; i < SORV_C2C_QUEUE + 1; i++) sorv_core_connection_send(&req, answer.data(), answer.size());
  EXPECT_EQ(sorv_c2c_queued(c), SORV_C2C_QUEUE);
  EXPECT_TRUE(m.b.core.t.printed("Core-to-core queue full (64 messages), closing connection"));
  g_block = false;
  pump_until(m.pump, [&] { return m.b.link() == nullptr; });
  EXPECT_EQ(m.b.link(), nullptr);
}

TEST(CoreToCore, NoticesReachTheAppsOfEitherProtocolAndEndWithTheLastLink) {
  Mesh m;
  ASSERT_TRUE(m.ok);
  ASSERT_TRUE(m.connect());
  Bytes up;
  ASSERT_TRUE(m.a.chat->wait_frame([](const Bytes& p) { return peer_notice(p, true); }, &up));
  // An app that speaks the protocol second: told on grant, as every app is.
  auto second = m.a.app(m.pump, "second", {"files", "chat"}, m.b.uid);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->wait_frame([](const Bytes& p) { return peer_notice(p, true); }, &up));
  // A service announced again by the other core reaches protocol-1 apps only.
  sorv_core_ctx* bc = m.b.core.core();
  sorv_core_send_service_online(bc, sorv_service_find(bc, m.b.chat->app.app_id().data()), true);
  EXPECT_TRUE(m.a.chat->wait_frame([](const Bytes& p) { return peer_notice(p, true); }, &up));
  for (int i = 0; i < 10; i++) m.pump();
  second->drain();
  for (const Bytes& p : second->inbox) EXPECT_FALSE(peer_notice(p, true));
  second->inbox.clear();
  // {ready: true} tells every entitled app again; {ready: false} only logs.
  ASSERT_TRUE(m.a.chat->send_frame(cbor_map([](sorv_cbor_writer& w) { sorv_cbor_writer_put_bool(&w, "ready", false); })));
  ASSERT_TRUE(m.a.chat->send_frame(cbor_map([](sorv_cbor_writer& w) { sorv_cbor_writer_put_bool(&w, "ready", true); })));
  EXPECT_TRUE(second->wait_frame([](const Bytes& p) { return peer_notice(p, true); }, &up));
  EXPECT_TRUE(m.a.core.t.printed("'ready: false' from service, what does that mean?!\n"));
  // A second link to the same host: closing one says nothing, closing the
  // last says offline once per remote service and forgets them.
  sorv_core_ctx* ac = m.a.core.core();
  sorv_connection* first = m.a.link();
  ASSERT_NE(first, nullptr);
  sorv_connection* twin = sorv_core_connection_alloc(ac, first->luid, first->ruid);
  ASSERT_NE(twin, nullptr);
  memcpy(twin->rhid, first->rhid, 32);
  memcpy(twin->remote_services, first->remote_services, sizeof twin->remote_services);
  twin->state = SORV_CONN_CONNECTED;
  m.a.chat->inbox.clear();
  sorv_core_connection_close(ac, first);
  for (int i = 0; i < 10; i++) m.pump();
  m.a.chat->drain();
  for (const Bytes& p : m.a.chat->inbox) EXPECT_FALSE(peer_notice(p, false));
  sorv_core_connection_close(ac, twin);
  Bytes off;
  EXPECT_TRUE(m.a.chat->wait_frame([](const Bytes& p) { return peer_notice(p, false); }, &off));
  EXPECT_TRUE(second->wait_frame([](const Bytes& p) { return peer_notice(p, false); }, &off));
  for (int i = 0; i < 10; i++) m.pump();
  m.a.chat->drain();
  for (const Bytes& p : m.a.chat->inbox) EXPECT_FALSE(peer_notice(p, false));
}

TEST(CoreToCore, APeerCanNeitherGrowItsServiceListNorHoldTheRequestTable) {
  Mesh m;
  ASSERT_TRUE(m.ok);
  ASSERT_TRUE(m.connect());
  Bytes up;
  ASSERT_TRUE(m.a.chat->wait_frame([](const Bytes& p) { return peer_notice(p, true); }, &up));
  // Signals for 20 distinct services on Bob's open `peers` request.
  sorv_core_ctx* bc = m.b.core.core();
  sorv_rpc_server_request* peers = nullptr;
  for (sorv_rpc_server_request* r = bc->peer->c2c_server->open; r; r = r->next)
    if (!strcmp(r->op, "peers")) peers = r;
  ASSERT_NE(peers, nullptr);
  for (int i = 0; i < 20; i++) {
    Bytes sig = cbor_map([i](sorv_cbor_writer& w) {
      Bytes rsid(32, static_cast<uint8_t>(0x80 + i));
      sorv_cbor_writer_put_bytes(&w, "rsid", rsid.data(), 32);
      sorv_cbor_writer_put_text(&w, "protocol", "chat");
      sorv_cbor_writer_put_bool(&w, "online", true);
    });
    sorv_rpc_server_send_sig(peers, sig.data(), sig.size());
  }
  for (int i = 0; i < 20; i++) m.pump();
  int kept = 0;
  for (const sorv_remote_service& s : m.a.link()->remote_services) kept += s.in_use;
  EXPECT_EQ(kept, SORV_REMOTE_SERVICES);
  EXPECT_TRUE(m.a.core.t.printed("Out of memory when adding context peer!\n"));
  // Requests that stay open: eight per connection, then error 63.
  sorv_connection* c = m.a.link();
  Answers got;
  for (int i = 0; i < 10; i++) sorv_rpc_client_request(&c->client, "signals", nullptr, 0, Answers::take, &got);
  for (int i = 0; i < 20; i++) m.pump();
  int refused = 0;
  for (const Bytes& f : got.frames) refused += Reply{f}.code() == 63;
  // The open `peers` is one of the eight.
  EXPECT_EQ(refused, 3);
}

// ---- upkeep ------------------------------------------------------------------------

namespace {

// One second on a node's own clock: the loop's tick runs once and with it
// the connection check. The other node's clock stands still.
void tick(Node& n) {
  n.core.t.advance_seconds(1);
  n.core.pass();
}

// Ticks `n` until its core clock reads `t`.
void tick_to(Node& n, uint32_t t) {
  while (sorv_core_time(n.core.core()) < t) tick(n);
}

// Two linked cores that have said all they had to say to each other.
struct Quiet : Mesh {
  sorv_connection* ca = nullptr;
  sorv_connection* cb = nullptr;
  Quiet() : Mesh(false) {
    if (!ok || !connect()) {
      ok = false;
      return;
    }
    for (int i = 0; i < 50; i++) pump();
    ok = pump_until(pump, [&] {
      ca = a.link();
      cb = b.link();
      return ca && cb && sorv_c2c_queued(ca) == 0 && !ca->pending && sorv_c2c_queued(cb) == 0 && !cb->pending;
    });
  }
  int index_of(sorv_connection* c) { return static_cast<int>(c - a.core.core()->peer->connections); }
};

}  // namespace

TEST(CoreToCoreUpkeep, ASilentPeerIsPingedAndAnUnansweredPingEndsTheLink) {
  Quiet q;
  ASSERT_TRUE(q.ok) << q.a.core.t.out << q.b.core.t.out;
  // Only Alice's clock moves, and Bob is pumped only when the test says so.
  const uint32_t t0 = q.ca->last_input;
  const uint32_t sent0 = q.ca->bytes_out;
  tick_to(q.a, t0 + 10);
  EXPECT_EQ(q.ca->bytes_out, sent0) << "not pinged after 10 s";
  tick(q.a);
  ASSERT_EQ(q.ca->last_ping, t0 + 11);
  EXPECT_GT(q.ca->bytes_out, sent0);
  // Bob answers; the pong is input, and for the next 10 s nothing is sent.
  pump_until(q.pump, [&] { return q.ca->last_input == t0 + 11; });
  const uint32_t answered = q.ca->last_input;
  ASSERT_EQ(answered, t0 + 11);
  const uint32_t sent1 = q.ca->bytes_out;
  tick_to(q.a, answered + 10);
  EXPECT_EQ(q.ca->bytes_out, sent1) << "pinged again within 10 s of the answer";
  EXPECT_EQ(q.ca->last_ping, t0 + 11);
  // Bob goes silent: one ping, then the link ends at the first check past
  // 40 s of silence.
  tick(q.a);
  EXPECT_EQ(q.ca->last_ping, answered + 11);
  const uint32_t sent2 = q.ca->bytes_out;
  tick_to(q.a, answered + 40);
  EXPECT_EQ(q.ca->bytes_out, sent2) << "one ping per silence";
  EXPECT_EQ(q.ca->state, SORV_CONN_CONNECTED);
  EXPECT_FALSE(q.a.core.t.printed("Connection lost"));
  tick(q.a);
  EXPECT_EQ(q.a.link(), nullptr);
  EXPECT_TRUE(q.a.core.t.printed("Connection lost: ping timeout (eagain=0, out buffer pending=0)\n")) << q.a.core.t.out;
  // Bob's side sees the link end.
  pump_until(q.pump, [&] { return q.b.link() == nullptr; });
  EXPECT_EQ(q.b.link(), nullptr);
}

TEST(CoreToCoreUpkeep, AFrameStuckFortySecondsEndsTheLinkUnpinged) {
  Quiet q;
  ASSERT_TRUE(q.ok) << q.a.core.t.out << q.b.core.t.out;
  // Bob stops reading: Alice's frames fill both sockets' buffers until one
  // is left pending.
  sorv_core_ctx* ac = q.a.core.core();
  const Bytes big(1 << 20, 0x42);
  int r = 0;
  for (int i = 0; i < 64 && r == 0; i++) r = sorv_core_connection_send_frame(ac, q.ca, big.data(), big.size());
  ASSERT_EQ(r, -3) << "the sockets took 64 MiB";
  const uint32_t t0 = q.ca->last_input;
  const uint32_t ping0 = q.ca->last_ping;
  tick_to(q.a, t0 + 40);
  EXPECT_EQ(q.ca->last_ping, ping0) << "a blocked link is not pinged";
  EXPECT_EQ(q.ca->state, SORV_CONN_CONNECTED);
  const int index = q.index_of(q.ca);
  tick(q.a);
  EXPECT_EQ(q.a.link(), nullptr);
  EXPECT_TRUE(q.a.core.t.printed("Connection lost: write stalled, no input for 40s, closing connection " +
                                 std::to_string(index) + "\n"))
      << q.a.core.t.out;
  EXPECT_FALSE(q.a.core.t.printed("ping timeout"));
}

TEST(CoreToCoreUpkeep, ASetUpEndsFortySecondsAfterItsLastInput) {
  // Alice dials and Bob never reads: her set-up stalls.
  Mesh m(false);
  ASSERT_TRUE(m.ok) << m.a.core.t.out << m.b.core.t.out;
  sorv_core_ctx* ac = m.a.core.core();
  // Not through the admin app, whose calls pump both cores.
  ASSERT_EQ(sorv_connmgr_connect_contact(ac, m.a.uid.data(), m.b.uid.data(), nullptr), 1);
  sorv_connection* c = nullptr;
  for (int i = 0; i < SORV_CONNECTIONS; i++)
    if (ac->peer->connections[i].state == SORV_CONN_IN_MAKING) c = &ac->peer->connections[i];
  ASSERT_NE(c, nullptr);
  const int index = static_cast<int>(c - ac->peer->connections);
  for (int i = 0; i < 5; i++) m.a.core.pass();
  const uint32_t t0 = c->last_input;
  tick_to(m.a, t0 + 40);
  EXPECT_EQ(c->state, SORV_CONN_IN_MAKING);
  tick(m.a);
  EXPECT_EQ(c->state, SORV_CONN_IDLE);
  char line[256];
  snprintf(line, sizeof line,
           "Connection setup timeout (IN_MAKING 40s). Closing connection %d (luid: %02x %02x, ruid: %02x %02x, "
           "transport=tcp, via_relay=0, outgoing=1, remote=127.0.0.1:%d)\n",
           index, m.a.uid[0], m.a.uid[1], m.b.uid[0], m.b.uid[1], m.b.port);
  EXPECT_TRUE(m.a.core.t.printed(line)) << line << m.a.core.t.out;

  // Bob takes Alice's abandoned dial from his backlog and sees it end.
  sorv_core_ctx* bc = m.b.core.core();
  auto in_making = [&] {
    int n = 0;
    for (int i = 0; i < SORV_CONNECTIONS; i++) n += bc->peer->connections[i].state == SORV_CONN_IN_MAKING;
    return n;
  };
  for (int i = 0; i < 20; i++) m.b.core.pass();
  ASSERT_EQ(in_making(), 0) << m.b.core.t.out;

  // Strangers at Bob's node port: one sends a byte of its hello every 15 s
  // and is still being set up after 55 s; the other sends nothing and is
  // closed at the first check past 40 s.
  struct Stranger {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~Stranger() { close(fd); }
  };
  Stranger talking, silent;
  for (Stranger* s : {&talking, &silent}) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(m.b.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  pump_until([&] { m.b.core.pass(); }, [&] { return in_making() >= 2; });
  ASSERT_EQ(in_making(), 2);
  // Short of the first full pass at second 61, which would dial Alice.
  const uint32_t s0 = sorv_core_time(bc);
  ASSERT_LT(s0, 5u);
  for (uint32_t k = 1; k <= 55; k++) {
    if (k % 15 == 0) {
      ASSERT_EQ(send(talking.fd, "S", 1, MSG_NOSIGNAL), 1);
      m.b.core.pass();  // read before the clock moves on
    }
    tick(m.b);
    if (k == 40) {
      EXPECT_EQ(in_making(), 2);
    } else if (k == 41) {
      EXPECT_EQ(in_making(), 1);
    }
  }
  EXPECT_EQ(in_making(), 1);
  EXPECT_TRUE(m.b.core.t.printed("Connection setup timeout (IN_MAKING 40s). Closing connection ")) << m.b.core.t.out;
  EXPECT_TRUE(m.b.core.t.printed("(luid: 00 00, ruid: 00 00, transport=tcp, via_relay=0, outgoing=0, remote="));
  // The silent one's socket was closed by Bob; the talking one's was not.
  char byte;
  EXPECT_EQ(recv(silent.fd, &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_EQ(recv(talking.fd, &byte, 1, MSG_DONTWAIT), -1);
}

TEST(CoreToCorePasses, APresenceResultNamingAnotherHostIsAnnouncedAsAnIdentityChange) {
  Mesh m(false);
  ASSERT_TRUE(m.ok) << m.a.core.t.out;
  sorv_core_ctx* ac = m.a.core.core();
  m.a.admin->subscribe();
  sorv_presence found{};
  found.host_count = 1;
  memcpy(found.hosts[0].host_id, m.a.hid.data(), 32);
  snprintf(found.hosts[0].relay_host, sizeof found.hosts[0].relay_host, "relay.test");
  found.hosts[0].relay_port = 4000;
  // Only this host: nothing to add, nothing to say.
  sorv_connmgr_presence_found(ac, m.b.uid.data(), &found, nullptr);
  for (int i = 0; i < 20; i++) m.pump();
  EXPECT_FALSE(m.a.admin->has_signal("identity"));
  // Another host of Bob's: its relay becomes a host entry and admin apps hear of it.
  memset(found.hosts[0].host_id, 0xd1, 32);
  sorv_connmgr_presence_found(ac, m.b.uid.data(), &found, nullptr);
  EXPECT_TRUE(m.a.admin->wait_signal("identity"));
  const sorv_host_entry* h = sorv_identity_find_host(ac, m.b.uid.data(), found.hosts[0].host_id);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->transports[0], "relay://relay.test:4000");
  EXPECT_STREQ(h->role, "dht");
}

}  // namespace c2c_test
