// The store's reads for the developer inspector and the trash screen: the
// flat rendering of one stored document, the check of one log entry's
// signatures, and the restore that answers its deletion group.
#include <set>

#include "sorv-testing/store_support.hpp"

namespace sorv_test {
namespace {

class InspectReadsTest : public StoreFixture {
 protected:
  std::set<std::string> hexes(const std::vector<Id32>& ids) {
    std::set<std::string> out;
    for (const auto& id : ids) out.insert(hex(id));
    return out;
  }
};

TEST_F(InspectReadsTest, RenderForNamesTheTimesAsTheTypeSaysAndTakesTheNewestLoggedTime) {
  store::TypeDef named;
  named.timestamp_columns = {store::TimeFieldSetting::named("made"), store::TimeFieldSetting::omitted()};
  ASSERT_TRUE(store_.register_type("card", named).ok());
  const Id32 card = make("card", 1);
  const Id32 loose = make("unregistered", 1);
  ASSERT_TRUE(edit(1, loose, M({{"$set", M({{"title", T("x")}})}}), 5000).ok());

  auto r = store_.render_for(card);
  ASSERT_TRUE(r.ok() && *r) << (r.ok() ? "none" : r.error().text());
  EXPECT_EQ(*(*r)->get("made"), U(1000));
  EXPECT_EQ((*r)->get("createdAt"), nullptr);
  EXPECT_EQ((*r)->get("updatedAt"), nullptr);
  EXPECT_EQ(*(*r)->get("luid"), B(uid_of(1)));
  EXPECT_EQ((*r)->get("_type"), nullptr);

  auto l = store_.render_for(loose);
  ASSERT_TRUE(l.ok() && *l);
  EXPECT_EQ(*(*l)->get("createdAt"), U(1000));
  EXPECT_EQ(*(*l)->get("updatedAt"), U(5000));
  EXPECT_EQ(*(*l)->get("title"), T("x"));

  // The log only lends the update time: when it cannot be read, the
  // document's own time stands in and nothing fails.
  counted_->fail("log_of_root");
  auto fallback = store_.render_for(loose);
  ASSERT_TRUE(fallback.ok() && *fallback);
  EXPECT_EQ(*(*fallback)->get("updatedAt"), U(1000));
  counted_->fail("get_document");
  auto failed = store_.render_for(loose);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "persistence: backend: injected: get_document");
  counted_->fail("");
  auto none = store_.render_for(id_of(0xee));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

// Answers one outcome for every signature.
class FixedVerifier final : public store::Verifier {
 public:
  explicit FixedVerifier(store::VerifyOutcome o) : outcome(o) {}
  store::VerifyOutcome verify(const Id32&, const store::Signature&, ByteView, ByteView) override { return outcome; }
  store::VerifyOutcome outcome;
};

TEST_F(InspectReadsTest, VerifySignaturesChecksEachSignatureAgainstTheEntrysOwnIntent) {
  const Id32 h = make("card", 1);
  auto edited = edit(1, h, M({{"$set", M({{"title", T("x")}})}}), 5000);
  ASSERT_TRUE(edited.ok());
  using Outcome = std::optional<std::vector<bool>>;
  auto check = [&](const Id32& entry) {
    auto r = store_.verify_signatures(entry);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : Outcome(std::vector<bool>{});
  };

  // No verifier: nothing was checked.
  EXPECT_EQ(check(h), Outcome());
  store_.with_verifier(std::make_shared<TestVerifier>());
  EXPECT_EQ(check(h), Outcome(std::vector<bool>{true}));
  EXPECT_EQ(check(edited->hash), Outcome(std::vector<bool>{true}));
  auto unknown = store_.verify_signatures(id_of(0xee));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "document not found");

  // A genesis without a type is signed for the empty type; a forged
  // signature and an absent list are told apart from a good one.
  auto genesis = log_entry(h);
  ASSERT_TRUE(genesis && genesis->signed_);
  store::LogEntry untyped = *genesis;
  untyped.hash = id_of(0x71);
  untyped.doc_type.reset();
  auto intent = store::intent_bytes(store::Intent::create("", static_cast<uint64_t>(untyped.time)));
  ASSERT_TRUE(intent.ok());
  auto good = signer_->sign(uid_of(1), untyped.hash, *intent);
  ASSERT_TRUE(good.ok());
  store::Signature forged = *good;
  forged.sign[5] ^= 0x01;
  untyped.signed_ = std::vector<store::Signature>{*good, forged};
  ASSERT_TRUE(sql_->append_log(untyped).ok());
  EXPECT_EQ(check(untyped.hash), Outcome(std::vector<bool>{true, false}));
  store::LogEntry bare = *genesis;
  bare.hash = id_of(0x72);
  bare.signed_.reset();
  ASSERT_TRUE(sql_->append_log(bare).ok());
  EXPECT_EQ(check(bare.hash), Outcome(std::vector<bool>{}));

  // A signer the verifier cannot decide on is no valid signature.
  store_.with_verifier(std::make_shared<FixedVerifier>(store::VerifyOutcome::UnknownSigner));
  EXPECT_EQ(check(h), Outcome(std::vector<bool>{false}));
}

TEST_F(InspectReadsTest, RestoreOfAnyTrashedRootBringsItsWholeDeletionGroupBack) {
  const Id32 parent = make("card", 1);
  const Id32 child = make("note", 1, parent);
  const Id32 apart = make("card", 1);
  auto deleted = store_.delete_document(uid_of(1), parent);
  ASSERT_TRUE(deleted.ok());
  ASSERT_TRUE(store_.delete_document(uid_of(1), apart).ok());

  counted_->fail("trash_of_group");
  auto failed = store_.restore(uid_of(1), child);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "persistence: backend: injected: trash_of_group");
  auto still = sql_->trash_entry(child);
  ASSERT_TRUE(still.ok() && *still);
  counted_->fail("");

  auto restored = store_.restore(uid_of(2), child);
  ASSERT_TRUE(restored.ok()) << restored.error().text();
  EXPECT_EQ(hexes(*restored), hexes({parent, child}));
  stored(parent);
  stored(child);
  auto left = sql_->all_trash();
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].root, apart);

  auto again = store_.restore(uid_of(2), child);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "document not found");
}

}  // namespace
}  // namespace sorv_test
