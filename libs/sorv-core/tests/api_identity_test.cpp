// Identities, signers, signing and the verify bridge through the app API.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "store/identity_db.h"

using namespace sorvtest;

namespace {

// Drives an in-process core through its app API and checks how identities are created, signed
// with, shared between apps, changed and verified. Each test builds an `Admin`, which starts a
// core with `-Q` and logs in an admin app. Further apps log in to that same core, so a grant,
// contact setting or pending question made through one app shows up in what another receives.
// Arguments are written as CBOR inside lambdas, and replies are read by path, code and message.
// Signatures are also checked directly with libsodium, so the core is not judged by its own verify
// calls alone.
struct Admin {
  ApiCore c{{"-Q"}};
  ApiApp admin{c, "admin"};
  Admin() {
    EXPECT_TRUE(c.started);
    EXPECT_EQ(admin.login({"quorin"}, true), "approved");
  }
  Reply create(const std::string& name) {
    return admin.call("identity.create", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, name.c_str()); });
  }
};

Bytes sha256(const Bytes& b) {
  Bytes h(32);
  crypto_hash_sha256(h.data(), b.data(), b.size());
  return h;
}

void add_raw(sorv_cbor_writer& w, const Bytes& b) { sorv_cbor_writer_add_raw(&w, b.data(), b.size()); }

// Map keys of a definite-length map, in order; empty when the map is indefinite.
std::vector<std::string> definite_keys(const Bytes& doc, size_t* pairs) {
  std::vector<std::string> keys;
  CborParser p;
  CborValue root, it;
  // On this early return `pairs` is left untouched, so a caller that checks it has to set it
  // beforehand.
  if (cbor_parser_init(doc.data(), doc.size(), 0, &p, &root) != CborNoError || !cbor_value_is_length_known(&root))
    return keys;
  cbor_value_get_map_length(&root, pairs);
  cbor_value_enter_container(&root, &it);
  while (!cbor_value_at_end(&it)) {
    size_t n;
    const char* k = sorv_cbor_value_text_ptr(&it, &n);
    keys.emplace_back(k, n);
    // The iterator walks keys and values alike: the first advance steps over the key, the second
    // over its value, whatever that value contains.
    cbor_value_advance(&it);
    cbor_value_advance(&it);
  }
  return keys;
}

}  // namespace

TEST(ApiIdentity, CreateGivesAReproducibleUidAndAVerifiableGenesis) {
  Admin a;
  Reply r = a.create("Alice");
  ASSERT_TRUE(r.ok()) << r.msg();
  Bytes uid = r.bytes("uid"), data = r.bytes("data");
  // The uid is the SHA-256 of the genesis bytes exactly as returned, so a change in key order or
  // encoding would give the same identity another uid. That is why the key order and the definite
  // length are pinned below.
  EXPECT_EQ(uid, sha256(data));
  size_t pairs = 0;
  EXPECT_EQ(definite_keys(data, &pairs), (std::vector<std::string>{"name", "time", "_type", "share", "write", "signers"}));
  EXPECT_EQ(pairs, 6u);
  EXPECT_EQ(data[0], 0xA6);  // a definite map of six pairs
  std::string type;
  find_text(data, "_type", &type);
  EXPECT_EQ(type, "identity");
  Bytes claim = r.bytes("signed.0.claim"), sign = r.bytes("signed.0.sign"), pub;
  ASSERT_TRUE(find_bytes(data, "signers.0.pubkey", &pub));
  // A signer's id is the SHA-256 of its 32-byte public key, so it can be recomputed wherever the
  // key is known.
  EXPECT_EQ(r.bytes("signed.0.signerId"), sha256(pub));
  EXPECT_EQ(definite_keys(claim, &pairs), (std::vector<std::string>{"time", "type", "intent"}));
  EXPECT_EQ(r.text("signed.0.algo"), "ed25519");

  // The genesis signature covers SHA-256(uid) XOR SHA-256(claim).
  Bytes digest = sha256(uid), hc = sha256(claim);
  // Both hashes are 32 bytes and are combined byte by byte, which ties the signature to the uid
  // and the claim at once: changing either one changes the digest.
  for (int i = 0; i < 32; i++) digest[i] ^= hc[i];
  EXPECT_EQ(crypto_sign_verify_detached(sign.data(), digest.data(), 32, pub.data()), 0);

  Reply g = a.admin.call("identity.verifyGenesis", [&](sorv_cbor_writer& w) {
    sorv_cbor_writer_add_bytes(&w, data.data(), data.size());
    sorv_cbor_writer_add_bytes(&w, sign.data(), 64);
    sorv_cbor_writer_add_bytes(&w, claim.data(), claim.size());
  });
  EXPECT_EQ(g.boolean(""), 1);
  Reply bad = a.admin.call("identity.verifyGenesis", [&](sorv_cbor_writer& w) {
    sorv_cbor_writer_add_bytes(&w, data.data(), data.size());
    sorv_cbor_writer_add_bytes(&w, sign.data(), 64);
    // Four bytes is one below the shortest claim accepted, so the call fails with an error on the
    // length instead of answering false for a signature that doesn't match.
    sorv_cbor_writer_add_bytes(&w, claim.data(), 4);
  });
  EXPECT_EQ(bad.code(), 345);
  EXPECT_EQ(bad.msg(), "Claim too large or too small.");

  Reply again = a.create("Alice");
  EXPECT_NE(again.bytes("uid"), uid);  // another key, another genesis
}

