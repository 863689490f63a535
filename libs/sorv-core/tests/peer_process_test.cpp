// Two sorv-core processes on loopback that know each other as contacts: the
// admin app of one dials the other, both list the link, and it ends with
// either process. Everything a user would do through the app API.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>

#include <chrono>
#include <thread>

#include "api_fixture.h"
#include "core_binary.h"

using namespace sorvtest;

namespace {

void idle() {
  pollfd none{-1, 0, 0};
  poll(&none, 0, 2);
}

// One core process with its admin app, an identity and its host id and port.
struct Node {
  TempDir dir;
  CoreBinary proc;
  std::unique_ptr<ApiApp> admin;
  Bytes uid, hid, signer;
  int port = 0;

  explicit Node(const std::string& name)
      : proc({"-b", "-l", "-n", "-p", "0", "-Q", "-t", "unix:" + dir.file("core.sock")}, dir.path()) {
    if (!proc.wait_for("ICE off (-n)\n")) return;
    admin = std::make_unique<ApiApp>(idle, dir.file("core.sock"), "admin");
    if (admin->login({"quorin"}, true) != "approved") return;
    admin->subscribe();
    uid = admin->call("identity.create", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, name.c_str()); })
              .bytes("uid");
    Reply host = admin->call("host.get");
    hid = host.bytes("hid");
    port = static_cast<int>(host.integer("port"));
    Reply doc = admin->call("identity.export", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, uid.data(), 32); });
    find_bytes(doc.data(), "signers.0.pubkey", &signer);
  }
  bool ready() const { return admin && uid.size() == 32 && hid.size() == 32 && signer.size() == 32 && port > 0; }

  // Its identity as a document a contact imports: the exported signer (or
  // another one) and this host at its loopback node port.
  Bytes document(const std::string& name, const Bytes& with_signer) const {
    return contact_document(uid, name, with_signer, hid, port);
  }

  bool add_contact(const Bytes& doc, const Bytes& ruid) { return sorvtest::add_contact(*admin, uid, doc, ruid); }

  Reply list() { return admin->call("connection.list"); }
};

// Waits (bounded) until `n` connections are listed; the last listing.
Reply wait_listed(Node& node, size_t n, std::chrono::seconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Reply r = node.list();
  while (r.array_size("") != n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r = node.list();
  }
  return r;
}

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

}  // namespace

TEST(PeerProcess, TwoCoresConnectListTheLinkAndSeeItEnd) {
  Pair p;
  ASSERT_TRUE(p.ok) << p.a.proc.text << p.b.proc.text;
  EXPECT_EQ(p.connect().integer("attempts"), 1);
  Reply la = wait_listed(p.a, 1), lb = wait_listed(p.b, 1);
  ASSERT_EQ(la.array_size(""), 1u) << p.a.proc.text;
  ASSERT_EQ(lb.array_size(""), 1u) << p.b.proc.text;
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
    EXPECT_TRUE(s.self->admin->wait_signal("connection")) << s.self->proc.text;
  }
  // Dialling again while connected opens nothing new.
  EXPECT_EQ(p.connect().integer("attempts"), 1);
  EXPECT_EQ(wait_listed(p.a, 2, std::chrono::seconds(1)).array_size(""), 1u);
  // One side is killed: the other's entry goes.
  p.b.admin.reset();
  kill(p.b.proc.pid, SIGKILL);
  waitpid(p.b.proc.pid, nullptr, 0);
  p.b.proc.pid = -1;
  EXPECT_EQ(wait_listed(p.a, 0).array_size(""), 0u) << p.a.proc.text;
}

TEST(PeerProcess, AStaleContactIsRefusedWithTheSignersTheServerKnows) {
  Pair p(true);
  ASSERT_TRUE(p.ok) << p.a.proc.text << p.b.proc.text;
  EXPECT_EQ(p.connect().integer("attempts"), 1);
  EXPECT_TRUE(p.b.proc.wait_for("Client signer not found in their identity: contact 'alice'")) << p.b.proc.text;
  EXPECT_TRUE(p.b.proc.wait_for("  known signer 0: ")) << p.b.proc.text;
  EXPECT_TRUE(p.b.proc.wait_for("likely a stale contact; re-exchange/re-import it")) << p.b.proc.text;
  EXPECT_EQ(wait_listed(p.a, 1, std::chrono::seconds(1)).array_size(""), 0u);
  EXPECT_EQ(p.b.list().array_size(""), 0u);
}

