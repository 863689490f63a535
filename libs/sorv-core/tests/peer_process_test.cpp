// Two sorv-core processes on loopback that know each other as contacts: the
// admin app of one dials the other, both list the link, and it ends with
// either process. Everything a user would do through the app API.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "cbor_helpers.h"
#include "core_nodes.h"

namespace peer_process_test {

using namespace sorvtest;

namespace {

// Two nodes that know each other; `stale` gives the dialling node's
// identity another signer in the document the other one imports.
struct Pair {
  Node a{"alice"}, b{"bob"};
  bool ok = false;
  explicit Pair(bool stale = false) {
    if (!a.ready() || !b.ready()) return;
    Bytes other_signer(32, 0x5c);
    other_signer[0] = 0x01;
    ok = a.add_contact(b.document("bob", b.signer), b.uid) &&
         b.add_contact(a.document("alice", stale ? other_signer : a.signer), a.uid);
  }
  Reply connect() {
    return a.admin->call("connection.connect", [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_add_bytes(&w, a.uid.data(), 32);
      sorv_cbor_writer_add_bytes(&w, b.uid.data(), 32);
    });
  }
};

// peer.send from Alice's chat app to Bob's.
Reply send_chat(Pair& p, ApiApp& ca, ApiApp& cb, const Bytes& payload) {
  return ca.call("peer.send", [&](sorv_cbor_writer& w) {
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_bytes(&w, "luid", p.a.uid.data(), 32);
    sorv_cbor_writer_put_bytes(&w, "ruid", p.b.uid.data(), 32);
    sorv_cbor_writer_put_bytes(&w, "rhid", p.b.hid.data(), 32);
    Bytes rsid = cb.app.app_id();
    sorv_cbor_writer_put_bytes(&w, "rsid", rsid.data(), 32);
    sorv_cbor_writer_put_text(&w, "protocol", "chat");
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_add_bytes(&w, payload.data(), payload.size());
  });
}

}  // namespace

TEST(PeerProcess, TwoCoresConnectListTheLinkAndSeeItEnd) {
  Pair p;
  ASSERT_TRUE(p.ok) << p.a.proc->output() << p.b.proc->output();
  EXPECT_EQ(p.connect().integer("attempts"), 1);
  Reply la = wait_listed(p.a, 1), lb = wait_listed(p.b, 1);
  ASSERT_EQ(la.array_size(""), 1u) << p.a.proc->output();
  ASSERT_EQ(lb.array_size(""), 1u) << p.b.proc->output();
  struct Side {
    Reply* list;
    Node* self;
    Node* other;
    bool outgoing;
  };
  for (const Side& s : {Side{&la, &p.a, &p.b, true}, Side{&lb, &p.b, &p.a, false}}) {
    EXPECT_EQ(s.list->text("0.transport"), "tcp");
    EXPECT_EQ(s.list->text("0.protocolState"), "sorv_running");
    EXPECT_EQ(s.list->boolean("0.relay"), 0);
    EXPECT_EQ(s.list->boolean("0.outgoing"), s.outgoing ? 1 : 0);
    EXPECT_EQ(s.list->bytes("0.rhid"), s.other->hid);
    EXPECT_EQ(s.list->bytes("0.luid"), s.self->uid);
    EXPECT_EQ(s.list->bytes("0.ruid"), s.other->uid);
    EXPECT_TRUE(s.self->admin->wait_signal("connection")) << s.self->proc->output();
  }
  // Dialling again while connected opens nothing new.
  EXPECT_EQ(p.connect().integer("attempts"), 1);
  EXPECT_EQ(wait_listed(p.a, 2, std::chrono::seconds(1)).array_size(""), 1u);
  // One side is killed: the other's entry goes.
  p.b.admin.reset();
  p.b.kill_core();
  EXPECT_EQ(wait_listed(p.a, 0).array_size(""), 0u) << p.a.proc->output();
}

TEST(PeerProcess, AStaleContactIsRefusedWithTheSignersTheServerKnows) {
  Pair p(true);
  ASSERT_TRUE(p.ok) << p.a.proc->output() << p.b.proc->output();
  EXPECT_EQ(p.connect().integer("attempts"), 1);
  EXPECT_TRUE(p.b.proc->wait_for_output("Client signer not found in their identity: contact 'alice'")) << p.b.proc->output();
  EXPECT_TRUE(p.b.proc->wait_for_output("  known signer 0: ")) << p.b.proc->output();
  EXPECT_TRUE(p.b.proc->wait_for_output("likely a stale contact; re-exchange/re-import it")) << p.b.proc->output();
  EXPECT_EQ(wait_listed(p.a, 1, std::chrono::seconds(1)).array_size(""), 0u);
  EXPECT_EQ(p.b.list().array_size(""), 0u);
}

TEST(PeerProcess, BadPeerInputClosesOnlyThatLink) {
  Pair p;
  ASSERT_TRUE(p.ok) << p.a.proc->output() << p.b.proc->output();
  ASSERT_EQ(p.connect().integer("attempts"), 1);
  ASSERT_EQ(wait_listed(p.b, 1).array_size(""), 1u) << p.b.proc->output();
  // A stranger sends b a hello of another version, then one of a length
  // that can never be read.
  struct Case {
    Bytes bytes;
    const char* log;
  };
  Bytes bad_version(131, 0);
  bad_version[0] = 'S';
  bad_version[1] = '.';
  bad_version[2] = 0x22;
  for (const Case& k : {Case{bad_version, "Bad version attempted\n"}, Case{Bytes(131, 'x'), "Bad connection attempt\n"}}) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(p.b.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(send(s, k.bytes.data(), k.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(k.bytes.size()));
    EXPECT_TRUE(p.b.proc->wait_for_output(k.log)) << p.b.proc->output();
    // b closes the stranger's socket.
    pollfd pfd{s, POLLIN, 0};
    char c;
    EXPECT_EQ(poll(&pfd, 1, 5000), 1);
    EXPECT_EQ(recv(s, &c, 1, 0), 0);
    close(s);
  }
  Reply lb = p.b.list();
  EXPECT_EQ(lb.array_size(""), 1u);
  EXPECT_EQ(lb.text("0.protocolState"), "sorv_running");
}

TEST(PeerProcess, ChatAppsOnTwoCoresHearOfEachOtherAndExchangePayloads) {
  Pair p;
  ASSERT_TRUE(p.ok) << p.a.proc->output() << p.b.proc->output();
  auto ca = chat_app(p.a, p.b.uid), cb = chat_app(p.b, p.a.uid);
  ASSERT_TRUE(ca && cb) << p.a.proc->output() << p.b.proc->output();
  EXPECT_EQ(p.a.admin->call("connection.check").boolean(""), 1);
  Bytes notice, x;
  ASSERT_TRUE(ca->wait_frame([](const Bytes& f) { return peer_notice(f, true); }, &notice)) << p.a.proc->output();
  EXPECT_TRUE(find_bytes(notice, "peer.rsid", &x) && x == cb->app.app_id());
  ASSERT_TRUE(cb->wait_frame([](const Bytes& f) { return peer_notice(f, true); }, &notice)) << p.b.proc->output();
  EXPECT_TRUE(find_bytes(notice, "peer.rsid", &x) && x == ca->app.app_id());
  auto send = [&](const Bytes& payload) { return send_chat(p, *ca, *cb, payload); };
  Bytes big(65536);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 13 + 1);
  ASSERT_TRUE(send(big).ok());
  Bytes got, data;
  ASSERT_TRUE(cb->wait_frame(payload_frame, &got));
  EXPECT_TRUE(find_bytes(got, "data", &data) && data == big);
  // Numbered payloads arrive in order; a full link answers 507 and is
  // retried after the app hears {type: "writable"}.
  int sent = 0;
  while (sent < 1000) {
    Bytes n = {static_cast<uint8_t>(sent >> 8), static_cast<uint8_t>(sent)};
    Reply r = send(n);
    if (r.ok()) {
      sent++;
      continue;
    }
    ASSERT_EQ(r.code(), 507) << sent;
    ASSERT_TRUE(ca->wait_frame(
        [](const Bytes& f) {
          std::string t;
          return find_text(f, "type", &t) && t == "writable";
        },
        nullptr));
  }
  for (int i = 0; i < 1000; i++) {
    ASSERT_TRUE(cb->wait_frame(payload_frame, &got)) << i;
    ASSERT_TRUE(find_bytes(got, "data", &data));
    ASSERT_EQ(data, (Bytes{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)})) << i;
  }
  // The other app stops: an offline notice.
  cb.reset();
  EXPECT_TRUE(ca->wait_frame([](const Bytes& f) { return peer_notice(f, false); }, &notice)) << p.a.proc->output();
  // Its core is killed: nothing is left to hear of, the link goes.
  p.b.admin.reset();
  p.b.kill_core();
  EXPECT_EQ(wait_listed(p.a, 0).array_size(""), 0u) << p.a.proc->output();
}

