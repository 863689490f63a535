// Units of writes: an injected envelope lands whole or not at all, a page
// of envelopes is one transaction whose failed parts are undone alone, and
// other threads' writes are never folded into a transaction nor stuck
// behind a turn it waits for.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <span>
#include <thread>

#include "inbound_support.hpp"

namespace inbound_test {
namespace {

using namespace std::chrono_literals;
using store::PersistenceError;
using store::PersistenceResult;

// Waits (bounded) until `n` lockers queue behind the holder of the
// connection's lock.
bool waiters_reach(const sqlite::SharedConnection& conn, size_t n) {
  for (int i = 0; i < 2000; ++i) {
    if (conn->mutex().waiters() >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The answer of `done` when it comes within a minute. Past that the threads
// it waits for wait for each other for good: the program stops here
// rather than hang.
template <typename T>
T within_a_minute(std::future<T>& done, const char* stuck) {
  if (done.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << stuck;
    std::abort();
  }
  return done.get();
}

// A node whose store writes through a persistence that can fail one
// operation.
struct FaultyNode : Node {
  FaultyNode() : Node([](std::shared_ptr<sqlite::SqlitePersistence> db) {
    return std::make_shared<CountingPersistence>(std::move(db));
  }) {}
  CountingPersistence& faults() { return static_cast<CountingPersistence&>(*through); }
};

Envelope card(uint8_t author, uint64_t time) { return envelope_of(genesis_record(author, time)); }
Envelope set_on(const Id32& root, const Id32& prev, uint64_t time, int64_t value) {
  return envelope_of(edit_record(root, prev, 1, time, M({{"$set", M({{"n", I(value)}})}})));
}

// Each case: what is stored first, the envelope whose write fails, and the
// one write that fails. Nothing of the envelope may stay, and the same
// envelope goes in whole once the storage is well again.
TEST(InjectAtomicity, AWriteFailingMidwayLeavesNothingOfTheEnvelope) {
  const Envelope g = card(1, 1000);
  struct Case {
    const char* name;
    bool genesis_first;
    Envelope envelope;
    const char* failing;
  };
  const std::vector<Case> cases = {
      // The document row is written before its log entry.
      {"a genesis whose log entry fails", false, g, "append_log"},
      // The log entry is written before the edited document.
      {"an edit whose document fails", true, set_on(g.hash, g.hash, 2000, 7), "put_document"},
      // A deletion logs, then moves the document to the trash (trash row,
      // then the live row removed).
      {"a deletion whose live row fails", true,
       envelope_of(edit_record(g.hash, g.hash, 1, 2000, M({{"$delete", Bool(true)}}))), "delete_document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyNode node;
    if (c.genesis_first) {
      ASSERT_EQ(node.store.inject(g, uid_of(9))->kind, InjectOutcome::Kind::Accepted);
    }
    const auto before = node.doc(g.hash);

    node.faults().fail(c.failing);
    auto failed = node.store.inject(c.envelope, uid_of(9));
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().text().find("injected: " + std::string(c.failing)), std::string::npos);
    EXPECT_FALSE(node.logged(c.envelope.hash));
    EXPECT_EQ(node.doc(g.hash), before);
    EXPECT_FALSE(node.trash(g.hash));

    node.faults().fail("");
    auto again = node.store.inject(c.envelope, uid_of(9));
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->kind, InjectOutcome::Kind::Accepted);
    EXPECT_TRUE(node.logged(c.envelope.hash));
  }
}

// A refused render is no reason to undo what was stored: the batch waits
// in the backlog and the envelope counts as logged.
TEST(InjectAtomicity, ARefusedRenderKeepsTheEnvelope) {
  FaultyNode node;
  const Envelope g = card(1, 1000);
  node.render.failure = "read tables busy";
  auto r = node.store.inject(g, uid_of(9));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), store::StoreError::Kind::RenderHandler);
  EXPECT_TRUE(node.logged(g.hash));
  EXPECT_TRUE(node.doc(g.hash).has_value());
}

// One transaction for a page: a refused envelope and one whose write fails
// midway leave the envelopes around them stored.
TEST(PageTransaction, ARefusedOrFailedEnvelopeLeavesTheOthers) {
  FaultyNode node;
  const Envelope first = card(1, 1000), failing = card(2, 1000), last = card(3, 1000);
  const Envelope refused = set_on(id_of(0x77), id_of(0x77), 2000, 1);  // an unknown root
  std::vector<store::StoreResult<InjectOutcome>> outcomes;
  auto page = node.sql->in_transaction([&]() -> PersistenceResult<void> {
    outcomes.push_back(node.store.inject(first, uid_of(9)));
    outcomes.push_back(node.store.inject(refused, uid_of(9)));
    node.faults().fail("append_log");
    outcomes.push_back(node.store.inject(failing, uid_of(9)));
    node.faults().fail("");
    outcomes.push_back(node.store.inject(last, uid_of(9)));
    return {};
  });
  ASSERT_TRUE(page.ok()) << page.error().text();
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0]->kind, InjectOutcome::Kind::Accepted);
  EXPECT_EQ(outcomes[1]->kind, InjectOutcome::Kind::Rejected);
  EXPECT_FALSE(outcomes[2].ok());
  EXPECT_EQ(outcomes[3]->kind, InjectOutcome::Kind::Accepted);
  EXPECT_TRUE(node.logged(first.hash) && node.doc(first.hash));
  EXPECT_TRUE(node.logged(last.hash) && node.doc(last.hash));
  EXPECT_FALSE(node.logged(refused.hash));
  EXPECT_FALSE(node.logged(failing.hash));
  EXPECT_FALSE(node.doc(failing.hash));
}

