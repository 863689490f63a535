// Render hand-off, temporal rows of edits, the trash cascade and the
// restore of a trash group.
#include <gtest/gtest.h>

#include "sorv-testing/store_support.hpp"

namespace sorv_test {
namespace {

// Checks the render rows that edits, deletions and restores produce, partly through edit and
// partly by calling the store's inner steps directly. SetUp registers the type group, whose
// members list is mirrored by userId into group_members: a changed item gives an archive row for
// its old state and an insert row for its new one. The inner steps trash_subtree and
// restore_trash_group need the turn from lock_root and report through the vectors passed to them.
class RenderStepsTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_TRUE(store_.register_type("group", temporal_type("members", "group_members", "userId")).ok());
  }
  static CborValue item(int64_t id, std::string role) { return M({{"userId", I(id)}, {"role", T(std::move(role))}}); }
};

TEST_F(RenderStepsTest, TemporalRowsOfEdits) {
  Id32 h = make("group", 1, std::nullopt, {{"members", A({item(1, "a"), item(2, "b")})}});

  render_.batches.clear();
  // Items are matched by userId and not by position, so swapping them yields the document's upsert
  // alone. The swap also sets up the edits below: user 2 is now at index 0 and user 1 at index 1.
  ASSERT_TRUE(edit(1, h, M({{"$set", M({{"members", A({item(2, "b"), item(1, "a")})}})}})).ok());
  ASSERT_EQ(render_.batches.size(), 1u);
  EXPECT_EQ(render_.batches[0].size(), 1u) << "a move within the list gives no temporal rows";

  render_.batches.clear();
  // Fields reordered inside an item: no change either.
  ASSERT_TRUE(edit(1, h, M({{"$set", M({{"members.1", M({{"role", T("a")}, {"userId", I(1)}})}})}})).ok());
  EXPECT_EQ(render_.batches.at(0).size(), 1u);

  render_.batches.clear();
  // Index 0 holds user 2 since the swap, hence the key value 2 in the archive row. The rows come
  // in a fixed order: upsert, archive, insert.
  ASSERT_TRUE(edit(1, h, M({{"$set", M({{"members.0.role", T("c")}})}}), 7777).ok());
  ASSERT_EQ(render_.batches.size(), 1u);
  const auto& rows = render_.batches[0];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(rows[0].as_upsert(), nullptr);
  const auto* archive = rows[1].as_temporal_archive();
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->table, "group_members");
  EXPECT_EQ(archive->doc_hash, h);
  EXPECT_EQ(archive->key_field, "userId");
  EXPECT_EQ(archive->key_value, I(2));
  EXPECT_EQ(archive->removed_at, 7777);
  EXPECT_EQ(archive->removed_by, uid_of(1));
  const auto* insert = rows[2].as_temporal_insert();
  ASSERT_NE(insert, nullptr);

  // The new identity, computed here from its four parts.
  CborValue changed_item = item(2, "c");
  // The document hash goes in as raw bytes, followed by the canonical bytes of the key, the whole
  // new item and the edit time, in that order. Any other order gives another hash.
  Bytes input(h.begin(), h.end());
  for (const CborValue& part : {I(2), changed_item, I(7777)}) {
    Bytes enc = *store::canonical_bytes(part);
    input.insert(input.end(), enc.begin(), enc.end());
  }
  Id32 identity = store::sha256(input);
  EXPECT_EQ(*insert->row.get("hash"), B(Bytes(identity.begin(), identity.end())));
  EXPECT_EQ(*insert->row.get("role"), T("c"));
  EXPECT_EQ(*insert->row.get("addedAt"), I(7777));
}

TEST_F(RenderStepsTest, RunRenderHandler) {
  // An empty list never reaches the handler, and a store without a handler accepts rows without an
  // error.
  EXPECT_TRUE(store_.run_render_handler({}).ok());
  EXPECT_TRUE(render_.batches.empty());
  store::Store without(counted_);
  std::vector<store::RenderRow> rows{store::RenderRow{store::RenderRow::Delete{"t", id_of(1)}}};
  EXPECT_TRUE(without.run_render_handler(rows).ok());
  render_.failure = "exactly this";
  auto r = store_.run_render_handler(rows);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "render handler: exactly this");
}