namespace {

// Both cores' chat apps, linked and told of each other.
struct Chat {
  Pair p;
  std::unique_ptr<ApiApp> ca, cb;
  bool ok = false;

  Chat() {
    if (!p.ok) return;
    ca = chat_app(p.a, p.b.uid);
    cb = chat_app(p.b, p.a.uid);
    ok = ca && cb && link();
  }
  // connection.check on Alice's core, until both apps hear the other is online.
  bool link() {
    if (p.a.admin->call("connection.check").boolean("") != 1) return false;
    return told(*ca, *cb, true) && told(*cb, *ca, true);
  }
  // `app` hears that `other`'s service is online or offline.
  static bool told(ApiApp& app, ApiApp& other, bool online) {
    Bytes notice, rsid;
    const Bytes id = other.app.app_id();
    return app.wait_frame(
        [&](const Bytes& f) { return peer_notice(f, online) && find_bytes(f, "peer.rsid", &rsid) && rsid == id; },
        &notice);
  }
  Reply send(const Bytes& payload) { return send_chat(p, *ca, *cb, payload); }
};

bool is_writable(const Bytes& f) {
  std::string t;
  return find_text(f, "type", &t) && t == "writable";
}

// Takes the inbox's frames of `type` out; how many there were.
int take(ApiApp& app, bool (*pred)(const Bytes&), std::vector<Bytes>* out = nullptr) {
  app.drain();
  int n = 0;
  for (auto it = app.inbox.begin(); it != app.inbox.end();) {
    if (!pred(*it)) {
      ++it;
      continue;
    }
    if (out) out->push_back(*it);
    it = app.inbox.erase(it);
    n++;
  }
  return n;
}

// Payload `i`: 64 KiB that start with its number.
Bytes numbered(uint32_t i) {
  Bytes b(65536, static_cast<uint8_t>(i * 31 + 7));
  for (int k = 0; k < 4; k++) b[static_cast<size_t>(k)] = static_cast<uint8_t>(i >> (24 - 8 * k));
  return b;
}

}  // namespace

