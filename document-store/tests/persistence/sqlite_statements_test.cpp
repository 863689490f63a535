// How a persistence call runs: on the caller's thread, whoever the caller
// is, with the connection's kept prepared statements, which are left reset
// between calls (no transaction stays open behind the caller).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "sql_test_support.hpp"
#include "document-store/sqlite.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace {

using namespace persistence_test;
using cbor::CborValue;
using sqlite::SqlitePersistence;

// Statements the connection holds, and how many of them are mid-run.
struct StatementCount {
  int total = 0;
  int busy = 0;
};
StatementCount statements_of(const std::shared_ptr<SqlitePersistence>& p) {
  auto guard = p->connection()->mutex().lock();
  StatementCount c;
  for (sqlite3_stmt* st = sqlite3_next_stmt(p->connection()->handle(), nullptr); st != nullptr;
       st = sqlite3_next_stmt(p->connection()->handle(), st)) {
    ++c.total;
    if (sqlite3_stmt_busy(st)) ++c.busy;
  }
  return c;
}

TEST(SqliteStatements, CallsReuseKeptStatementsAndLeaveNoneMidRun) {
  sorv_test::TempDir dir;
  auto db = SqlitePersistence::open_encrypted(dir / "ds.db", secret_of(3));
  ASSERT_TRUE(db.ok()) << db.error().text();
  auto p = *db;
  auto doc = doc_of({{"title", CborValue::text("t")}});
  ASSERT_TRUE(p->put_document(id_of(1), {doc, {}, std::nullopt}).ok());
  ASSERT_TRUE(p->get_document(id_of(1)).ok());
  ASSERT_TRUE(p->get_document(id_of(2)).ok());  // no row: the read ends early
  ASSERT_TRUE(p->ban_root(id_of(5)).ok());
  ASSERT_TRUE(p->is_banned(id_of(5)).ok());
  const StatementCount after_first = statements_of(p);
  EXPECT_EQ(after_first.total, 4);
  EXPECT_EQ(after_first.busy, 0);

  for (uint8_t i = 10; i < 30; ++i) {
    ASSERT_TRUE(p->put_document(id_of(i), {doc, {}, std::nullopt}).ok());
    auto got = p->get_document(id_of(i));
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->doc, doc);
    ASSERT_TRUE(p->is_banned(id_of(i)).ok());
  }
  const StatementCount later = statements_of(p);
  EXPECT_EQ(later.total, after_first.total);
  EXPECT_EQ(later.busy, 0);

  // A read left at its first row would hold the file's read lock: another
  // connection can still write right after every call.
  const auto key = key_of(3);
  RawDb other(dir / "ds.db", &key);
  ASSERT_EQ(other.exec("INSERT INTO _ds_bans (root) VALUES (zeroblob(32))"), SQLITE_OK) << other.last_error();
  auto banned = p->all_bans();
  ASSERT_TRUE(banned.ok()) << banned.error().text();
  EXPECT_EQ(banned->size(), 2u);
}

TEST(SqliteStatements, KeptStatementsFollowSchemaChanges) {
  sorv_test::TempDir dir;
  auto db = SqlitePersistence::open_encrypted(dir / "ds.db", secret_of(4));
  ASSERT_TRUE(db.ok());
  auto p = *db;
  ASSERT_TRUE(p->ban_root(id_of(1)).ok());
  ASSERT_TRUE(p->is_banned(id_of(1)).ok());
  // Another connection rebuilds the table the kept statements were made for.
  const auto key = key_of(4);
  {
    RawDb other(dir / "ds.db", &key);
    ASSERT_EQ(other.exec("DROP TABLE _ds_bans"), SQLITE_OK) << other.last_error();
    ASSERT_EQ(other.exec("CREATE TABLE _ds_bans (root BLOB PRIMARY KEY, note TEXT)"), SQLITE_OK) << other.last_error();
  }
  auto banned = p->is_banned(id_of(1));
  ASSERT_TRUE(banned.ok()) << banned.error().text();
  EXPECT_FALSE(*banned);
  ASSERT_TRUE(p->ban_root(id_of(1)).ok());
  EXPECT_TRUE(*p->is_banned(id_of(1)));
}

// A job runs on its caller's thread, a task worker's too: it never waits
// for a thread of a pool. Errors read the same either way.
TEST(SqliteStatements, RunsOnTheCallersThread) {
  sorv_test::TempDir dir;
  auto db = SqlitePersistence::open_encrypted(dir / "ds.db", secret_of(5));
  ASSERT_TRUE(db.ok());
  auto p = *db;
  auto on_own_thread = [&p] {
    auto r = p->run_blocking<std::thread::id>(
        [](sqlite3*) -> sqlite::EngineResult<std::thread::id> { return std::this_thread::get_id(); });
    return r.ok() && *r == std::this_thread::get_id();
  };
  EXPECT_TRUE(on_own_thread());
  auto from_task = base::block_on(base::Runtime::global().spawn(on_own_thread));
  ASSERT_TRUE(from_task.ok());
  EXPECT_TRUE(*from_task);

  auto thrown = base::block_on(base::Runtime::global().spawn([&] {
    return p->run_blocking<int>([](sqlite3*) -> sqlite::EngineResult<int> { throw std::runtime_error("boom"); })
        .error()
        .text();
  }));
  ASSERT_TRUE(thrown.ok());
  EXPECT_EQ(*thrown, "backend: spawn_blocking: task panicked: boom");
  EXPECT_TRUE(p->is_banned(id_of(1)).ok());
}

// A received page holds the document store in a transaction while it
// writes the rendered tables through another connection. Meanwhile more
// calls wait for the document store than the blocking pool has threads.
// The page's write must not wait for a pool thread: were every one taken
// by a call waiting for the store the page holds, nothing would move again.
TEST(SqliteStatements, AHolderOfOneConnectionReachesAnotherWhileMoreThanAPoolWaitForTheFirst) {
  sorv_test::TempDir dir;
  auto ds = SqlitePersistence::open_encrypted(dir / "ds.db", secret_of(5));
  auto rendered = SqlitePersistence::open_encrypted(dir / "rendered.db", secret_of(6));
  ASSERT_TRUE(ds.ok() && rendered.ok());
  std::promise<void> holding, go;
  auto holding_now = holding.get_future();
  auto go_now = go.get_future().share();
  auto page = base::Runtime::global().spawn([&] {
    return (*ds)->in_transaction([&]() -> store::PersistenceResult<void> {
      holding.set_value();
      go_now.wait();
      auto other = (*rendered)->is_banned(id_of(2));
      if (!other.ok()) return std::move(other).error();
      return {};
    });
  });
  holding_now.wait();

  constexpr size_t kPoolThreads = base::BlockingPool::kDefaultMaxThreads;
  std::vector<std::future<bool>> waiting;
  for (size_t i = 0; i < kPoolThreads + 8; ++i)
    waiting.push_back(base::Runtime::global().spawn([&] { return (*ds)->is_banned(id_of(1)).ok(); }));
  // Every pool thread's worth of calls queued for the store.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((*ds)->connection()->mutex().waiters() < kPoolThreads && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_GE((*ds)->connection()->mutex().waiters(), kPoolThreads);
  go.set_value();

  ASSERT_EQ(page.wait_for(std::chrono::seconds(120)), std::future_status::ready)
      << "the page's write waited for a thread of a pool every thread of which waits for the page";
  EXPECT_TRUE(page.get().ok());
  for (auto& w : waiting) EXPECT_TRUE(w.get());
}

}  // namespace
