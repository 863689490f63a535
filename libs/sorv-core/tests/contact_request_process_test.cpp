// Contact and join requests between sorv-core processes on loopback, driven
// by their admin apps the way a user's program drives them.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "core_nodes.h"

namespace contact_request_process_test {

using namespace sorvtest;

namespace {

// A core process (core_nodes.h) whose identity's document lists this host at
// its loopback node port, so that a requester holding it can dial it.
struct Person : Node {
  std::string name;

  explicit Person(const std::string& n) : Node(n), name(n) {
    if (!ready()) return;
    admin->call("identity.update", [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_add_bytes(&w, uid.data(), 32);
      sorv_cbor_writer_begin_map_item(&w);
      put_loopback_host(w, "hostId", hid, port);
      sorv_cbor_writer_end(&w);
    });
  }

  Bytes exported() {
    Reply doc = admin->call("identity.export", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, uid.data(), 32); });
    Bytes d;
    find_bytes(doc.frame, "data", &d);
    return d.empty() ? doc.data() : d;
  }

  // Sends a request from this node's identity to `to`, with its exported
  // document as the cert.
  bool request(Person& to, const Bytes& meta = {}) {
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
  // Its contact-request links (connection.list shows them once running).
  size_t links() { return list().array_size(""); }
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
    Person a("alice"), b("bob");
    ASSERT_TRUE(a.ready() && b.ready()) << a.proc->output() << b.proc->output();
    ASSERT_TRUE(a.request(b));
    ASSERT_TRUE(b.admin->wait_signal("contactRequest")) << b.proc->output();
    Reply list = b.admin->call("identity.contact.request.list");
    ASSERT_EQ(list.array_size(""), 1u) << b.proc->output();
    EXPECT_EQ(list.text("0.kind"), "contact");
    EXPECT_EQ(list.text("0.status"), "pending");
    EXPECT_EQ(list.text("0.name"), "alice");
    EXPECT_EQ(list.bytes("0.ruid"), a.uid);
    ASSERT_TRUE(a.admin->wait_signal("contactRequest.pending")) << a.proc->output();
    if (accept) {
      ASSERT_TRUE(b.decide("identity.contact.request.accept", a.uid).ok());
      EXPECT_TRUE(b.proc->wait_for_output("request db: pushing accepted result on live connection")) << b.proc->output();
      ASSERT_TRUE(a.admin->wait_signal("contactRequestAccepted")) << a.proc->output();
      struct Side {
        Person* self;
        Person* other;
      };
      for (const Side& s : {Side{&a, &b}, Side{&b, &a}}) {
        Reply c = s.self->contacts(s.self->uid);
        ASSERT_EQ(c.array_size(""), 1u) << s.self->proc->output();
        EXPECT_EQ(c.bytes("0.uid"), s.other->uid);
        EXPECT_EQ(c.text("0.name"), s.other->name);
      }
    } else {
      ASSERT_TRUE(b.decide("identity.contact.request.decline", a.uid).ok());
      ASSERT_TRUE(a.admin->wait_signal("contactRequest.declined")) << a.proc->output();
      ASSERT_TRUE(a.request(b));
      EXPECT_TRUE(a.proc->wait_for_output("Contact request declined by remote core (460)")) << a.proc->output();
      EXPECT_TRUE(a.admin->wait_signal("contactRequest.declined"));
      EXPECT_EQ(a.contacts(a.uid).array_size(""), 0u);
    }
  }
}