TEST(PeerProcess, ASenderRefusedForAFullLinkHearsWritableOncePerDrainAndLosesNothing) {
  Chat c;
  ASSERT_TRUE(c.ok) << c.p.a.proc->output() << c.p.b.proc->output();
  // Bob's app reads nothing while Alice's sends: Bob's core stops reading
  // the link once it holds a megabyte for the app, and the link fills.
  uint32_t accepted = 0;
  std::vector<Bytes> arrived;
  for (int round = 0; round < 2; round++) {
    int refused = 0;
    for (int i = 0; i < 4000 && !refused; i++) {
      Reply r = c.send(numbered(accepted));
      if (r.ok()) {
        accepted++;
      } else {
        ASSERT_EQ(r.code(), 507) << r.msg();
        refused++;
      }
      ASSERT_EQ(take(*c.ca, is_writable), 0) << "writable without a refusal, round " << round;
    }
    ASSERT_EQ(refused, 1) << "the link never filled";
    // Bob's app reads; the link drains and Alice's app hears it once.
    int writable = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (writable == 0 && std::chrono::steady_clock::now() < deadline) {
      take(*c.cb, payload_frame, &arrived);
      writable += take(*c.ca, is_writable);
      idle();
    }
    ASSERT_EQ(writable, 1) << "round " << round;
  }
  // Everything accepted arrives, in order, and no second writable came.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (arrived.size() < accepted && std::chrono::steady_clock::now() < deadline) {
    take(*c.cb, payload_frame, &arrived);
    idle();
  }
  for (int i = 0; i < 50; i++) idle();
  take(*c.cb, payload_frame, &arrived);
  EXPECT_EQ(take(*c.ca, is_writable), 0);
  ASSERT_EQ(arrived.size(), accepted);
  for (uint32_t i = 0; i < accepted; i++) {
    Bytes data;
    ASSERT_TRUE(find_bytes(arrived[i], "data", &data));
    ASSERT_EQ(data, numbered(i)) << i;
  }
}

