// The sync cursors in `sync_progress.db`: what get, set and flush keep in
// memory and in the file, across restarts (a second open of the same file),
// through a failed write and an unreadable table, and how opening fails.
#include "sorv-app-base/sync_progress.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace app_base {
namespace {

using base::Bytes;

// Fills all 32 bytes with one value, so two keys differ exactly when their fill does.
base::SecretBytes<32> key_of(uint8_t fill) {
  const Bytes k(32, fill);
  return base::SecretBytes<32>(k.data());
}

// One line of the table as the file holds it: ids in hex text and the cursor as SQLite's signed
// 64-bit integer.
struct Row {
  std::string uid, root, peer;
  int64_t since = 0;
  bool operator==(const Row&) const = default;
};

// GoogleTest finds this by argument lookup and prints rows as text when a comparison fails; it has
// to stay in the namespace of Row.
void PrintTo(const Row& r, std::ostream* os) { *os << r.uid << ":" << r.root << ":" << r.peer << "=" << r.since; }

// Runs `sql` on the store's connection, under its lock.
void run(const SyncProgress& p, const std::string& sql) {
  auto guard = p.connection()->mutex().lock();
  // A failing ASSERT leaves this helper but not the test that called it, which carries on with the
  // failure recorded.
  ASSERT_TRUE(sqlite::exec_batch(p.connection()->handle(), sql.c_str()).ok()) << sql;
}

std::vector<Row> rows_of(const SyncProgress& p) {
  auto guard = p.connection()->mutex().lock();
  sqlite3_stmt* st = nullptr;
  // Reads the table itself, past the cursors kept in memory. The sorting gives the tests a fixed
  // order to compare with.
  EXPECT_EQ(sqlite3_prepare_v2(p.connection()->handle(),
                               "SELECT uid, root, peer, since FROM _ds_sync_progress ORDER BY uid, root, peer", -1,
                               &st, nullptr),
            SQLITE_OK);
  std::vector<Row> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // SQLite's text pointer lasts until the next step, so each column is copied into a string. The
    // table's columns are NOT NULL, hence no null check.
    auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
    out.push_back(Row{text(0), text(1), text(2), sqlite3_column_int64(st, 3)});
  }
  sqlite3_finalize(st);
  return out;
}

// Every statement the connection starts while it lives.
class StatementTrace {
 public:
  explicit StatementTrace(const SyncProgress& p) : db_(p.connection()->handle()) {
    // SQLite keeps the address of this object for its callback, so the trace must stay in place
    // while it is registered.
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementTrace::record, this);
  }
  // An empty mask and a null callback end the tracing before the object goes.
  ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  std::vector<std::string> statements;

 private:
  static int record(unsigned, void* self, void*, void* sql) {
    // For this event SQLite passes the SQL text last, with its placeholders unexpanded, so an
    // insert appears with question marks instead of values. The text is copied, as it belongs to
    // the statement.
    static_cast<StatementTrace*>(self)->statements.emplace_back(static_cast<const char*>(sql));
    return 0;
  }
  sqlite3* db_;
};

struct Progress : ::testing::Test {
  sorv_test::TempDir dir;
  const Bytes uid = Bytes(32, 0x0a);
  const base::Id32 root = [] {
    base::Id32 r;
    r.fill(0xb1);
    return r;
  }();
  const base::Id32 other_root = [] {
    base::Id32 r;
    r.fill(0xc2);
    return r;
  }();
  const std::string peer = "0a0a>1b1b@2c2c/3d3d/quorin";

  // Opens the same file with the same key on each call, so a second call plays the part of a
  // restart. A failure is recorded and gives null, which callers assert on.
  std::shared_ptr<SyncProgress> open() {
    auto p = SyncProgress::open(dir.path(), key_of(7));
    EXPECT_TRUE(p.ok()) << p.error().text;
    return p.ok() ? std::move(p).value() : nullptr;
  }
  Row row(uint64_t since, const std::string& p, base::ByteView u) const {
    // The cast to signed mirrors the column: a cursor of 2^63 or more becomes a negative number.
    return Row{base::to_hex(u), base::to_hex(root), p, static_cast<int64_t>(since)};
  }
  Row row(uint64_t since) const { return row(since, peer, uid); }
};

