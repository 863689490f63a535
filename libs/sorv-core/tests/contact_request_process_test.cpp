// Contact and join requests between sorv-core processes on loopback, driven
// by their admin apps the way a user's program drives them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api_fixture.h"
#include "core_binary.h"

using namespace sorvtest;

namespace {

// One core process with its admin app (subscribed to signals) and an
// identity whose document lists this host at its loopback node port.
struct Node {
  TempDir dir;
  CoreBinary proc;
  std::unique_ptr<ApiApp> admin;
  Bytes uid, hid, signer;
  int port = 0;
  std::string name;

  explicit Node(const std::string& n)
      : proc({"-b", "-l", "-n", "-p", "0", "-Q", "-t", "unix:" + dir.file("core.sock")}, dir.path()), name(n) {
    if (!proc.wait_for("ICE off (-n)\n")) return;
    admin = std::make_unique<ApiApp>(idle, dir.file("core.sock"), "admin");
    if (admin->login({"quorin"}, true) != "approved") return;
    admin->subscribe();
    uid = create_identity(*admin, n, &hid, &port);
    admin->call("identity.update", [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_add_bytes(&w, uid.data(), 32);
      sorv_cbor_writer_begin_map_item(&w);
      put_loopback_host(w, "hostId", hid, port);
      sorv_cbor_writer_end(&w);
    });
    find_bytes(exported(), "signers.0.pubkey", &signer);
  }
  bool ready() const { return admin && uid.size() == 32 && hid.size() == 32 && signer.size() == 32 && port > 0; }

  Bytes exported() {
    Reply doc = admin->call("identity.export", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, uid.data(), 32); });
    Bytes d;
    find_bytes(doc.frame, "data", &d);
    return d.empty() ? doc.data() : d;
  }

  // Sends a request from this node's identity to `to`, with its exported
  // document as the cert.
  bool request(Node& to, const Bytes& meta = {}) {
    Bytes doc = to.exported();
    Bytes c = cbor_map([&](sorv_cbor_writer& w) { sorv_cbor_writer_put_bytes(&w, "data", doc.data(), doc.size()); });
    return admin
               ->call("identity.contact.request.send",
                      [&](sorv_cbor_writer& w) {
                        sorv_cbor_writer_add_bytes(&w, uid.data(), 32);
                        sorv_cbor_writer_add_bytes(&w, c.data(), c.size());
                        if (!meta.empty()) sorv_cbor_writer_add_bytes(&w, meta.data(), meta.size());
                      })
               .boolean("") == 1;
  }
  Reply decide(const char* op, const Bytes& from) {
    return admin->call(op, [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_add_bytes(&w, uid.data(), 32);
      sorv_cbor_writer_add_bytes(&w, from.data(), 32);
    });
  }
  Reply contacts(const Bytes& of) {
    return admin->call("identity.contact.list", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, of.data(), 32); });
  }
};

Bytes join_meta(const char* code) {
  return cbor_map([&](sorv_cbor_writer& w) {
    sorv_cbor_writer_put_text(&w, "type", "join-identity");
    sorv_cbor_writer_put_text(&w, "code", code);
  });
}

}  // namespace

