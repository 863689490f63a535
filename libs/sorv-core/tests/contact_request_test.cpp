// Contact and join requests between two cores in the test's thread, linked
// over loopback TCP: a responder fed scripted requests, a requester fed
// scripted answers, and both sides for real. Each core has an admin app
// that hears the signals.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "crypto/cert.h"
#include "peer/contact_request.h"
#include "core.h"
#include "store/host_key.h"
#include "store/identity_db.h"
#include "peer/peer.h"
#include "peer/peer_c2c.h"
#include "peer/peer_link.h"
#include "store/requests_db.h"
#include "peer/rpc.h"

namespace contact_request_test {

using namespace sorvtest;

namespace {

// ---- scripted ends -------------------------------------------------------------

// What a core whose link table is `scripted_link` sends when a contact-request
// connection it opened finishes its handshake.
std::function<void(sorv_core_ctx*, sorv_connection*)> g_send;
// Link tables hold plain function pointers, so this fixed function forwards to g_send, which may
// capture a test's variables. With g_send empty the link comes up and nothing is sent on it.
void scripted_send(sorv_core_ctx* core, sorv_connection* c) {
  if (g_send) g_send(core, c);
}
// A copy of the real link table with one entry replaced, so connecting, the handshake and closing
// still run the core's own code.
const sorv_link_ops scripted_link = [] {
  sorv_link_ops ops = sorv_peer_layer_link;
  ops.core_send_contact_request = scripted_send;
  return ops;
}();
const sorv_peer_tables scripted_tables = {&scripted_link, nullptr, nullptr, nullptr};

// How a core with a scripted contact-request server answers `contactRequest`.
std::function<void(sorv_rpc_server_request*)> g_answer;
// The arguments are ignored: the script decides the answer without looking at the request. With
// g_answer empty the request stays unanswered.
void scripted_answer(sorv_rpc_server_request* req, const uint8_t*, size_t) {
  if (g_answer) g_answer(req);
}
sorv_rpc_method_entry scripted_methods[] = {{"contactRequest", scripted_answer, nullptr}};
void scripted_server_send(sorv_rpc_server_request* req, const uint8_t* bytes, size_t len, sorv_rpc_server*) {
  sorv_core_connection_send(req, bytes, len);
}

// Keeps the answer frame of a request the test made.
Bytes g_reply;
// An empty g_reply means that no answer has come yet. Code that sends a request therefore clears
// it first and then pumps until it is filled, which allows one open request at a time.
void record_reply(sorv_rpc_client_entry*, void*, const uint8_t* frame, size_t len) { g_reply.assign(frame, frame + len); }

// An Ed25519 key of the test's own, and an identity document signed with it.
struct Key {
  // These are libsodium's Ed25519 sizes: 32 bytes for the public key and 64 for the secret key.
  uint8_t pk[32], sk[64];
  // The seed is the tag repeated 32 times, so Key(7) is the same key in every test and differs
  // from Key(9).
  explicit Key(uint8_t tag) {
    uint8_t seed[32];
    memset(seed, tag, sizeof seed);
    crypto_sign_seed_keypair(pk, sk, seed);
  }
  Bytes pub() const { return Bytes(pk, pk + 32); }
  // A signer's id is the SHA-256 of its public key. Certs name their signer by this id, so it must
  // be worked out the same way wherever a signature is built.
  Bytes id() const {
    Bytes h(32);
    crypto_hash_sha256(h.data(), pk, 32);
    return h;
  }
};

// The length output is passed as null because an Ed25519 signature has 64 bytes, the size given to
// the buffer.
Bytes sign(const uint8_t sk[64], const Bytes& data) {
  Bytes sig(64);
  crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), sk);
  return sig;
}

// A document of uid with these signer keys and one host at a loopback port.
Bytes document(const Bytes& uid, const std::string& name, const std::vector<Bytes>& signers, int port = 1) {
  // The host id is a filler shared by all documents made here; the signer keys are what these
  // tests are about.
  Bytes hid(32, 0x33);
  return cbor_map([&](sorv_cbor_writer& w) {
    // The real size is written instead of a fixed 32, so that a case can build a document with a
    // 31-byte uid.
    sorv_cbor_writer_put_bytes(&w, "uid", uid.data(), uid.size());
    sorv_cbor_writer_put_text(&w, "name", name.c_str());
    sorv_cbor_writer_begin_array(&w, "signers");
    // Signers keep the order of the vector, and an entry holds the public key alone, as a document
    // that goes to another core would.
    for (const Bytes& s : signers) {
      sorv_cbor_writer_begin_map_item(&w);
      sorv_cbor_writer_put_bytes(&w, "pubkey", s.data(), 32);
      sorv_cbor_writer_end(&w);
    }
    sorv_cbor_writer_end(&w);
    put_loopback_host(w, "host_id", hid, port);
  });
}

// {data, meta, signatures: [{uid: signer id, sign}]}.
Bytes cert(const Bytes& doc, const Bytes& signer_id, const Bytes& sig, const Bytes& meta = {0xA0}) {
  // The signature and the signer id come in separately from the document, so a caller can pair a
  // document with a signature of other bytes or with a foreign signer. The default meta, 0xA0, is
  // an empty CBOR map.
  return cbor_map([&](sorv_cbor_writer& w) {
    sorv_cbor_writer_put_bytes(&w, "data", doc.data(), doc.size());
    sorv_cbor_writer_put_bytes(&w, "meta", meta.data(), meta.size());
    sorv_cbor_writer_begin_array(&w, "signatures");
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_bytes(&w, "uid", signer_id.data(), 32);
    sorv_cbor_writer_put_bytes(&w, "sign", sig.data(), 64);
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_end(&w);
  });
}

// Only the document is signed. The meta travels beside it, so the join tests can change the code
// without needing another kind of signature.
Bytes signed_cert(const Key& k, const Bytes& doc, const Bytes& meta = {0xA0}) { return cert(doc, k.id(), sign(k.sk, doc), meta); }

// The type entry is what turns a contact request into a join; the code is compared with that of
// the window open on the other side.
Bytes join_meta(const char* code) {
  return cbor_map([&](sorv_cbor_writer& w) {
    sorv_cbor_writer_put_text(&w, "type", "join-identity");
    sorv_cbor_writer_put_text(&w, "code", code);
  });
}

// [x] for encoded x.
Bytes args_of(const Bytes& encoded) {
  // The spare 16 bytes leave room for the array around the value. A 100-byte value gets a 116-byte
  // buffer, and finish reports how much of it was used, to which the result is then cut.
  Bytes out(encoded.size() + 16);
  sorv_cbor_writer w;
  sorv_cbor_writer_init(&w, out.data(), out.size());
  sorv_cbor_writer_root_array(&w);
  // The value is already encoded, so it goes in as it is; adding it as bytes would wrap it in a
  // byte string and the receiver would not find a map at argument 0.
  sorv_cbor_writer_add_raw(&w, encoded.data(), encoded.size());
  out.resize(sorv_cbor_writer_finish(&w));
  return out;
}