TEST(ApiIdentity, NameLimitsAndRecordName) {
  Admin a;
  struct Case {
    size_t len;
    int code;
    std::string msg;
  };
  // Both sides of the limit: 255 bytes pass, 256 are refused with code 400.
  for (const Case& k : {Case{255, 0, ""}, Case{256, 400, "Argument 1 (name) too long"}}) {
    Reply r = a.create(std::string(k.len, 'n'));
    if (k.code) {
      EXPECT_EQ(r.code(), k.code);
      EXPECT_EQ(r.msg(), k.msg);
      continue;
    }
    ASSERT_TRUE(r.ok());
    std::string genesis_name;
    find_text(r.bytes("data"), "name", &genesis_name);
    EXPECT_EQ(genesis_name.size(), 255u);
    Bytes uid = r.bytes("uid");
    Reply got = a.admin.call("identity.get", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, uid.data(), 32); });
    // The genesis keeps all 255 bytes because the uid is computed over them, while the name in the
    // core's record is cut to 47.
    EXPECT_EQ(got.text("name"), std::string(47, 'n'));
  }
  // A CBOR integer in place of the text shows that a wrong type gets its own message, apart from
  // the length error.
  Reply notext = a.admin.call("identity.create", [](sorv_cbor_writer& w) { add_raw(w, cbor_int(5)); });
  EXPECT_EQ(notext.msg(), "Argument 1 (name) must be string");
}