TEST_F(Progress, CursorsInMemoryAndInTheFile) {
  const std::string colons = "a:b>c@d/e/proto:with:colons";
  const Bytes short_uid(16, 0xab);
  // Just above the range of a signed 64-bit integer, to show that the sign bit survives the file.
  const uint64_t high = (uint64_t(1) << 63) + 5;
  struct Case {
    std::string name;
    // The pointer is passed by reference so that a case can put a newly opened store in its place.
    // The new one is opened before the old one is released.
    std::function<void(Progress&, std::shared_ptr<SyncProgress>&)> run;
  };
  const std::vector<Case> cases = {
      {"an unknown triple is 0",
       [](Progress& f, auto& p) {
         EXPECT_EQ(p->get(f.uid, f.root, f.peer), 0u);
         p->set(f.uid, f.root, f.peer, 9);
         // Another root, and then a peer one character longer, both miss: a cursor belongs to the
         // exact triple.
         EXPECT_EQ(p->get(f.uid, f.other_root, f.peer), 0u);
         EXPECT_EQ(p->get(f.uid, f.root, f.peer + "x"), 0u);
       }},
      {"set is seen at once, written only by flush",
       [](Progress& f, auto& p) {
         p->set(f.uid, f.root, f.peer, 5);
         EXPECT_EQ(p->get(f.uid, f.root, f.peer), 5u);
         // The row is still absent although get already answers 5; memory is ahead of the file
         // until flush.
         EXPECT_TRUE(rows_of(*p).empty());
         p->flush();
         EXPECT_EQ(rows_of(*p), std::vector{f.row(5)});
       }},
      {"a smaller cursor replaces a larger one",
       [](Progress& f, auto& p) {
         p->set(f.uid, f.root, f.peer, 5);
         p->flush();
         p->set(f.uid, f.root, f.peer, 3);
         EXPECT_EQ(p->get(f.uid, f.root, f.peer), 3u);
         p->flush();
         EXPECT_EQ(rows_of(*p), std::vector{f.row(3)});
       }},
      {"two sets between flushes make one row",
       [](Progress& f, auto& p) {
         p->set(f.uid, f.root, f.peer, 1);
         p->set(f.uid, f.root, f.peer, 2);
         // Tracing starts after the sets, which have already loaded the table. What remains is the
         // flush: one transaction with a single insert for the two sets.
         StatementTrace trace(*p);
         p->flush();
         EXPECT_EQ(trace.statements,
                   (std::vector<std::string>{"BEGIN DEFERRED",
                                             "INSERT OR REPLACE INTO _ds_sync_progress (uid, root, peer, since)\n"
                                             "VALUES (?, ?, ?, ?)",
                                             "COMMIT"}));
         EXPECT_EQ(rows_of(*p), std::vector{f.row(2)});
       }},
      {"a flush without changes starts no transaction",
       [](Progress& f, auto& p) {
         StatementTrace trace(*p);
         p->flush();
         p->set(f.uid, f.root, f.peer, 4);
         p->flush();
         const size_t after_write = trace.statements.size();
         p->flush();
         EXPECT_EQ(trace.statements.size(), after_write);
         // The table is read after the trace began, so opening the store does not load the
         // cursors; first use does.
         EXPECT_EQ(trace.statements.front(), "SELECT uid, root, peer, since FROM _ds_sync_progress");
       }},
      {"a peer text with colons survives a restart whole",
       [colons](Progress& f, auto& p) {
         p->set(f.uid, f.root, colons, 11);
         p->flush();
         EXPECT_EQ(rows_of(*p), std::vector{f.row(11, colons, f.uid)});
         p = f.open();
         EXPECT_EQ(p->get(f.uid, f.root, colons), 11u);
       }},
      {"a 16-byte uid is 32 lowercase digits",
       [short_uid](Progress& f, auto& p) {
         p->set(short_uid, f.root, f.peer, 6);
         p->flush();
         const auto rows = rows_of(*p);
         ASSERT_EQ(rows.size(), 1u);
         std::string ab, b1;
         // Sixteen bytes of 0xab make 32 digits, and the 32 bytes of the root make 64.
         for (int i = 0; i < 16; ++i) ab += "ab";
         for (int i = 0; i < 32; ++i) b1 += "b1";
         EXPECT_EQ(rows[0].uid, ab);
         EXPECT_EQ(rows[0].root, b1);
       }},
      {"after a restart an unflushed cursor is the last flushed one or 0",
       [](Progress& f, auto& p) {
         p->set(f.uid, f.root, f.peer, 5);
         p->flush();
         p->set(f.uid, f.root, f.peer, 8);
         p->set(f.uid, f.other_root, f.peer, 3);
         // The values 8 and 3 were set but not flushed. The new store finds the 5 in the file, and
         // nothing for the other root.
         p = f.open();
         EXPECT_EQ(p->get(f.uid, f.root, f.peer), 5u);
         EXPECT_EQ(p->get(f.uid, f.other_root, f.peer), 0u);
       }},
      {"a cursor from 2^63 is stored negative and comes back unchanged",
       [high](Progress& f, auto& p) {
         p->set(f.uid, f.root, f.peer, high);
         p->flush();
         const auto rows = rows_of(*p);
         ASSERT_EQ(rows.size(), 1u);
         // 2^63 + 5 read as signed is -2^63 + 5. Reading it back as unsigned restores the original
         // number.
         EXPECT_EQ(rows[0].since, INT64_MIN + 5);
         p = f.open();
         EXPECT_EQ(p->get(f.uid, f.root, f.peer), high);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory. The store of the previous case ended with its turn
    // of the loop, so no open connection is left on the file.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    auto p = open();
    ASSERT_TRUE(p);
    c.run(*this, p);
  }
}

TEST_F(Progress, AFailedWriteIsWrittenAgainWithTheNewerCursor) {
  auto p = open();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->get(uid, root, peer), 0u);  // loaded, so the trigger sees only writes
  // A temporary trigger belongs to this connection and aborts each insert with its own text, which
  // then shows up in the logged line.
  run(*p, "CREATE TEMP TRIGGER refuse BEFORE INSERT ON _ds_sync_progress BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  p->set(uid, root, peer, 5);
  p->set(uid, other_root, peer, 4);
  {
    sorv_test::CaptureStderr err;
    p->flush();
    EXPECT_EQ(err.lines(), std::vector<std::string>{"[sync_progress] flush failed: disk says no"});
  }
  // Neither cursor reached the table, while memory still answers 5. A failed write loses nothing
  // that was set.
  EXPECT_TRUE(rows_of(*p).empty());
  EXPECT_EQ(p->get(uid, root, peer), 5u);
  run(*p, "DROP TRIGGER refuse");
  // Only the first root gets a newer cursor. The 4 of the other root is not set again, so finding
  // it in the table shows that it stayed due from the failed flush.
  p->set(uid, root, peer, 7);
  p->flush();
  Row other = row(4);
  other.root = base::to_hex(other_root);
  // The rows come sorted by root, so b1 stands before c2.
  EXPECT_EQ(rows_of(*p), (std::vector<Row>{row(7), other}));
}

TEST_F(Progress, AnUnreadableTableAnswersZeroAndDropsEverySet) {
  {
    auto first = open();
    ASSERT_TRUE(first);
    // SQLite keeps text that is no number as text even in an INTEGER column, so this row is stored
    // and fails later, when it is loaded. The scope closes the first store before the second
    // opens.
    run(*first, "INSERT INTO _ds_sync_progress VALUES ('0a', '" + base::to_hex(root) + "', 'p', 'soon')");
  }
  auto p = open();
  ASSERT_TRUE(p);
  const std::string line = "[sync_progress] load failed: column `since` is not an integer in _ds_sync_progress";
  sorv_test::CaptureStderr err;
  EXPECT_EQ(p->get(uid, root, peer), 0u);
  p->set(uid, root, peer, 4);
  EXPECT_EQ(p->get(uid, root, peer), 0u);
  p->flush();
  // Four calls leave three equal lines, so the failure is not remembered after the first one:
  // loading is tried again. The dropped set also leaves nothing that flush would report as a
  // failed write.
  EXPECT_EQ(err.lines(), (std::vector<std::string>{line, line, line}));
}

TEST_F(Progress, TheTableIsCreatedWithItsStatement) {
  auto p = open();
  ASSERT_TRUE(p);
  auto guard = p->connection()->mutex().lock();
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(p->connection()->handle(), "SELECT type, name, sql FROM sqlite_master", -1, &st, nullptr),
            SQLITE_OK);
  std::vector<std::string> objects;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string o;
    for (int i = 0; i < 3; ++i) {
      const auto* t = sqlite3_column_text(st, i);
      // The index that SQLite makes for the primary key has a null sql column, which becomes an
      // empty text here, hence the trailing bar in the expected line.
      o += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "");
    }
    objects.push_back(o);
  }
  sqlite3_finalize(st);
  // SQLite keeps the statement's text without its IF NOT EXISTS.
  EXPECT_EQ(objects, (std::vector<std::string>{
                         "table|_ds_sync_progress|CREATE TABLE _ds_sync_progress (\n"
                         "uid   TEXT NOT NULL,\n"
                         "root  TEXT NOT NULL,\n"
                         "peer  TEXT NOT NULL,\n"
                         "since INTEGER NOT NULL,\n"
                         "PRIMARY KEY (uid, root, peer)\n"
                         ")",
                         "index|sqlite_autoindex__ds_sync_progress_1|"}));
}

TEST_F(Progress, OpeningFails) {
  // Creates the file with key 7 first. Without it, the case with key 8 would find no file to be
  // refused.
  ASSERT_TRUE(open());
  struct Case {
    std::string name;
    std::filesystem::path dir;
    uint8_t key;
    std::string error;
  };
  // The first case has the right path and the wrong key, the second the right key and a directory
  // that does not exist. Opening reports the second and does not create the directory.
  const std::vector<Case> cases = {
      {"another app's key", dir.path(), 8, std::string("open sync_progress.db: ") + sqlite::kNotReadableMessage},
      {"no state directory", dir.path() / "missing", 7, "open sync_progress.db: unable to open database file"},
  };
  for (const auto& c : cases) {
    auto p = SyncProgress::open(c.dir, key_of(c.key));
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().text, c.error) << c.name;
  }
}

}  // namespace
}  // namespace app_base