// One core with a logged-in admin app and one identity made through that app. The uid, host id and
// public signer key are kept as copies, so tests can still compare against them after the core has
// dropped or changed the identity.
struct Node {
  ApiCore core;
  std::unique_ptr<ApiApp> admin;
  Bytes uid, hid, signer;
  int port = 0;

  // The steps build on one another: the app needs a started core, and creating an identity needs
  // an approved login. It subscribes before the identity is made, so that later signals reach it.
  // A false result leaves the node half set up, and the tests stop on it through Pair's ok.
  bool setup(const std::function<void()>& pump, const std::string& name) {
    if (!core.started) return false;
    admin = std::make_unique<ApiApp>(pump, core.sock, "admin");
    if (admin->login({"quorin"}, true) != "approved") return false;
    admin->subscribe();
    uid = create_identity(*admin, name, &hid, &port);
    const sorv_signer* s = sorv_identity_get_private_signer(ctx(), uid.data());
    if (s) signer.assign(s->pubkey, s->pubkey + 32);
    // The sizes are checked at the end because a failed creation or a missing signer shows up as
    // an empty or short value.
    return uid.size() == 32 && hid.size() == 32 && signer.size() == 32 && port > 0;
  }
  sorv_core_ctx* ctx() { return core.core(); }
  std::string& log() { return core.t.out; }
  Bytes document(const std::string& name) const { return contact_document(uid, name, signer, hid, port); }
  // Signed by this core's own signer.
  Bytes sign_with_own(const Bytes& data) {
    // Needs a node whose setup succeeded, since the signer is used without a null check.
    const sorv_signer* s = sorv_identity_get_private_signer(ctx(), uid.data());
    return sign(s->privkey, data);
  }
  Bytes own_cert() {
    Bytes out(SORV_CERT_MAX);
    // The size goes in as the room available and comes back as the length written. On failure an
    // empty result is returned, which no receiver could take for a cert.
    size_t n = out.size();
    if (!sorv_cert_create(ctx(), uid.data(), nullptr, 0, out.data(), &n)) return {};
    out.resize(n);
    return out;
  }
  int requests(int dir) {
    int n = 0;
    // Incoming and outgoing requests share one list, so the direction has to be compared for each
    // entry.
    for (sorv_contact_request* r = sorv_requests_first(ctx()); r; r = r->next) n += r->dir == dir;
    return n;
  }
  // Finds the first contact-request link that is fully up, seen from this core: the link Alice
  // opened is outgoing at her end and incoming at Bob's. Links still in the handshake or already
  // closing are passed over, because nothing can be sent on them. The table may not exist yet,
  // which gives null.
  sorv_connection* request_link(bool outgoing) {
    for (int i = 0; ctx()->peer->connections && i < SORV_CONNECTIONS; i++) {
      sorv_connection* c = &ctx()->peer->connections[i];
      if (c->state != SORV_CONN_IDLE && c->state != SORV_CONN_CLOSING && c->contact_request &&
          c->outgoing == (outgoing ? 1 : 0) && c->protocol_state == SORV_PSTATE_RUNNING)
        return c;
    }
    return nullptr;
  }
  // Counts closing links as well, unlike request_link. Waiting for 0 therefore means waiting until
  // the slots are free again, not just until closing has begun.
  int request_links() {
    int n = 0;
    for (int i = 0; ctx()->peer->connections && i < SORV_CONNECTIONS; i++)
      n += ctx()->peer->connections[i].state != SORV_CONN_IDLE && ctx()->peer->connections[i].contact_request;
    return n;
  }
};

// Two cores whose loops the test runs itself through pump, so nothing moves between them unless a
// test or an app call pumps. Alice is a and Bob is b in the tests below.
struct Pair : CorePair<Node> {
  bool ok = false;
  // A constructor cannot use ASSERT, so the outcome is kept for the test to check. If Alice's
  // setup fails, Bob's is not tried.
  Pair() { ok = a.setup(pump, "alice") && b.setup(pump, "bob"); }
  // The two functions are globals and may hold references into a test that is ending, so they must
  // not reach the next one.
  ~Pair() {
    g_send = nullptr;
    g_answer = nullptr;
  }
  template <typename P>
  bool pump_until(P done, int passes = 3000) {
    // The condition is tested before each pass, so nothing is pumped if it already holds, and once
    // more after the last pass. The limit turns an event that does not come into a false result
    // instead of an endless loop.
    for (int i = 0; i < passes && !done(); i++) pump();
    return done();
  }
};

// ---- responder -----------------------------------------------------------------

// Alice's core opens contact-request links to Bob's and sends on each what
// the test says; Bob's core answers for real.
struct Responder : Pair {
  Responder() {
    // Only Alice's table is replaced. Bob keeps the real one, since his answers are what is under
    // test.
    sorv_core_set_peer_tables(a.ctx(), &scripted_tables);
  }
  // Opens a link and sends `op` with `args` once it is up; the answer frame.
  Reply ask(const char* op, const Bytes& args, const std::function<void()>& before = nullptr) {
    // An answer left from an earlier request would end the wait below at once.
    g_reply.clear();
    g_send = [&](sorv_core_ctx*, sorv_connection* c) {
      // Runs once Alice's handshake is done but before her request leaves, which is the moment at
      // which a test can still alter Bob's end of the link.
      if (before) before();
      sorv_rpc_client_request(&c->client, op, args.data(), args.size(), record_reply, nullptr);
    };
    sorv_connection* c = sorv_core_connection_alloc(a.ctx(), a.uid.data(), b.uid.data());
    if (!c) return {};
    // Must be set before connecting: the flag makes this a contact-request link, and so decides
    // that the scripted send runs when the handshake finishes.
    c->contact_request = 1;
    const uint8_t lo[4] = {127, 0, 0, 1};
    // The slot may be freed and taken by another connection while the loops run. The id, compared
    // before closing, tells whether it still holds this one.
    int32_t id = c->id;
    if (sorv_peer_tcp_connect(a.ctx(), c, lo, static_cast<uint16_t>(b.port)) != 0) return {};
    pump_until([] { return !g_reply.empty(); });
    // One request per link: this one ends here (Bob's end follows when it
    // reads the close).
    if (c->state != SORV_CONN_IDLE && c->id == id) sorv_core_connection_close(a.ctx(), c);
    // The function refers to this call's arguments and must be gone before they are.
    g_send = nullptr;
    // If no answer came in time the frame is empty, and the caller's checks on code or text fail.
    Reply r;
    r.frame = g_reply;
    return r;
  }
  // Wraps the cert in the one-element argument array that the method reads its argument 0 from.
  Reply request(const Bytes& cert_bytes, const std::function<void()>& before = nullptr) {
    return ask("contactRequest", args_of(cert_bytes), before);
  }
  // The ttl is in seconds on the core's clock, so a test can let a window expire by moving that
  // clock instead of waiting.
  void enable_join(const char* code, int ttl = 600) {
    b.admin->call("identity.join.enable", [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_add_bytes(&w, b.uid.data(), 32);
      sorv_cbor_writer_begin_map_item(&w);
      sorv_cbor_writer_put_int(&w, "ttl", ttl);
      sorv_cbor_writer_put_text(&w, "code", code);
      sorv_cbor_writer_end(&w);
    });
  }
};