TEST(ApiIdentity, SignClaimRangeAndDigest) {
  Admin a;
  Bytes uid = a.create("Signer").bytes("uid");
  Bytes data(32, 0x11);
  struct Case {
    size_t claim_len;
    int code;
  };
  // Length 0 stands for no claim argument at all. The others sit on the edges of the accepted
  // range: 4 and 513 are refused, 5 and 512 pass.
  for (Case k : {Case{0, 0}, Case{4, 345}, Case{5, 0}, Case{512, 0}, Case{513, 345}}) {
    Bytes claim(k.claim_len, 0x22);
    Reply r = a.admin.call("identity.sign", [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_add_bytes(&w, uid.data(), 32);
      sorv_cbor_writer_add_bytes(&w, data.data(), data.size());
      if (k.claim_len) sorv_cbor_writer_add_bytes(&w, claim.data(), claim.size());
    });
    if (k.code) {
      EXPECT_EQ(r.code(), 345) << k.claim_len;
      EXPECT_EQ(r.msg(), "Claim too large or too small.");
      continue;
    }
    ASSERT_TRUE(r.ok()) << k.claim_len << r.msg();
    Bytes sig = r.bytes("sign"), signer = r.bytes("signerId");
    Bytes digest = sha256(data);
    // Without a claim the signature covers SHA-256(data) alone; nothing is XORed in, not even the
    // hash of an empty claim.
    if (k.claim_len) {
      Bytes hc = sha256(claim);
      for (int i = 0; i < 32; i++) digest[i] ^= hc[i];
    }
    // The public key comes from the core's own record, so the check below doesn't depend on the
    // key or signer id in the reply.
    const sorv_signer* s = sorv_identity_get_private_signer(a.c.core(), uid.data());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(crypto_sign_verify_detached(sig.data(), digest.data(), 32, s->pubkey), 0) << k.claim_len;

    // identity.verify agrees with the same claim and refuses without it.
    for (bool with_claim : {true, false}) {
      Reply v = a.admin.call("identity.verify", [&](sorv_cbor_writer& w) {
        sorv_cbor_writer_add_bytes(&w, uid.data(), 32);
        sorv_cbor_writer_add_bytes(&w, data.data(), data.size());
        sorv_cbor_writer_add_bytes(&w, sig.data(), 64);
        sorv_cbor_writer_add_bytes(&w, signer.data(), 32);
        if (with_claim && k.claim_len) sorv_cbor_writer_add_bytes(&w, claim.data(), claim.size());
      });
      // Leaving the claim out matters only if one was signed. With `claim_len` 5 the second round
      // recomputes a digest without the claim's hash and gets false; with `claim_len` 0 both
      // rounds send the same arguments and both get true.
      EXPECT_EQ(v.boolean(""), with_claim || k.claim_len == 0 ? 1 : 0) << k.claim_len << with_claim;
    }
  }
  struct ArgCase {
    const char* what;
    ArgsFn args;
    int code;
    std::string msg;
  };
  // Each case ends its argument list at the argument it is about. The last one sends an unknown
  // uid and no data, yet the error names the missing signer, so the signer is looked up before the
  // data is checked.
  const std::vector<ArgCase> errors = {
      {"uid", [](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, "x"); }, 345, "Invalid uid."},
      {"data type", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, uid.data(), 32); sorv_cbor_writer_add_text(&w, "x"); }, 345,
       "Invalid data: expected Buffer."},
      {"data empty", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, uid.data(), 32); sorv_cbor_writer_add_bytes(&w, nullptr, 0); },
       345, "Data too large or empty."},
      {"unknown identity", [&](sorv_cbor_writer& w) { Bytes z(32, 9); sorv_cbor_writer_add_bytes(&w, z.data(), 32); }, 345,
       "No local signer for identity."},
  };
  for (const auto& e : errors) {
    Reply r = a.admin.call("identity.sign", e.args);
    EXPECT_EQ(r.code(), e.code) << e.what;
    EXPECT_EQ(r.msg(), e.msg) << e.what;
  }
}

TEST(ApiIdentity, GrantsDecideWhatAnAppSeesAndSigns) {
  Admin a;
  ApiApp app(a.c, "plain");
  ASSERT_EQ(app.login(), "approved");
  Bytes mine = a.create("Mine").bytes("uid");
  Bytes other = a.create("Other").bytes("uid");
  Bytes data(32, 1);
  // Returns the whole reply, so the same request can be tried before the grant, after it, and for
  // the identity that is never granted.
  auto sign_with = [&](const Bytes& uid) {
    return app.call("identity.sign", [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_add_bytes(&w, uid.data(), 32);
      sorv_cbor_writer_add_bytes(&w, data.data(), 32);
    });
  };
  EXPECT_EQ(sign_with(mine).msg(), "Identity not granted");
  // Grants are keyed by the app's id, which is passed as the first argument, followed by the uid
  // of the identity.
  Bytes ssid = app.app.app_id();
  Reply g = a.admin.call("app.grantIdentity", [&](sorv_cbor_writer& w) {
    sorv_cbor_writer_add_bytes(&w, ssid.data(), 32);
    sorv_cbor_writer_add_bytes(&w, mine.data(), 32);
  });
  EXPECT_EQ(g.boolean(""), 1);
  EXPECT_TRUE(sign_with(mine).ok());
  EXPECT_EQ(sign_with(other).code(), 403);

  Reply list = app.call("identity.list");
  // The core holds two identities by now, but the list is cut down to the granted one without an
  // error. Naming the other one directly, as the `identity.get` below does, is refused.
  ASSERT_EQ(list.array_size(""), 1u);
  EXPECT_EQ(list.bytes("0.uid"), mine);
  // `array_size` gives `SIZE_MAX` when there is no such array, so this checks that the signers are
  // left out, not that the list is empty.
  EXPECT_EQ(list.array_size("0.signers"), SIZE_MAX);  // brief form
  Reply full = a.admin.call("identity.list");
  EXPECT_EQ(full.array_size(""), 2u);
  EXPECT_EQ(full.array_size("0.signers"), 1u);
  EXPECT_EQ(full.text("0.signers.0.fingerprint").size(), 9u);

  Reply denied = app.call("identity.get", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, other.data(), 32); });
  EXPECT_EQ(denied.msg(), "Identity not granted");
  Reply perm = app.call("permissions");
  EXPECT_EQ(perm.bytes("identities.0"), mine);
}