// A page that is undone as a whole takes nothing of its own with it but
// leaves a write another thread made meanwhile: that write waited for the
// page's end instead of joining it.
TEST(PageTransaction, AnotherThreadsWriteIsKeptWhenThePageIsUndone) {
  FaultyNode node;
  const Envelope mine = card(1, 1000);
  const Id32 theirs = id_of(0x42);
  std::future<PersistenceResult<void>> other;
  auto page = node.sql->in_transaction([&]() -> PersistenceResult<void> {
    EXPECT_EQ(node.store.inject(mine, uid_of(9))->kind, InjectOutcome::Kind::Accepted);
    other = std::async(std::launch::async, [&] {
      return node.sql->put_document(theirs, store::StoredDocument{D({{"_type", T("note")}}), uid_of(9), {}});
    });
    EXPECT_TRUE(waiters_reach(node.sql->connection(), 1));
    return PersistenceError::backend("page undone");
  });
  EXPECT_FALSE(page.ok());
  ASSERT_TRUE(other.get().ok());
  EXPECT_FALSE(node.logged(mine.hash));
  EXPECT_FALSE(node.doc(mine.hash));
  EXPECT_TRUE(node.doc(theirs));
}

// Savepoints: an inner part that fails is undone alone; one that succeeds
// stays with the outer unit.
TEST(PageTransaction, InnerPartsAreUndoneAlone) {
  FaultyNode node;
  auto put = [&](uint8_t fill) {
    return node.sql->put_document(id_of(fill), store::StoredDocument{D({{"_type", T("note")}}), uid_of(9), {}});
  };
  auto outer = node.sql->in_transaction([&]() -> PersistenceResult<void> {
    EXPECT_TRUE(put(1).ok());
    EXPECT_TRUE(node.sql->in_transaction([&]() -> PersistenceResult<void> { return put(2); }).ok());
    auto undone = node.sql->in_transaction([&]() -> PersistenceResult<void> {
      EXPECT_TRUE(put(3).ok());
      return PersistenceError::backend("inner refused");
    });
    EXPECT_FALSE(undone.ok());
    return {};
  });
  ASSERT_TRUE(outer.ok()) << outer.error().text();
  EXPECT_TRUE(node.doc(id_of(1)));
  EXPECT_TRUE(node.doc(id_of(2)));
  EXPECT_FALSE(node.doc(id_of(3)));
}