// A uid that neither core holds. It is independent of Carol's key, because the document is what
// ties the two together.
const Bytes kCarol(32, 0xCA);

// Every bad request must get its code and leave neither a stored request nor a signal to the
// admin. The final good request shows that the refusals were due to the damage and not to the
// setup.
TEST(ContactRequestResponder, BadRequestsGetCodedErrorsAndLeaveNothingStored) {
  Responder p;
  ASSERT_TRUE(p.ok);
  Key carol(7), stranger(9);
  Bytes doc = document(kCarol, "carol", {carol.pub()});
  Bytes good_sig = sign(carol.sk, doc);
  Bytes short_uid_doc = document(Bytes(31, 0xCA), "carol", {carol.pub()});
  // Members that are not replaced keep a right CBOR type: the document as data, an empty map as
  // meta and an empty array as signatures. A check of the replaced member's type is thus not
  // hidden by another type error.
  auto with = [&](const char* key, const Bytes& value_cbor) {
    // The good cert with one member replaced by an encoded value.
    return cbor_map([&](sorv_cbor_writer& w) {
      for (const char* k : {"data", "meta", "signatures"}) {
        if (!strcmp(k, key)) {
          sorv_cbor_writer_put_raw(&w, k, value_cbor.data(), value_cbor.size());
        } else if (!strcmp(k, "data")) {
          sorv_cbor_writer_put_bytes(&w, k, doc.data(), doc.size());
        } else if (!strcmp(k, "meta")) {
          // The temporary lives until the end of the full expression, so the pointer is good for
          // the length of the call.
          sorv_cbor_writer_put_bytes(&w, k, Bytes{0xA0}.data(), 1);
        } else {
          sorv_cbor_writer_begin_array(&w, k);
          sorv_cbor_writer_end(&w);
        }
      }
    });
  };
  // 0x61 is the CBOR head of a text of length 1. The value is well formed but has the wrong type
  // for data, meta and signatures alike.
  const Bytes text_x = {0x61, 'x'};
  struct Case {
    const char* what;
    Bytes args;
    int code;
    const char* msg;
    const char* log;
  };
  // The type errors have fixed texts, while the signature cases check the code alone; a null
  // message or log means it is not compared. In "signature of other bytes" the signer is listed
  // and the signature is genuine, but it was made over the 31-byte uid document. The bytes 0x80
  // are an empty array: the right type, with nobody having signed.
  const Case cases[] = {
      {"argument 0 not a map", args_of(cbor_int(1)), 501, "Bad contact request args", "Cannot get the object '0'"},
      {"data not bytes", args_of(with("data", text_x)), 502, "contact req args does not have { data: <Buffer> }.",
       "0.data not bin data"},
      {"meta not bytes", args_of(with("meta", text_x)), 502, "contact req args does not have { meta: <Buffer> }.",
       "0.meta not bin data"},
      {"signatures not an array", args_of(with("signatures", text_x)), 503,
       "contact req args does not have { signatures: [...] }.", "0.signatures not array"},
      {"31-byte uid", args_of(cert(short_uid_doc, carol.id(), sign(carol.sk, short_uid_doc))), 502, "Bad cert: no uid",
       nullptr},
      {"signed by a key outside the document", args_of(signed_cert(stranger, doc)), 502, nullptr, nullptr},
      {"signature of other bytes", args_of(cert(doc, carol.id(), sign(carol.sk, short_uid_doc))), 502, nullptr, nullptr},
      {"no signature at all", args_of(with("signatures", {0x80})), 502, nullptr, nullptr},
      {"document over 2048 bytes", args_of(with("data", [] {
         // The head is written by hand: 0x59 starts a byte string with a two-byte length, and
         // 0x0834 is 8 * 256 + 52 = 2100, which is over the limit of 2048.
         Bytes big(2100, 0);
         Bytes head = {0x59, 0x08, 0x34};  // a 2100-byte string
         head.insert(head.end(), big.begin(), big.end());
         return head;
       }())),
       502, "contact req args does not have { data: <Buffer> }.", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Empties the log, so that a line from the case before cannot satisfy this one.
    p.b.core.t.take();
    Reply r = p.ask("contactRequest", k.args);
    EXPECT_EQ(r.code(), k.code) << p.b.log();
    if (k.msg) {
      EXPECT_EQ(r.msg(), k.msg);
    }
    if (k.log) {
      EXPECT_TRUE(p.b.core.t.printed(k.log)) << p.b.log();
    }
    EXPECT_EQ(p.b.requests(SORV_REQ_INCOMING), 0);
    EXPECT_FALSE(p.b.admin->has_signal("contactRequest"));
  }
  // The same cert correctly signed is stored and answered pending.
  Reply ok = p.request(cert(doc, carol.id(), good_sig));
  EXPECT_EQ(ok.text("status"), "pending") << p.b.log();
  // The count is still 1 in total, so none of the refused requests was stored late.
  EXPECT_EQ(p.b.requests(SORV_REQ_INCOMING), 1);
  EXPECT_TRUE(p.b.admin->wait_signal("contactRequest"));
}

TEST(ContactRequestResponder, DeclinedContactsAndSolicitedResultsAreTold) {
  Responder p;
  ASSERT_TRUE(p.ok);
  Key carol(7);
  Bytes doc = document(kCarol, "carol", {carol.pub()});
  Bytes req = signed_cert(carol, doc);
  ASSERT_EQ(p.request(req).text("status"), "pending");
  ASSERT_TRUE(p.b.admin
                  ->call("identity.contact.request.decline",
                         [&](sorv_cbor_writer& w) {
                           sorv_cbor_writer_add_bytes(&w, p.b.uid.data(), 32);
                           sorv_cbor_writer_add_bytes(&w, kCarol.data(), 32);
                         })
                  .ok());
  // The same bytes are sent again. The declined request stays stored, so it is answered with 460
  // straight away and the count stays at 1 instead of a new pending entry appearing.
  Reply again = p.request(req);
  EXPECT_EQ(again.code(), 460);
  EXPECT_EQ(again.msg(), "Declined");
  EXPECT_EQ(p.b.requests(SORV_REQ_INCOMING), 1);

  // A result pushed at the core that answers requests is refused.
  p.b.core.t.take();
  // Alice sends a valid cert of her own on a link that she opened. Bob's end has outgoing=0, and a
  // result counts only on a link the receiver opened itself, so the refusal is about direction and
  // not about content.
  Reply unsolicited = p.ask("contactRequestResult", args_of(p.a.own_cert()));
  EXPECT_EQ(unsolicited.code(), 403);
  EXPECT_EQ(unsolicited.msg(), "Not a solicited result");
  EXPECT_TRUE(p.b.core.t.printed("contactRequestResult received (outgoing=0)")) << p.b.log();
}

TEST(ContactRequestResponder, AKnownContactIsAnsweredWithTheCertAndNothingStored) {
  Responder p;
  ASSERT_TRUE(p.ok);
  Key carol(7);
  Bytes doc = document(kCarol, "carol", {carol.pub()});
  ASSERT_TRUE(add_contact(*p.b.admin, p.b.uid, doc, kCarol));
  p.b.core.t.take();
  // Bob already holds Carol as a contact, so there is nothing to decide: the answer carries his
  // cert in place of a pending status.
  Reply r = p.request(signed_cert(carol, doc));
  ASSERT_TRUE(r.ok()) << p.b.log();
  EXPECT_TRUE(p.b.core.t.printed("contactRequest: already satisfied — answering with cert"));
  Bytes data, uid;
  // The first "data" is the answer's payload and the second the cert's document, which is CBOR of
  // its own and is searched for the uid in a second step.
  ASSERT_TRUE(find_bytes(r.frame, "data.data", &data));
  EXPECT_TRUE(find_bytes(data, "uid", &uid) && uid == p.b.uid);
  EXPECT_EQ(r.array_size("signatures"), 1u);
  EXPECT_EQ(p.b.requests(SORV_REQ_INCOMING), 0);
}

TEST(ContactRequestResponder, TheJoinWindowClosesAfterFiveWrongCodesAndOnExpiry) {
  Responder p;
  ASSERT_TRUE(p.ok);
  Key device(8);
  Bytes doc = document(kCarol, "phone", {device.pub()});
  // The document and its signature are right each time, so the code and the state of the window
  // are all that can change the answer.
  auto join = [&](const char* code) { return p.request(signed_cert(device, doc, join_meta(code))); };

  // No window open, then a join for an identity this core does not have.
  Reply off = join("123456");
  EXPECT_EQ(off.code(), 403);
  EXPECT_EQ(off.msg(), "Join mode not enabled");
  EXPECT_TRUE(p.b.core.t.printed("join-identity request rejected: join mode not enabled for 'bob'")) << p.b.log();
  p.b.core.t.take();
  // Just before the request leaves, the local uid on Bob's half-made incoming link is overwritten
  // with one his core does not hold. The reply is the same as for a closed window, so the
  // requester cannot tell that the identity is unknown; the difference shows only in Bob's log.
  Reply r = p.request(signed_cert(device, doc, join_meta("123456")), [&] {
    for (int i = 0; i < SORV_CONNECTIONS; i++) {
      sorv_connection* c = &p.b.ctx()->peer->connections[i];
      if (c->state == SORV_CONN_IN_MAKING && c->contact_request && !c->outgoing) memset(c->luid, 0x77, 32);
    }
  });
  EXPECT_EQ(r.code(), 403);
  EXPECT_EQ(r.msg(), "Join mode not enabled");
  EXPECT_TRUE(p.b.core.t.printed("join-identity request rejected: join mode not enabled for '(unknown)'")) << p.b.log();

  p.enable_join("123456");
  p.b.core.t.take();
  for (int i = 1; i <= 5; i++) {
    SCOPED_TRACE(i);
    Reply wrong = join("000000");
    EXPECT_EQ(wrong.code(), 403);
    EXPECT_EQ(wrong.msg(), "Invalid join code");
    EXPECT_TRUE(p.b.core.t.printed("join-identity request for 'bob' rejected: wrong code (" + std::to_string(i) + "/5)"))
        << p.b.log();
    // The closing line must appear with the fifth wrong code and not before. The log is not
    // emptied inside the loop, so an early one would be caught.
    EXPECT_EQ(p.b.core.t.printed("join window for 'bob' closed after repeated wrong codes"), i == 5);
  }
  EXPECT_TRUE(p.b.admin->wait_signal("joinMode.locked"));
  // Even the right code is refused now, with the text used for a window that was never opened.
  Reply locked = join("123456");
  EXPECT_EQ(locked.code(), 403);
  EXPECT_EQ(locked.msg(), "Join mode not enabled");

  // A new window, then its expiry on the core's clock.
  p.enable_join("123456", 1);
  p.b.core.t.take();
  p.b.core.run_seconds(2);
  Reply expired = join("123456");
  EXPECT_EQ(expired.code(), 403);
  EXPECT_EQ(expired.msg(), "Join mode not enabled");
  EXPECT_TRUE(p.b.core.t.printed("join window for 'bob' expired")) << p.b.log();
  // Covers all the refusals above: none of the joins left a request behind.
  EXPECT_EQ(p.b.requests(SORV_REQ_INCOMING), 0);

  // Within a window the right code is stored as a join request.
  p.enable_join("123456");
  // The same document and code as before pass once a window is open, and the request is listed as
  // a join instead of a contact.
  EXPECT_EQ(join("123456").text("status"), "pending") << p.b.log();
  Reply list = p.b.admin->call("identity.contact.request.list");
  EXPECT_EQ(list.text("0.kind"), "join");
}

// ---- requester -----------------------------------------------------------------

// Alice's core sends requests for real through its API; Bob's core answers
// `contactRequest` as the test says and may push a result afterwards.
struct Requester : Pair {
  Key stranger{9};
  Requester() {
    if (!ok) return;
    // Bob's server for contact-request links is replaced by one that knows only the scripted
    // method, so his core decides nothing by itself. This comes before any request link exists,
    // and is skipped if the setup failed.
    sorv_rpc_server_free(b.ctx()->peer->c2c_insecure_server);
    b.ctx()->peer->c2c_insecure_server = sorv_rpc_server_new(b.ctx(), scripted_server_send);
    sorv_rpc_server_add_method(b.ctx()->peer->c2c_insecure_server, &scripted_methods[0]);
  }
  // Alice asks Bob, with Bob's document as she knows it.
  bool send(const Bytes& meta = {}) {
    // The cert given to the API is just Bob's document without signatures. Its signers are what
    // Alice later holds an answer against, so it decides whom she trusts.
    Bytes c = cbor_map([&](sorv_cbor_writer& w) {
      Bytes doc = b.document("bob");
      sorv_cbor_writer_put_bytes(&w, "data", doc.data(), doc.size());
    });
    return a.admin
               ->call("identity.contact.request.send",
                      [&](sorv_cbor_writer& w) {
                        sorv_cbor_writer_add_bytes(&w, a.uid.data(), 32);
                        sorv_cbor_writer_add_bytes(&w, c.data(), c.size());
                        // Meta is an optional third argument; leaving it out makes a plain contact
                        // request.
                        if (!meta.empty()) sorv_cbor_writer_add_bytes(&w, meta.data(), meta.size());
                      })
               .boolean("") == 1;
  }
  // Bob answers the next request with an ack carrying `data` (encoded), or
  // with an error.
  void answer_ack(const Bytes& data) {
    // The bytes are copied into the function, because it runs later while the loops are pumped,
    // when a temporary passed in would be gone.
    g_answer = [data](sorv_rpc_server_request* req) { sorv_rpc_server_send_ack(req, data.data(), data.size()); };
  }
  void answer_error(int code, const char* msg) {
    // Only the pointer is copied, so the message has to outlive the request; the callers pass
    // literals.
    g_answer = [code, msg](sorv_rpc_server_request* req) { sorv_rpc_server_error(req, code, msg); };
  }
  // Bob pushes a result on his end of the link; the answer he gets.
  Reply push(const Bytes& arg) {
    // Needs a link that a pending answer has kept open. Bob sends as a client on the connection
    // Alice opened, so at her end it counts as outgoing and she may accept the result. Without
    // such a link the reply is empty.
    g_reply.clear();
    sorv_connection* c = b.request_link(false);
    if (!c) return {};
    Bytes args = args_of(arg);
    sorv_rpc_client_request(&c->client, "contactRequestResult", args.data(), args.size(), record_reply, nullptr);
    pump_until([] { return !g_reply.empty(); });
    Reply r;
    r.frame = g_reply;
    return r;
  }
  Bytes pending() const {
    return cbor_map([](sorv_cbor_writer& w) { sorv_cbor_writer_put_text(&w, "status", "pending"); });
  }
  // Bob's identity document with other signers, signed by `sk`, with
  // uid `uid` (Bob's by default).
  Bytes forged(const std::vector<Bytes>& signers, const uint8_t sk[64], const Bytes& signer_id, Bytes uid = {}) {
    // The key that signs, the id claimed for it and the signers listed are independent of each
    // other, which allows a cert that is consistent in itself but comes from the wrong person.
    Bytes doc = document(uid.empty() ? b.uid : uid, "bob", signers, b.port);
    return cert(doc, signer_id, sign(sk, doc));
  }
  // Knowing an identity and having it as a contact are separate: an imported document gives the
  // first without the second.
  bool knows(const Bytes& uid) { return sorv_identity_exists(a.ctx(), uid.data()); }
  bool is_contact() { return sorv_identity_has_contact(a.ctx(), a.uid.data(), b.uid.data()); }
};

TEST(ContactRequestRequester, ErrorsAndDeclinesEndTheRequest) {
  Requester p;
  ASSERT_TRUE(p.ok);
  struct Case {
    int code;
    const char* log;
    const char* signal;
  };
  // Both codes end the request, but with different signals, so an app can tell a person's decision
  // from a refusal by the core.
  for (const Case& k : {Case{460, "Contact request declined by remote core (460)", "contactRequest.declined"},
                        Case{403, "Contact request rejected by remote core (403)", "contactRequest.rejected"}}) {
    SCOPED_TRACE(k.code);
    p.answer_error(k.code, "no");
    ASSERT_TRUE(p.send());
    EXPECT_TRUE(p.a.admin->wait_signal(k.signal)) << p.a.log();
    EXPECT_TRUE(p.a.core.t.printed(k.log));
    EXPECT_EQ(p.a.requests(SORV_REQ_OUTGOING), 0);
    // The next round uses the same pair, so the link has to be gone first.
    EXPECT_TRUE(p.pump_until([&] { return p.a.request_links() == 0; }));
  }

  // Pending keeps the link; a pushed decline ends it.
  p.answer_ack(p.pending());
  ASSERT_TRUE(p.send());
  EXPECT_TRUE(p.a.admin->wait_signal("contactRequest.pending")) << p.a.log();
  // A few more passes give a link that was wrongly being closed the time to show it.
  for (int i = 0; i < 5; i++) p.pump();
  EXPECT_EQ(p.a.request_links(), 1);
  EXPECT_EQ(p.a.requests(SORV_REQ_OUTGOING), 1);
  // A pushed decline is a map with a status where an accepted result would be a cert.
  Reply r = p.push(cbor_map([](sorv_cbor_writer& w) { sorv_cbor_writer_put_text(&w, "status", "declined"); }));
  EXPECT_TRUE(r.ok()) << p.a.log();
  EXPECT_TRUE(p.a.admin->wait_signal("contactRequest.declined"));
  EXPECT_TRUE(p.a.core.t.printed("Contact request declined by remote core (pushed)"));
  EXPECT_EQ(p.a.requests(SORV_REQ_OUTGOING), 0);
  EXPECT_TRUE(p.pump_until([&] { return p.a.request_links() == 0; }));
}

TEST(ContactRequestRequester, AnswersNotByTheIdentityAskedApplyNothing) {
  Requester p;
  ASSERT_TRUE(p.ok);
  Key carol(7);
  // Alice already knows Bob (one signer, no contact yet) for the last case.
  struct Case {
    const char* what;
    std::function<Bytes()> cert;
    bool known;
  };
  // Each cert is wrong in its own way. Two are correctly signed by someone who is not in the
  // document Alice asked with, and one of these even lists Bob's signer beside the stranger. The
  // last is signed by Bob's own key but adds a signer, which an answer to a contact request may
  // not do to an identity she already knows.
  const Case cases[] = {
      {"another identity's own cert",
       [&] { return p.forged({carol.pub()}, carol.sk, carol.id(), kCarol); }, false},
      {"Bob's uid signed by a key outside the document asked with",
       [&] { return p.forged({p.stranger.pub()}, p.stranger.sk, p.stranger.id()); }, false},
      {"Bob's uid listing the stranger, signed by him",
       [&] { return p.forged({p.b.signer, p.stranger.pub()}, p.stranger.sk, p.stranger.id()); }, false},
      {"Bob's document with no valid signature",
       [&] {
         Bytes doc = document(p.b.uid, "bob", {p.b.signer}, p.b.port);
         return cert(doc, Key(1).id(), Bytes(64, 1));
       },
       false},
      {"new signers for a known Bob, signed by Bob",
       [&] {
         Bytes doc = document(p.b.uid, "bob", {p.b.signer, p.stranger.pub()}, p.b.port);
         Bytes id(32);
         // Bob's key is not a Key of this test, so the signer id is worked out here from his
         // public key in the same way as in Key::id.
         crypto_hash_sha256(id.data(), p.b.signer.data(), 32);
         return cert(doc, id, p.b.sign_with_own(doc));
       },
       true},
  };
  // Both ways by which a cert can arrive are tried, since they lead through different handlers
  // with different error reports.
  for (bool pushed : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.what) + (pushed ? " (pushed)" : " (answered)"));
      // The import happens in the first round only. Both rounds share one pair, so Bob stays known
      // for all the pushed cases.
      if (k.known && !p.knows(p.b.uid)) {
        ASSERT_TRUE(p.a.admin
                        ->call("identity.contact.import",
                               [&](sorv_cbor_writer& w) {
                                 Bytes d = p.b.document("bob");
                                 sorv_cbor_writer_add_bytes(&w, d.data(), d.size());
                               })
                        .ok());
      }
      // Whether Alice knows Bob depends on the cases before, so the state is recorded and must
      // come out the same.
      bool known_before = p.knows(p.b.uid);
      p.a.core.t.take();
      Bytes c = k.cert();
      if (pushed) {
        // A result can only be pushed while the link is open, and a pending answer is what keeps
        // it open.
        p.answer_ack(p.pending());
      } else {
        p.answer_ack(c);
      }
      ASSERT_TRUE(p.send());
      if (pushed) {
        ASSERT_TRUE(p.a.admin->wait_signal("contactRequest.pending"));
        Reply r = p.push(c);
        EXPECT_EQ(r.code(), 502);
        EXPECT_EQ(r.msg(), "Bad result payload");
        EXPECT_TRUE(p.a.core.t.printed("contactRequestResult: cert not applied")) << p.a.log();
      } else {
        // An answered cert that is refused has no signal to wait for, so the log line marks the
        // moment it was handled.
        EXPECT_TRUE(p.pump_until([&] { return p.a.core.t.printed("contactRequest: answered cert not applied"); }))
            << p.a.log();
      }
      EXPECT_FALSE(p.knows(kCarol));
      EXPECT_EQ(p.knows(p.b.uid), k.known || known_before);
      if (p.knows(p.b.uid)) {
        const sorv_identity* bob = sorv_identity_find(p.a.ctx(), p.b.uid.data());
        ASSERT_NE(bob, nullptr);
        // A count of 2 would mean that the stranger's key had been added.
        EXPECT_EQ(bob->signer_count, 1);
      }
      EXPECT_FALSE(p.is_contact());
      // The refused answer does not end the request. It stays stored from case to case, and asking
      // the same identity again must not add a second one.
      EXPECT_EQ(p.a.requests(SORV_REQ_OUTGOING), 1);
      EXPECT_FALSE(p.a.admin->has_signal("contactRequestAccepted"));
      // The next case starts without a link.
      if (sorv_connection* c2 = p.a.request_link(true)) sorv_core_connection_close(p.a.ctx(), c2);
      // Both ends must be free: push takes the first running incoming link at Bob's end and could
      // otherwise pick the old one.
      p.pump_until([&] { return p.a.request_links() == 0 && p.b.request_links() == 0; });
    }
  }
}

