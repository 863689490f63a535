// Peers' identities are exactly 32 bytes before they reach the share test
// (whose one-byte "*" sees everything); signature lists, the hash of record
// and the ban key as an injection reads them.
#include "inbound_support.hpp"
#include "share.hpp"

namespace inbound_test {
namespace {

// Checks discovery, injection, history replay and purge against what the database holds
// afterwards. The fixture tests share the documents that SetUp makes, so their expected counts
// depend on it. The injection and history tests build a Node, feed it envelopes made by hand and
// read the log and the documents back through its helpers. Some change an envelope after
// `envelope_of` has hashed it, to see which of its parts the store goes by. Where an error is
// expected instead of a verdict, the store is called directly, because Node::inject fails the test
// on an error.
class ViewerLengthTest : public StoreFixture {
 protected:
  // One document of every kind discovery offers, all stored for luid 1.
  void SetUp() override {
    // The base fixture has to be set up first: `make` and `edit` below work on the store it
    // prepares.
    StoreFixture::SetUp();
    make("post", 1, std::nullopt, {{"share", M({{"public", Bool(true)}})}});
    make("card", 1, std::nullopt, {{"share", M({{"users", M({{hex(uid_of(5)), T("r")}})}})}});
    make("card", 5, std::nullopt, {{"share", M({{"self", Bool(true)}})}});
    const Id32 gone = make("post", 1, std::nullopt, {{"share", M({{"public", Bool(true)}})}});
    // The deletion moves this public post to the trash, so discovery has one live and one trashed
    // post to offer. A fatal assertion here keeps the counts below from being checked against an
    // incomplete set.
    ASSERT_TRUE(edit(1, gone, M({{"$delete", Bool(true)}}), 4000).ok());
  }
};

TEST_F(ViewerLengthTest, DiscoveryOffersNothingToAViewerThatIsNotA32ByteIdentity) {
  struct Case {
    std::string name;
    Bytes viewer;
  };
  // Lengths on both sides of 32 catch a check that only sets a lower or an upper bound.
  const std::vector<Case> cases = {
      {"wildcard", Bytes{'*'}},
      {"empty", Bytes{}},
      {"31 bytes", Bytes(31, 5)},
      {"33 bytes", Bytes(33, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each viewer is tried with both types, with a second argument that names an identity, and
    // with no types at all, so a length check in only one part of the discovery would not pass.
    EXPECT_TRUE(store_.discover(c.viewer, std::nullopt, {"post", "card"}, 0).empty());
    EXPECT_TRUE(store_.discover(c.viewer, ByteView(uid_of(1)), {"post", "card"}, 0).empty());
    EXPECT_TRUE(store_.discover(c.viewer, std::nullopt, {}, 0).empty());
  }
  // The same documents for a 32-byte viewer: public posts (one of them from
  // the trash), the card shared by name and the viewer's own card.
  EXPECT_EQ(store_.discover(uid_of(5), std::nullopt, {"post", "card"}, 0).size(), 5u);
  // With an empty type list only the shared part answers, with 2 entries. Naming both types above
  // gives 5, so the typed part accounts for the other 3.
  EXPECT_EQ(store_.discover(uid_of(5), std::nullopt, {}, 0).size(), 2u);
}

TEST_F(ViewerLengthTest, AVisibilityContextIsBuiltOnlyForA32ByteViewer) {
  for (const Bytes& viewer : {Bytes{'*'}, Bytes{}, Bytes(31, 5), Bytes(64, 5)}) {
    SCOPED_TRACE(viewer.size());
    auto ctx = store_.visibility_context(viewer);
    // The assertion is fatal because the next line reads the error, which exists only when the
    // result failed.
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().text(), "invalid field shape: viewer must be a 32-byte identity");
  }
  auto ctx = store_.visibility_context(uid_of(5));
  ASSERT_TRUE(ctx.ok()) << ctx.error().text();
  // Comparing the whole vector also proves that no further principal, such as a wildcard, is added
  // to the viewer's own.
  EXPECT_EQ(ctx->principals, std::vector<std::string>{"user_" + hex(uid_of(5))});
}

// Forwards to the database, except that queries by type fail: only the
// typed part of a discovery runs them.
class TypedQueriesFail final : public store::Persistence {
 public:
  explicit TypedQueriesFail(std::shared_ptr<store::Persistence> inner) : in_(std::move(inner)) {}
// The parameter and argument lists are passed in their own parentheses, so their commas do not
// split the macro's arguments. A return type with a bare comma in it could not be passed this way.
#define FWD(ret, name, params, args) \
  store::PersistenceResult<ret> name params override { return in_->name args; }
  FWD(void, put_document, (const Id32& h, const store::StoredDocument& d), (h, d))
  FWD(std::optional<store::StoredDocument>, get_document, (const Id32& h), (h))
  FWD(void, append_log, (store::LogEntry e), (std::move(e)))
  FWD(std::optional<store::LogEntry>, log_entry, (const Id32& h), (h))
  FWD(std::vector<store::LogEntry>, log_of_root, (const Id32& r), (r))
  FWD(std::vector<store::LogEntry>, log_of_root_since, (const Id32& r, int64_t s), (r, s))
  FWD(void, delete_document, (const Id32& h), (h))
  FWD(void, put_trash, (store::TrashEntry e), (std::move(e)))
  FWD(std::optional<store::TrashEntry>, trash_entry, (const Id32& r), (r))
  FWD(std::vector<store::TrashEntry>, trash_of_group, (const Id32& g), (g))
  FWD(std::vector<store::TrashEntry>, all_trash, (), ())
  FWD(void, delete_trash, (const Id32& r), (r))
  FWD(void, delete_log, (const Id32& r), (r))
  FWD(void, ban_root, (const Id32& r), (r))
  FWD(void, unban_root, (const Id32& r), (r))
  FWD(bool, is_banned, (const Id32& r), (r))
  FWD(std::vector<Id32>, all_bans, (), ())
  FWD(std::vector<store::DocumentRow>, query_page, (const store::Filter& f, uint64_t l, uint64_t o), (f, l, o))
  FWD(std::vector<store::TypeCount>, count_by_type, (const Id32& p), (p))
#undef FWD
  store::PersistenceResult<std::vector<store::DocumentRow>> query(const store::Filter& f) override {
    // One predicate on `_type` is enough to refuse the query, wherever it stands in the filter.
    // Filters without one reach the database, and so does `query_page` whatever its filter holds.
    for (const auto& p : f.predicates) {
      if (p.path == "_type") return store::PersistenceError::backend("typed query refused");
    }
    return in_->query(f);
  }

 private:
  std::shared_ptr<store::Persistence> in_;
};

TEST_F(ViewerLengthTest, AFailingTypedPartLeavesTheSharedPartsAnswer) {
  const auto full = store_.discover(uid_of(5), std::nullopt, {}, 0);
  // Without this check two empty answers would compare equal below and prove nothing.
  ASSERT_EQ(full.size(), 2u);
  // The second store wraps the fixture's own database, so both stores see the same documents and
  // differ only in the refused queries.
  store::Store failing(std::make_shared<TypedQueriesFail>(sql_));
  // Naming types makes the typed part run and fail. The expected answer is then the 2 shared
  // entries instead of 5: the failure costs the typed entries but does not empty the answer.
  const auto answer = failing.discover(uid_of(5), std::nullopt, {"post", "card"}, 0);
  EXPECT_EQ(answer, full);
}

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
    // Every case injects the same genesis, so a node kept from an earlier case would answer
    // Duplicate.
    Node b;
    // With an empty script the verifier answers Valid to each call, so a refusal here comes from
    // the lack of signatures and not from a verdict.
    if (c.verifier) b.store.with_verifier(std::make_shared<ScriptedVerifier>(std::vector<store::VerifyOutcome>{}));
    Envelope e = envelope_of(genesis_record(1, 1000));
    e.signed_ = c.signed_;
    EXPECT_EQ(outcome_text(b.inject(e)), c.expected);
    EXPECT_EQ(b.logged(e.hash), c.expected == "Accepted");
  }
}

TEST(InjectRecordHash, TheEnvelopesOwnHashFieldIsNotUsed) {
  Node b;
  Envelope e = envelope_of(genesis_record(1, 1000));
  const Id32 real = e.hash;
  // Only the field changes; `data` still hashes to `real`, which is the key the document and the
  // log entry are expected under.
  e.hash = id_of(0x0e);
  EXPECT_EQ(outcome_text(b.inject(e)), "Accepted");
  EXPECT_TRUE(b.doc(real));
  EXPECT_TRUE(b.logged(real));
  EXPECT_FALSE(b.logged(id_of(0x0e)));
  e.hash = id_of(0x0f);
  // A different false hash does not make the record new: the duplicate check also goes by the hash
  // of the data.
  EXPECT_EQ(outcome_text(b.inject(e)), "Duplicate");
}

TEST(InjectBans, AnEditIsCheckedAgainstItsRootNotItsPrev) {
  Node b;
  const Envelope genesis = envelope_of(genesis_record(1, 1000));
  ASSERT_EQ(outcome_text(b.inject(genesis)), "Accepted");
  const Envelope first = envelope_of(edit_record(genesis.hash, genesis.hash, 1, 2000, M({{"$set", M({{"a", I(1)}})}})));
  ASSERT_EQ(outcome_text(b.inject(first)), "Accepted");
  // The ban is put on the hash of an edit, which is the prev but not the root of the next record.
  // A check that looked up prev would refuse `second`.
  ASSERT_TRUE(b.sql->ban_root(first.hash).ok());
  const Envelope second = envelope_of(edit_record(genesis.hash, first.hash, 1, 3000, M({{"$set", M({{"b", I(2)}})}})));
  EXPECT_EQ(outcome_text(b.inject(second)), "Accepted");
  EXPECT_EQ(b.doc(genesis.hash)->prev_edit, second.hash);
}

TEST(InjectGenesis, WithAVerifierAGenesisWithoutTypeIsAnError) {
  Node b;
  b.store.with_verifier(std::make_shared<ScriptedVerifier>(std::vector<store::VerifyOutcome>{}));
  Envelope e = envelope_of(M({{"uid", B(uid_of(1))}, {"time", U(5)}}));
  // The list must not be empty, or the answer would be the invalid signature verdict. The intent
  // carries an empty type because the record has none.
  e.signed_ = std::vector<store::Signature>{sign_as(uid_of(1), e.hash, store::Intent::create("", 5))};
  auto r = b.store.inject(e, uid_of(9));
  ASSERT_FALSE(r.ok());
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
  // The clock was read before the injection, so the logged time cannot be lower if it was taken
  // during it.
  EXPECT_GE(static_cast<uint64_t>((*entry)->time), before);
  EXPECT_EQ((*entry)->time, (*entry)->received_at);
  EXPECT_FALSE((*entry)->prev);
  EXPECT_EQ((*entry)->root, e.hash);
  // The log keeps the bytes as received. The time that was filled in stays outside them, since
  // changing them would change the record's hash.
  EXPECT_EQ((*entry)->cbor, e.data);
}

// The history replays the log as it stands: a restore after a deletion
// does not bring the document back there, though the store restored it.
TEST(InboundHistory, ARestoreAfterADeletionStaysAbsentInTheHistory) {
  Node b;
  const Envelope genesis = envelope_of(genesis_record(1, 1000));
  const Id32 root = genesis.hash;
  const Envelope del = envelope_of(edit_record(root, root, 1, 2000, M({{"$delete", Bool(true)}})));
  // The restore names the deletion as its prev, because that hash is the trash group the document
  // lies under.
  const Envelope restore = envelope_of(edit_record(root, del.hash, 1, 3000, M({{"$restore", Bool(true)}})));
  for (const auto* e : {&genesis, &del, &restore}) ASSERT_EQ(outcome_text(b.inject(*e)), "Accepted");
  EXPECT_TRUE(b.doc(root));
  auto h = b.store.replay_versions(root, 10, 0);
  ASSERT_TRUE(h.ok() && *h) << (h.ok() ? "none" : h.error().text());
  // The genesis is not counted as an edit. Deletion and restore make 2, each with its own state,
  // and the newest comes first, so `edits[0]` is the restore.
  EXPECT_EQ((*h)->edit_count, 2u);
  ASSERT_EQ((*h)->states.size(), 2u);
  EXPECT_FALSE((*h)->states[0]);
  EXPECT_FALSE((*h)->states[1]);
  EXPECT_EQ((*h)->edits[0].hash, restore.hash);
}

class PurgeReviewTest : public StoreFixture {};

TEST_F(PurgeReviewTest, AnUntypedChildIsPurgedWithoutARowAndATextParentIsNoLink) {
  const Id32 parent = make("card", 1);
  const Id32 untyped = id_of(0x61);
  // Written straight to the database, since `make` gives its documents a type. The parent link is
  // binary here, unlike the hex text in the trash entry below.
  ASSERT_TRUE(sql_->put_document(untyped, store::StoredDocument{D({{"parent", BI(parent)}}), uid_of(1), std::nullopt})
                  .ok());
  store::TrashEntry texted;
  texted.root = id_of(0x62);
  texted.doc = D({{"_type", T("note")}, {"parent", T(hex(parent))}});
  texted.luid = uid_of(1);
  texted.doc_type = "note";
  texted.grp = id_of(0x63);
  ASSERT_TRUE(sql_->put_trash(texted).ok());
  // Drops the batches that making the parent caused, so that only the purge's own are counted.
  render_.batches.clear();

  auto purged = store_.purge(parent);
  ASSERT_TRUE(purged.ok()) << purged.error().text();
  // The child comes before its parent in the result, and the comparison fixes that order.
  EXPECT_EQ(*purged, (std::vector<Id32>{untyped, parent}));
  ASSERT_EQ(render_.batches.size(), 1u);
  // Two documents were purged but only one row is rendered: the untyped child has no type and so
  // no row to delete.
  ASSERT_EQ(render_.batches[0].size(), 1u);
  EXPECT_EQ(render_.batches[0][0].as_delete()->hash, parent);
  EXPECT_TRUE(*sql_->is_banned(untyped));
  EXPECT_TRUE(sql_->trash_entry(texted.root)->has_value());
  // A purge bans the roots it removes. The entry with the text parent is neither removed nor
  // banned, although its text spells the same hash.
  EXPECT_FALSE(*sql_->is_banned(texted.root));
}

}  // namespace
}  // namespace inbound_test
