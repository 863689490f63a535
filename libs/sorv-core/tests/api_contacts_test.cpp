// Contacts, contact requests, join windows, and peer messaging between apps
// of one core, through the app API.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "peer/contact_request.h"
#include "store/host_key.h"
#include "store/identity_db.h"
#include "peer/peer_link.h"
#include "peer/peer_msg.h"
#include "peer/peer_seam.h"
#include "store/requests_db.h"

using namespace sorvtest;

namespace {

// A started core with the app "admin" logged in. The core is declared first because the app is
// built on it, and so it is also destroyed last. The constructor checks with EXPECT, since ASSERT
// returns from the function and cannot be used in a constructor; a failed start therefore shows up
// as a failure and the test still goes on.
struct World {
  ApiCore c{{"-Q"}};
  ApiApp admin{c, "admin"};
  World() {
    EXPECT_TRUE(c.started);
    EXPECT_EQ(admin.login({"quorin"}, true), "approved");
  }
  // Makes a local identity through the app API and returns the uid from the reply, which the tests
  // then pass as the local side of their calls.
  Bytes create(const std::string& name) {
    return admin.call("identity.create", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, name.c_str()); }).bytes("uid");
  }
  // Calls a method with two byte string arguments, in the order given. The contact methods get the
  // local uid first and the remote one second; app.grantIdentity gets the app's id first and the
  // identity second.
  Reply call2(const char* op, const Bytes& a, const Bytes& b) {
    return admin.call(op, [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_add_bytes(&w, a.data(), a.size());
      sorv_cbor_writer_add_bytes(&w, b.data(), b.size());
    });
  }
};

// An identity export document of a remote identity.
// A `note` grows it by as many bytes as wanted.
Bytes remote_document(const Bytes& uid, const std::string& name, int signers, const char* transport = nullptr,
                      const std::string& note = {}) {
  // The whole document has to fit the 8192 bytes given at the end, so a note can grow it only up
  // to there.
  return cbor_map(
      [&](sorv_cbor_writer& w) {
        sorv_cbor_writer_put_bytes(&w, "uid", uid.data(), 32);
        sorv_cbor_writer_put_text(&w, "name", name.c_str());
        if (!note.empty()) sorv_cbor_writer_put_text(&w, "note", note.c_str());
        sorv_cbor_writer_begin_array(&w, "signers");
        for (int i = 0; i < signers; i++) {
          // Signer i's key is 32 bytes of i + 1 with the last one replaced by the first byte of
          // the uid. Signers of one document thus differ from each other, and so do those of
          // identities whose uids start differently: for uid 0xCA.. the first key is 31 bytes of
          // 0x01 and then 0xCA.
          Bytes pk(32, static_cast<uint8_t>(i + 1));
          pk[31] = uid[0];
          sorv_cbor_writer_begin_map_item(&w);
          sorv_cbor_writer_put_bytes(&w, "pubkey", pk.data(), 32);
          sorv_cbor_writer_put_text(&w, "name", ("device" + std::to_string(i)).c_str());
          sorv_cbor_writer_end(&w);
        }
        sorv_cbor_writer_end(&w);
        // Without a transport the hosts array is left out altogether, which gives the tests a
        // document that names no way to reach its owner.
        if (transport) {
          sorv_cbor_writer_begin_array(&w, "hosts");
          sorv_cbor_writer_begin_map_item(&w);
          Bytes hid(32, 0x33);
          sorv_cbor_writer_put_bytes(&w, "host_id", hid.data(), 32);
          sorv_cbor_writer_put_text(&w, "name", "phone");
          sorv_cbor_writer_begin_array(&w, "transports");
          sorv_cbor_writer_add_text(&w, transport);
          // Three containers are open here, and the ends close them from the inside out: the
          // transports array, the host's map, the hosts array.
          sorv_cbor_writer_end(&w);
          sorv_cbor_writer_end(&w);
          sorv_cbor_writer_end(&w);
        }
      },
      8192);
}

// Packs an encoded document as the byte string "data" of an outer map, the form in which contact
// requests take a certificate. The document stays opaque bytes inside it and is not nested as a
// map.
Bytes wrap_cert(const Bytes& doc) {
  return cbor_map([&](sorv_cbor_writer& w) { sorv_cbor_writer_put_bytes(&w, "data", doc.data(), doc.size()); }, 8192);
}

}  // namespace