TEST(ContactRequestRequester, AnAcceptedKnownContactOnlyRefreshesItsHosts) {
  Requester p;
  ASSERT_TRUE(p.ok);
  // Alice knows Bob at an old address of another host.
  Bytes old = contact_document(p.b.uid, "bob", p.b.signer, Bytes(32, 0x44), 1);
  ASSERT_TRUE(p.a.admin->call("identity.contact.import", [&](sorv_cbor_writer& w) {
    sorv_cbor_writer_add_bytes(&w, old.data(), old.size());
  }).ok());
  p.answer_ack(p.b.own_cert());
  ASSERT_TRUE(p.send());
  ASSERT_TRUE(p.a.admin->wait_signal("contactRequestAccepted")) << p.a.log();
  EXPECT_TRUE(p.is_contact());
  const sorv_identity* bob = sorv_identity_find(p.a.ctx(), p.b.uid.data());
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->signer_count, 1);
  EXPECT_FALSE(bob->has_privkey);
  // The old host stays and the new one is added beside it. Bob may be reachable at either, so an
  // answer must not wipe hosts known before.
  EXPECT_NE(sorv_identity_find_host(p.a.ctx(), p.b.uid.data(), Bytes(32, 0x44).data()), nullptr);
  EXPECT_NE(sorv_identity_find_host(p.a.ctx(), p.b.uid.data(), p.b.hid.data()), nullptr);
  EXPECT_EQ(p.a.requests(SORV_REQ_OUTGOING), 0);
  EXPECT_TRUE(p.pump_until([&] { return p.a.request_links() == 0; }));
}

