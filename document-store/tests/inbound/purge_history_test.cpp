// Purge of a document tree and the replayed history of one document.
#include <atomic>
#include <thread>

#include "inbound_support.hpp"

namespace inbound_test {
namespace {

// Checks, through the store's own calls, what a purge removes and what a replay of one document's
// log returns. The fixture tests build trees with `make` and `edit`, act on `store_`, then compare
// its answer with the rows in `sql_` and the batches collected in `render_`. The `InboundHistory`
// tests instead give a `Node` hand-built envelopes, so they choose each timestamp and predecessor
// themselves. In a replayed history, `states`, `edits` and `refused` are read by the same index,
// newest entry first, with the genesis kept apart from them.
class PurgeTest : public StoreFixture {};

TEST_F(PurgeTest, PurgeRemovesDescendantsFirstAndBansEveryRoot) {
  const Id32 parent = make("card", 1);
  const Id32 child = make("note", 1, parent);
  const Id32 grandchild = make("note", 1, child);
  const Id32 trashed_child = make("note", 1, parent);
  // The deletion puts this child in the trash before the purge, so the purge has to find
  // descendants there as well as among live documents.
  ASSERT_TRUE(edit(1, trashed_child, M({{"$delete", Bool(true)}}), 5000).ok());
  // Read before the purge, which empties the root's log; the genesis is needed again below for the
  // second injection.
  const auto envelopes = envelopes_of(*sql_, parent);
  render_.batches.clear();

  auto purged = store_.purge(parent);
  ASSERT_TRUE(purged.ok()) << purged.error().text();
  // The order is part of the check: each document comes after its own descendants, the live branch
  // before the trashed child, and the purged root last.
  EXPECT_EQ(*purged, (std::vector<Id32>{grandchild, child, trashed_child, parent}));
  for (const Id32& h : *purged) {
    EXPECT_FALSE(sql_->get_document(h)->has_value());
    EXPECT_FALSE(sql_->trash_entry(h)->has_value());
    EXPECT_TRUE(sql_->log_of_root(h)->empty());
    EXPECT_TRUE(*sql_->is_banned(h));
  }
  ASSERT_EQ(render_.batches.size(), 1u);
  ASSERT_EQ(render_.batches[0].size(), 4u);
  EXPECT_EQ(render_.batches[0][0].as_delete()->hash, grandchild);
  EXPECT_EQ(render_.batches[0][2].as_delete()->table, "note");  // from the trash entry's type

  // The purged root's genesis comes back from a peer: banned.
  auto again = store_.inject(envelopes[0], uid_of(1));
  // A banned root is an ordinary outcome with the kind of a rejection, not an error, so the call
  // itself succeeds.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(outcome_text(*again), "Rejected(root " + hex(parent) + " is banned on this node)");

  // Nothing there: banned all the same, and not found.
  auto none = store_.purge(id_of(0x66));
  // The error does not mean that nothing was written: the ban on the missing root is stored even
  // so.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "document not found");
  EXPECT_TRUE(*sql_->is_banned(id_of(0x66)));
}

TEST_F(PurgeTest, APurgeWaitsForTheRootsTurnAndAFailureRendersNothing) {
  const Id32 parent = make("card", 1);
  const Id32 child = make("note", 1, parent);
  {
    // While this turn is held, the purge in the other thread cannot get past taking the root's
    // turn.
    auto held = store_.lock_root(parent);
    ASSERT_TRUE(held);
    std::atomic<bool> done{false};
    std::thread t([&] {
      auto r = store_.purge(parent);
      EXPECT_FALSE(r.ok());
      done = true;
    });
    // Gives the purge time to finish if it did not wait; `done` would then be true at the next
    // check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    // Set before the turn is released, so the waiting purge meets the failure when it deletes the
    // log. The batches are cleared here too, since after the unlock the other thread may add to
    // them.
    counted_->fail("delete_log");
    render_.batches.clear();
    held.unlock();
    t.join();
  }
  EXPECT_TRUE(render_.batches.empty());
  (void)child;
}

class HistoryTest : public StoreFixture {};

TEST_F(HistoryTest, PagesOfStatesNewestFirst) {
  const Id32 h = make("card", 1);
  std::vector<Id32> edits;
  for (int i = 1; i <= 3; ++i) {
    // The times are 1100, 1200 and 1300, so log order matches `edits`, and `edits[k]` is the edit
    // that set `n` to k + 1.
    auto e = edit(1, h, M({{"$set", M({{"n", I(i)}})}}), 1000 + 100 * static_cast<uint64_t>(i));
    ASSERT_TRUE(e.ok());
    edits.push_back(e->hash);
  }
  struct Case {
    uint64_t limit, offset;
    std::vector<int> ns;  // the `n` of each state in the page
  };
  // The offset skips from the newest state: limit 1, offset 1 passes over 3 and gives 2. Limit 2,
  // offset 2 gives only 1 because the log ends there, and an offset equal to the edit count gives
  // an empty page, not an error.
  const std::vector<Case> cases = {{1, 1, {2}}, {10, 0, {3, 2, 1}}, {0, 0, {}}, {5, 3, {}}, {2, 2, {1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " offset " << c.offset);
    auto got = store_.replay_versions(h, c.limit, c.offset);
    ASSERT_TRUE(got.ok() && *got);
    const auto& v = **got;
    // Counts the edits of the whole log, whatever the page holds; even limit 0 reports 3.
    EXPECT_EQ(v.edit_count, 3u);
    EXPECT_EQ(v.genesis.get("n"), nullptr);
    ASSERT_EQ(v.states.size(), c.ns.size());
    ASSERT_EQ(v.edits.size(), c.ns.size());
    for (size_t i = 0; i < c.ns.size(); ++i) {
      EXPECT_EQ(*v.states[i]->get("n"), I(c.ns[i]));
      EXPECT_EQ(v.edits[i].hash, edits[static_cast<size_t>(c.ns[i] - 1)]);
    }
  }
  // An unknown root is a successful call with an empty value, unlike the purge of one, which is an
  // error.
  auto none = store_.replay_versions(id_of(0x12), 10, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST_F(HistoryTest, ADeletionEndsTheStatesAndAnEntryThatCannotApplyIsRefusedAlone) {
  const Id32 h = make("card", 1);
  ASSERT_TRUE(edit(1, h, M({{"$set", M({{"n", I(1)}})}}), 2000).ok());
  ASSERT_TRUE(edit(1, h, M({{"$delete", Bool(true)}}), 3000).ok());
  // A later entry after the deletion is never decoded.
  store::LogEntry junk;
  junk.hash = id_of(0x31);
  junk.prev = h;
  junk.root = h;
  junk.time = 4000;
  junk.cbor = Bytes{0xff};
  // Appended straight to the log, as the bytes are not a complete CBOR item that could pass as an
  // envelope.
  ASSERT_TRUE(sql_->append_log(junk).ok());
  auto got = store_.replay_versions(h, 10, 0);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Index 0 is the junk entry at 4000, 1 the deletion at 3000 and 2 the edit at 2000. Entries from
  // the deletion on keep their place in the page but have no state.
  ASSERT_EQ((*got)->states.size(), 3u);
  EXPECT_FALSE((*got)->states[0]);
  EXPECT_FALSE((*got)->states[1]);
  EXPECT_TRUE((*got)->states[2]);

  const Id32 other = make("card", 1);
  store::LogEntry bare;
  bare.hash = id_of(0x32);
  bare.prev = other;
  bare.root = other;
  bare.time = 5000;
  // Well-formed CBOR that lacks only the update, so decoding works and the refusal comes from
  // applying it.
  bare.cbor = cbor::encode_to_vec(M({{"root", BI(other)}}));
  ASSERT_TRUE(sql_->append_log(bare).ok());
  ASSERT_TRUE(edit(1, other, M({{"$set", M({{"n", I(7)}})}}), 6000).ok());
  // The entry without an update changes nothing and says why; the log
  // after it is still replayed.
  auto replayed = store_.replay_versions(other, 10, 0);
  ASSERT_TRUE(replayed.ok() && *replayed) << (replayed.ok() ? "none" : replayed.error().text());
  const auto& v = **replayed;
  ASSERT_EQ(v.states.size(), 2u);
  ASSERT_EQ(v.refused.size(), 2u);
  EXPECT_EQ(v.edits[1].hash, bare.hash);
  EXPECT_EQ(v.refused[1], "operator: invalid update shape: edit envelope missing `update`");
  // A refused entry carries the state before it forward, here the genesis, so the edit at 6000
  // still has a document to apply to.
  EXPECT_EQ(v.states[1], v.genesis);
  EXPECT_FALSE(v.refused[0]);
  EXPECT_EQ(*v.states[0]->get("n"), I(7));
}

// A peer's clock is not to be trusted: an edit stamped before its genesis
// is accepted by the store and replayed after the genesis in the history,
// where it used to make the whole log fail.
TEST(InboundHistory, AnEditStampedBeforeItsGenesisIsReplayedAfterIt) {
  Node b;
  const Envelope genesis = envelope_of(genesis_record(1, 5000));
  const Id32 root = genesis.hash;
  // Names the genesis as its predecessor although its time, 1000, is before the genesis's 5000.
  const Envelope early = envelope_of(edit_record(root, root, 1, 1000, M({{"$set", M({{"n", I(1)}})}})));
  const Envelope later = envelope_of(edit_record(root, early.hash, 1, 6000, M({{"$set", M({{"m", I(2)}})}})));
  for (const auto* e : {&genesis, &early, &later}) ASSERT_EQ(outcome_text(b.inject(*e)), "Accepted");
  auto h = b.store.replay_versions(root, 10, 0);
  ASSERT_TRUE(h.ok() && *h) << (h.ok() ? "none" : h.error().text());
  EXPECT_EQ((*h)->genesis.get("n"), nullptr);
  EXPECT_EQ((*h)->edit_count, 2u);
  ASSERT_EQ((*h)->edits.size(), 2u);
  EXPECT_EQ((*h)->edits[0].hash, later.hash);
  EXPECT_EQ((*h)->edits[1].hash, early.hash);
  // The newest state holds both `n` and `m`, which shows that the early edit was applied and not
  // merely listed.
  EXPECT_EQ(*(*h)->states[0]->get("n"), I(1));
  EXPECT_EQ(*(*h)->states[0]->get("m"), I(2));
  for (const auto& r : (*h)->refused) EXPECT_FALSE(r);
  // The stored document agrees with the history's newest state.
  ASSERT_TRUE(b.doc(root));
  EXPECT_EQ(*b.doc(root)->doc.get("n"), I(1));
}

// The history replays the log as it stands: a restore after a deletion
// does not bring the document back there, though the store restored it.
TEST(InboundHistory, ARestoreAfterADeletionStaysAbsentInTheHistory) {
  Node b;
  const Envelope genesis = envelope_of(genesis_record(1, 1000));
  const Id32 root = genesis.hash;
  const Envelope del = envelope_of(edit_record(root, root, 1, 2000, M({{"$delete", Bool(true)}})));
  const Envelope restore = envelope_of(edit_record(root, del.hash, 1, 3000, M({{"$restore", Bool(true)}})));
  for (const auto* e : {&genesis, &del, &restore}) ASSERT_EQ(outcome_text(b.inject(*e)), "Accepted");
  EXPECT_TRUE(b.doc(root));
  auto h = b.store.replay_versions(root, 10, 0);
  ASSERT_TRUE(h.ok() && *h) << (h.ok() ? "none" : h.error().text());
  EXPECT_EQ((*h)->edit_count, 2u);
  ASSERT_EQ((*h)->states.size(), 2u);
  // Index 0 is the restore: it is counted and listed like any edit, but its state is as absent as
  // the deletion's.
  EXPECT_FALSE((*h)->states[0]);
  EXPECT_FALSE((*h)->states[1]);
  EXPECT_EQ((*h)->edits[0].hash, restore.hash);
}

TEST_F(PurgeTest, AnUntypedChildIsPurgedWithoutARowAndATextParentIsNoLink) {
  const Id32 parent = make("card", 1);
  const Id32 untyped = id_of(0x61);
  // Written directly to storage with no `_type`; its link to the parent is the binary id.
  ASSERT_TRUE(sql_->put_document(untyped, store::StoredDocument{D({{"parent", BI(parent)}}), uid_of(1), std::nullopt})
                  .ok());
  store::TrashEntry texted;
  texted.root = id_of(0x62);
  // Same parent, but as hex text, which the purge must not follow.
  texted.doc = D({{"_type", T("note")}, {"parent", T(hex(parent))}});
  texted.luid = uid_of(1);
  texted.doc_type = "note";
  texted.grp = id_of(0x63);
  ASSERT_TRUE(sql_->put_trash(texted).ok());
  render_.batches.clear();

  auto purged = store_.purge(parent);
  ASSERT_TRUE(purged.ok()) << purged.error().text();
  EXPECT_EQ(*purged, (std::vector<Id32>{untyped, parent}));
  ASSERT_EQ(render_.batches.size(), 1u);
  // Two documents were purged but one row is rendered: a delete row names a table, and the untyped
  // child has no type to supply one. It is banned all the same.
  ASSERT_EQ(render_.batches[0].size(), 1u);
  EXPECT_EQ(render_.batches[0][0].as_delete()->hash, parent);
  EXPECT_TRUE(*sql_->is_banned(untyped));
  EXPECT_TRUE(sql_->trash_entry(texted.root)->has_value());
  EXPECT_FALSE(*sql_->is_banned(texted.root));
}

}  // namespace
}  // namespace inbound_test