// Opens the join window again and again on one identity, then checks that the identity list shows
// it, that it can be closed, and that a contact is refused one.
TEST(ApiContacts, JoinWindowTtlAndCode) {
  World w;
  Bytes uid = w.create("Owner");
  struct Case {
    const char* what;
    int64_t ttl;  // 0: not given
    const char* code;
    int err;
    int64_t want_ttl;
  };
  // The lifetimes show the default and the ceiling: 0 gives 600 seconds, 7200 comes down to 3600,
  // and 90 stays as it is. The codes show that exactly six digits pass, all zeros included. The
  // row that succeeds comes last, so the window is open when the loop ends.
  const std::vector<Case> cases = {
      {"ttl 0", 0, nullptr, 0, 600},       {"ttl 7200", 7200, nullptr, 0, 3600}, {"ttl 90", 90, nullptr, 0, 90},
      {"five digits", 60, "12345", 8, 0},   {"seven digits", 60, "1234567", 8, 0}, {"letters", 60, "12a456", 8, 0},
      {"zeros", 60, "000000", 0, 60},
  };
  for (const auto& k : cases) {
    Reply r = w.admin.call("identity.join.enable", [&](sorv_cbor_writer& cw) {
      sorv_cbor_writer_add_bytes(&cw, uid.data(), 32);
      sorv_cbor_writer_begin_map_item(&cw);
      sorv_cbor_writer_put_int(&cw, "ttl", static_cast<int32_t>(k.ttl));
      if (k.code) sorv_cbor_writer_put_text(&cw, "code", k.code);
      sorv_cbor_writer_end(&cw);
    });
    // A malformed code is answered with 8, the value an unknown method has too, so the message is
    // checked as well to tell the two apart.
    if (k.err) {
      EXPECT_EQ(r.code(), k.err) << k.what;
      EXPECT_EQ(r.msg(), "code must be 6 digits") << k.what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << k.what << r.msg();
    EXPECT_EQ(r.integer("ttl"), k.want_ttl) << k.what;
    // The expiry is absolute, on the core's own clock. The exact comparison holds as long as that
    // clock stands still between the reply and this line.
    EXPECT_EQ(r.integer("expires"), sorv_core_time(w.c.core()) + k.want_ttl) << k.what;
    std::string code = r.text("code");
    // The length and digit checks also cover the codes the core makes up itself, in the rows that
    // give none. A code is text and not a number, so "000000" keeps its zeros.
    EXPECT_EQ(code.size(), 6u);
    if (k.code) {
      EXPECT_EQ(code, k.code);
    }
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  }
  Reply listed = w.admin.call("identity.list");
  // The one identity made so far is entry 0, and its window is still open from the last row above.
  EXPECT_EQ(listed.boolean("0.joinMode"), 1);
  Reply off = w.admin.call("identity.join.disable", [&](sorv_cbor_writer& cw) { sorv_cbor_writer_add_bytes(&cw, uid.data(), 32); });
  EXPECT_TRUE(off.ok());
  // Success carries no data at all, unlike the contact methods below that answer true.
  EXPECT_FALSE(off.has("data"));
  EXPECT_EQ(w.admin.call("identity.list").boolean("0.joinMode"), -1);

  // A contact identity has no window to open.
  Bytes ruid(32, 0xC1);
  // Importing a document brings in public keys alone, so the core knows this identity but cannot
  // sign for it.
  Bytes doc = remote_document(ruid, "Bob", 1);
  ASSERT_TRUE(w.admin.call("identity.contact.import", [&](sorv_cbor_writer& cw) { sorv_cbor_writer_add_bytes(&cw, doc.data(), doc.size()); }).ok());
  Reply contact = w.admin.call("identity.join.enable", [&](sorv_cbor_writer& cw) { sorv_cbor_writer_add_bytes(&cw, ruid.data(), 32); });
  EXPECT_EQ(contact.code(), 403);
  EXPECT_EQ(contact.msg(), "Cannot enable join mode for a contact (no private key)");
}

// Follows contacts from import to the list, then takes two incoming requests through decline and
// accept. The requests are put straight into the store, as no second core runs here.
TEST(ApiContacts, ImportAddListAndRequests) {
  World w;
  Bytes me = w.create("Me");
  Bytes ruid(32, 0xB0);
  Bytes doc = remote_document(ruid, "Twenty", 20, "sorv://127.0.0.1:40000");
  auto import = [&](const Bytes& d) {
    return w.admin.call("identity.contact.import", [&](sorv_cbor_writer& cw) { sorv_cbor_writer_add_bytes(&cw, d.data(), d.size()); });
  };
  Reply imp = import(doc);
  ASSERT_TRUE(imp.ok()) << imp.msg();
  EXPECT_EQ(imp.text("name"), "Twenty");
  // Twenty signers were sent and sixteen are kept: the surplus is dropped and the import still
  // succeeds.
  EXPECT_EQ(sorv_identity_find(w.c.core(), ruid.data())->signer_count, 16);
  EXPECT_EQ(sorv_identity_find(w.c.core(), ruid.data())->host_count, 1);
  // The device's name comes with it, for screens that say which device did what.
  EXPECT_STREQ(sorv_identity_find(w.c.core(), ruid.data())->hosts->name, "phone");
  Reply dup = import(doc);
  EXPECT_EQ(dup.code(), 202);
  EXPECT_EQ(dup.msg(), "Identity already exists.");
  // A fresh uid is used here, so that the refusal comes from the missing signers and not from the
  // duplicate check.
  EXPECT_EQ(import(remote_document(Bytes(32, 0xB1), "None", 0)).msg(), "Identity has no signers");

  Reply add = w.call2("identity.contact.add", me, ruid);
  EXPECT_EQ(add.boolean(""), 1);
  // Adding the same contact twice answers true both times, and the list below still holds it once.
  EXPECT_EQ(w.call2("identity.contact.add", me, ruid).boolean(""), 1);
  Reply list = w.admin.call("identity.contact.list", [&](sorv_cbor_writer& cw) { sorv_cbor_writer_add_bytes(&cw, me.data(), 32); });
  ASSERT_EQ(list.array_size(""), 1u);
  EXPECT_EQ(list.text("0.name"), "Twenty");
  Bytes nobody(32, 0x99);
  EXPECT_EQ(w.call2("identity.contact.add", me, nobody).code(), 404);

  // Incoming requests from another core: one declined twice, one accepted.
  Bytes carol(32, 0xCA), dave(32, 0xDA);
  // The certificate is built twice, once for its pointer and once for its size. Both temporaries
  // live until the end of the full expression, so the pointer stays valid during the call, and
  // equal input gives equal sizes.
  ASSERT_NE(sorv_requests_add_incoming(w.c.core(), me.data(), wrap_cert(remote_document(carol, "Carol", 1, "sorv://127.0.0.1:1")).data(),
                                       wrap_cert(remote_document(carol, "Carol", 1, "sorv://127.0.0.1:1")).size(), nullptr, 0),
            nullptr);
  Bytes dave_cert = wrap_cert(remote_document(dave, "Dave", 2, "sorv://127.0.0.1:2"));
  ASSERT_NE(sorv_requests_add_incoming(w.c.core(), me.data(), dave_cert.data(), dave_cert.size(), nullptr, 0), nullptr);
  Reply reqs = w.admin.call("identity.contact.request.list");
  // Requests are listed in the order they came in, so Carol is entry 0 and Dave is entry 1.
  ASSERT_EQ(reqs.array_size(""), 2u);
  EXPECT_EQ(reqs.text("0.name"), "Carol");
  EXPECT_EQ(reqs.text("0.kind"), "contact");
  EXPECT_EQ(reqs.text("0.status"), "pending");
  EXPECT_EQ(reqs.text("1.device"), "phone");
  EXPECT_EQ(reqs.array_size("1.signers"), 2u);

  // A declined request stays in the list with its new status but no longer counts as one to
  // answer. That is why both a second decline and a late accept get 356, the code for no such
  // request.
  EXPECT_EQ(w.call2("identity.contact.request.decline", me, carol).boolean(""), 1);
  Reply twice = w.call2("identity.contact.request.decline", me, carol);
  EXPECT_EQ(twice.code(), 356);
  EXPECT_EQ(twice.msg(), "No such contact request found.");
  EXPECT_EQ(w.admin.call("identity.contact.request.list").text("0.status"), "declined");
  EXPECT_EQ(w.call2("identity.contact.request.accept", me, carol).code(), 356);

  // Accepting does two things: Dave becomes a contact of this identity, and his request leaves the
  // list. The one entry that remains is Carol's declined one.
  EXPECT_EQ(w.call2("identity.contact.request.accept", me, dave).boolean(""), 1);
  EXPECT_TRUE(sorv_identity_has_contact(w.c.core(), me.data(), dave.data()));
  EXPECT_EQ(w.admin.call("identity.contact.request.list").array_size(""), 1u);
  EXPECT_TRUE(w.c.t.printed("request db: pending contact request satisfied — answering\n"));
}

// A sent request is kept and retried until it runs out after a week, and the apps are then told of
// it as a rejection. The second half checks which certificates are refused before anything is
// sent.
TEST(ApiContacts, OutgoingRequestExpiresAfterSevenDays) {
  World w;
  Bytes me = w.create("Me");
  // Subscribed before the request goes out, so that the rejection signal waited for further down
  // reaches this app.
  w.admin.subscribe();
  Bytes cert = wrap_cert(remote_document(Bytes(32, 0xEE), "Far", 1, "sorv://127.0.0.1:9"));
  Reply sent = w.admin.call("identity.contact.request.send", [&](sorv_cbor_writer& cw) {
    sorv_cbor_writer_add_bytes(&cw, me.data(), 32);
    sorv_cbor_writer_add_bytes(&cw, cert.data(), cert.size());
  });
  ASSERT_EQ(sent.boolean(""), 1) << sent.msg();
  EXPECT_TRUE(w.c.t.printed("Friend request transport: 127.0.0.1:9\n"));
  EXPECT_TRUE(w.c.t.printed("request db: retrying contact request via sorv://127.0.0.1:9\n"));
  ASSERT_NE(sorv_requests_first(w.c.core()), nullptr);

  w.c.run_seconds(10);
  EXPECT_NE(sorv_requests_first(w.c.core()), nullptr);  // a day in, still waiting
  // Seven days of 86400 seconds. The jump moves the clock, and the few seconds run after it give
  // the core the chance to notice that the request is too old.
  w.c.t.advance_seconds(604800);
  w.c.run_seconds(6);
  EXPECT_EQ(sorv_requests_first(w.c.core()), nullptr);
  EXPECT_TRUE(w.c.t.printed("request db: outgoing contact request expired\n"));
  EXPECT_TRUE(w.admin.wait_signal("contactRequest.rejected"));

  struct Case {
    const char* what;
    Bytes cert;
    int code;
    std::string msg;
  };
  // Each certificate lacks one thing and has what is checked before it. A missing "data" is 345, a
  // fault of the argument; a document without a transport or a signer is 351, a fault of what the
  // certificate holds. The row without a signer names a transport, or it would stop at the
  // transport check.
  const std::vector<Case> refusals = {
      {"no data", cbor_map([](sorv_cbor_writer& cw) { sorv_cbor_writer_put_text(&cw, "x", "y"); }), 345, "Cert does not have { data: <Buffer> }."},
      {"no transport", wrap_cert(remote_document(Bytes(32, 1), "NoHost", 1)), 351, "No transports available."},
      {"no signer", wrap_cert(remote_document(Bytes(32, 1), "NoSigner", 0, "sorv://1.2.3.4:5")), 351,
       "signers[0].pubkey not found in cert"},
  };
  for (const auto& k : refusals) {
    Reply r = w.admin.call("identity.contact.request.send", [&](sorv_cbor_writer& cw) {
      sorv_cbor_writer_add_bytes(&cw, me.data(), 32);
      sorv_cbor_writer_add_bytes(&cw, k.cert.data(), k.cert.size());
    });
    EXPECT_EQ(r.code(), k.code) << k.what;
    EXPECT_EQ(r.msg(), k.msg) << k.what;
  }
}

TEST(ApiContacts, ACertDocumentUpToTheWireBoundIsSent) {
  struct Case {
    size_t size;
    bool sent;
  };
  // The sizes run up to the bound itself, which must pass, and one byte beyond it, which must not.
  // The bound applies to the document inside the certificate, not to the wrapped whole.
  for (const Case& k : {Case{1025, true}, Case{2000, true}, Case{SORV_CERT_DOCUMENT_MAX, true},
                        Case{SORV_CERT_DOCUMENT_MAX + 1, false}}) {
    SCOPED_TRACE(k.size);
    // A new core for each size, so that the first request in its database can only be the one sent
    // in this round.
    World w;
    Bytes me = w.create("Me");
    // The remote's document grown to the size by its note (a note of 256
    // bytes or more keeps a 3-byte head, so the size follows it exactly).
    size_t note = 300;
    Bytes doc = remote_document(Bytes(32, 0xEE), "Far", 1, "sorv://127.0.0.1:9", std::string(note, 'n'));
    // The first build measures the document with a note of 300 bytes, and the note then grows by
    // what is missing. Were that document 500 bytes and the wanted size 1025, the note would
    // become 300 + 1025 - 500 = 825 bytes.
    note = note + k.size - doc.size();
    doc = remote_document(Bytes(32, 0xEE), "Far", 1, "sorv://127.0.0.1:9", std::string(note, 'n'));
    ASSERT_EQ(doc.size(), k.size);
    Bytes cert = wrap_cert(doc);
    Reply sent = w.admin.call("identity.contact.request.send", [&](sorv_cbor_writer& cw) {
      sorv_cbor_writer_add_bytes(&cw, me.data(), 32);
      sorv_cbor_writer_add_bytes(&cw, cert.data(), cert.size());
    });
    if (!k.sent) {
      EXPECT_EQ(sent.code(), 345);
      EXPECT_EQ(sent.msg(), "Cert data too large.");
      // A refused certificate leaves no record behind that would be retried later.
      EXPECT_EQ(sorv_requests_first(w.c.core()), nullptr);
      continue;
    }
    ASSERT_EQ(sent.boolean(""), 1) << sent.msg();
    EXPECT_TRUE(w.c.t.printed("request db: retrying contact request via sorv://127.0.0.1:9\n"));
    const sorv_contact_request* kept = sorv_requests_first(w.c.core());
    ASSERT_NE(kept, nullptr);
    // The record holds the certificate as it was sent, wrapper included, so it is compared with
    // cert and not with doc.
    EXPECT_EQ(Bytes(kept->cert, kept->cert + kept->cert_len), cert);
  }
}

// Calls the store directly, without apps, to reach the two limits one after the other: first how
// many requests one sender may have, then how many incoming ones are held in all.
TEST(ApiContacts, IncomingRequestsAreCappedPerSenderAndInTotal) {
  TestCore t;
  uint8_t luid[32] = {1};
  Bytes sender(32, 0x51);
  int stored = 0;
  for (int i = 0; i < 6; i++) {
    // One sender asks six different local identities. Each pair of receiver and sender is a
    // request of its own, so these count up against the sender's limit instead of refreshing a
    // single record.
    uint8_t l[32] = {static_cast<uint8_t>(i + 1)};
    Bytes cert = wrap_cert(remote_document(sender, "Flood", 1));
    // Null means the request was not stored, so the comparison adds 1 for each one that was.
    stored += sorv_requests_add_incoming(t.core, l, cert.data(), cert.size(), nullptr, 0) != nullptr;
  }
  EXPECT_EQ(stored, SORV_REQUESTS_PER_SENDER);
  // Refreshing a stored one is still allowed.
  Bytes again = wrap_cert(remote_document(sender, "Flood", 1));
  // The same receiver as in the first round of the loop above, so this pair is already on record.
  // It is accepted although the sender is at its limit, because it adds no record.
  uint8_t first[32] = {1};
  EXPECT_NE(sorv_requests_add_incoming(t.core, first, again.data(), again.size(), nullptr, 0), nullptr);
  for (int i = 0; i < SORV_REQUESTS_INCOMING_MAX + 10; i++) {
    Bytes ruid(32, 0);
    // The counter is spread over two bytes to give each round a sender of its own: 258 becomes 2
    // and 1. The fixed 0x77 keeps these senders apart from the one made of 0x51, so the limit per
    // sender stays out of play here.
    ruid[0] = static_cast<uint8_t>(i);
    ruid[1] = static_cast<uint8_t>(i >> 8);
    ruid[2] = 0x77;
    Bytes cert = wrap_cert(remote_document(ruid, "Many", 1));
    sorv_requests_add_incoming(t.core, luid, cert.data(), cert.size(), nullptr, 0);
  }
  int incoming = 0;
  // The list can hold requests of both directions, and the limit is on incoming ones, so the count
  // goes by direction. It includes those stored for the first sender.
  for (sorv_contact_request* r = sorv_requests_first(t.core); r; r = r->next) incoming += r->dir == SORV_REQ_INCOMING;
  EXPECT_EQ(incoming, SORV_REQUESTS_INCOMING_MAX);
  EXPECT_TRUE(t.printed("request db: too many incoming requests, not storing\n"));
}

// Two apps that share an identity and a protocol find each other and exchange a message within one
// core. A third app with neither in common serves for the refusals.
TEST(ApiPeer, TwoAppsOfOneIdentityTalkLocally) {
  World w;
  Bytes uid = w.create("Shared");
  ApiApp one(w.c, "one"), two(w.c, "two"), other(w.c, "other");
  ASSERT_EQ(one.login({"chat"}), "approved");
  // The admin app makes the grant; the app's own id names who receives it.
  auto grant = [&](ApiApp& app) {
    Bytes ssid = app.app.app_id();
    return w.call2("app.grantIdentity", ssid, uid).boolean("");
  };
  EXPECT_EQ(grant(one), 1);
  // This login stops short of ready. The identity is granted in between, and finish_ready then
  // completes it, so the app already holds the identity when the core reports it to its peer.
  ASSERT_EQ(two.login({"chat"}, false, false), "approved");
  EXPECT_EQ(grant(two), 1);
  ASSERT_TRUE(two.finish_ready());
  ASSERT_EQ(other.login({"video"}), "approved");

  // Builds a test for frames that report the given app as a peer. The id is captured by value
  // because the inner function outlives this call and its reference parameter.
  auto is_report_about = [](const Bytes& from_ssid) {
    return [from_ssid](const Bytes& p) {
      std::string type, inner;
      Bytes rsid;
      return find_text(p, "type", &type) && type == "peer" && find_text(p, "peer.type", &inner) && inner == "N" &&
             find_bytes(p, "peer.rsid", &rsid) && rsid == from_ssid;
    };
  };
  Bytes report;
  ASSERT_TRUE(one.wait_frame(is_report_about(two.app.app_id()), &report));
  Bytes luid, ruid;
  find_bytes(report, "peer.luid", &luid);
  find_bytes(report, "peer.ruid", &ruid);
  // Both sides of the peer are the same identity, since the two apps share it; what tells them
  // apart is rsid.
  EXPECT_EQ(luid, uid);
  EXPECT_EQ(ruid, uid);
  std::string proto;
  find_text(report, "peer.protocol", &proto);
  EXPECT_EQ(proto, "chat");
  ASSERT_TRUE(two.wait_frame(is_report_about(one.app.app_id()), &report));

  uint8_t hid[32];
  sorv_core_get_host_id(w.c.core(), hid);
  // Naming this core's own host id as rhid makes the delivery a local one, with no connection
  // involved.
  Bytes host(hid, hid + 32);
  auto send = [&](ApiApp& from, const Bytes& rsid, const std::string& protocol, const Bytes& rhid, const Bytes& payload) {
    return from.call("peer.send", [&](sorv_cbor_writer& cw) {
      sorv_cbor_writer_begin_map_item(&cw);
      sorv_cbor_writer_put_bytes(&cw, "luid", uid.data(), 32);
      sorv_cbor_writer_put_bytes(&cw, "ruid", uid.data(), 32);
      sorv_cbor_writer_put_bytes(&cw, "rhid", rhid.data(), 32);
      sorv_cbor_writer_put_bytes(&cw, "rsid", rsid.data(), 32);
      sorv_cbor_writer_put_text(&cw, "protocol", protocol.c_str());
      sorv_cbor_writer_end(&cw);
      sorv_cbor_writer_add_bytes(&cw, payload.data(), payload.size());
    });
  };
  // Above 65535 bytes, so the length no longer fits 16 bits and CBOR writes it in 32.
  Bytes payload(70000, 0x5C);
  Reply sent = send(one, two.app.app_id(), "chat", host, payload);
  ASSERT_TRUE(sent.ok()) << sent.msg();
  EXPECT_FALSE(sent.has("data"));
  Bytes frame_in;
  ASSERT_TRUE(two.wait_frame(
      [](const Bytes& p) {
        std::string t;
        return find_text(p, "type", &t) && t == "frame";
      },
      &frame_in));
  Bytes data, rsid;
  find_bytes(frame_in, "data", &data);
  find_bytes(frame_in, "peer.rsid", &rsid);
  EXPECT_EQ(data, payload);
  // The peer is seen from the receiver's side: one addressed the message to two, and two finds the
  // id of one in rsid.
  EXPECT_EQ(rsid, one.app.app_id());
  // Sent from pieces, the frame is still byte for byte one encoded map.
  Bytes whole = cbor_map(
      [&](sorv_cbor_writer& cw) {
        sorv_cbor_writer_put_text(&cw, "type", "frame");
        sorv_cbor_writer_begin_map(&cw, "peer");
        sorv_cbor_writer_put_bytes(&cw, "luid", uid.data(), 32);
        sorv_cbor_writer_put_bytes(&cw, "ruid", uid.data(), 32);
        sorv_cbor_writer_put_bytes(&cw, "rhid", host.data(), 32);
        sorv_cbor_writer_put_bytes(&cw, "rsid", one.app.app_id().data(), 32);
        sorv_cbor_writer_put_text(&cw, "protocol", "chat");
        sorv_cbor_writer_end(&cw);
        sorv_cbor_writer_put_bytes(&cw, "data", payload.data(), payload.size());
      },
      payload.size() + 512);
  EXPECT_TRUE(frame_in == whole);

  struct Case {
    const char* what;
    Bytes rsid;
    std::string protocol;
    Bytes rhid;
    int code;
    std::string msg;
  };
  // Each row changes one part of the send that worked above. An overlong protocol name gets a
  // message of its own; the others end alike in "No connection.", whether the receiver lacks the
  // identity, speaks another protocol, does not exist or sits on a host without a connection.
  const std::vector<Case> refusals = {
      {"protocol of 11 bytes", two.app.app_id(), std::string(11, 'c'), host, 311, "Invalid peer. (protocol name length)"},
      {"receiver without the identity", other.app.app_id(), "chat", host, 311, "No connection."},
      {"receiver of another protocol", two.app.app_id(), "video", host, 311, "No connection."},
      {"no such app here", Bytes(32, 0x01), "chat", host, 311, "No connection."},
      {"remote host without a connection", two.app.app_id(), "chat", Bytes(32, 0x02), 311, "No connection."},
  };
  for (const auto& k : refusals) {
    Reply r = send(one, k.rsid, k.protocol, k.rhid, Bytes{1});
    EXPECT_EQ(r.code(), k.code) << k.what;
    EXPECT_EQ(r.msg(), k.msg) << k.what;
  }
  // Here the sender is at fault: it was not granted the identity it sends as, which is a different
  // refusal from a receiver that cannot be reached.
  Reply ungranted = send(other, one.app.app_id(), "chat", host, Bytes{1});
  EXPECT_EQ(ungranted.msg(), "Identity not granted");
}

// Pins are kept by app and by the triple of local identity, remote identity and host. The test
// fills the table, then checks who may pin and unpin.
TEST(ApiPeer, PinsAreBoundedAndOrdered) {
  World w;
  Bytes uid = w.create("Pinner");
  Bytes ruid(32, 0xAB);
  ASSERT_TRUE(w.admin.call("identity.contact.import", [&](sorv_cbor_writer& cw) {
    Bytes d = remote_document(ruid, "Friend", 1);
    sorv_cbor_writer_add_bytes(&cw, d.data(), d.size());
  }).ok());
  // A pin is accepted for a contact of the local identity or for that identity itself, so the
  // remote one has to be added as a contact first.
  ASSERT_EQ(w.call2("identity.contact.add", uid, ruid).boolean(""), 1);
  auto pin = [&](uint8_t host, const char* policy, const Bytes& prio) {
    return w.admin.call("peer.pin", [&](sorv_cbor_writer& cw) {
      // The host id is one byte repeated, so each number passed in stands for a separate pin. The
      // priority is the fifth argument and is left out when empty.
      Bytes rhid(32, host);
      sorv_cbor_writer_add_bytes(&cw, uid.data(), 32);
      sorv_cbor_writer_add_bytes(&cw, ruid.data(), 32);
      sorv_cbor_writer_add_bytes(&cw, rhid.data(), 32);
      sorv_cbor_writer_add_text(&cw, policy);
      if (!prio.empty()) sorv_cbor_writer_add_raw(&cw, prio.data(), prio.size());
    });
  };
  EXPECT_EQ(pin(0, "always", cbor_int(-5)).boolean(""), 1);
  EXPECT_EQ(pin(0, "eager", cbor_int(1000)).boolean(""), 1);  // same triple: updated
  Reply pins = w.admin.call("peer.pins");
  ASSERT_EQ(pins.array_size(""), 1u);
  EXPECT_EQ(pins.text("0.policy"), "eager");
  // The second call replaced both the policy and the priority of the pin, and 1000 was brought
  // down to 255.
  EXPECT_EQ(pins.integer("0.priority"), 255);
  EXPECT_EQ(pin(9, "Always", {}).msg(), "Policy must be 'always' or 'eager'");
  // Host 0 is pinned already, so hosts 1 to 31 bring the table to its 32 entries. Host 200 is then
  // a new triple with no room left.
  for (int i = 1; i < 32; i++) ASSERT_EQ(pin(static_cast<uint8_t>(i), "always", {}).boolean(""), 1) << i;
  Reply full = pin(200, "always", {});
  EXPECT_EQ(full.code(), 500);
  EXPECT_EQ(full.msg(), "Failed to add pin");
  pins = w.admin.call("peer.pins");
  EXPECT_EQ(pins.array_size(""), 32u);
  EXPECT_EQ(pins.bytes("0.rhid"), Bytes(32, 31));  // newest first
  // Host 31 was pinned without a priority, which counts as 0.
  EXPECT_EQ(pins.integer("0.priority"), 0);

  Bytes stranger(32, 0x66);
  Reply not_contact = w.admin.call("peer.pin", [&](sorv_cbor_writer& cw) {
    sorv_cbor_writer_add_bytes(&cw, uid.data(), 32);
    sorv_cbor_writer_add_bytes(&cw, stranger.data(), 32);
    sorv_cbor_writer_add_bytes(&cw, stranger.data(), 32);
    sorv_cbor_writer_add_text(&cw, "always");
  });
  EXPECT_EQ(not_contact.msg(), "ruid must be a contact of luid or same identity");

  // The admin app did pin host 5, yet this app cannot remove it. Without the identity it is
  // refused outright; once granted, it gets 404, because the lookup covers its own pins and not
  // those of another app.
  ApiApp app(w.c, "plain");
  ASSERT_EQ(app.login(), "approved");
  Reply foreign = app.call("peer.unpin", [&](sorv_cbor_writer& cw) {
    Bytes rhid(32, 5);
    sorv_cbor_writer_add_bytes(&cw, uid.data(), 32);
    sorv_cbor_writer_add_bytes(&cw, ruid.data(), 32);
    sorv_cbor_writer_add_bytes(&cw, rhid.data(), 32);
  });
  EXPECT_EQ(foreign.msg(), "Identity not granted");
  Bytes ssid = app.app.app_id();
  ASSERT_EQ(w.call2("app.grantIdentity", ssid, uid).boolean(""), 1);
  foreign = app.call("peer.unpin", [&](sorv_cbor_writer& cw) {
    Bytes rhid(32, 5);
    sorv_cbor_writer_add_bytes(&cw, uid.data(), 32);
    sorv_cbor_writer_add_bytes(&cw, ruid.data(), 32);
    sorv_cbor_writer_add_bytes(&cw, rhid.data(), 32);
  });
  EXPECT_EQ(foreign.code(), 404);
  EXPECT_EQ(foreign.msg(), "Pin not found");
}

// With nothing connected, the lists come back empty, and bad arguments or unknown targets get a
// defined answer.
TEST(ApiNet, PeerLayerMethodsAnswerForACoreWithoutPeers) {
  World w;
  Reply dht = w.admin.call("dht.status");
  EXPECT_EQ(dht.text("state"), "uninit");
  EXPECT_EQ(dht.integer("goodNodes"), 0);
  EXPECT_EQ(dht.integer("cachedNodes"), 0);
  Reply ann = w.admin.call("dht.announce");
  EXPECT_EQ(ann.code(), 500);
  EXPECT_EQ(ann.msg(), "DHT not initialized.");
  for (const char* op : {"ice.list", "utp.list", "connection.list", "connection.pool", "relay.list", "nearby.list"})
    EXPECT_EQ(w.admin.call(op).array_size(""), 0u) << op;
  // One index beyond the connections there are and one below zero, to test both ends of the range.
  for (int64_t idx : {100, -1}) {
    Reply r = w.admin.call("connection.disconnect", [&](sorv_cbor_writer& cw) {
      Bytes i = cbor_int(idx);
      sorv_cbor_writer_add_raw(&cw, i.data(), i.size());
    });
    EXPECT_EQ(r.code(), 344);
    EXPECT_EQ(r.msg(), "Invalid connection index");
  }
  // The nearest values outside the valid ports, 1 to 65535.
  for (int64_t port : {0, 65536}) {
    Reply r = w.admin.call("dht.bootstrap", [&](sorv_cbor_writer& cw) {
      sorv_cbor_writer_add_text(&cw, "127.0.0.1");
      Bytes p = cbor_int(port);
      sorv_cbor_writer_add_raw(&cw, p.data(), p.size());
    });
    EXPECT_EQ(r.msg(), "Invalid port number.");
  }
  Bytes a(32, 1), b(32, 2);
  // Nobody to dial is not an error: the reply succeeds with 0 attempts. Removing an unknown relay
  // below likewise answers false instead of failing.
  EXPECT_EQ(w.call2("connection.connect", a, b).integer("attempts"), 0);
  Reply removed = w.admin.call("relay.remove", [](sorv_cbor_writer& cw) { sorv_cbor_writer_add_text(&cw, "10.0.0.1:4000"); });
  EXPECT_EQ(removed.boolean(""), 0);
  Reply missing = w.admin.call("relay.add");
  EXPECT_EQ(missing.msg(), "Could not add relay. Missing parameter 0.");
  Reply nearby = w.admin.call("nearby.contactRequest", [&](sorv_cbor_writer& cw) {
    sorv_cbor_writer_add_bytes(&cw, a.data(), 32);
    sorv_cbor_writer_add_bytes(&cw, b.data(), 32);
    sorv_cbor_writer_add_bytes(&cw, b.data(), 32);
  });
  EXPECT_EQ(nearby.code(), 304);
  EXPECT_EQ(nearby.msg(), "Nearby entry not found.");
}

// When a connection is too full to take a frame, the core notes which apps were turned away and
// tells each of them once there is room again. The connection is built by hand, with a socket pair
// in place of a remote core.
TEST(ApiPeer, CongestedConnectionTellsEveryWaitingAppInTurn) {
  World w;
  Bytes uid = w.create("Remote");
  ApiApp one(w.c, "one"), two(w.c, "two");
  ASSERT_EQ(one.login({"chat"}, true), "approved");
  ASSERT_EQ(two.login({"chat"}, true), "approved");
  Bytes ruid(32, 0x21), rhid(32, 0x22);
  sorv_connection* conn = sorv_core_connection_alloc(w.c.core(), uid.data(), ruid.data());
  ASSERT_NE(conn, nullptr);
  // The host id and the state are set by hand so that peer.send finds this connection for the peer
  // it is given and takes it as up.
  memcpy(conn->rhid, rhid.data(), 32);
  conn->state = SORV_CONN_CONNECTED;
  auto send = [&](ApiApp& from) {
    return from.call("peer.send", [&](sorv_cbor_writer& cw) {
      sorv_cbor_writer_begin_map_item(&cw);
      sorv_cbor_writer_put_bytes(&cw, "luid", uid.data(), 32);
      sorv_cbor_writer_put_bytes(&cw, "ruid", ruid.data(), 32);
      sorv_cbor_writer_put_bytes(&cw, "rhid", rhid.data(), 32);
      sorv_cbor_writer_put_bytes(&cw, "rsid", ruid.data(), 32);
      sorv_cbor_writer_put_text(&cw, "protocol", "chat");
      sorv_cbor_writer_end(&cw);
      Bytes payload(10, 1);
      sorv_cbor_writer_add_bytes(&cw, payload.data(), payload.size());
    });
  };
  // Without session keys nothing can be sealed.
  EXPECT_EQ(send(one).msg(), "Send failed");
  // Keyed, over a socket nobody reads: a large frame fills it and the rest
  // stays pending, so both apps are told to wait.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  auto* h = static_cast<sorv_tcp_handle*>(malloc(sizeof(sorv_tcp_handle)));
  h->sock = sv[0];
  sorv_core_connection_set_send(w.c.core(), conn, sorv_peer_tcp_send, h);
  Bytes secret(384, 7);
  sorv_peer_set_keys(conn, secret.data());
  conn->protocol_state = SORV_PSTATE_RUNNING;
  Bytes big(1 << 20, 0x5a);
  // One MiB is more than the socket takes with nobody reading. The -3 goes with output_pending,
  // which says that a rest is still to be sent.
  ASSERT_EQ(sorv_core_connection_send_frame(w.c.core(), conn, big.data(), big.size()), -3);
  ASSERT_EQ(conn->output_pending, 1);
  for (ApiApp* app : {&one, &two}) {
    Reply r = send(*app);
    EXPECT_EQ(r.code(), 507);
    EXPECT_EQ(r.msg(), "Out buffer full, wait for writable");
  }
  // One bit for each waiting app, so two bits for the two that were refused.
  EXPECT_EQ(__builtin_popcount(conn->waiting_services), 2);
  uint8_t start = conn->start_index;
  // The reader catches up; the flush that sends the last byte tells both, once.
  uint8_t sink[65536];
  // Reading and flushing have to alternate: the reads make room in the socket, and the flush fills
  // it again from the pending rest. MSG_DONTWAIT ends the inner loop when the socket is empty,
  // where a blocking read would hang.
  while (conn->output_pending) {
    while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    sorv_core_connection_flush(w.c.core(), conn);
  }
  EXPECT_EQ(conn->waiting_services, 0);
  // The starting point moves on by one with each round of telling, and wraps to 0 after the last
  // slot, so that the same app is not first each time.
  EXPECT_EQ(conn->start_index, (start + 1) % SORV_SERVICES);
  auto is_writable = [](const Bytes& p) {
    std::string t;
    return find_text(p, "type", &t) && t == "writable";
  };
  for (ApiApp* app : {&one, &two}) {
    Bytes f;
    ASSERT_TRUE(app->wait_frame(is_writable, &f));
    Bytes got;
    find_bytes(f, "peer.rhid", &got);
    EXPECT_EQ(got, rhid);
    // A second wait has to come up empty, since being told clears the app's bit; it would have to
    // be refused again to be told again.
    EXPECT_FALSE(app->wait_frame(is_writable, &f, 3));
  }
  sorv_core_connection_close(w.c.core(), conn);
  close(sv[1]);
}