TEST(ContactRequestRequester, AJoinAnsweredWithoutTheDevicesSignerKeepsItsIdentity) {
  Requester p;
  ASSERT_TRUE(p.ok);
  // Bob answers with his real cert, which lists his signer alone. Alice's core must find its own
  // signer there before it takes over the identity, or it would give up its own for one it cannot
  // sign for.
  p.answer_ack(p.b.own_cert());
  ASSERT_TRUE(p.send(join_meta("123456")));
  ASSERT_TRUE(p.a.admin->wait_signal("contactRequest.rejected")) << p.a.log();
  EXPECT_TRUE(p.a.core.t.printed(
      "join-identity: FAILED — our signer not found in received identity (1 signers, max 16)"));
  EXPECT_TRUE(p.knows(p.a.uid));
  EXPECT_NE(sorv_identity_get_private_signer(p.a.ctx(), p.a.uid.data()), nullptr);
  // The received identity must not be left behind after a failed join.
  EXPECT_FALSE(p.knows(p.b.uid));
}

TEST(ContactRequestRequester, ARequestToANearbyEntryTrustsOnlyTheKeyItAnnounced) {
  struct Case {
    const char* what;
    bool announced_bobs_key;
  };
  // Bob answers with the same genuine cert in both cases. Only the key announced beforehand
  // differs, so that key alone decides between acceptance and refusal.
  for (const Case& k : {Case{"Bob's key announced", true}, Case{"another key announced", false}}) {
    SCOPED_TRACE(k.what);
    Requester p;
    ASSERT_TRUE(p.ok);
    sorv_nearby_entry* table = sorv_nearby_get_table(p.a.ctx());
    ASSERT_NE(table, nullptr);
    // The entry is written straight into the core's table, which stands in for hearing an
    // announcement on the network. The port is Bob's real one, so the request reaches him in both
    // cases.
    sorv_nearby_entry& e = table[0];
    e.in_use = 1;
    e.kind = SORV_NEARBY_HOST;
    memcpy(e.uid, p.b.uid.data(), 32);
    memcpy(e.hid, p.b.hid.data(), 32);
    // There is no document of Bob's to ask with here, so this key is what his answer is checked
    // against.
    memcpy(e.signer_key, k.announced_bobs_key ? p.b.signer.data() : p.stranger.pk, 32);
    snprintf(e.name, sizeof e.name, "bob");
    const uint8_t lo[4] = {127, 0, 0, 1};
    memcpy(e.addr, lo, 4);
    e.port = static_cast<uint16_t>(p.b.port);
    p.answer_ack(p.b.own_cert());
    ASSERT_TRUE(p.a.admin
                    ->call("nearby.contactRequest",
                           [&](sorv_cbor_writer& w) {
                             sorv_cbor_writer_add_bytes(&w, p.a.uid.data(), 32);
                             sorv_cbor_writer_add_bytes(&w, p.b.uid.data(), 32);
                             sorv_cbor_writer_add_bytes(&w, p.b.hid.data(), 32);
                           })
                    .ok());
    if (k.announced_bobs_key) {
      EXPECT_TRUE(p.a.admin->wait_signal("contactRequestAccepted")) << p.a.log();
      EXPECT_TRUE(p.is_contact());
    } else {
      EXPECT_TRUE(p.pump_until([&] { return p.a.core.t.printed("contactRequest: answered cert not applied"); }))
          << p.a.log();
      EXPECT_FALSE(p.knows(p.b.uid));
    }
  }
}