TEST(PeerProcess, BadPeerInputClosesOnlyThatLink) {
  Pair p;
  ASSERT_TRUE(p.ok) << p.a.proc.text << p.b.proc.text;
  ASSERT_EQ(p.connect().integer("attempts"), 1);
  ASSERT_EQ(wait_listed(p.b, 1).array_size(""), 1u) << p.b.proc.text;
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
    EXPECT_TRUE(p.b.proc.wait_for(k.log)) << p.b.proc.text;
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

namespace {

// A "chat" app of a node, approved, granted the node's identity and allowed
// to deal with `contact`.
std::unique_ptr<ApiApp> chat_app(Node& n, const Bytes& contact) {
  auto a = std::make_unique<ApiApp>(idle, n.dir.file("core.sock"), "chat");
  std::string status = a->login({"chat"}, false);
  Bytes id = a->app.app_id();
  if (status == "pending") {
    n.admin->call("app.approve", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, id.data(), 32); });
    if (a->wait_auth() != "approved" || !a->finish_ready()) return nullptr;
  } else if (status != "approved") {
    return nullptr;
  }
  n.admin->call("app.grantIdentity", [&](sorv_cbor_writer& w) {
    sorv_cbor_writer_add_bytes(&w, id.data(), 32);
    sorv_cbor_writer_add_bytes(&w, n.uid.data(), 32);
  });
  Reply set = n.admin->call("app.setContacts", [&](sorv_cbor_writer& w) {
    sorv_cbor_writer_add_bytes(&w, id.data(), 32);
    sorv_cbor_writer_add_bytes(&w, n.uid.data(), 32);
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_text(&w, "mode", "allow");
    sorv_cbor_writer_begin_array(&w, "contacts");
    sorv_cbor_writer_add_bytes(&w, contact.data(), 32);
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_end(&w);
  });
  return set.boolean("") == 1 ? std::move(a) : nullptr;
}

bool peer_notice(const Bytes& p, bool online) {
  std::string type;
  sorv_cbor_reader r;
  CborValue v;
  bool b = false;
  return find_text(p, "type", &type) && type == "peer" &&
         sorv_cbor_reader_find(&r, p.data(), p.size(), "peer.online", &v) == 0 && cbor_value_is_boolean(&v) &&
         cbor_value_get_boolean(&v, &b) == CborNoError && b == online;
}

bool payload_frame(const Bytes& p) {
  std::string t;
  return find_text(p, "type", &t) && t == "frame";
}

}  // namespace

TEST(PeerProcess, ChatAppsOnTwoCoresHearOfEachOtherAndExchangePayloads) {
  Pair p;
  ASSERT_TRUE(p.ok) << p.a.proc.text << p.b.proc.text;
  auto ca = chat_app(p.a, p.b.uid), cb = chat_app(p.b, p.a.uid);
  ASSERT_TRUE(ca && cb) << p.a.proc.text << p.b.proc.text;
  EXPECT_EQ(p.a.admin->call("connection.check").boolean(""), 1);
  Bytes notice, x;
  ASSERT_TRUE(ca->wait_frame([](const Bytes& f) { return peer_notice(f, true); }, &notice)) << p.a.proc.text;
  EXPECT_TRUE(find_bytes(notice, "peer.rsid", &x) && x == cb->app.app_id());
  ASSERT_TRUE(cb->wait_frame([](const Bytes& f) { return peer_notice(f, true); }, &notice)) << p.b.proc.text;
  EXPECT_TRUE(find_bytes(notice, "peer.rsid", &x) && x == ca->app.app_id());
  auto send = [&](const Bytes& payload) {
    return ca->call("peer.send", [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_begin_map_item(&w);
      sorv_cbor_writer_put_bytes(&w, "luid", p.a.uid.data(), 32);
      sorv_cbor_writer_put_bytes(&w, "ruid", p.b.uid.data(), 32);
      sorv_cbor_writer_put_bytes(&w, "rhid", p.b.hid.data(), 32);
      Bytes rsid = cb->app.app_id();
      sorv_cbor_writer_put_bytes(&w, "rsid", rsid.data(), 32);
      sorv_cbor_writer_put_text(&w, "protocol", "chat");
      sorv_cbor_writer_end(&w);
      sorv_cbor_writer_add_bytes(&w, payload.data(), payload.size());
    });
  };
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
  EXPECT_TRUE(ca->wait_frame([](const Bytes& f) { return peer_notice(f, false); }, &notice)) << p.a.proc.text;
  // Its core is killed: nothing is left to hear of, the link goes.
  p.b.admin.reset();
  kill(p.b.proc.pid, SIGKILL);
  waitpid(p.b.proc.pid, nullptr, 0);
  p.b.proc.pid = -1;
  EXPECT_EQ(wait_listed(p.a, 0).array_size(""), 0u) << p.a.proc.text;
}
