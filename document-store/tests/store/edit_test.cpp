// Local edits, deletions and restores, end to end on a keyed ds.db.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "sorv-testing/store_support.hpp"

namespace sorv_test {
namespace {

// Runs edits through a keyed store and checks each trace they leave: the returned result, the CBOR
// record in the log, the stored document or its trash entry, and the batches given to the render
// handler. Most tests create a document with make, change it with edit, and read root, prev and
// update back through record_of. Tests that need a filter of their own call apply_local_edit
// directly. The common thread is the chain: an edit's prev is the head its document had before,
// and prev_edit then moves to the new edit. Render batches pile up across calls, so a test clears
// them before the step it counts.
CborValue B32(const Id32& h) { return B(Bytes(h.begin(), h.end())); }

class EditTest : public StoreFixture {
 protected:
  // Finds the log entry by the edit's hash and decodes its bytes. A missing entry or bad bytes
  // fail the test through EXPECT, since ASSERT cannot be used in a function that returns a value,
  // and the caller goes on with an empty Document.
  Document record_of(const Id32& edit_hash) {
    auto entry = log_entry(edit_hash);
    EXPECT_TRUE(entry.has_value());
    auto rec = store::decode_cbor_value(entry ? ByteView(entry->cbor) : ByteView());
    EXPECT_TRUE(rec.ok());
    return rec.ok() ? *rec : Document();
  }
};

// One tree passes through every phase, and each phase relies on the one before: the delete follows
// the first edit in the chain, and the restore needs the trash group that the delete made.
TEST_F(EditTest, CreateEditDeleteRestoreATree) {
  // P with children A and B; A has a child A1.
  Id32 p = make("topic", 1, std::nullopt, {{"title", T("p")}});
  Id32 a = make("note", 2, p, {{"n", T("a")}});
  Id32 a1 = make("note", 3, a, {{"n", T("a1")}});
  Id32 b = make("note", 2, p, {{"n", T("b")}});

  auto changed = edit(1, p, M({{"$set", M({{"title", T("p2")}})}}), 2000);
  ASSERT_TRUE(changed.ok()) << changed.error().text();
  EXPECT_FALSE(changed->tombstone);
  Document rec = record_of(changed->hash);
  EXPECT_EQ(*rec.get("prev"), B32(p));  // the first edit follows the document itself
  EXPECT_EQ(*rec.get("root"), B32(p));
  EXPECT_EQ(*rec.get("update"), M({{"$set", M({{"title", T("p2")}})}}));
  // The stored document carries the head of its chain, which is where the next edit takes its prev
  // from.
  EXPECT_EQ(stored(p).prev_edit, changed->hash);
  EXPECT_EQ(*stored(p).doc.get("title"), T("p2"));

  render_.batches.clear();
  auto deleted = edit(1, p, M({{"$delete", Bool(true)}}), 3000);
  ASSERT_TRUE(deleted.ok()) << deleted.error().text();
  EXPECT_TRUE(deleted->tombstone);
  ASSERT_EQ(render_.batches.size(), 1u);
  std::vector<Id32> order;
  for (const auto& row : render_.batches[0]) {
    ASSERT_NE(row.as_delete(), nullptr);
    order.push_back(row.as_delete()->hash);
  }
  // Children come before their parent: a1 before a, then b, and p last. The same vector serves
  // below to visit all four documents in the trash and after the restore.
  EXPECT_EQ(order, (std::vector<Id32>{a1, a, b, p}));
  for (const Id32& h : order) {
    auto t = sql_->trash_entry(h);
    ASSERT_TRUE(t.ok() && t->has_value());
    // All four entries share the hash of the deleting edit as their group, although only p was
    // named in it. This is what lets a restore start from any member.
    EXPECT_EQ((*t)->grp, deleted->hash);
    EXPECT_EQ((*t)->deleted_at, 3000);
    EXPECT_EQ((*t)->deleted_by, uid_of(1));
    EXPECT_FALSE(sql_->get_document(h)->has_value());
  }
  EXPECT_FALSE(edit(1, p, M({{"$set", M({{"title", T("x")}})}})).ok());  // trashed documents are not found

  // Restoring through a grandchild brings the whole group back from P.
  render_.batches.clear();
  // The target is a1, but the record below has p as its root and the tombstone as its prev,
  // because the chain that goes on is that of the deleted root. The $set sent along is dropped:
  // the record holds $restore alone and p keeps the title p2.
  auto restored = edit(3, a1, M({{"$restore", Bool(true)}, {"$set", M({{"title", T("ignored")}})}}), 4000);
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  EXPECT_FALSE(restored->tombstone);
  Document rrec = record_of(restored->hash);
  EXPECT_EQ(*rrec.get("update"), M({{"$restore", Bool(true)}}));
  EXPECT_EQ(*rrec.get("root"), B32(p));
  EXPECT_EQ(*rrec.get("prev"), B32(deleted->hash));
  EXPECT_FALSE(rrec.get("share"));
  EXPECT_FALSE(rrec.get("write"));
  for (const Id32& h : order) {
    EXPECT_TRUE(sql_->get_document(h)->has_value());
    EXPECT_FALSE(sql_->trash_entry(h)->has_value());
  }
  EXPECT_EQ(stored(p).prev_edit, restored->hash);
  // Only p's head moves to the restoring edit. The document a was never edited itself, so its head
  // is still its own hash.
  EXPECT_EQ(stored(a).prev_edit, a);
  EXPECT_EQ(*stored(p).doc.get("title"), T("p2"));
  ASSERT_EQ(render_.batches.size(), 1u);
  EXPECT_EQ(render_.batches[0].size(), 4u);
  for (const auto& row : render_.batches[0]) EXPECT_NE(row.as_upsert(), nullptr);

  // The next edit follows the restore.
  auto after = edit(1, p, M({{"$set", M({{"title", T("p3")}})}}));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*record_of(after->hash).get("prev"), B32(restored->hash));
}

TEST_F(EditTest, FilterAndShapeFailuresWriteNothing) {
  // The one member has userId 7, so the list exists for the positional case, yet no filter
  // predicate picks an element of it.
  Id32 h = make("topic", 1, std::nullopt, {{"title", T("t")}, {"members", A({M({{"userId", I(7)}})})}});
  int writes_before = counted_->calls("append_log");
  auto set = parse(M({{"$set", M({{"title", T("u")}})}}));
  struct Case {
    const char* name;
    store::Filter filter;
    operators::Update update;
    std::string error;
    // Only filter errors carry a status: 400 for a filter that cannot be used as written, 409 for
    // a usable one whose value differs from the stored document.
    std::optional<int> status;
  };
  // The order of the checks shows in the two cases on id 0x42, which names no document. With
  // $restore and $delete together the shape error wins, so the shape is checked before the lookup;
  // with a plain $set the lookup fails.
  std::vector<Case> cases = {
      {"no hash predicate", store::Filter::eq({}, "title", T("t")), set,
       "filter: invalid filter: edit filter must contain a 'hash' predicate", 400},
      {"hash only as HasKey", store::Filter::has_key({}, "hash", "x"), set,
       "filter: invalid filter: edit filter must contain a 'hash' predicate", 400},
      {"hash as hex text", store::Filter::eq({}, "hash", T(hex(h))), set,
       "filter: invalid filter: edit filter 'hash' must be 32 bytes, got " + T(hex(h)).debug(), 400},
      {"stale", store::Filter::eq(store::Filter::hash_eq({}, h), "title", T("old")), set,
       "filter: filter mismatch: 'title' does not match", 409},
      {"not an equality",
       store::Filter{{store::FilterPredicate::eq("hash", B32(h)), store::FilterPredicate::is_null("title")}}, set,
       "filter: invalid filter: edit filters support only equality predicates, got IsNull(\"title\")", 400},
      {"positional without binding", store::Filter::hash_eq({}, h), parse(M({{"$set", M({{"members.$.role", T("r")}})}})),
       "filter: invalid filter: cannot resolve $ in 'members.$.role': no filter predicate matched an element of "
       "'members'",
       400},
      {"restore with delete on nothing", store::Filter::hash_eq({}, id_of(0x42)),
       parse(M({{"$restore", Bool(true)}, {"$delete", Bool(true)}})),
       "operator: invalid update shape: $restore and $delete are mutually exclusive", std::nullopt},
      {"unknown hash", store::Filter::hash_eq({}, id_of(0x42)), set, "document not found", std::nullopt},
      {"restore of a live document", store::Filter::hash_eq({}, h), parse(M({{"$restore", Bool(true)}})),
       "document not found", std::nullopt},
      {"operator failure", store::Filter::hash_eq({}, h), parse(M({{"$inc", M({{"title", I(1)}})}})),
       "operator: $inc on non-numeric field 'title'", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = store_.apply_local_edit(uid_of(1), c.filter, c.update, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(store::filter_status(r.error()), c.status) << c.name;
  }
  // The count was taken after make, so it covers the failing edits alone: none of them reached the
  // log, not even the one whose operator failed on a document that was found.
  EXPECT_EQ(counted_->calls("append_log"), writes_before);
}

// The second hash value differs from h and the edit still succeeds, so a later hash predicate
// neither chooses the document nor is compared with it.
TEST_F(EditTest, TwoHashPredicatesOnlyTheFirstPins) {
  Id32 h = make("topic", 1);
  store::Filter f{{store::FilterPredicate::eq("hash", B32(h)), store::FilterPredicate::eq("hash", B(3, 1))}};
  EXPECT_TRUE(store_.apply_local_edit(uid_of(1), f, parse(M({{"$set", M({{"x", I(1)}})}})), std::nullopt).ok());
}

TEST_F(EditTest, AnEditHashPinsItsDocument) {
  Id32 h = make("topic", 1);
  auto first = edit(1, h, M({{"$set", M({{"x", I(1)}})}}));
  auto second = edit(1, h, M({{"$set", M({{"x", I(2)}})}}));
  ASSERT_TRUE(first.ok() && second.ok());
  // The filter names the first edit, not the document, and the chain is then h, first, second,
  // third. The update applies to the current version as well, so x stays 2 from the second edit
  // and does not fall back to 1.
  auto third = edit(1, first->hash, M({{"$set", M({{"y", I(3)}})}}));
  ASSERT_TRUE(third.ok()) << third.error().text();
  Document rec = record_of(third->hash);
  EXPECT_EQ(*rec.get("root"), B32(h));
  EXPECT_EQ(*rec.get("prev"), B32(second->hash));  // the current head, not the target
  EXPECT_EQ(*stored(h).doc.get("x"), I(2));
  EXPECT_EQ(*stored(h).doc.get("y"), I(3));
}

TEST_F(EditTest, ShareAndWriteGoIntoTheRecordOnlyWhenChanged) {
  Id32 h = make("topic", 1, std::nullopt, {{"share", M({{"public", Bool(true)}, {"self", Bool(true)}})}});
  struct Case {
    const char* name;
    CborValue update;
    bool share;
    bool write;
  };
  // The cases run in order on one document, so each is compared with the version the previous one
  // left. The reordered share has the same entries as the stored one in another order, and that
  // counts as a change, because maps compare with their order.
  std::vector<Case> cases = {
      {"unrelated field", M({{"$set", M({{"x", I(1)}})}}), false, false},
      {"same share", M({{"$set", M({{"share", M({{"public", Bool(true)}, {"self", Bool(true)}})}})}}), false, false},
      {"reordered share", M({{"$set", M({{"share", M({{"self", Bool(true)}, {"public", Bool(true)}})}})}}), true, false},
      {"new write", M({{"$set", M({{"write.title", T("any")}})}}), false, true},
  };
  for (const auto& c : cases) {
    auto r = edit(1, h, c.update);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    Document rec = record_of(r->hash);
    EXPECT_EQ(rec.get("share") != nullptr, c.share) << c.name;
    EXPECT_EQ(rec.get("write") != nullptr, c.write) << c.name;
  }
  auto del = edit(1, h, M({{"$delete", Bool(true)}}));
  ASSERT_TRUE(del.ok());
  Document rec = record_of(del->hash);
  // A delete records the share the document has at that moment, here in the order the third case
  // left it, even though the delete did not change it. The write rules are left out although the
  // document has some by now.
  EXPECT_EQ(*rec.get("share"), M({{"self", Bool(true)}, {"public", Bool(true)}}));
  EXPECT_FALSE(rec.get("write"));
  EXPECT_EQ(*rec.get("update"), M({{"$delete", Bool(true)}}));
}

TEST_F(EditTest, PositionalPathIsRecordedBound) {
  Id32 h = make("topic", 1, std::nullopt,
                {{"members", A({M({{"userId", I(1)}, {"role", T("a")}}), M({{"userId", I(2)}, {"role", T("b")}})})}});
  // The predicate on userId 2 matches the element at index 1, which binds the $ of the update. The
  // log therefore holds members.1.role, and the record can be applied without knowing the filter.
  store::Filter f = store::Filter::eq(store::Filter::hash_eq({}, h), "members.userId", I(2));
  auto r = store_.apply_local_edit(uid_of(1), f, parse(M({{"$set", M({{"members.$.role", T("admin")}})}})), 77);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*record_of(r->hash).get("update"), M({{"$set", M({{"members.1.role", T("admin")}})}}));
  EXPECT_EQ(*stored(h).doc.get("members")->as_array()->at(1).get("role"), T("admin"));
}

TEST_F(EditTest, SignaturesTimesAndTheUnsignedHash) {
  Id32 h = make("topic", 1);
  // Copied before the edit, because the second store below must create the very same first
  // version, without x.
  Document genesis = stored(h).doc;
  auto r = edit(1, h, M({{"$set", M({{"x", I(1)}})}}), 123456);
  ASSERT_TRUE(r.ok());
  auto entry = log_entry(r->hash);
  ASSERT_TRUE(entry && entry->signed_);
  // The signed claim is made from the target document and the edit time, so both must be the ones
  // the edit used.
  auto intent = *store::intent_bytes(store::Intent::edit(h, 123456));
  EXPECT_EQ(entry->signed_->front().claim, intent);
  EXPECT_EQ(entry->time, 123456);
  EXPECT_GT(entry->received_at, 123456);  // the clock, not the edit time
  // The hash covers the entry's CBOR bytes alone. Signatures are kept beside them, which is why
  // the unsigned edit below can arrive at the same hash.
  EXPECT_EQ(store::sha256(entry->cbor), r->hash);
  TestVerifier verifier;
  EXPECT_EQ(verifier.verify(r->hash, entry->signed_->front(), intent, entry->cbor), store::VerifyOutcome::Valid);
  ASSERT_FALSE(render_.batches.empty());
  EXPECT_EQ(*render_.batches.back()[0].as_upsert()->doc.get("updatedAt"), I(123456));

  // The same edit without a signer has the same hash and no signatures.
  sorv_test::TempDir other;
  auto db = sqlite::SqlitePersistence::open(other / "plain.db");
  ASSERT_TRUE(db.ok());
  store::Store plain(*db);
  auto ph = plain.create("topic", genesis, uid_of(1));  // same genesis (signed is not hashed)
  ASSERT_TRUE(ph.ok());
  // The edit's record names its root, so the two edit hashes can only agree if the documents'
  // hashes do.
  ASSERT_EQ(*ph, h);
  auto pr = plain.apply_local_edit(uid_of(1), store::Filter::hash_eq({}, h),
                                   parse(M({{"$set", M({{"x", I(1)}})}})), 123456);
  ASSERT_TRUE(pr.ok());
  EXPECT_EQ(pr->hash, r->hash);
  EXPECT_FALSE((*(*db)->log_entry(pr->hash))->signed_.has_value());
}

TEST_F(EditTest, SignatureForAnotherUidIsNotStored) {
  Id32 h = make("topic", 1);
  // The signer answers as user 9 for an edit by user 1. The edit must fail before anything is
  // logged, and the head stays h, the value it has for a document without edits.
  signer_->answer_uid = uid_of(9);
  int logs = counted_->calls("append_log");
  auto r = edit(1, h, M({{"$set", M({{"x", I(1)}})}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), store::StoreError::Kind::Signer);
  EXPECT_EQ(counted_->calls("append_log"), logs);
  EXPECT_EQ(stored(h).prev_edit, h);
}

TEST_F(EditTest, WriteRulesAreEnforcedUnlessSwitchedOff) {
  Id32 h = make("topic", 1);
  // Open rules let the author narrow them: only the author may change the
  // title or delete.
  ASSERT_TRUE(edit(1, h, M({{"$set", M({{"write", M({{"title", T("uid")}, {"$delete", T("uid")}})}})}})).ok());
  auto refused = edit(2, h, M({{"$set", M({{"title", T("mine")}})}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), store::StoreError::Kind::WriteRule);
  EXPECT_FALSE(edit(2, h, M({{"$delete", Bool(true)}})).ok());
  // This changes the shared store in place, so the refusals have to be checked before it. The same
  // title edit by user 2 then passes.
  store_.with_write_rules_enforced(false);
  EXPECT_TRUE(edit(2, h, M({{"$set", M({{"title", T("mine")}})}})).ok());
}

TEST_F(EditTest, UntypedVersionsAreStoredButNotRendered) {
  Id32 h = make("topic", 1);
  render_.batches.clear();
  auto r = edit(1, h, M({{"$unset", M({{"_type", T("")}})}}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(render_.batches.empty());
  EXPECT_FALSE(stored(h).doc.doc_type().has_value());
  // The new version has no type left, so the log entry takes it from the version before the edit.
  EXPECT_EQ(log_entry(r->hash)->doc_type, "topic");  // the old version's type
}

TEST_F(EditTest, RenderFailureKeepsTheChangeAndTheNextEditFollowsIt) {
  Id32 h = make("topic", 1);
  render_.failure = "locked";
  // The error here does not mean that nothing was written: the handler runs after the change is
  // stored. As the failed result gives no hash, the new head is read from the stored document, and
  // the next edit must follow it.
  auto r = edit(1, h, M({{"$set", M({{"x", I(1)}})}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "render handler: locked");
  render_.failure.clear();
  auto head = stored(h).prev_edit;
  ASSERT_TRUE(head.has_value());
  EXPECT_NE(*head, h);
  auto next = edit(1, h, M({{"$set", M({{"x", I(2)}})}}));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*record_of(next->hash).get("prev"), B32(*head));
}

TEST_F(EditTest, ConcurrentEditsOfOneDocumentFormOneChain) {
  Id32 h = make("topic", 1, std::nullopt, {{"n", I(0)}});
  constexpr int kThreads = 6, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(edit(1, h, M({{"$inc", M({{"n", I(1)}})}})).ok());
    });
  }
  for (auto& t : threads) t.join();
  // Six threads with five increments each must give 30. Two edits that read the same version would
  // lose one.
  EXPECT_EQ(*stored(h).doc.get("n"), I(kThreads * kEach));  // no increment lost
  auto log = sql_->log_of_root(h);
  ASSERT_TRUE(log.ok());
  std::set<Id32> prevs;
  for (const auto& e : *log) {
    if (e.prev) {
      // A prev seen twice would mean a fork. Entries without a prev are skipped, so 30 edits must
      // leave 30 different values.
      EXPECT_TRUE(prevs.insert(*e.prev).second) << "two edits extend one version";
    }
  }
  EXPECT_EQ(prevs.size(), size_t(kThreads * kEach));
}

TEST_F(EditTest, ParentCycleIsTrashedOnce) {
  Id32 a = make("note", 1);
  Id32 b = make("note", 1, a);
  // An edit makes a a child of b: a -> b -> a.
  store_.with_write_rules_enforced(false);
  ASSERT_TRUE(edit(1, a, M({{"$set", M({{"parent", B32(b)}})}})).ok());
  render_.batches.clear();
  // The walk down from a reaches b and then a again, and must stop there. Each document is trashed
  // once, b first as the child of the deletion's root.
  auto del = edit(1, a, M({{"$delete", Bool(true)}}));
  ASSERT_TRUE(del.ok()) << del.error().text();
  ASSERT_EQ(render_.batches.size(), 1u);
  ASSERT_EQ(render_.batches[0].size(), 2u);
  EXPECT_EQ(render_.batches[0][0].as_delete()->hash, b);
  EXPECT_EQ(render_.batches[0][1].as_delete()->hash, a);
  auto group = sql_->trash_of_group(del->hash);
  ASSERT_TRUE(group.ok());
  EXPECT_EQ(group->size(), 2u);
}

}  // namespace
}  // namespace sorv_test
