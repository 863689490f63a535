// Document creation on a keyed ds.db.
#include <gtest/gtest.h>

#include "sorv-testing/store_support.hpp"

namespace sorv_test {
namespace {

// Creates documents through the fixture's store and then looks at what each create left behind:
// the stored document, its log entry, the signature and the batch of rows handed to the render
// handler. Refusals are told apart by how far a create got: a bad shape reaches neither the
// persistence layer nor the signer, a signer failure leaves nothing written, and a render failure
// comes after document and log are in place. The call counters, the signer's settings and the
// render batches are shared by the steps of one test, so counts checked after a loop cover all its
// cases together.
class CreateTest : public StoreFixture {};

// The shape check has to come before everything else in a create: total() stays 0, so not even a
// read was made, and the signer was not asked. The 64-letter text would spell a 32-byte hash in
// hex, yet it is refused, because the kind of the value counts and not what it could be turned
// into.
TEST_F(CreateTest, RefusedShapesStoreNothing) {
  struct Case {
    const char* name;
    Document doc;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no uid", D({{"title", T("x")}}), "missing required field: uid"},
      {"uid as text", D({{"uid", T("me")}}), "missing required field: uid"},
      {"parent as text", D({{"uid", B(uid_of(1))}, {"parent", T(std::string(64, 'a'))}}),
       "invalid field shape: 'parent' must be a 32-byte hash or not set; got text"},
      {"parent of 16 bytes", D({{"uid", B(uid_of(1))}, {"parent", B(16, 1)}}),
       "invalid field shape: 'parent' must be a 32-byte hash or not set; got bytes"},
      {"parent as map", D({{"uid", B(uid_of(1))}, {"parent", M()}}),
       "invalid field shape: 'parent' must be a 32-byte hash or not set; got map"},
  };
  for (const auto& c : cases) {
    auto r = store_.create("post", c.doc, uid_of(1));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  EXPECT_EQ(counted_->total(), 0);
  EXPECT_EQ(signer_->calls, 0);
}

// The document says "other" and uid 1 while the call says "post" and uid 9, so each check shows
// which source wins: the type comes from the call, and luid is the uid passed beside the document,
// not the one inside it.
TEST_F(CreateTest, StoresLogsSignsAndRenders) {
  Document doc = D({{"_type", T("other")}, {"uid", B(uid_of(1))}, {"time", U(5)}, {"title", T("hi")}});
  auto h = store_.create("post", doc, uid_of(9));
  ASSERT_TRUE(h.ok()) << h.error().text();

  auto s = stored(*h);
  EXPECT_EQ(*s.doc.doc_type(), "post");  // the type name wins
  EXPECT_EQ(*s.doc.time(), 5u);
  EXPECT_EQ(s.luid, uid_of(9));
  EXPECT_EQ(s.prev_edit, *h);
  ASSERT_TRUE(s.doc.get("signed"));
  const auto& sig_map = s.doc.get("signed")->as_array()->at(0);
  // The claim is rebuilt from the type name and the document's own time, 5. The stored signature
  // and the logged one must both carry exactly these bytes, or a verifier given the rebuilt intent
  // would not match them.
  auto intent = *store::intent_bytes(store::Intent::create("post", 5));
  EXPECT_EQ(*sig_map.get("claim"), B(intent));  // the signer left the claim empty

  auto entry = log_entry(*h);
  ASSERT_TRUE(entry.has_value());
  // A first entry is its own root and has no prev, while the stored document's prev_edit already
  // names the creation, ready for a first edit to follow.
  EXPECT_EQ(entry->root, *h);
  EXPECT_FALSE(entry->prev.has_value());
  EXPECT_EQ(entry->doc_type, "post");
  EXPECT_EQ(entry->time, 5);
  // The logged bytes are the ones that were hashed, so the signature cannot be among them; it
  // travels beside them in the entry.
  EXPECT_EQ(store::sha256(entry->cbor), *h);
  ASSERT_TRUE(entry->signed_.has_value());
  ASSERT_EQ(entry->signed_->size(), 1u);
  EXPECT_EQ(entry->signed_->front().claim, intent);
  TestVerifier verifier;
  EXPECT_EQ(verifier.verify(*h, entry->signed_->front(), intent, entry->cbor), store::VerifyOutcome::Valid);

  ASSERT_EQ(render_.batches.size(), 1u);
  ASSERT_EQ(render_.batches[0].size(), 1u);
  const auto* up = render_.batches[0][0].as_upsert();
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->table, "post");
  EXPECT_EQ(up->hash, *h);
  EXPECT_TRUE(up->doc.get("createdAt"));
  EXPECT_TRUE(up->doc.get("updatedAt"));
}

// The time is fixed at 7 because it is part of what is hashed: left to the clock, the two creates
// could differ by a millisecond and give two hashes. With it fixed, the signature is the only
// difference left, and it must not reach the hash.
TEST_F(CreateTest, HashIsTheSameWithAndWithoutSigner) {
  Document doc = D({{"uid", B(uid_of(1))}, {"time", U(7)}, {"title", T("same")}});
  auto signed_hash = store_.create("post", doc, uid_of(1));
  ASSERT_TRUE(signed_hash.ok());

  sorv_test::TempDir other;
  auto db = sqlite::SqlitePersistence::open(other / "plain.db");
  ASSERT_TRUE(db.ok());
  store::Store unsigned_store(*db);
  auto plain_hash = unsigned_store.create("post", doc, uid_of(1));
  ASSERT_TRUE(plain_hash.ok());
  EXPECT_EQ(*signed_hash, *plain_hash);
  auto entry = (*db)->log_entry(*plain_hash);
  ASSERT_TRUE(entry.ok() && entry->has_value());
  EXPECT_FALSE((*entry)->signed_.has_value());
  EXPECT_FALSE((*(*db)->get_document(*plain_hash))->doc.get("signed"));
}

TEST_F(CreateTest, TimeIsKeptOnlyWhenUsable) {
  struct Case {
    const char* name;
    CborValue time;
    bool kept;
  };
  std::vector<Case> cases = {{"five", U(5), true}, {"negative", I(-1), false}, {"fraction", F(1.5), false},
                             {"text", T("now"), false}};
  for (const auto& c : cases) {
    // Read before the create, so a time filled in from the clock can equal it but not be smaller.
    uint64_t before = store::now_millis();
    // The case name goes in as a field so that the documents differ even when two of them get the
    // same clock time.
    auto h = store_.create("post", D({{"uid", B(uid_of(1))}, {"time", c.time}, {"n", T(c.name)}}), uid_of(1));
    ASSERT_TRUE(h.ok()) << c.name;
    auto t = stored(*h).doc.time();
    ASSERT_TRUE(t.has_value()) << c.name;
    if (c.kept) {
      EXPECT_EQ(*t, 5u);
    } else {
      EXPECT_GE(*t, before) << c.name;
    }
  }
}

TEST_F(CreateTest, SignerFailuresStoreNothing) {
  struct Case {
    const char* name;
    std::string failure;
    // Makes the signer answer with a signature for this uid; nothing set leaves the signer's usual
    // answer.
    std::optional<Bytes> answer_uid;
    std::string error;
  };
  std::vector<Case> cases = {
      {"signer fails", "core unreachable", std::nullopt, "signer error: core unreachable"},
      {"signature for another uid", "", uid_of(2),
       "signer error: signature is for uid " + hex(uid_of(2)) + ", not for " + hex(uid_of(1))},
  };
  for (const auto& c : cases) {
    signer_->failure = c.failure;
    signer_->answer_uid = c.answer_uid;
    auto r = store_.create("post", D({{"uid", B(uid_of(1))}, {"time", U(1)}}), uid_of(1));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  // Only the two writes are counted here, so reads made before the signer is asked do not fail the
  // test.
  EXPECT_EQ(counted_->calls("put_document"), 0);
  EXPECT_EQ(counted_->calls("append_log"), 0);
}

TEST_F(CreateTest, ChildCreationIsJudgedByTheParentsRules) {
  Id32 parent = make("topic", 1);
  // The parent lets anyone create "note" children, nobody else.
  Document child = D({{"uid", B(uid_of(2))}, {"parent", B(Bytes(parent.begin(), parent.end()))}});
  // The same child document is used for both creates. Only the type name changes, so the refusal
  // of "photo" can come from nothing but the parent's rule for that name.
  EXPECT_TRUE(store_.create("note", child, uid_of(2)).ok());
  auto refused = store_.create("photo", child, uid_of(2));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), store::StoreError::Kind::WriteRule);
}

// An error from create does not mean that nothing was stored: the render handler runs after the
// writes, and they are not taken back when it fails.
TEST_F(CreateTest, RenderFailureKeepsTheDocumentAndItsLog) {
  render_.failure = "disk full";
  auto r = store_.create("post", D({{"uid", B(uid_of(1))}, {"time", U(3)}}), uid_of(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "render handler: disk full");
  // The failed create returns no hash, so it is worked out here. The "_type" field has to be added
  // by hand, since create puts it into the document before hashing.
  auto h = *store::document_hash(D({{"uid", B(uid_of(1))}, {"time", U(3)}, {"_type", T("post")}}));
  EXPECT_TRUE(log_entry(h).has_value());
  EXPECT_EQ(stored(h).prev_edit, h);
}

TEST_F(CreateTest, TemporalItemsBecomeInsertRows) {
  ASSERT_TRUE(store_.register_type("group", temporal_type("members", "group_members", "userId")).ok());
  Id32 h = make("group", 1, std::nullopt,
                {{"members", A({M({{"userId", I(1)}}), M({{"userId", I(2)}}), T("not an item")})}}, 50);
  ASSERT_EQ(render_.batches.size(), 1u);
  const auto& rows = render_.batches[0];
  // One upsert for the document and one insert for each of the two maps. The text in the list
  // gives no row and does not fail the create.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(rows[0].as_upsert(), nullptr);
  for (int i = 1; i <= 2; ++i) {
    const auto* ins = rows[i].as_temporal_insert();
    ASSERT_NE(ins, nullptr);
    EXPECT_EQ(ins->table, "group_members");
    EXPECT_EQ(*ins->row.get("docHash"), B(Bytes(h.begin(), h.end())));
    EXPECT_EQ(*ins->row.get("addedAt"), I(50));
    EXPECT_EQ(*ins->row.get("addedBy"), B(uid_of(1)));
  }
}

}  // namespace
}  // namespace sorv_test
