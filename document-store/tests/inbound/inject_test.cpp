// Injection of received envelopes: verdicts, convergence of concurrent
// edits whatever their arrival order, the fast path and the replay, and
// the refusals that guard against forged and misdirected records.
#include <algorithm>

#include "inbound_support.hpp"

namespace inbound_test {
namespace {

// Feeds envelopes to a Node one at a time and checks the verdict, then what the log, the
// documents, the trash and the render handler hold. The envelopes are either copied from the
// fixture store's log or built by hand as a peer would write them. An edit names its root and the
// record it was made on, so the genesis goes in before its edits. Hashes and times decide the
// order in which edits apply, which is why the records carry small fixed times. Tests that expect
// an error call the store directly, since Node::inject treats an error as a test failure.
class InjectTest : public StoreFixture {};

TEST_F(InjectTest, AnotherStoresLogInjectedGivesTheSameDocuments) {
  const Id32 parent = make("card", 1);
  const Id32 child = make("note", 2, parent);
  ASSERT_TRUE(edit(1, parent, M({{"$set", M({{"title", T("one")}})}}), 2000).ok());
  ASSERT_TRUE(edit(2, child, M({{"$push", M({{"tags", T("x")}})}}), 2100).ok());
  ASSERT_TRUE(edit(1, parent, M({{"$inc", M({{"n", I(3)}})}}), 2200).ok());

  Node b;
  // The parent's log goes in before the child's, in the order in which the documents were made.
  for (const Id32& root : {parent, child}) {
    for (const auto& e : envelopes_of(*sql_, root)) EXPECT_EQ(outcome_text(b.inject(e)), "Accepted");
  }
  for (const Id32& root : {parent, child}) {
    auto got = b.doc(root);
    ASSERT_TRUE(got);
    // The local store keeps the creator's signature inside its own copy;
    // received copies keep it in the log only.
    Document mine = stored(root).doc;
    std::erase_if(mine.entries(), [](const auto& e) { return e.first == T("signed"); });
    // The documents are compared by their full printed form, so a difference in one field shows up
    // in the failure message.
    EXPECT_EQ(got->doc.value().debug(), mine.value().debug());
    EXPECT_EQ(got->prev_edit, stored(root).prev_edit);
    // The copy belongs to the identity it was injected for, 9 by default in Node::inject, and not
    // to the author of the record.
    EXPECT_EQ(got->luid, uid_of(9));
  }
}

// Three edits made concurrently on one genesis, two of them at the same
// time: every arrival order gives one document and one head.
TEST(InjectConvergence, EveryArrivalOrderOfThreeConcurrentEditsSettlesTheSame) {
  const Envelope genesis = envelope_of(genesis_record(1, 1000));
  const Id32 root = genesis.hash;
  std::vector<Envelope> edits = {
      envelope_of(edit_record(root, root, 2, 2000, M({{"$set", M({{"title", T("a")}, {"a", I(1)}})}}))),
      envelope_of(edit_record(root, root, 3, 2000, M({{"$set", M({{"title", T("b")}, {"b", I(1)}})}}))),
      envelope_of(edit_record(root, root, 4, 1500, M({{"$set", M({{"title", T("c")}, {"c", I(1)}})}}))),
  };
  // With equal times the greater hash is applied last: its title wins.
  const bool a_last = std::lexicographical_compare(edits[1].hash.begin(), edits[1].hash.end(), edits[0].hash.begin(),
                                                   edits[0].hash.end());
  // The hashes follow from the record bytes, so the winner is worked out and not written down. The
  // edit titled "c" cannot win, because its time of 1500 puts it before both edits of 2000.
  const std::string winner = a_last ? "a" : "b";
  const Id32 head = a_last ? edits[0].hash : edits[1].hash;

  // `next_permutation` stops after the last ordering, so it visits all of them only when it starts
  // from the sorted one.
  std::vector<int> order{0, 1, 2};
  std::optional<Document> first;
  int orders = 0;
  do {
    // Each order needs a node of its own; on a used one the same records would be duplicates.
    Node b;
    ASSERT_EQ(outcome_text(b.inject(genesis)), "Accepted");
    for (int i : order) EXPECT_EQ(outcome_text(b.inject(edits[i])), "Accepted");
    auto got = b.doc(root);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got->doc.get("title"), T(winner)) << "order " << order[0] << order[1] << order[2];
    EXPECT_EQ(got->prev_edit, head);
    // The edits collide only on `title`. Each one also sets a key of its own, and all three keys
    // must survive, so no edit may be dropped in favour of the winner.
    for (const char* k : {"a", "b", "c"}) EXPECT_TRUE(got->doc.get(k)) << k;
    if (!first) first = got->doc;
    // The first order's document is the reference for the other five, which catches differences in
    // fields not checked above.
    EXPECT_EQ(got->doc, *first);
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  // Three edits have 3 * 2 * 1 = 6 orders; the count proves that the loop ran through them all.
  EXPECT_EQ(orders, 6);
}

TEST(InjectPaths, AnEditExtendingTheHeadTakesTheFastPathAnEarlierOneReplays) {
  Node b;
  const Envelope genesis = envelope_of(genesis_record(1, 1000));
  const Id32 root = genesis.hash;
  const Envelope later = envelope_of(edit_record(root, root, 1, 3000, M({{"$set", M({{"v", I(3)}})}})));
  // Made on the same root as `later` but with an earlier time, so it arrives after an edit that it
  // must be sorted before.
  const Envelope earlier = envelope_of(edit_record(root, root, 1, 2000, M({{"$set", M({{"v", I(2)}, {"w", I(2)}})}})));
  ASSERT_EQ(outcome_text(b.inject(genesis)), "Accepted");
  ASSERT_EQ(outcome_text(b.inject(later)), "Accepted");
  EXPECT_EQ(b.doc(root)->prev_edit, later.hash);
  ASSERT_EQ(outcome_text(b.inject(earlier)), "Accepted");
  auto got = b.doc(root);
  EXPECT_EQ(got->prev_edit, later.hash);  // the head stays the entry last in edit order
  // In time order the replay sets v to 2 and w to 2 at 2000, then v to 3 at 3000. Applying the
  // edits in arrival order would leave v at 2.
  EXPECT_EQ(*got->doc.get("v"), I(3));
  EXPECT_EQ(*got->doc.get("w"), I(2));
  // Without time the record is logged with the receipt time.
  CborValue untimed = M({{"root", BI(root)}, {"prev", BI(later.hash)}, {"uid", B(uid_of(1))}, {"_type", T("card")},
                         {"update", M({{"$set", M({{"v", I(4)}})}})}});
  const Envelope e = envelope_of(untimed);
  const uint64_t before = store::now_millis();
  ASSERT_EQ(outcome_text(b.inject(e)), "Accepted");
  auto entry = b.sql->log_entry(e.hash);
  ASSERT_TRUE(entry.ok() && *entry);
  EXPECT_GE(static_cast<uint64_t>((*entry)->time), before);
  EXPECT_EQ((*entry)->time, (*entry)->received_at);
  // The receipt time is far above 3000, so the untimed edit sorts last and its value stands.
  EXPECT_EQ(*b.doc(root)->doc.get("v"), I(4));
}

// One run of the verifier: `script` holds its answers in call order, `signatures` is the length of
// the list, and `calls` is how many answers may be asked for. The call count shows where checking
// stops.
struct VerdictCase {
  std::string name;
  std::vector<store::VerifyOutcome> script;
  int signatures;
  std::string expected;
  int calls;
};

TEST(InjectVerdicts, SignatureVerdictsDecideInListOrder) {
  using V = store::VerifyOutcome;
  // The first verdict other than Valid ends the check, so the two mixed cases give different
  // outcomes after a single call. A valid signature does not end it: a later invalid one still
  // refuses the record, after 2 calls.
  const std::vector<VerdictCase> cases = {
      {"all valid", {}, 2, "Accepted", 2},
      {"no signatures", {}, 0, "Rejected(invalid signature)", 0},
      {"unknown then invalid", {V::UnknownSigner, V::Invalid}, 2, "UnknownSigner(" + hex(uid_of(1)) + ")", 1},
      {"invalid then unknown", {V::Invalid, V::UnknownSigner}, 2, "Rejected(invalid signature)", 1},
      {"valid then invalid", {V::Valid, V::Invalid}, 2, "Rejected(invalid signature)", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node b;
    // The test keeps its own pointer to the verifier, to read the call count after the injection.
    auto verifier = std::make_shared<ScriptedVerifier>(c.script);
    b.store.with_verifier(verifier);
    Envelope e = envelope_of(genesis_record(1, 1000), std::vector<Bytes>(c.signatures, uid_of(1)));
    // Given no signers, `envelope_of` leaves the list absent. This case is about a list that is
    // present but empty.
    if (c.signatures == 0) e.signed_ = std::vector<store::Signature>{};
    EXPECT_EQ(outcome_text(b.inject(e)), c.expected);
    EXPECT_EQ(verifier->calls, c.calls);
    EXPECT_EQ(b.logged(e.hash), c.expected == "Accepted");
  }
}

TEST(InjectVerdicts, RefusalsAndErrorsNameTheirCause) {
  Node b;
  const Envelope genesis = envelope_of(genesis_record(1, 1000));
  const Id32 root = genesis.hash;
  EXPECT_EQ(outcome_text(b.inject(genesis)), "Accepted");
  EXPECT_EQ(outcome_text(b.inject(genesis)), "Duplicate");
  // Only the accepted injection rendered something; the duplicate added no batch.
  EXPECT_EQ(b.render.batches.size(), 1u);

  // A banned root refuses its genesis and its edits, and answers
  // duplicates first.
  const Envelope other = envelope_of(genesis_record(2, 1000));
  ASSERT_TRUE(b.sql->ban_root(other.hash).ok());
  EXPECT_EQ(outcome_text(b.inject(other)), "Rejected(root " + hex(other.hash) + " is banned on this node)");
  ASSERT_TRUE(b.sql->ban_root(root).ok());
  // The genesis is already logged, so the answer stays Duplicate in spite of the ban: the
  // duplicate check comes before the ban check.
  EXPECT_EQ(outcome_text(b.inject(genesis)), "Duplicate");
  const Envelope edit = envelope_of(edit_record(root, root, 1, 2000, M({{"$set", M({{"x", I(1)}})}})));
  EXPECT_EQ(outcome_text(b.inject(edit)), "Rejected(root " + hex(root) + " is banned on this node)");
  // The ban has to go before the next cases, or records under this root could be refused for it
  // and not for their own fault.
  ASSERT_TRUE(b.sql->unban_root(root).ok());

  // An edit without an update is an operator error; nothing is logged.
  CborValue bare = M({{"root", BI(root)}, {"prev", BI(root)}, {"uid", B(uid_of(1))}, {"time", U(2000)}});
  auto r = b.store.inject(envelope_of(bare), uid_of(9));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "operator: invalid update shape: edit envelope missing `update`");
  // Building the envelope again gives the same bytes and so the same hash, which makes it usable
  // as the lookup key.
  EXPECT_FALSE(b.logged(envelope_of(bare).hash));

  // Bytes that decode but are not the canonical form are refused.
  Envelope loose = genesis;
  loose.data = cbor::encode_to_vec(M({{"time", U(1000)}, {"uid", B(uid_of(1))}, {"_type", T("card")}}));
  // The refusal depends on the bytes alone: the map is encoded as listed here, with `time` before
  // `uid`, and not by `canonical_bytes`.
  EXPECT_EQ(outcome_text(b.inject(loose)), "Rejected(data is not canonical CBOR)");
  Envelope trailing = envelope_of(genesis_record(3, 1000));
  // The added byte is a complete CBOR item of its own, so the record before it still decodes. It
  // is refused because the data must be one canonical item and nothing more.
  trailing.data.push_back(0x00);
  EXPECT_EQ(outcome_text(b.inject(trailing)), "Rejected(data is not canonical CBOR)");

  // Undecodable data is a document error.
  Envelope junk;
  junk.data = Bytes{0xff, 0x00};
  auto j = b.store.inject(junk, uid_of(9));
  ASSERT_FALSE(j.ok());
  // A result of 0 from `rfind` with position 0 means that the text starts with this prefix. What
  // the decoder says after it is left open.
  EXPECT_EQ(j.error().text().rfind("document: ", 0), 0u) << j.error().text();

  // A genesis without _type.
  EXPECT_EQ(outcome_text(b.inject(envelope_of(M({{"uid", B(uid_of(1))}, {"time", U(5)}})))),
            "Rejected(genesis missing _type)");
}

TEST(InjectVerdicts, AnEditOfATrashedDocumentIsRefusedAndNotLogged) {
  Node b;
  const Envelope genesis = envelope_of(genesis_record(1, 1000));
  const Id32 root = genesis.hash;
  const Envelope del = envelope_of(edit_record(root, root, 1, 2000, M({{"$delete", Bool(true)}})));
  ASSERT_EQ(outcome_text(b.inject(genesis)), "Accepted");
  ASSERT_EQ(outcome_text(b.inject(del)), "Accepted");
  auto trashed = b.trash(root);
  ASSERT_TRUE(trashed);
  // The trash group is the hash of the deleting edit. A later restore has to name this hash as its
  // prev.
  EXPECT_EQ(trashed->grp, del.hash);
  const Envelope late = envelope_of(edit_record(root, del.hash, 1, 3000, M({{"$set", M({{"x", I(1)}})}})));
  // The root is still in the log, but its document lies in the trash, and for an ordinary edit
  // that counts as unknown.
  EXPECT_EQ(outcome_text(b.inject(late)), "Rejected(edit references unknown root " + hex(root) + ")");
  EXPECT_FALSE(b.logged(late.hash));
}

// A replay that ends deleted trashes under the deletion that took effect,
// not under the edit that happened to come last.
TEST(InjectVerdicts, AReplayEndingDeletedTrashesUnderTheEffectiveDelete) {
  Node b;
  const Envelope genesis = envelope_of(genesis_record(1, 1000));
  const Id32 root = genesis.hash;
  const Envelope later = envelope_of(edit_record(root, root, 2, 3000, M({{"$set", M({{"x", I(1)}})}})));
  const Envelope del = envelope_of(edit_record(root, root, 3, 2000, M({{"$delete", Bool(true)}})));
  // `del` and `del2` are never injected into the same node. Each node gets one deletion that is
  // earlier than the head at 3000.
  const Envelope del2 = envelope_of(edit_record(root, root, 4, 2500, M({{"$delete", Bool(true)}})));
  ASSERT_EQ(outcome_text(b.inject(genesis)), "Accepted");
  ASSERT_EQ(outcome_text(b.inject(later)), "Accepted");
  ASSERT_EQ(outcome_text(b.inject(del2)), "Accepted");
  // del2 sorted before the head: replayed, deleted under itself.
  ASSERT_TRUE(b.trash(root));
  EXPECT_EQ(b.trash(root)->grp, del2.hash);
  // The document is gone although the edit of 3000 sorts after the deletion: a later $set does not
  // bring it back.
  EXPECT_FALSE(b.doc(root));

  Node c;
  for (const auto* e : {&genesis, &later, &del}) ASSERT_EQ(outcome_text(c.inject(*e)), "Accepted");
  auto t = c.trash(root);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->grp, del.hash);
  // Time and author come from the deletion, 2000 and identity 3, and not from the last edit, which
  // has 3000 and identity 2.
  EXPECT_EQ(t->deleted_at, 2000);
  EXPECT_EQ(t->deleted_by, uid_of(3));
}

class VerifiedInjectTest : public StoreFixture {
 protected:
  // Only the receiving node verifies. The fixture's own store is set up as usual and supplies
  // records signed by their authors.
  void SetUp() override {
    StoreFixture::SetUp();
    b.store.with_verifier(std::make_shared<TestVerifier>());
  }
  Node b;
};

// A valid signature by someone other than the record's writer proves
// nothing about the writer.
TEST_F(VerifiedInjectTest, ARecordSignedOnlyByAnotherIdentityIsRefused) {
  const Id32 root = make("card", 1);
  for (const auto& e : envelopes_of(*sql_, root)) ASSERT_EQ(outcome_text(b.inject(e)), "Accepted");
  const CborValue forged = edit_record(root, root, 1, 5000, M({{"$set", M({{"owner", T("mallory")}})}}));
  EXPECT_EQ(outcome_text(b.inject(envelope_of(forged, {uid_of(7)}))), "Rejected(invalid signature)");
  // The same record passes once its writer, identity 1, has signed as well. The answer is not
  // Duplicate, so the refusal before it left nothing in the log.
  EXPECT_EQ(outcome_text(b.inject(envelope_of(forged, {uid_of(7), uid_of(1)}))), "Accepted");

  // A genesis signed by another than its uid is refused too; an identity
  // document without uid is accepted on its own self-signature.
  EXPECT_EQ(outcome_text(b.inject(envelope_of(genesis_record(5, 1000), {uid_of(6)}))), "Rejected(invalid signature)");
  EXPECT_EQ(outcome_text(b.inject(envelope_of(genesis_record(5, 1000), {uid_of(5)}))), "Accepted");
  const CborValue identity = M({{"time", U(1)}, {"_type", T("identity")}, {"name", T("ann")}});
  Envelope id = envelope_of(identity);
  // The signer here is the record's own hash, which is known only after the envelope is built, so
  // the signature is added by hand. Its intent has to repeat the record's type and time.
  id.signed_ = std::vector<store::Signature>{sign_as(id.hash, id.hash, store::Intent::create("identity", 1))};
  EXPECT_EQ(outcome_text(b.inject(id)), "Accepted");
  // Tampered signature bytes.
  Envelope bad = envelope_of(edit_record(root, root, 1, 6000, M({{"$set", M({{"z", I(1)}})}})), {uid_of(1)});
  (*bad.signed_)[0].sign[0] ^= 1;
  // One flipped bit leaves the signer and the list as they were, so the refusal rests on the
  // signature bytes themselves.
  EXPECT_EQ(outcome_text(b.inject(bad)), "Rejected(invalid signature)");
}

TEST_F(VerifiedInjectTest, ARestoreMustNameTheTrashGroupOfItsRoot) {
  const Id32 x = make("card", 1);
  const Id32 y = make("card", 1);
  // The hash in each result is that of the deletion, and so the name of the trash group that a
  // restore must give.
  auto dx = edit(1, x, M({{"$delete", Bool(true)}}), 2000);
  auto dy = edit(1, y, M({{"$delete", Bool(true)}}), 2000);
  ASSERT_TRUE(dx.ok() && dy.ok());
  for (const Id32& r : {x, y}) {
    for (const auto& e : envelopes_of(*sql_, r)) ASSERT_EQ(outcome_text(b.inject(e)), "Accepted");
    // Both roots must be in the trash here, since the test depends on two groups that could be
    // mistaken for each other.
    ASSERT_TRUE(b.trash(r));
  }
  const CborValue restore = M({{"$restore", Bool(true)}});
  // Allowed to delete x, naming y's deletion: refused, nothing restored.
  const Envelope wrong = envelope_of(edit_record(x, dy->hash, 1, 3000, restore), {uid_of(1)});
  EXPECT_EQ(outcome_text(b.inject(wrong)),
            "Rejected(restore prev " + hex(dy->hash) + " is not the trash group of root " + hex(x) + ")");
  // The refused restore named the group of y, so y is the document it could have brought back by
  // mistake.
  EXPECT_TRUE(b.trash(y));
  EXPECT_FALSE(b.logged(wrong.hash));
  const Envelope right = envelope_of(edit_record(x, dx->hash, 1, 3000, restore), {uid_of(1)});
  EXPECT_EQ(outcome_text(b.inject(right)), "Accepted");
  ASSERT_TRUE(b.doc(x));
  // The restore becomes the head of the live document, so the next edit is made on it.
  EXPECT_EQ(b.doc(x)->prev_edit, right.hash);
  EXPECT_TRUE(b.trash(y));

  // A restore of a live document only logs; of an unknown root, refused.
  const Envelope again = envelope_of(edit_record(x, dx->hash, 1, 4000, restore), {uid_of(1)});
  // The prev is the old deletion, whose group is no longer in the trash. With x live there is no
  // group to compare it with, and the record is logged. Its time of 4000 gives it another hash
  // than the first restore, so it is not a duplicate.
  EXPECT_EQ(outcome_text(b.inject(again)), "Accepted");
  EXPECT_TRUE(b.logged(again.hash));
  const Envelope unknown = envelope_of(edit_record(id_of(0x33), id_of(0x34), 1, 4000, restore), {uid_of(1)});
  EXPECT_EQ(outcome_text(b.inject(unknown)), "Rejected(restore references unknown root " + hex(id_of(0x33)) + ")");
}

TEST_F(InjectTest, WriteRulesAndRenderFailuresOfInboundEdits) {
  Node b;
  const Envelope genesis = envelope_of(genesis_record(1, 1000, "card", {{"write", M({{"*", T("uid")}})}}));
  // genesis_record already wrote a `write`; the first entry counts.
  ASSERT_EQ(outcome_text(b.inject(genesis)), "Accepted");
  const Id32 root = genesis.hash;
  const Envelope other = envelope_of(genesis_record(1, 1000, "card", {{"k", I(1)}}));
  ASSERT_EQ(outcome_text(b.inject(other)), "Accepted");
  // Written out in full because `genesis_record` puts in a `write` rule that lets anyone edit and
  // delete. Here both are limited to the identity in `uid`.
  const Envelope strict = envelope_of(M({{"uid", B(uid_of(1))}, {"time", U(1000)}, {"_type", T("card")},
                                         {"write", M({{"*", T("uid")}, {"$delete", T("uid")}})}}));
  ASSERT_EQ(outcome_text(b.inject(strict)), "Accepted");
  const Envelope by_stranger = envelope_of(edit_record(strict.hash, strict.hash, 2, 2000, M({{"$set", M({{"t", I(1)}})}})));
  // Identity 2 is not the one in `uid`, so its edit breaks the rule for "*".
  EXPECT_EQ(outcome_text(b.inject(by_stranger)), "Rejected(edit validation failed: 1 error(s))");
  EXPECT_FALSE(b.logged(by_stranger.hash));
  b.store.with_write_rules_enforced(false);
  // With the rules off the very same envelope goes in. That works only because the refusal before
  // did not log it.
  EXPECT_EQ(outcome_text(b.inject(by_stranger)), "Accepted");

  // A failing render handler leaves the edit logged and the document stored.
  b.render.failure = "disk full";
  const Envelope e = envelope_of(edit_record(root, root, 1, 3000, M({{"$set", M({{"r", I(1)}})}})));
  // An error and not a verdict comes back, although the edit has taken effect, so the caller
  // cannot read it as a sign that nothing was stored.
  auto r = b.store.inject(e, uid_of(9));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "render handler: disk full");
  EXPECT_TRUE(b.logged(e.hash));
  EXPECT_EQ(*b.doc(root)->doc.get("r"), I(1));
  b.render.failure.clear();
  // Sending the record again after the failure does not apply it twice.
  EXPECT_EQ(outcome_text(b.inject(e)), "Duplicate");
}