TEST(ContactRequestProcess, AnAcceptedRequestMakesBothContactsAndADeclineSticks) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "declined");
    Node a("alice"), b("bob");
    ASSERT_TRUE(a.ready() && b.ready()) << a.proc.text << b.proc.text;
    ASSERT_TRUE(a.request(b));
    ASSERT_TRUE(b.admin->wait_signal("contactRequest")) << b.proc.text;
    Reply list = b.admin->call("identity.contact.request.list");
    ASSERT_EQ(list.array_size(""), 1u) << b.proc.text;
    EXPECT_EQ(list.text("0.kind"), "contact");
    EXPECT_EQ(list.text("0.status"), "pending");
    EXPECT_EQ(list.text("0.name"), "alice");
    EXPECT_EQ(list.bytes("0.ruid"), a.uid);
    ASSERT_TRUE(a.admin->wait_signal("contactRequest.pending")) << a.proc.text;
    if (accept) {
      ASSERT_TRUE(b.decide("identity.contact.request.accept", a.uid).ok());
      EXPECT_TRUE(b.proc.wait_for("request db: pushing accepted result on live connection")) << b.proc.text;
      ASSERT_TRUE(a.admin->wait_signal("contactRequestAccepted")) << a.proc.text;
      struct Side {
        Node* self;
        Node* other;
      };
      for (const Side& s : {Side{&a, &b}, Side{&b, &a}}) {
        Reply c = s.self->contacts(s.self->uid);
        ASSERT_EQ(c.array_size(""), 1u) << s.self->proc.text;
        EXPECT_EQ(c.bytes("0.uid"), s.other->uid);
        EXPECT_EQ(c.text("0.name"), s.other->name);
      }
    } else {
      ASSERT_TRUE(b.decide("identity.contact.request.decline", a.uid).ok());
      ASSERT_TRUE(a.admin->wait_signal("contactRequest.declined")) << a.proc.text;
      ASSERT_TRUE(a.request(b));
      EXPECT_TRUE(a.proc.wait_for("Contact request declined by remote core (460)")) << a.proc.text;
      EXPECT_TRUE(a.admin->wait_signal("contactRequest.declined"));
      EXPECT_EQ(a.contacts(a.uid).array_size(""), 0u);
    }
  }
}

TEST(ContactRequestProcess, ADeviceJoinsAnIdentityWithItsCode) {
  Node b("bob"), c("phone");
  ASSERT_TRUE(b.ready() && c.ready()) << b.proc.text << c.proc.text;
  Reply win = b.admin->call("identity.join.enable", [&](sorv_cbor_writer& w) {
    sorv_cbor_writer_add_bytes(&w, b.uid.data(), 32);
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_text(&w, "code", "123456");
    sorv_cbor_writer_end(&w);
  });
  ASSERT_EQ(win.text("code"), "123456");

  // A wrong code first: refused, and the device keeps its own identity.
  ASSERT_TRUE(c.request(b, join_meta("654321")));
  EXPECT_TRUE(c.proc.wait_for("Contact request rejected by remote core (403)")) << c.proc.text;
  EXPECT_TRUE(b.proc.wait_for("rejected: wrong code (1/5)")) << b.proc.text;

  ASSERT_TRUE(c.request(b, join_meta("123456")));
  ASSERT_TRUE(b.admin->wait_signal("contactRequest")) << b.proc.text;
  Reply list = b.admin->call("identity.contact.request.list");
  ASSERT_EQ(list.array_size(""), 1u);
  EXPECT_EQ(list.text("0.kind"), "join");
  ASSERT_TRUE(c.admin->wait_signal("contactRequest.pending")) << c.proc.text;
  ASSERT_TRUE(b.decide("identity.contact.request.accept", c.uid).ok());
  EXPECT_TRUE(b.proc.wait_for("join-identity: Added 1 signer(s) from joining device")) << b.proc.text;
  EXPECT_TRUE(c.proc.wait_for("join-identity: Claimed signer in identity 'bob'")) << c.proc.text;
  EXPECT_TRUE(c.proc.wait_for("join-identity: Now acting as 'bob'")) << c.proc.text;

  // The device lists Bob's identity as its own, with a private key, and no
  // longer its old one.
  Reply ids = c.admin->call("identity.list");
  bool has_bob = false, has_old = false;
  for (size_t i = 0; i < ids.array_size(""); i++) {
    std::string at = std::to_string(i);
    Bytes u = ids.bytes((at + ".uid").c_str());
    if (u == b.uid && ids.boolean((at + ".privkey").c_str()) == 1) has_bob = true;
    if (u == c.uid) has_old = true;
  }
  EXPECT_TRUE(has_bob) << c.proc.text;
  EXPECT_FALSE(has_old);
  // Bob's identity lists the device's signer.
  Bytes doc = b.exported();
  Bytes second;
  EXPECT_TRUE(find_bytes(doc, "signers.1.pubkey", &second) && second == c.signer);
}