// ---- both sides ----------------------------------------------------------------

// A requester that takes a pushed result and never answers it.
int g_silent_results = 0;
// Counts the result and returns without answering, so the sender sees a delivered request that is
// never acknowledged.
void silent_result(sorv_rpc_server_request*, const uint8_t*, size_t) { g_silent_results++; }
sorv_rpc_method_entry silent_methods[] = {{"contactRequestResult", silent_result, nullptr}};

// Covers both decisions with and without an acknowledgement. Either way Alice must end up with one
// outcome and no open request.
TEST(ContactRequestBothSides, APushedResultIsKeptUntilAcknowledgedOrAnsweredOnTheNextContact) {
  struct Case {
    const char* what;
    bool accept;
    bool acknowledged;
  };
  const Case cases[] = {
      {"accepted and acknowledged", true, true},
      {"declined and acknowledged", false, true},
      {"accepted, never acknowledged", true, false},
      {"declined, never acknowledged", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Pair p;
    ASSERT_TRUE(p.ok);
    // The real server is kept aside and not freed, because the unacknowledged cases put it back
    // later.
    sorv_rpc_server* real = p.a.ctx()->peer->c2c_insecure_server;
    if (!k.acknowledged) {
      p.a.ctx()->peer->c2c_insecure_server = sorv_rpc_server_new(p.a.ctx(), scripted_server_send);
      sorv_rpc_server_add_method(p.a.ctx()->peer->c2c_insecure_server, &silent_methods[0]);
    }
    auto send = [&] {
      Bytes c = cbor_map([&](sorv_cbor_writer& w) {
        Bytes doc = p.b.document("bob");
        sorv_cbor_writer_put_bytes(&w, "data", doc.data(), doc.size());
      });
      return p.a.admin
                 ->call("identity.contact.request.send",
                        [&](sorv_cbor_writer& w) {
                          sorv_cbor_writer_add_bytes(&w, p.a.uid.data(), 32);
                          sorv_cbor_writer_add_bytes(&w, c.data(), c.size());
                        })
                 .boolean("") == 1;
    };
    ASSERT_TRUE(send());
    ASSERT_TRUE(p.a.admin->wait_signal("contactRequest.pending")) << p.a.log() << p.b.log();
    const char* op = k.accept ? "identity.contact.request.accept" : "identity.contact.request.decline";
    ASSERT_TRUE(p.b.admin
                    ->call(op,
                           [&](sorv_cbor_writer& w) {
                             sorv_cbor_writer_add_bytes(&w, p.b.uid.data(), 32);
                             sorv_cbor_writer_add_bytes(&w, p.a.uid.data(), 32);
                           })
                    .ok());
    // The result is pushed while the decision is handled, so the line is there as soon as the call
    // has returned.
    EXPECT_TRUE(p.b.core.t.printed(k.accept ? "request db: pushing accepted result on live connection"
                                            : "request db: pushing declined result on live connection"))
        << p.b.log();
    const char* outcome = k.accept ? "contactRequestAccepted" : "contactRequest.declined";
    if (k.acknowledged) {
      // Bob's end of the link stays until Alice has applied the result and
      // said so.
      ASSERT_TRUE(p.a.admin->wait_signal(outcome)) << p.a.log();
      EXPECT_TRUE(p.pump_until([&] { return p.b.core.t.printed("request db: requester acknowledged the pushed result"); }))
          << p.b.log();
      EXPECT_TRUE(p.pump_until([&] { return p.b.request_links() == 0; }));
    } else {
      // Unanswered, the link is kept for its time and then given up.
      g_silent_results = 0;
      // Shows that the result did arrive. What follows is then about the missing acknowledgement
      // and not about a lost frame.
      ASSERT_TRUE(p.pump_until([&] { return g_silent_results == 1; })) << p.a.log();
      // Both loops only look, they need not wait for input between passes.
      p.a.ctx()->max_wait_ms = 1;
      p.b.ctx()->max_wait_ms = 1;
      int waited = 0;
      // Moves Bob's clock by one second per pass, so waited is the time in seconds that his link
      // lived on. It must reach the acknowledgement time, and the limit of 60 passes catches a
      // link that is not given up.
      for (; waited < 60 && p.b.request_links() > 0; waited++) {
        p.b.core.t.advance_seconds(1);
        p.pump();
      }
      EXPECT_GE(waited, static_cast<int>(SORV_REQUESTS_RESULT_ACK_SECONDS));
      EXPECT_EQ(p.b.request_links(), 0);
      EXPECT_TRUE(p.b.core.t.printed("request db: pushed result not acknowledged — outcome delivered on next contact"))
          << p.b.log();
      EXPECT_FALSE(p.a.admin->has_signal(outcome));
      // Alice's side has applied nothing, so her request is still open and can be sent again.
      EXPECT_EQ(p.a.requests(SORV_REQ_OUTGOING), 1);
      // Alice's next contact gets the decision again, and it is applied.
      sorv_rpc_server_free(p.a.ctx()->peer->c2c_insecure_server);
      // The real server has to be back before the next request, or the outcome would be swallowed
      // again.
      p.a.ctx()->peer->c2c_insecure_server = real;
      // The old link must be gone at Alice's end, so that the next request goes out on a new one.
      ASSERT_TRUE(p.pump_until([&] { return p.a.request_links() == 0; }));
      ASSERT_TRUE(send());
      ASSERT_TRUE(p.a.admin->wait_signal(outcome)) << p.a.log() << p.b.log();
    }
    EXPECT_EQ(p.a.requests(SORV_REQ_OUTGOING), 0);
    EXPECT_EQ(sorv_identity_has_contact(p.a.ctx(), p.a.uid.data(), p.b.uid.data()), k.accept);
    const sorv_identity* alice = sorv_identity_find(p.a.ctx(), p.a.uid.data());
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->contact_count, k.accept ? 1 : 0);
    EXPECT_FALSE(p.a.admin->has_signal(outcome));  // once only
  }
}