TEST(PeerProcess, AKilledCoreGoesOfflineAndIsBackAfterARestart) {
  Chat c;
  ASSERT_TRUE(c.ok) << c.p.a.proc->output() << c.p.b.proc->output();
  // Bob's core dies with its app still logged in.
  c.p.b.kill_core();
  EXPECT_TRUE(Chat::told(*c.ca, *c.cb, false)) << c.p.a.proc->output();
  EXPECT_EQ(wait_listed(c.p.a, 0).array_size(""), 0u) << c.p.a.proc->output();
  // The same core comes back with its identity, host key and port; its app
  // logs in again as itself, and one check links them.
  const TestApp key = c.cb->app;
  const Bytes hid = c.p.b.hid;
  c.cb.reset();
  ASSERT_TRUE(c.p.b.restart()) << c.p.b.proc->output();
  EXPECT_EQ(c.p.b.admin->call("host.get").bytes("hid"), hid);
  c.cb = chat_app(c.p.b, c.p.a.uid, &key);
  ASSERT_TRUE(c.cb) << c.p.b.proc->output();
  ASSERT_TRUE(c.link()) << c.p.a.proc->output() << c.p.b.proc->output();
  EXPECT_EQ(wait_listed(c.p.a, 1).array_size(""), 1u);
  // And the restored link carries payloads.
  ASSERT_TRUE(c.send(Bytes{1, 2, 3}).ok());
  Bytes got, data;
  ASSERT_TRUE(c.cb->wait_frame(payload_frame, &got));
  EXPECT_TRUE(find_bytes(got, "data", &data) && data == (Bytes{1, 2, 3}));
}

TEST(PeerProcess, AStopSignalDuringTrafficEndsTheCoreWithStatusZeroAndEveryChangeKept) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    Chat c;
    ASSERT_TRUE(c.ok) << c.p.a.proc->output() << c.p.b.proc->output();
    Node& a = c.p.a;
    // Alice's chat app keeps the link busy while her admin app keeps
    // writing the identity database; each records what its core answered.
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0}, created_count{0};
    std::vector<Bytes> created;
    std::thread chat([&] {
      while (!stop) {
        Reply r = c.send(numbered(static_cast<uint32_t>(sent.load())));
        if (r.ok()) {
          sent++;
        } else if (r.code() != 507) {
          break;
        } else {
          take(*c.ca, is_writable);
        }
      }
    });
    std::thread writer([&] {
      for (int i = 0; !stop && i < 200; i++) {
        std::string name = "id" + std::to_string(i);
        Bytes uid = a.admin->call("identity.create", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, name.c_str()); })
                        .bytes("uid");
        if (uid.size() != 32) break;
        created.push_back(uid);
        created_count++;
      }
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((created_count < 3 || sent < 3) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(created_count.load(), 3);
    EXPECT_GE(sent.load(), 3);
    ASSERT_EQ(kill(a.proc->pid(), sig), 0);
    int status = a.proc->wait_exit();
    stop = true;
    chat.join();
    writer.join();
    EXPECT_EQ(status, 0) << a.proc->output();
    EXPECT_NE(a.proc->output().find(sig == SIGTERM ? "Stopping on SIGTERM" : "Stopping on SIGINT"), std::string::npos)
        << a.proc->output();
    EXPECT_TRUE(a.proc->output().ends_with("\nstopped\n")) << a.proc->output();
    // Bob sees the link end.
    EXPECT_EQ(wait_listed(c.p.b, 0).array_size(""), 0u) << c.p.b.proc->output();

    // No file half-written: no temporary left, and each database is one
    // whole item.
    for (const auto& e : std::filesystem::directory_iterator(a.dir.path())) {
      std::string name = e.path().filename().string();
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
    for (const char* db : {"sorv_identity_db.cbor", "sorv_apps.db", "sorv_requests.db"}) {
      SCOPED_TRACE(db);
      std::ifstream in(a.dir.file(db), std::ios::binary);
      if (!in && std::string(db) == "sorv_requests.db") continue;  // never written
      ASSERT_TRUE(in);
      Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.empty()) continue;
      EXPECT_EQ(sorv_cbor_encoded_length(bytes.data(), bytes.size()), bytes.size());
    }
    // Started again, the core has every identity whose creation it answered.
    c.ca.reset();
    ASSERT_TRUE(a.restart()) << a.proc->output();
    EXPECT_EQ(a.proc->output().find("Cannot use"), std::string::npos) << a.proc->output();
    Reply ids = a.admin->call("identity.list");
    for (const Bytes& uid : created) {
      bool listed = false;
      for (size_t i = 0; i < ids.array_size("") && !listed; i++) listed = ids.bytes((std::to_string(i) + ".uid").c_str()) == uid;
      EXPECT_TRUE(listed);
    }
  }
}

}  // namespace peer_process_test