// A record logged while the read tables refused it must still reach them:
// the peer sends it again (this node failed it), and that Duplicate renders
// what waits, in the order it was made, before anything newer.
TEST(InjectRender, ARefusedRenderIsRenderedWhenTheRecordComesAgain) {
  Node b;
  // Lists the upserted rows from batch `from` on as pairs of hash and field `r`, with null where
  // the document has no `r`. It holds the log's mutex while it reads the batches.
  auto upserts = [&b](size_t from) {
    std::vector<std::pair<Id32, CborValue>> out;
    std::lock_guard l(b.render.mu);
    for (size_t i = from; i < b.render.batches.size(); ++i)
      for (const auto& row : b.render.batches[i])
        if (const auto* u = row.as_upsert()) out.emplace_back(u->hash, u->doc.get("r") ? *u->doc.get("r") : CborValue::null());
    return out;
  };
  const Envelope genesis = envelope_of(genesis_record(1, 1000));
  const Id32 root = genesis.hash;
  b.render.failure = "database is locked";
  auto first = b.store.inject(genesis, uid_of(9));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "render handler: database is locked");
  // The error alone does not tell that the row was kept; this flag shows that it waits for another
  // try.
  EXPECT_TRUE(b.store.render_pending());

  // Still refused: kept for the next try.
  EXPECT_EQ(outcome_text(b.inject(genesis)), "Duplicate");
  EXPECT_TRUE(b.store.render_pending());

  b.render.failure.clear();
  // The count is taken after the handler works again, so only what is rendered from here on is
  // compared.
  size_t seen = b.render.batches.size();
  EXPECT_EQ(outcome_text(b.inject(genesis)), "Duplicate");
  EXPECT_FALSE(b.store.render_pending());
  // Exactly one row is expected for the waiting genesis, and its `r` is null because the genesis
  // does not set one.
  EXPECT_EQ(upserts(seen), (std::vector<std::pair<Id32, CborValue>>{{root, CborValue::null()}}));

  // A newer state of the document supersedes the refused one, which is
  // not put back over it later.
  b.render.failure = "disk full";
  const Envelope e1 = envelope_of(edit_record(root, root, 1, 2000, M({{"$set", M({{"r", I(1)}})}})));
  ASSERT_FALSE(b.store.inject(e1, uid_of(9)).ok());
  EXPECT_TRUE(b.store.render_pending());
  b.render.failure.clear();
  seen = b.render.batches.size();
  const Envelope e2 = envelope_of(edit_record(root, e1.hash, 1, 3000, M({{"$set", M({{"r", I(2)}})}})));
  EXPECT_EQ(outcome_text(b.inject(e2)), "Accepted");
  EXPECT_FALSE(b.store.render_pending());
  // The backlog is run once more before the rows are compared. If the refused state were still
  // kept, it would be rendered now and show up as an extra row with r = 1.
  EXPECT_TRUE(b.store.render_backlog().ok());
  // The new row already contains both edits, r set to 1 and then to 2, so rendering it alone loses
  // nothing.
  EXPECT_EQ(upserts(seen), (std::vector<std::pair<Id32, CborValue>>{{root, I(2)}}));
}