// An app of the node's, approved and granted its identity with all its
// contacts, listening to its signals (none heard yet).
std::unique_ptr<ApiApp> granted_app(Pair& p, Node& n) {
  // Walks an app through its steps in the order the core needs: a login that stays pending, the
  // admin's approval, then the identity and its contacts. A step that fails gives null, which the
  // test asserts on.
  auto app = std::make_unique<ApiApp>(p.pump, n.core.sock, "app");
  if (app->login({"chat"}, false) != "pending") return nullptr;
  Bytes id = app->app.app_id();
  n.admin->call("app.approve", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, id.data(), 32); });
  if (app->wait_auth() != "approved" || !app->finish_ready()) return nullptr;
  // Both calls start with the app id and the identity's uid; setContacts then adds its map as a
  // third argument.
  auto with_identity = [&](sorv_cbor_writer& w) {
    sorv_cbor_writer_add_bytes(&w, id.data(), 32);
    sorv_cbor_writer_add_bytes(&w, n.uid.data(), 32);
  };
  if (n.admin->call("app.grantIdentity", with_identity).boolean("") != 1) return nullptr;
  if (n.admin->call("app.setContacts", [&](sorv_cbor_writer& w) {
        with_identity(w);
        sorv_cbor_writer_begin_map_item(&w);
        sorv_cbor_writer_put_text(&w, "mode", "all");
        sorv_cbor_writer_end(&w);
      }).boolean("") != 1)
    return nullptr;
  // Comes last, so signals caused by the approval and the grants are not asked for.
  app->subscribe();
  return app;
}