TEST(ApiIdentity, SignersUpdateRemoveAndExport) {
  Admin a;
  Bytes uid = a.create("Multi").bytes("uid");
  // Puts the uid first, as these calls expect, then lets `more` append the rest. `more` may be
  // `nullptr` for calls that take the uid alone.
  auto with_uid = [&](const char* op, const ArgsFn& more) {
    return a.admin.call(op, [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_add_bytes(&w, uid.data(), 32);
      if (more) more(w);
    });
  };
  Reply created = with_uid("identity.signer.create", [](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, "laptop"); });
  ASSERT_TRUE(created.ok());
  Bytes pub = created.bytes("pubkey");
  ASSERT_EQ(pub.size(), 32u);
  Bytes remote(32, 0x5A);
  auto add = [&](const Bytes& key) {
    return with_uid("identity.signer.add", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, key.data(), 32); });
  };
  EXPECT_EQ(add(remote).boolean("added"), 1);
  // Adding a known key again is not an error: the call succeeds and reports `added` as false, and
  // no second entry is used up.
  EXPECT_EQ(add(remote).boolean("added"), 0);
  // Three places are already taken: the genesis signer, "laptop" and `remote`. Starting at 3
  // therefore adds exactly as many keys as are left, and the next one must fail.
  for (int i = 3; i < SORV_MAX_SIGNERS; i++) EXPECT_EQ(add(Bytes(32, static_cast<uint8_t>(i))).boolean("added"), 1);
  Reply full = add(Bytes(32, 0xEE));
  EXPECT_EQ(full.code(), 500);
  EXPECT_EQ(full.msg(), "Failed to add signer to identity");

  Reply exp = with_uid("identity.export", nullptr);
  ASSERT_TRUE(exp.ok());
  Bytes doc = exp.data();
  Reply parsed_name;
  sorv_identity id;
  // The export is fed back through the core's own parser: all signers must survive, but none with
  // a private key. The parsed copy has to be released with `sorv_identity_free_parsed`.
  ASSERT_EQ(sorv_identity_parse_document(doc.data(), doc.size(), &id), 0);
  EXPECT_EQ(id.signer_count, SORV_MAX_SIGNERS);
  EXPECT_EQ(id.has_privkey, 0);
  sorv_identity_free_parsed(&id);
  EXPECT_EQ(doc.end(), std::search(doc.begin(), doc.end(), std::begin("privkey"), std::end("privkey") - 1));

  // Removing every private signer turns the identity into a contact identity.
  const sorv_identity* stored = sorv_identity_find(a.c.core(), uid.data());
  // The ids are gathered before anything is removed, because each removal changes the signer list
  // that `stored` points to.
  std::vector<Bytes> private_ids;
  for (int i = 0; i < stored->signer_count; i++)
    if (stored->signers[i].has_privkey) private_ids.push_back(sha256(Bytes(stored->signers[i].pubkey, stored->signers[i].pubkey + 32)));
  // Only the genesis signer and "laptop" were created by this core; the keys given to
  // `identity.signer.add` are public keys alone.
  ASSERT_EQ(private_ids.size(), 2u);
  for (const Bytes& sid : private_ids)
    EXPECT_EQ(with_uid("identity.signer.remove", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, sid.data(), 32); }).boolean(""), 1);
  // The identity is looked up again after the removals. It must still exist, now without any
  // private key.
  EXPECT_EQ(sorv_identity_find(a.c.core(), uid.data())->has_privkey, 0);
  Reply missing = with_uid("identity.signer.remove", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, private_ids[0].data(), 32); });
  EXPECT_EQ(missing.msg(), "Signer not found in identity");

  // update: an over-long name changes nothing; hosts [] empties the list; headHash is kept.
  Bytes head(32, 0x77);
  Reply up = with_uid("identity.update", [&](sorv_cbor_writer& w) {
    sorv_cbor_writer_begin_map_item(&w);
    // 48 bytes is one more than the record's name can hold. The field is skipped rather than cut,
    // and the call still reports success, so only the later `identity.get` shows that "Multi" was
    // kept.
    sorv_cbor_writer_put_text(&w, "name", std::string(48, 'x').c_str());
    sorv_cbor_writer_begin_array(&w, "hosts");
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_put_bytes(&w, "headHash", head.data(), 32);
    sorv_cbor_writer_end(&w);
  });
  EXPECT_EQ(up.boolean("success"), 1);
  Reply got = with_uid("identity.get", nullptr);
  EXPECT_EQ(got.text("name"), "Multi");
  EXPECT_EQ(got.array_size("hosts"), 0u);
  EXPECT_EQ(got.bytes("headHash"), head);

  EXPECT_EQ(with_uid("identity.remove", nullptr).boolean(""), 1);
  EXPECT_EQ(with_uid("identity.get", nullptr).code(), 404);
  Reply bad = a.admin.call("identity.export", [](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, "x"); });
  EXPECT_EQ(bad.code(), 8);
  EXPECT_EQ(bad.msg(), "Missing export uid argument, expecting Buffer(32)");
}