// Signature lists, the hash of record and the ban key as an injection reads them.
TEST(InjectSignatureList, AnAbsentOrEmptyListIsRefusedOnlyWithAVerifier) {
  struct Case {
    std::string name;
    bool verifier;
    std::optional<std::vector<store::Signature>> signed_;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"verifier, absent", true, std::nullopt, "Rejected(invalid signature)"},
      {"verifier, empty", true, std::vector<store::Signature>{}, "Rejected(invalid signature)"},
      {"no verifier, absent", false, std::nullopt, "Accepted"},
      {"no verifier, empty", false, std::vector<store::Signature>{}, "Accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node for each case, as the record is the same in all four and would otherwise be a
    // duplicate.
    Node b;
    if (c.verifier) b.store.with_verifier(std::make_shared<ScriptedVerifier>(std::vector<store::VerifyOutcome>{}));
    Envelope e = envelope_of(genesis_record(1, 1000));
    // Replaces the list after hashing. The signatures are not part of `data`, so the record and
    // its hash stay the same in all cases.
    e.signed_ = c.signed_;
    EXPECT_EQ(outcome_text(b.inject(e)), c.expected);
    EXPECT_EQ(b.logged(e.hash), c.expected == "Accepted");
  }
}

TEST(InjectRecordHash, TheEnvelopesOwnHashFieldIsNotUsed) {
  Node b;
  Envelope e = envelope_of(genesis_record(1, 1000));
  const Id32 real = e.hash;
  e.hash = id_of(0x0e);
  EXPECT_EQ(outcome_text(b.inject(e)), "Accepted");
  EXPECT_TRUE(b.doc(real));
  EXPECT_TRUE(b.logged(real));
  // The false hash must not appear in the log at all, not even as a second key for the record.
  EXPECT_FALSE(b.logged(id_of(0x0e)));
  e.hash = id_of(0x0f);
  EXPECT_EQ(outcome_text(b.inject(e)), "Duplicate");
}

