// Genesis and edit checks of the inbound path against schemas and the
// parent's child rules.
#include "inbound_support.hpp"

namespace inbound_test {
namespace {

// `rfind` with position 0 can match only at the very start, so the rest of the string is not
// searched. An empty prefix matches everything.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(InboundChecks, SchemasJudgeGenesesAndEditsButNotDeletions) {
  Node b;
  schema::SchemaDecl decl;
  decl.type = "card";
  decl.label = {{"en", "Card"}};
  schema::FieldDecl title;
  title.required = true;
  decl.fields["title"] = title;
  ASSERT_TRUE(b.store.register_schema(decl, {}).ok());

  // This genesis has no title, so the one required field gives exactly one error.
  EXPECT_EQ(outcome_text(b.inject(envelope_of(genesis_record(1, 1000)))),
            "Rejected(inbound genesis schema validation failed: 1 error(s))");
  const Envelope ok = envelope_of(genesis_record(1, 1000, "card", {{"title", T("t")}}));
  ASSERT_EQ(outcome_text(b.inject(ok)), "Accepted");
  // The value under `$unset` is only a placeholder text; the edit is refused because it would
  // leave the card without its required title.
  const Envelope drop = envelope_of(edit_record(ok.hash, ok.hash, 1, 2000, M({{"$unset", M({{"title", T("")}})}})));
  EXPECT_EQ(outcome_text(b.inject(drop)), "Rejected(inbound edit schema validation failed: 1 error(s))");
  EXPECT_FALSE(b.logged(drop.hash));
  // Carries the same time as the refused edit and is still accepted, as that edit never entered
  // the log. A deletion has no title either, but is not held to the schema.
  const Envelope del = envelope_of(edit_record(ok.hash, ok.hash, 1, 2000, M({{"$delete", Bool(true)}})));
  EXPECT_EQ(outcome_text(b.inject(del)), "Accepted");
  EXPECT_TRUE(b.trash(ok.hash));

  // A type nobody registered is stored unchecked and rendered under its name.
  const Envelope loose = envelope_of(genesis_record(1, 1000, "scrap"));
  // Drops the batches caused by the earlier records, so that the count below covers this genesis
  // alone.
  b.render.batches.clear();
  EXPECT_EQ(outcome_text(b.inject(loose)), "Accepted");
  ASSERT_EQ(b.render.batches.size(), 1u);
  EXPECT_EQ(b.render.batches[0][0].as_upsert()->table, "scrap");
}

TEST(InboundChecks, AChildGenesisMeetsItsParentsChildRules) {
  Node b;
  const Envelope parent = envelope_of(M({{"uid", B(uid_of(1))},
                                         {"time", U(1000)},
                                         {"_type", T("board")},
                                         {"write", M({{"$child", M({{"note", M({{"$create", T("uid")}})}})}})}}));
  // The rule "uid" is resolved on the parent, not on the child: a child by author 2 names itself
  // as uid and is refused all the same.
  ASSERT_EQ(outcome_text(b.inject(parent)), "Accepted");
  auto child = [&](uint8_t author, const Id32& under) {
    return envelope_of(M({{"uid", B(uid_of(author))}, {"time", U(1100)}, {"_type", T("note")}, {"parent", BI(under)}}));
  };
  EXPECT_EQ(outcome_text(b.inject(child(1, parent.hash))), "Accepted");
  EXPECT_TRUE(starts_with(outcome_text(b.inject(child(2, parent.hash))), "Rejected(child-doc validation failed: "));
  // Author 1 would satisfy the rule, but no document has this parent id, so the child is refused
  // under the same prefix.
  EXPECT_TRUE(starts_with(outcome_text(b.inject(child(1, id_of(0x71)))), "Rejected(child-doc validation failed: "));
  // The child refused above is then accepted with the same arguments, so the switch alone decides,
  // and the earlier refusal does not stick.
  b.store.with_write_rules_enforced(false);
  EXPECT_EQ(outcome_text(b.inject(child(2, parent.hash))), "Accepted");
}

}  // namespace
}  // namespace inbound_test