TEST(ContactRequestBothSides, AppsOfBothSidesHearOfTheNewContact) {
  // A document added by hand is imported before the request goes out, so
  // the identity may already be known on either side.
  struct Case {
    const char* what;
    bool alice_knows_bob, bob_knows_alice;
  };
  // In the later cases the identity is already stored, so accepting adds a contact without adding
  // an identity. The apps must hear of the change all the same.
  const Case cases[] = {
      {"strangers", false, false},
      {"Alice imported Bob's document first", true, false},
      {"both imported the other's document first", true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Pair p;
    ASSERT_TRUE(p.ok);
    auto import = [](Node& into, const Bytes& doc) {
      return into.admin->call("identity.contact.import", [&](sorv_cbor_writer& w) {
        sorv_cbor_writer_add_bytes(&w, doc.data(), doc.size());
      }).ok();
    };
    if (k.alice_knows_bob) {
      ASSERT_TRUE(import(p.a, p.b.document("bob")));
    }
    if (k.bob_knows_alice) {
      ASSERT_TRUE(import(p.b, p.a.document("alice")));
    }
    auto alice_app = granted_app(p, p.a);
    auto bob_app = granted_app(p, p.b);
    ASSERT_TRUE(alice_app && bob_app);
    // Signals already received, if left in the inbox, could satisfy the waits below before the
    // contact exists.
    for (ApiApp* app : {alice_app.get(), bob_app.get()}) {
      app->drain();
      app->inbox.clear();
    }

    Bytes c = cbor_map([&](sorv_cbor_writer& w) {
      Bytes doc = p.b.document("bob");
      sorv_cbor_writer_put_bytes(&w, "data", doc.data(), doc.size());
    });
    ASSERT_TRUE(p.a.admin
                    ->call("identity.contact.request.send",
                           [&](sorv_cbor_writer& w) {
                             sorv_cbor_writer_add_bytes(&w, p.a.uid.data(), 32);
                             sorv_cbor_writer_add_bytes(&w, c.data(), c.size());
                           })
                    .boolean("") == 1);
    ASSERT_TRUE(p.a.admin->wait_signal("contactRequest.pending")) << p.a.log() << p.b.log();
    ASSERT_TRUE(p.b.admin
                    ->call("identity.contact.request.accept",
                           [&](sorv_cbor_writer& w) {
                             sorv_cbor_writer_add_bytes(&w, p.b.uid.data(), 32);
                             sorv_cbor_writer_add_bytes(&w, p.a.uid.data(), 32);
                           })
                    .ok());
    // By the time each app hears it, its identity holds the contact.
    ASSERT_TRUE(bob_app->wait_signal("identity")) << p.b.log();
    EXPECT_TRUE(sorv_identity_has_contact(p.b.ctx(), p.b.uid.data(), p.a.uid.data()));
    ASSERT_TRUE(alice_app->wait_signal("identity")) << p.a.log();
    EXPECT_TRUE(sorv_identity_has_contact(p.a.ctx(), p.a.uid.data(), p.b.uid.data()));
  }
}

TEST(ContactRequestBothSides, AJoinedDeviceActsAsTheIdentityAndLeavesItsOwn) {
  Pair p;
  ASSERT_TRUE(p.ok);
  // No code is passed this time, so the core makes one of 6 characters itself and returns it.
  Reply win = p.b.admin->call("identity.join.enable", [&](sorv_cbor_writer& w) {
    sorv_cbor_writer_add_bytes(&w, p.b.uid.data(), 32);
  });
  std::string code = win.text("code");
  ASSERT_EQ(code.size(), 6u);
  Bytes c = cbor_map([&](sorv_cbor_writer& w) {
    Bytes doc = p.b.document("bob");
    sorv_cbor_writer_put_bytes(&w, "data", doc.data(), doc.size());
  });
  // The code goes from Bob's reply into Alice's request by hand, as a user would carry it from one
  // device to the other.
  Bytes meta = join_meta(code.c_str());
  ASSERT_TRUE(p.a.admin
                  ->call("identity.contact.request.send",
                         [&](sorv_cbor_writer& w) {
                           sorv_cbor_writer_add_bytes(&w, p.a.uid.data(), 32);
                           sorv_cbor_writer_add_bytes(&w, c.data(), c.size());
                           sorv_cbor_writer_add_bytes(&w, meta.data(), meta.size());
                         })
                  .boolean("") == 1);
  ASSERT_TRUE(p.a.admin->wait_signal("contactRequest.pending")) << p.a.log() << p.b.log();
  ASSERT_TRUE(p.b.admin
                  ->call("identity.contact.request.accept",
                         [&](sorv_cbor_writer& w) {
                           sorv_cbor_writer_add_bytes(&w, p.b.uid.data(), 32);
                           sorv_cbor_writer_add_bytes(&w, p.a.uid.data(), 32);
                         })
                  .ok());
  ASSERT_TRUE(p.a.admin->wait_signal("contactRequestAccepted")) << p.a.log() << p.b.log();
  EXPECT_TRUE(p.a.core.t.printed("join-identity: Now acting as 'bob'"));
  // The node still holds the old uid as a copy, which is why the lost identity can be looked for
  // after the join.
  EXPECT_FALSE(sorv_identity_exists(p.a.ctx(), p.a.uid.data()));
  const sorv_signer* own = sorv_identity_get_private_signer(p.a.ctx(), p.b.uid.data());
  ASSERT_NE(own, nullptr);
  // The device keeps its key pair and uses it under Bob's uid: the private signer found there has
  // the public key Alice had before.
  EXPECT_EQ(Bytes(own->pubkey, own->pubkey + 32), p.a.signer);
  // Bob's own signer stays his: no private half travelled.
  const sorv_identity* joined = sorv_identity_find(p.a.ctx(), p.b.uid.data());
  ASSERT_EQ(joined->signer_count, 2);
  // Of the two signers on Alice's core, the one with her public key must have a private half and
  // the other must not.
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(joined->signers[i].has_privkey, memcmp(joined->signers[i].pubkey, p.a.signer.data(), 32) == 0);
  // Bob's core lists the device's signer too, so both sides agree on who may sign for the
  // identity.
  EXPECT_EQ(sorv_identity_find(p.b.ctx(), p.b.uid.data())->signer_count, 2);
}

}  // namespace

}  // namespace contact_request_test