TEST(InjectBans, AnEditIsCheckedAgainstItsRootNotItsPrev) {
  Node b;
  const Envelope genesis = envelope_of(genesis_record(1, 1000));
  ASSERT_EQ(outcome_text(b.inject(genesis)), "Accepted");
  const Envelope first = envelope_of(edit_record(genesis.hash, genesis.hash, 1, 2000, M({{"$set", M({{"a", I(1)}})}})));
  ASSERT_EQ(outcome_text(b.inject(first)), "Accepted");
  // The database accepts a ban on a hash that is not a root. Such a ban has no effect on edits
  // under the real root.
  ASSERT_TRUE(b.sql->ban_root(first.hash).ok());
  const Envelope second = envelope_of(edit_record(genesis.hash, first.hash, 1, 3000, M({{"$set", M({{"b", I(2)}})}})));
  EXPECT_EQ(outcome_text(b.inject(second)), "Accepted");
  // The head moving to `second` shows that the edit was applied and not just logged.
  EXPECT_EQ(b.doc(genesis.hash)->prev_edit, second.hash);
}

TEST(InjectGenesis, WithAVerifierAGenesisWithoutTypeIsAnError) {
  Node b;
  b.store.with_verifier(std::make_shared<ScriptedVerifier>(std::vector<store::VerifyOutcome>{}));
  Envelope e = envelope_of(M({{"uid", B(uid_of(1))}, {"time", U(5)}}));
  // One signature is needed to get past the check for an empty list; the scripted verifier then
  // answers Valid, and the lack of a type is what stops the record.
  e.signed_ = std::vector<store::Signature>{sign_as(uid_of(1), e.hash, store::Intent::create("", 5))};
  auto r = b.store.inject(e, uid_of(9));
  ASSERT_FALSE(r.ok());
  // Without a verifier the same fault gives a Rejected verdict, "genesis missing _type". With one
  // it comes back as an error, so callers have to handle both.
  EXPECT_EQ(r.error().text(), "missing required field: _type");
  EXPECT_FALSE(b.logged(e.hash));
}

TEST(InjectGenesis, AGenesisWithoutTimeTakesTheInjectionTime) {
  Node b;
  const Envelope e = envelope_of(M({{"uid", B(uid_of(1))}, {"_type", T("card")}}));
  const uint64_t before = store::now_millis();
  ASSERT_EQ(outcome_text(b.inject(e)), "Accepted");
  auto entry = b.sql->log_entry(e.hash);
  ASSERT_TRUE(entry.ok() && *entry);
  EXPECT_GE(static_cast<uint64_t>((*entry)->time), before);
  // Equal values show that the time filled in is the receipt time itself and not a second reading
  // of the clock.
  EXPECT_EQ((*entry)->time, (*entry)->received_at);
  EXPECT_FALSE((*entry)->prev);
  // A genesis is its own root and has no prev, which is how the log tells it from an edit.
  EXPECT_EQ((*entry)->root, e.hash);
  EXPECT_EQ((*entry)->cbor, e.data);
}

}  // namespace
}  // namespace inbound_test