TEST(ContactRequestProcess, AResultTheRequesterNeverTookIsSentAgainOnItsNextContactAndAppliedOnce) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "declined");
    Person a("alice"), b("bob");
    ASSERT_TRUE(a.ready() && b.ready()) << a.proc->output() << b.proc->output();
    ASSERT_TRUE(a.request(b));
    ASSERT_TRUE(b.admin->wait_signal("contactRequest")) << b.proc->output();
    ASSERT_TRUE(a.admin->wait_signal("contactRequest.pending")) << a.proc->output();
    // Alice's core is frozen: Bob's result reaches its socket and no further.
    ASSERT_EQ(kill(a.proc->pid(), SIGSTOP), 0);
    ASSERT_TRUE(b.decide(accept ? "identity.contact.request.accept" : "identity.contact.request.decline", a.uid).ok());
    EXPECT_TRUE(b.proc->wait_for_output(accept ? "request db: pushing accepted result on live connection"
                                        : "request db: pushing declined result on live connection"))
        << b.proc->output();
    // Bob keeps the link for Alice's acknowledgement...
    EXPECT_EQ(b.links(), 1u) << b.proc->output();
    // ...which never comes: her core dies with the result unread.
    a.kill_core();
    EXPECT_EQ(wait_listed(b, 0).array_size(""), 0u) << b.proc->output();
    EXPECT_EQ(b.proc->output().find("requester acknowledged"), std::string::npos);

    ASSERT_TRUE(a.restart()) << a.proc->output();
    a.admin->subscribe();
    EXPECT_EQ(a.contacts(a.uid).array_size(""), 0u);
    // Her request is still stored; her next contact gets the decision again.
    ASSERT_TRUE(a.request(b));
    const char* outcome = accept ? "contactRequestAccepted" : "contactRequest.declined";
    ASSERT_TRUE(a.admin->wait_signal(outcome)) << a.proc->output() << b.proc->output();
    if (accept) {
      EXPECT_TRUE(b.proc->wait_for_output("contactRequest: already satisfied — answering with cert")) << b.proc->output();
    } else {
      EXPECT_TRUE(a.proc->wait_for_output("Contact request declined by remote core (460)")) << a.proc->output();
    }
    Reply mine = a.contacts(a.uid);
    ASSERT_EQ(mine.array_size(""), accept ? 1u : 0u) << a.proc->output();
    if (accept) {
      EXPECT_EQ(mine.bytes("0.uid"), b.uid);
    }
    // Applied once: no second outcome, and the request is done with (the
    // request links close, none is opened again).
    EXPECT_EQ(wait_listed(a, 0).array_size(""), 0u) << a.proc->output();
    EXPECT_FALSE(a.admin->has_signal(outcome));
    EXPECT_FALSE(a.admin->has_signal(accept ? "contactRequest.declined" : "contactRequestAccepted"));
  }
}

TEST(ContactRequestProcess, ADeviceJoinsAnIdentityWithItsCode) {
  Person b("bob"), c("phone");
  ASSERT_TRUE(b.ready() && c.ready()) << b.proc->output() << c.proc->output();
  Reply win = b.admin->call("identity.join.enable", [&](sorv_cbor_writer& w) {
    sorv_cbor_writer_add_bytes(&w, b.uid.data(), 32);
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_text(&w, "code", "123456");
    sorv_cbor_writer_end(&w);
  });
  ASSERT_EQ(win.text("code"), "123456");

  // A wrong code first: refused, and the device keeps its own identity.
  ASSERT_TRUE(c.request(b, join_meta("654321")));
  EXPECT_TRUE(c.proc->wait_for_output("Contact request rejected by remote core (403)")) << c.proc->output();
  EXPECT_TRUE(b.proc->wait_for_output("rejected: wrong code (1/5)")) << b.proc->output();

  ASSERT_TRUE(c.request(b, join_meta("123456")));
  ASSERT_TRUE(b.admin->wait_signal("contactRequest")) << b.proc->output();
  Reply list = b.admin->call("identity.contact.request.list");
  ASSERT_EQ(list.array_size(""), 1u);
  EXPECT_EQ(list.text("0.kind"), "join");
  ASSERT_TRUE(c.admin->wait_signal("contactRequest.pending")) << c.proc->output();
  ASSERT_TRUE(b.decide("identity.contact.request.accept", c.uid).ok());
  EXPECT_TRUE(b.proc->wait_for_output("join-identity: Added 1 signer(s) from joining device")) << b.proc->output();
  EXPECT_TRUE(c.proc->wait_for_output("join-identity: Claimed signer in identity 'bob'")) << c.proc->output();
  EXPECT_TRUE(c.proc->wait_for_output("join-identity: Now acting as 'bob'")) << c.proc->output();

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
  EXPECT_TRUE(has_bob) << c.proc->output();
  EXPECT_FALSE(has_old);
  // Bob's identity lists the device's signer.
  Bytes doc = b.exported();
  Bytes second;
  EXPECT_TRUE(find_bytes(doc, "signers.1.pubkey", &second) && second == c.signer);
}

}  // namespace contact_request_process_test
