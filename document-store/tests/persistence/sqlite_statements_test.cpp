// How a persistence call runs: on the caller's thread unless the caller is
// a task worker, with the connection's kept prepared statements, which are
// left reset between calls (no transaction stays open behind the caller).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <thread>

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

TEST(SqliteStatements, RunsOnTheCallersThreadExceptOnATaskWorker) {
  sorv_test::TempDir dir;
  auto db = SqlitePersistence::open_encrypted(dir / "ds.db", secret_of(5));
  ASSERT_TRUE(db.ok());
  auto p = *db;
  auto job_thread = [&p] {
    auto r = p->run_blocking<std::thread::id>(
        [](sqlite3*) -> sqlite::EngineResult<std::thread::id> { return std::this_thread::get_id(); });
    return r.ok() ? *r : std::thread::id();
  };
  EXPECT_EQ(job_thread(), std::this_thread::get_id());

  // A task worker hands the job to the blocking pool and waits.
  auto from_task = base::block_on(base::Runtime::global().spawn([&] {
    const std::thread::id ran = job_thread();
    return ran != std::this_thread::get_id() && ran != std::thread::id();
  }));
  ASSERT_TRUE(from_task.ok());
  EXPECT_TRUE(*from_task);

  // Errors read the same on both paths.
  auto thrown = base::block_on(base::Runtime::global().spawn([&] {
    return p->run_blocking<int>([](sqlite3*) -> sqlite::EngineResult<int> { throw std::runtime_error("boom"); })
        .error()
        .text();
  }));
  ASSERT_TRUE(thrown.ok());
  EXPECT_EQ(*thrown, "backend: spawn_blocking: task panicked: boom");
  EXPECT_TRUE(p->is_banned(id_of(1)).ok());
}

}  // namespace