// A writer that holds a root's turn while it waits for the storage, and a
// page that needs that turn while it holds the storage: the page keeps what
// it has, lets the writer finish, then goes on with the turn.
TEST(PageTransaction, ATurnHeldByAWaitingWriterDoesNotDeadlock) {
  FaultyNode node;
  const Envelope g = card(1, 1000);
  ASSERT_EQ(node.store.inject(g, uid_of(9))->kind, InjectOutcome::Kind::Accepted);
  const Envelope before = card(2, 1000), edit = set_on(g.hash, g.hash, 2000, 5);
  const Id32 theirs = id_of(0x42);

  std::promise<void> turn_taken;
  std::future<PersistenceResult<void>> writer;
  std::optional<store::StoreResult<InjectOutcome>> edited;
  auto page = node.sql->in_transaction([&]() -> PersistenceResult<void> {
    EXPECT_EQ(node.store.inject(before, uid_of(9))->kind, InjectOutcome::Kind::Accepted);
    writer = std::async(std::launch::async, [&] {
      store::RootTurn turn = node.store.lock_root(g.hash);
      turn_taken.set_value();
      return node.sql->put_document(theirs, store::StoredDocument{D({{"_type", T("note")}}), uid_of(9), {}});
    });
    EXPECT_EQ(turn_taken.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiters_reach(node.sql->connection(), 1));
    edited = node.store.inject(edit, uid_of(9));
    return {};
  });
  ASSERT_TRUE(page.ok()) << page.error().text();
  ASSERT_TRUE(writer.get().ok());
  ASSERT_TRUE(edited && edited->ok());
  EXPECT_EQ((*edited)->kind, InjectOutcome::Kind::Accepted);
  EXPECT_TRUE(node.logged(before.hash));
  EXPECT_TRUE(node.logged(edit.hash));
  EXPECT_EQ(node.doc(g.hash)->prev_edit, edit.hash);
  EXPECT_TRUE(node.doc(theirs));
}

// The holder of the turn a page waits for runs a whole unit of its own
// while the page waits outside its unit, then holds the next turn the page
// needs and waits for the storage (a restore injecting envelope after
// envelope while a pulled page edits the same trees): the page, back in
// its unit, again keeps what it has and waits outside it.
TEST(PageTransaction, AnotherThreadsUnitDuringAWaitLeavesThePageAbleToWaitAgain) {
  Node node;
  const Envelope g1 = card(1, 1000), g2 = card(2, 1000);
  ASSERT_EQ(node.inject(g1).kind, InjectOutcome::Kind::Accepted);
  ASSERT_EQ(node.inject(g2).kind, InjectOutcome::Kind::Accepted);
  const Envelope before = card(3, 1000), first = set_on(g1.hash, g1.hash, 2000, 5),
                 second = set_on(g2.hash, g2.hash, 2000, 6);
  auto put_unit = [&](const Id32& hash) {
    return node.sql->in_transaction([&]() -> PersistenceResult<void> {
      return node.sql->put_document(hash, store::StoredDocument{D({{"_type", T("note")}}), uid_of(9), {}});
    });
  };

  // The render of `first` runs back inside the page's unit.
  std::promise<void> first_turn_taken, page_back;
  std::function<void()> on_render;
  node.store.with_render_handler([&](std::span<const store::RenderRow>) -> base::Status {
    if (on_render) std::exchange(on_render, {})();
    return {};
  });

  std::future<PersistenceResult<void>> writer;
  auto writes = [&, back = page_back.get_future()]() -> PersistenceResult<void> {
    store::RootTurn turn = node.store.lock_root(g1.hash);
    first_turn_taken.set_value();
    // Runs while the page waits outside its unit for the turn.
    if (auto r = put_unit(id_of(0x42)); !r.ok()) return r;
    store::RootTurn next = node.store.lock_root(g2.hash);
    turn.unlock();
    if (back.wait_for(10s) != std::future_status::ready) return PersistenceError::backend("no page");
    // Waits for the storage the page holds again.
    return put_unit(id_of(0x43));
  };
  auto page_body = [&]() -> PersistenceResult<void> {
    EXPECT_EQ(node.inject(before).kind, InjectOutcome::Kind::Accepted);
    writer = std::async(std::launch::async, std::move(writes));
    EXPECT_EQ(first_turn_taken.get_future().wait_for(10s), std::future_status::ready);
    on_render = [&] { page_back.set_value(); };
    EXPECT_EQ(node.inject(first).kind, InjectOutcome::Kind::Accepted);
    EXPECT_EQ(node.inject(second).kind, InjectOutcome::Kind::Accepted);
    return {};
  };
  auto paged = std::async(std::launch::async, [&] { return node.sql->in_transaction(page_body); });
  const auto page = within_a_minute(paged, "the page and the writer wait for each other");
  ASSERT_TRUE(page.ok()) << page.error().text();
  ASSERT_TRUE(writer.get().ok());
  for (const auto* e : {&before, &first, &second}) EXPECT_TRUE(node.logged(e->hash));
  EXPECT_EQ(node.doc(g1.hash)->prev_edit, first.hash);
  EXPECT_EQ(node.doc(g2.hash)->prev_edit, second.hash);
  EXPECT_TRUE(node.doc(id_of(0x42)));
  EXPECT_TRUE(node.doc(id_of(0x43)));
}

}  // namespace
}  // namespace inbound_test