TEST_F(RenderStepsTest, TrashSubtreeRowsAndEntries) {
  std::vector<store::RenderRow> rows;
  std::vector<Id32> trashed;
  // An id with no document is not an error: nothing is added to either vector and no trash is
  // written.
  ASSERT_TRUE(store_.trash_subtree(store_.lock_root(id_of(9)), id_of(9), id_of(1), 5, uid_of(2), rows, trashed).ok());
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(trashed.empty());
  EXPECT_EQ(counted_->calls("put_trash"), 0);

  // Three different users take part, so the checks can tell them apart: uid 1 in the document,
  // owner 8 and deleter 2.
  Id32 g = store_.create("group",
                         D({{"uid", B(uid_of(1))}, {"members", A({item(1, "a"), item(2, "b"), item(3, "c")})}}),
                         uid_of(8))
               .value();
  // Put straight into the database, with neither a type nor a head, to show that such a child is
  // trashed all the same.
  Id32 untyped = id_of(0x33);
  ASSERT_TRUE(sql_->put_document(untyped, store::StoredDocument{D({{"parent", B(Bytes(g.begin(), g.end()))}}),
                                                                uid_of(8), std::nullopt})
                  .ok());
  ASSERT_TRUE(store_.trash_subtree(store_.lock_root(g), g, id_of(1), 55, uid_of(2), rows, trashed).ok());
  EXPECT_EQ(trashed, (std::vector<Id32>{untyped, g}));
  // One delete for the group document and one archive for each of its three members.
  ASSERT_EQ(rows.size(), 4u);  // the untyped child adds none
  EXPECT_EQ(rows[0].as_delete()->hash, g);
  for (size_t i = 1; i < 4; ++i) {
    const auto* a = rows[i].as_temporal_archive();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->removed_by, uid_of(8)) << "the owner's luid, not the deleter";
    EXPECT_EQ(a->removed_at, 55);
  }
  auto child = sql_->trash_entry(untyped);
  ASSERT_TRUE(child.ok() && child->has_value());
  EXPECT_FALSE((*child)->doc_type.has_value());
  EXPECT_FALSE((*child)->prev_edit.has_value());
  EXPECT_EQ((*child)->deleted_by, uid_of(2));
}

TEST_F(RenderStepsTest, RestoreLeavesAnEarlierDeletedChildInTheTrash) {
  Id32 p = make("topic", 1);
  Id32 a = make("note", 1, p, {{"n", T("a")}});
  Id32 b = make("note", 1, p, {{"n", T("b")}});
  auto child_gone = edit(1, a, M({{"$delete", Bool(true)}}));
  ASSERT_TRUE(child_gone.ok());
  auto parent_gone = edit(1, p, M({{"$delete", Bool(true)}}));
  ASSERT_TRUE(parent_gone.ok());
  // By now a lies in the group of its own deletion, and the later deletion of p did not move it.
  // Restoring through b brings back only the group that p and b share.
  auto back = edit(1, b, M({{"$restore", Bool(true)}}));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(sql_->get_document(p)->has_value());
  EXPECT_TRUE(sql_->get_document(b)->has_value());
  EXPECT_FALSE(sql_->get_document(a)->has_value());
  EXPECT_EQ((*sql_->trash_entry(a))->grp, child_gone->hash);
}

TEST_F(RenderStepsTest, RestoreOfAGroupWhoseTombstoneIsNotLogged) {
  Id32 h = make("topic", 1);
  std::vector<store::RenderRow> rows;
  std::vector<Id32> trashed;
  // The turn is held across both steps, so trashing and restoring happen under one lock on the
  // root.
  const store::RootTurn turn = store_.lock_root(h);
  ASSERT_TRUE(store_.trash_subtree(turn, h, id_of(0x44), 5, uid_of(1), rows, trashed).ok());
  // Drops the rows of the trashing, so that the count below covers the restore alone.
  rows.clear();
  auto restored = store_.restore_trash_group(turn, id_of(0x44), id_of(0x45), rows);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(*restored, std::vector<Id32>{h});
  EXPECT_EQ(stored(h).prev_edit, h);  // kept: no deleting edit names it
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].as_upsert()->table, "topic");
}

}  // namespace
}  // namespace sorv_test