TEST(ApiIdentity, VerifyBridgeAsksTheAdminAppsAndForgetsAnsweredOrAbandonedQuestions) {
  Admin a;
  ApiApp asker(a.c, "asker");
  ApiApp second(a.c, "admin2");
  ASSERT_EQ(asker.login(), "approved");
  ASSERT_EQ(second.login({"quorin"}, true), "approved");
  // The core has no identity with uid `unknown`, so it can't answer by itself and has to put the
  // question to the admin apps. The signature and signer are filler, as nothing here checks them.
  Bytes unknown(32, 0x42), sig(64, 1), signer(32, 2), short_data = {1, 2, 3};
  // Sends without waiting and returns the request id. The reply may come only after an admin app
  // has answered, so it is picked out later by that id.
  auto ask = [&]() {
    return asker.send_request("identity.verify", [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_add_bytes(&w, unknown.data(), 32);
      sorv_cbor_writer_add_bytes(&w, short_data.data(), short_data.size());
      sorv_cbor_writer_add_bytes(&w, sig.data(), 64);
      sorv_cbor_writer_add_bytes(&w, signer.data(), 32);
    });
  };
  // No admin subscription: null at once.
  int id = ask();
  Bytes f;
  ASSERT_TRUE(asker.wait_frame([id](const Bytes& p) { return ApiApp::reply_to(p, id); }, &f));
  EXPECT_TRUE(Reply{f}.is_null());

  a.admin.subscribe();
  second.subscribe();
  id = ask();
  Reply q1, q2;
  ASSERT_TRUE(a.admin.wait_signal("identity.verify.request", &q1));
  ASSERT_TRUE(second.wait_signal("identity.verify.request", &q2));
  // Both admin apps are told about one and the same question, so either can answer it, and the
  // first answer settles it.
  EXPECT_EQ(q1.integer("1.id"), q2.integer("1.id"));
  Bytes hash = q1.bytes("1.hash");
  // The data is passed on as it is, not hashed: three bytes are padded with zeros to a 32-byte
  // field.
  EXPECT_EQ(hash, (Bytes{1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  int64_t qid = q1.integer("1.id");
  // `result` is ready-made CBOR, so the same helper can send true, false, null or a value of the
  // wrong type.
  auto respond = [&](ApiApp& who, int64_t which, const Bytes& result) {
    return who.call("identity.verify.response", [&](sorv_cbor_writer& w) {
      add_raw(w, cbor_int(which));
      add_raw(w, result);
    });
  };
  EXPECT_EQ(respond(a.admin, qid, kTrue).boolean(""), 1);
  ASSERT_TRUE(asker.wait_frame([id](const Bytes& p) { return ApiApp::reply_to(p, id); }, &f));
  EXPECT_EQ(Reply{f}.boolean(""), 1);
  // The first answer took the question off the list, so a second admin's differing answer can't
  // reach the asker any more.
  Reply late = respond(second, qid, kFalse);
  EXPECT_EQ(late.code(), 404);
  EXPECT_EQ(late.msg(), "Verify request not found");
  // This question is already gone, yet the error is about the result's type: the arguments are
  // checked before the question is looked up.
  EXPECT_EQ(respond(a.admin, qid, cbor_int(3)).msg(), "Argument 1 (result) must be bool or null");

  // The asker leaves before the answer: its question goes with it.
  id = ask();
  ASSERT_TRUE(a.admin.wait_signal("identity.verify.request", &q1));
  qid = q1.integer("1.id");
  asker.disconnect();
  // The core learns that the link has ended only while its loop runs, so it needs some passes
  // before the question is dropped.
  for (int i = 0; i < 5; i++) a.c.pass();
  EXPECT_EQ(respond(a.admin, qid, kNull).code(), 404);
  EXPECT_EQ(a.c.core()->app->verify_pending, nullptr);
}

TEST(ApiIdentity, VerifyBridgeQuestionsAreCapped) {
  Admin a;
  // Two askers: one app alone may hold only its share of open requests.
  ApiApp first(a.c, "asker");
  ASSERT_EQ(first.login(), "approved");
  ApiApp asker(a.c, "asker2");
  ASSERT_EQ(asker.login(), "approved");
  a.admin.subscribe();
  Bytes unknown(32, 0x42), data(32, 7), sig(64, 1), signer(32, 2);
  auto ask = [&](ApiApp& app) {
    return app.send_request("identity.verify", [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_add_bytes(&w, unknown.data(), 32);
      sorv_cbor_writer_add_bytes(&w, data.data(), 32);
      sorv_cbor_writer_add_bytes(&w, sig.data(), 64);
      sorv_cbor_writer_add_bytes(&w, signer.data(), 32);
    });
  };
  // 40 questions stay below the cap of 64, so the second app finds 24 places left for its 30.
  for (int i = 0; i < 40; i++) ask(first);
  // Lets the core take in the first app's requests before the second app sends its own. Otherwise
  // the refusals could be spread over both apps, while only those of `asker` are counted.
  for (int i = 0; i < 3; i++) a.c.pass();
  std::vector<int> ids;
  for (int i = 0; i < 30; i++) ids.push_back(ask(asker));
  // Beyond the cap the asker gets null at once instead of a question left open.
  Bytes f;
  int last = ids.back();
  ASSERT_TRUE(asker.wait_frame([last](const Bytes& p) { return ApiApp::reply_to(p, last); }, &f));
  // The last reply was handed out in `f`, so it is counted here and the remaining ones from the
  // inbox below.
  int nulls = Reply{f}.is_null();
  asker.drain();
  for (const Bytes& p : asker.inbox) nulls += Reply{p}.is_null();
  // 40 + 30 = 70 questions against 64 places leaves 6 that are answered with null.
  EXPECT_EQ(nulls, 6);
  // Refused questions don't move the counter: it stands at the 64 that were opened.
  EXPECT_EQ(a.c.core()->app->verify_counter, 64);
}

TEST(ApiIdentity, ContactSettingsFilterWhatAnAppSeesOfContacts) {
  Admin a;
  ApiApp app(a.c, "plain");
  ASSERT_EQ(app.login(), "approved");
  Bytes me = a.create("Me").bytes("uid");
  std::vector<Bytes> friends;
  for (uint8_t tag : {0xF1, 0xF2, 0xF3}) {
    Bytes uid(32, tag);
    // A contact document needs no genesis here: a uid, a name and one signer with a public key are
    // enough. The tag byte repeated 32 times serves as both uid and key, which keeps the three
    // friends distinct.
    Bytes doc = cbor_map([&](sorv_cbor_writer& w) {
      sorv_cbor_writer_put_bytes(&w, "uid", uid.data(), 32);
      sorv_cbor_writer_put_text(&w, "name", "friend");
      sorv_cbor_writer_begin_array(&w, "signers");
      sorv_cbor_writer_begin_map_item(&w);
      sorv_cbor_writer_put_bytes(&w, "pubkey", uid.data(), 32);
      sorv_cbor_writer_end(&w);
      sorv_cbor_writer_end(&w);
    });
    ASSERT_TRUE(a.admin.call("identity.contact.import", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, doc.data(), doc.size()); }).ok());
    // Importing only makes the contact known to the core; this second call links it to the
    // identity `me`, whose contacts the settings below filter.
    ASSERT_EQ(a.admin.call("identity.contact.add", [&](sorv_cbor_writer& w) {
                       sorv_cbor_writer_add_bytes(&w, me.data(), 32);
                       sorv_cbor_writer_add_bytes(&w, uid.data(), 32);
                     }).boolean(""),
              1);
    friends.push_back(uid);
  }
  Bytes ssid = app.app.app_id();
  ASSERT_EQ(a.admin.call("app.grantIdentity", [&](sorv_cbor_writer& w) {
                     sorv_cbor_writer_add_bytes(&w, ssid.data(), 32);
                     sorv_cbor_writer_add_bytes(&w, me.data(), 32);
                   }).boolean(""),
            1);
  EXPECT_EQ(app.call("identity.list").array_size(""), 1u);  // no settings: no contacts
  // The settings belong to a pair of app and identity, hence the two ids ahead of the map. Of the
  // two closing calls, the first ends the `contacts` array and the second the map.
  ASSERT_EQ(a.admin.call("app.setContacts", [&](sorv_cbor_writer& w) {
                     sorv_cbor_writer_add_bytes(&w, ssid.data(), 32);
                     sorv_cbor_writer_add_bytes(&w, me.data(), 32);
                     sorv_cbor_writer_begin_map_item(&w);
                     sorv_cbor_writer_put_text(&w, "mode", "allow");
                     sorv_cbor_writer_begin_array(&w, "contacts");
                     sorv_cbor_writer_add_bytes(&w, friends[0].data(), 32);
                     sorv_cbor_writer_add_bytes(&w, friends[2].data(), 32);
                     sorv_cbor_writer_end(&w);
                     sorv_cbor_writer_end(&w);
                   }).boolean(""),
            1);
  Reply list = app.call("identity.list");
  // One granted identity plus two allowed contacts. The identity itself comes first, then the
  // contacts in the order they were added.
  ASSERT_EQ(list.array_size(""), 3u);
  EXPECT_EQ(list.bytes("1.uid"), friends[0]);
  EXPECT_EQ(list.bytes("2.uid"), friends[2]);
  auto get = [&](const Bytes& uid) {
    return app.call("identity.get", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, uid.data(), 32); });
  };
  EXPECT_TRUE(get(friends[0]).ok());
  // The second friend is a contact of `me` like the others, but it isn't on the allow list, so the
  // app gets the same refusal as for an identity it was never granted.
  EXPECT_EQ(get(friends[1]).msg(), "Identity not granted");
  Reply settings = a.admin.call("app.getContacts", [&](sorv_cbor_writer& w) {
    sorv_cbor_writer_add_bytes(&w, ssid.data(), 32);
    sorv_cbor_writer_add_bytes(&w, me.data(), 32);
  });
  EXPECT_EQ(settings.text("mode"), "allow");
  EXPECT_EQ(settings.array_size("contacts"), 2u);
}
