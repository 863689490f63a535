// Opening and keying ds.db, its schema, and the plaintext export.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/hex.hpp"
#include "sql_test_support.hpp"
#include "document-store/settle.hpp"
#include "document-store/sqlite.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/capture_stderr.hpp"

namespace {

using namespace persistence_test;
using cbor::CborValue;
using sqlite::SqlitePersistence;

// Opens databases with and without a key, damages or mismatches them, and checks both the error
// text and what is left on disk. Each test works in its own temporary folder, writes through the
// store or a bare connection, and then looks at the result from outside: with a second raw
// connection, with the sqlite3 tool, or by comparing file bytes before and after. The remaining
// tests cover how key text is wiped, how jobs from several threads and failing jobs end, the
// plaintext export, and settling WAL databases before exit. Handles are scoped so that a writer is
// gone before its file is read or compared.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The schema is compared as exact text, so a change to a table, index or trigger statement has to
// be made in the expected list as well. The ban written first serves as the row that must survive
// the second open.
TEST(DsOpen, CreatesTheExactSchemaAndKeepsRowsOnReopen) {
  sorv_test::TempDir dir;
  const auto path = dir / "ds.db";
  {
    auto db = SqlitePersistence::open_encrypted(path, secret_of(1));
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_TRUE((*db)->ban_root(id_of(9)).ok());
  }
  const auto key = key_of(1);
  {
    // The raw connection gets its key from key_of(1) while the store got secret_of(1). Both have
    // to stand for the same bytes, or none of the reads below would work.
    RawDb raw(path, &key);
    // Names, kinds and statements as the schema script writes them (the
    // engine keeps each statement's text without IF NOT EXISTS).
    const std::vector<std::string> expected = {
        "index|idx_documents_parent|CREATE INDEX idx_documents_parent ON _ds_documents "
        "(json_extract(doc, '$.parent.__buf'))",
        "index|idx_documents_type|CREATE INDEX idx_documents_type ON _ds_documents (json_extract(doc, '$._type'))",
        "index|idx_forum_log_hash|CREATE INDEX idx_forum_log_hash ON _ds_forum_log (hash)",
        "index|idx_log_received|CREATE INDEX idx_log_received ON _ds_log (received_at)",
        "index|idx_log_root_received|CREATE INDEX idx_log_root_received ON _ds_log (root, received_at)",
        "index|idx_log_root_time|CREATE INDEX idx_log_root_time ON _ds_log (root, time)",
        "index|idx_trash_group|CREATE INDEX idx_trash_group ON _ds_trash (grp)",
        "index|idx_trash_parent|CREATE INDEX idx_trash_parent ON _ds_trash "
        "(CASE WHEN json_valid(doc) THEN json_extract(doc, '$.parent.__buf') END)",
        "table|_ds_bans|CREATE TABLE _ds_bans (root BLOB PRIMARY KEY)",
        "table|_ds_documents|CREATE TABLE _ds_documents (hash BLOB PRIMARY KEY, doc TEXT NOT NULL, luid BLOB NOT "
        "NULL, prev_edit BLOB)",
        "table|_ds_forum_log|CREATE TABLE _ds_forum_log (forum TEXT NOT NULL, received_at INTEGER NOT NULL, hash "
        "BLOB NOT NULL, root BLOB NOT NULL, PRIMARY KEY (forum, received_at, hash)) WITHOUT ROWID",
        "table|_ds_log|CREATE TABLE _ds_log (hash BLOB PRIMARY KEY, prev BLOB, root BLOB NOT NULL, doc_type TEXT, "
        "time INTEGER NOT NULL, received_at INTEGER NOT NULL, cbor BLOB NOT NULL, signed BLOB)",
        "table|_ds_trash|CREATE TABLE _ds_trash (root BLOB PRIMARY KEY, doc TEXT NOT NULL, luid BLOB NOT NULL, "
        "prev_edit BLOB, doc_type TEXT, deleted_by BLOB NOT NULL, deleted_at INTEGER NOT NULL, grp BLOB NOT NULL)",
        "trigger|_ds_forum_log_document|CREATE TRIGGER _ds_forum_log_document AFTER INSERT ON _ds_documents WHEN "
        "typeof(json_extract(NEW.doc, '$.forum.__buf')) = 'text' BEGIN INSERT INTO _ds_forum_log (forum, "
        "received_at, hash, root) SELECT json_extract(NEW.doc, '$.forum.__buf'), g.received_at, g.hash, g.root FROM "
        "_ds_log g WHERE g.root = NEW.hash AND NOT EXISTS (SELECT 1 FROM _ds_forum_log x WHERE x.forum = "
        "json_extract(NEW.doc, '$.forum.__buf') AND x.received_at = g.received_at AND x.hash = g.hash); END",
        "trigger|_ds_forum_log_edit|CREATE TRIGGER _ds_forum_log_edit AFTER UPDATE OF doc ON _ds_documents WHEN "
        "typeof(json_extract(NEW.doc, '$.forum.__buf')) = 'text' BEGIN INSERT INTO _ds_forum_log (forum, "
        "received_at, hash, root) SELECT json_extract(NEW.doc, '$.forum.__buf'), g.received_at, g.hash, g.root FROM "
        "_ds_log g WHERE g.root = NEW.hash AND NOT EXISTS (SELECT 1 FROM _ds_forum_log x WHERE x.forum = "
        "json_extract(NEW.doc, '$.forum.__buf') AND x.received_at = g.received_at AND x.hash = g.hash); END",
        "trigger|_ds_forum_log_entry|CREATE TRIGGER _ds_forum_log_entry AFTER INSERT ON _ds_log BEGIN INSERT INTO "
        "_ds_forum_log (forum, received_at, hash, root) SELECT f.forum, NEW.received_at, NEW.hash, NEW.root FROM "
        "(SELECT CASE WHEN json_valid(d.doc) THEN json_extract(d.doc, '$.forum.__buf') END AS forum FROM "
        "_ds_documents d WHERE d.hash = NEW.root) f WHERE typeof(f.forum) = 'text' AND NOT EXISTS (SELECT 1 FROM "
        "_ds_forum_log x WHERE x.forum = f.forum AND x.received_at = NEW.received_at AND x.hash = NEW.hash); END",
        "trigger|_ds_forum_log_gone|CREATE TRIGGER _ds_forum_log_gone AFTER DELETE ON _ds_log BEGIN DELETE FROM "
        "_ds_forum_log WHERE hash = OLD.hash; END",
    };
    // The query sorts by type and then name, and the vectors are compared element by element, so
    // new entries belong in the list in that order. Indexes that SQLite makes by itself for a BLOB
    // PRIMARY KEY have no statement text, and the NULL test keeps them out.
    EXPECT_EQ(raw.column("SELECT type || '|' || name || '|' || sql FROM sqlite_master WHERE sql IS NOT NULL "
                         "ORDER BY type, name"),
              expected);
    // Rollback journal: no journal setting is issued.
    EXPECT_EQ(raw.column("PRAGMA journal_mode;"), std::vector<std::string>{"delete"});
  }
  // This open meets a schema that is already complete, so creating it must tolerate existing
  // objects and must not empty the tables.
  auto again = SqlitePersistence::open_encrypted(path, secret_of(1));
  ASSERT_TRUE(again.ok()) << again.error().text();
  auto banned = (*again)->is_banned(id_of(9));
  ASSERT_TRUE(banned.ok());
  EXPECT_TRUE(banned.value());
}

// A database cut to less than one page is what damage leaves behind; the
// engine alone would take it for a new database and write over it.
TEST(DsOpen, AFileShorterThanOnePageIsRefusedByNameAndLeftAsItWas) {
  sorv_test::TempDir dir;
  // A real encrypted database supplies the bytes, so each cut file is a true prefix of one and not
  // invented content.
  const auto whole_path = dir / "whole.db";
  {
    auto db = SqlitePersistence::open_encrypted(whole_path, secret_of(1));
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_TRUE((*db)->ban_root(id_of(9)).ok());
  }
  const std::string whole = file_bytes(whole_path);
  // Without this guard, a database of one page or less could make a cut the same as the whole
  // file, or read past the end of the string in the write below.
  ASSERT_GT(whole.size(), sqlite::kDatabasePageSize);
  struct Case {
    const char* file;
    size_t length;
    bool keyed;
  };
  // The lengths run from a single byte to 4095, one byte short of the 4096-byte page named in the
  // error. File name and flag together choose the way in: ds.db with the flag goes through
  // open_encrypted, rendered.db through open_connection, and ds.db without the flag through the
  // unkeyed open.
  for (const Case& c : {Case{"ds.db", 1, true}, Case{"ds.db", 100, true}, Case{"ds.db", 4095, true},
                        Case{"ds.db", 1, false}, Case{"rendered.db", 1, true}, Case{"rendered.db", 4095, true}}) {
    SCOPED_TRACE(std::string(c.file) + " cut to " + std::to_string(c.length));
    sorv_test::TempDir state;
    const auto path = state / c.file;
    {
      std::ofstream out(path, std::ios::binary);
      out.write(whole.data(), static_cast<std::streamsize>(c.length));
    }
    const std::string cut = file_bytes(path);
    // The store reports through text() and the bare connection through message. Both land in this
    // string so that the same checks serve all three ways of opening.
    std::string error;
    if (c.keyed && std::string(c.file) == "ds.db") {
      auto db = SqlitePersistence::open_encrypted(path, secret_of(1));
      ASSERT_FALSE(db.ok());
      error = db.error().text();
    } else if (c.keyed) {
      // No key has been given at this point, so the refusal comes from opening the connection
      // itself and not from a failed decryption.
      auto db = sqlite::open_connection(path);
      ASSERT_FALSE(db.ok());
      error = db.error().message;
    } else {
      auto db = SqlitePersistence::open(path);
      ASSERT_FALSE(db.ok());
      error = db.error().text();
    }
    // A substring search is used because the store puts its own prefix before the message while
    // the bare connection does not. For the 4095-byte cut the text must contain the path followed
    // by " is damaged: 4095".
    EXPECT_NE(error.find(path.string() + " is damaged: " + std::to_string(c.length)), std::string::npos) << error;
    EXPECT_NE(error.find("less than one 4096-byte page"), std::string::npos) << error;
    EXPECT_EQ(file_bytes(path), cut);
    // The cut file is the one entry the folder may hold, so a journal or any other side file would
    // raise the count to 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state.path()), {}), 1) << "no journal beside it";
  }
  // An empty file is a database never written: it opens as a new one.
  sorv_test::TempDir state;
  { std::ofstream out(state / "ds.db", std::ios::binary); }
  auto fresh = SqlitePersistence::open_encrypted(state / "ds.db", secret_of(1));
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
}

TEST(DsOpen, UnreadableFilesGiveTheReadabilityMessageAndStayUntouched) {
  // A wrong key and a plaintext file must give the same message, since the engine cannot tell them
  // apart: in both cases the first page does not decrypt to a database.
  const std::string expected = std::string("backend: open encrypted: ") + sqlite::kNotReadableMessage;
  struct Case {
    const char* name;
    bool plaintext;
  };
  // Both files are later opened with secret_of(2). The first was written under secret_of(1), the
  // second by a raw connection without a key.
  for (const Case& c : {Case{"another key", false}, Case{"plaintext file", true}}) {
    SCOPED_TRACE(c.name);
    sorv_test::TempDir dir;
    const auto path = dir / "ds.db";
    if (c.plaintext) {
      RawDb raw(path);
      ASSERT_EQ(raw.exec("CREATE TABLE old(a); INSERT INTO old VALUES (1);"), SQLITE_OK);
    } else {
      auto db = SqlitePersistence::open_encrypted(path, secret_of(1));
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE((*db)->ban_root(id_of(1)).ok());
    }
    // Read only after the writer's scope has ended, so that closing the writer cannot change the
    // file between the two snapshots.
    const std::string before = file_bytes(path);
    // The capture has to start before the open, because diagnostics would be printed during the
    // attempt.
    sorv_test::CaptureStderr captured;
    auto db = SqlitePersistence::open_encrypted(path, secret_of(2));
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().text(), expected);
    // SQLCipher's own diagnostics do not reach stderr.
    EXPECT_EQ(captured.text(), "");
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "ds.db-journal"));
  }
}

TEST(DsOpen, OpenFailureAndUnkeyedOpen) {
  sorv_test::TempDir dir;
  // Two folder levels are missing. The open must fail and not create them, and the text carries
  // the "open encrypted" prefix, where the unkeyed open at the end of the test says just "open".
  auto missing = SqlitePersistence::open_encrypted(dir / "no" / "such" / "ds.db", secret_of(1));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "backend: open encrypted: unable to open database file");
  auto plain = SqlitePersistence::open(dir / "plain.db");
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  ASSERT_TRUE((*plain)->ban_root(id_of(3)).ok());
  RawDb raw(dir / "plain.db");  // readable without any key
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM _ds_bans;"), 1);
  auto missing_plain = SqlitePersistence::open(dir / "no" / "ds.db");
  ASSERT_FALSE(missing_plain.ok());
  EXPECT_EQ(missing_plain.error().text(), "backend: open: unable to open database file");
}

// Records every wipe and checks the memory is zero afterwards.
struct WipeLog {
  // One wipe as seen from both sides: the bytes that were there, how many were covered, and
  // whether all of them read zero afterwards.
  struct Call {
    std::string before;
    size_t size;
    bool zero_after;
  };
  std::vector<Call> calls;
  // The returned function keeps a pointer to this log, so the log must outlive every use of it.
  // The contents are copied before the wipe because they are gone after it, and the zero check
  // reads the memory while it is still allocated, inside the call.
  sqlite::WipeFn fn() {
    return [this](void* p, size_t n) {
      std::string before(static_cast<const char*>(p), n);
      base::secure_wipe(p, n);
      bool zero = true;
      for (size_t i = 0; i < n; ++i) zero = zero && static_cast<const char*>(p)[i] == 0;
      calls.push_back({std::move(before), n, zero});
    };
  }
};

TEST(DsOpen, KeyStatementIsExactAndWipedOnEveryPath) {
  sorv_test::TempDir dir;
  // The first two key bytes are 0x0a and 0xff, so the text must begin "0aff". That shows a leading
  // zero digit is kept and letters are lower case.
  base::Bytes key_bytes(32, 0x0a);
  key_bytes[1] = 0xff;
  const base::SecretBytes<32> key(key_bytes.data());
  const std::string hex = base::to_hex(key_bytes);
  ASSERT_EQ(hex.substr(0, 4), "0aff");
  const std::string statement = "PRAGMA key = \"x'" + hex + "'\";";

  struct Case {
    const char* name;
    bool plaintext_file;
    bool ok;
  };
  // The second case puts a plaintext database under the same call, so applying the key fails after
  // the statement was built. The wipes must be the same in number and size as on success.
  for (const Case& c : {Case{"success", false, true}, Case{"unreadable file", true, false}}) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".db");
    if (c.plaintext_file) {
      RawDb raw(path);
      ASSERT_EQ(raw.exec("CREATE TABLE t(a);"), SQLITE_OK);
    }
    // Opening succeeds even for the plaintext file, because the content is not checked against a
    // key until apply_key runs.
    auto opened = sqlite::open_connection(path);
    ASSERT_TRUE(opened.ok());
    sqlite::Connection conn(opened.value());
    WipeLog log;
    auto r = sqlite::apply_key(conn.handle(), key, log.fn());
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      // Callers can tell an unreadable file by the engine's code, while the message is the
      // readable wording and not SQLite's own.
      EXPECT_EQ(r.error().primary(), SQLITE_NOTADB);
      EXPECT_EQ(r.error().message, sqlite::kNotReadableMessage);
    }
    // The hex text over its length, then its whole allocation; the same for
    // the statement.
    ASSERT_EQ(log.calls.size(), 4u);
    // For a 32-byte key the hex text is 64 characters, and its allocation is 65 with the
    // terminating null. The statement adds 16 characters before the hex and 3 after it, so its
    // wipes cover 83 and then 84 bytes. The order counts too: hex text first, statement second.
    EXPECT_EQ(log.calls[0].before, hex);
    EXPECT_EQ(log.calls[0].size, 64u);
    EXPECT_EQ(log.calls[1].size, 65u);
    EXPECT_EQ(log.calls[2].before, statement);
    EXPECT_EQ(log.calls[2].size, statement.size());
    EXPECT_EQ(log.calls[3].size, statement.size() + 1);
    for (const auto& call : log.calls) EXPECT_TRUE(call.zero_after);
  }
}

// Many threads share one store here, and then a job that throws and a job that returns an error go
// through the same path, to show that neither leaves the store unusable.
TEST(DsOpen, ConcurrentOperationsAndAFailedJob) {
  sorv_test::TempDir dir;
  auto db = SqlitePersistence::open_encrypted(dir / "ds.db", secret_of(4));
  ASSERT_TRUE(db.ok());
  auto p = *db;
  std::vector<std::thread> threads;
  // The threads only count failures and the main thread judges them after the joins. The counter
  // is atomic because several threads may raise it at once.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Thread t covers the ids from t*25 to t*25+24, so the four ranges run from 0 to 99
        // without overlap. That is why exactly 100 bans must be stored: a lost write would show as
        // a smaller count.
        if (!p->ban_root(id_of(static_cast<uint8_t>(t * 25 + i))).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto all = p->all_bans();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 100u);

  // A job that throws gives spawn_blocking, and the lock is free afterwards.
  auto thrown = p->run_blocking<int>([](sqlite3*) -> sqlite::EngineResult<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().text(), "backend: spawn_blocking: task panicked: boom");
  // An error that a job returns is reported with the "sqlite" prefix and the engine's message
  // unchanged, whereas a thrown exception is reported as a panicked task.
  auto engine = p->run_blocking<void>([](sqlite3*) -> sqlite::EngineResult<void> {
    return sqlite::EngineError{SQLITE_ERROR, "near \"x\": syntax error"};
  });
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().text(), "backend: sqlite: near \"x\": syntax error");
  EXPECT_TRUE(p->is_banned(id_of(1)).ok());
}

// The store holds three documents, one log entry and two bans, and the trash stays empty. The four
// counts differ from each other, so a table copied into the wrong place would show up.
TEST(DsExport, PlainCopyOpensWithTheSqliteToolWithSameRowCounts) {
  sorv_test::TempDir dir;
  auto db = SqlitePersistence::open_encrypted(dir / "ds.db", secret_of(7));
  ASSERT_TRUE(db.ok());
  auto p = *db;
  for (uint8_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(p->put_document(id_of(i), {doc_of({{"title", CborValue::text("t")}}), {}, std::nullopt}).ok());
  }
  store::LogEntry e;
  e.hash = id_of(1);
  e.root = id_of(1);
  e.cbor = {0xa0};
  ASSERT_TRUE(p->append_log(e).ok());
  ASSERT_TRUE(p->ban_root(id_of(5)).ok());
  ASSERT_TRUE(p->ban_root(id_of(6)).ok());

  // A folder that does not exist fails at the attach; nothing stays attached.
  auto bad = p->export_plaintext(dir / "missing" / "plain.db");
  // The failed export comes before the good one on purpose: had the first target stayed attached,
  // the next export on the same connection could not attach its own under that name.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "backend: sqlite: unable to open database: " + (dir / "missing" / "plain.db").string());

  const auto target = dir / "plain.db";
  auto ok = p->export_plaintext(target);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // The tool is a separate program and is given no key, so its being able to read the tables shows
  // that the copy is not encrypted.
  auto counts = run_tool("sqlite3", {"-batch", target.string()},
                         "SELECT (SELECT count(*) FROM _ds_documents) || ',' || (SELECT count(*) FROM _ds_log) || "
                         "',' || (SELECT count(*) FROM _ds_trash) || ',' || (SELECT count(*) FROM _ds_bans);\n"
                         "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%';\n");
  EXPECT_EQ(counts.exit_code, 0) << counts.out;
  // The first line gives documents, log entries, trash and bans in that order. The 8 are the idx_
  // indexes, the same number the schema test lists, so an index added to the schema changes this
  // line too.
  EXPECT_EQ(counts.out, "3,1,0,2\n8\n");
  // The encrypted original still works after the export.
  EXPECT_TRUE(p->is_banned(id_of(5)).ok());

  // Two exports at once run one after the other, each complete.
  std::thread other([&] { EXPECT_TRUE(p->export_plaintext(dir / "a.db").ok()); });
  EXPECT_TRUE(p->export_plaintext(dir / "b.db").ok());
  // Both exports must have finished before the copies are opened, and the lambda uses locals of
  // this test by reference.
  other.join();
  for (const char* name : {"a.db", "b.db"}) {
    RawDb copy(dir / name);
    EXPECT_EQ(copy.scalar("SELECT count(*) FROM _ds_documents;"), 3) << name;
  }
}

}  // namespace

namespace {

// A clean stop leaves each tracked database in its one file: checkpointed,
// out of WAL mode, the -wal and -shm files gone, and the connection still
// usable for a late writer. Two databases, as a program holds them.
TEST(SettleForExit, EveryLiveConnectionLeavesNoWalOrShm) {
  // The databases are put into WAL mode first, then settled while their connections are open, and
  // after that one of them is written to again.
  sorv_test::TempDir dir;
  std::vector<sqlite::SharedConnection> held;
  for (const char* name : {"rendered.db", "sync_progress.db"}) {
    auto opened = sqlite::open_connection(dir / name);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    auto conn = std::make_shared<sqlite::Connection>(opened.value());
    // settle_for_exit takes no arguments, so a connection has to be registered here for it to be
    // found.
    sqlite::track(conn);
    // The key has to come before any statement that touches the file, because SQLCipher needs it
    // from the first page on.
    ASSERT_TRUE(sqlite::apply_key(conn->handle(), secret_of(2)).ok());
    ASSERT_TRUE(sqlite::exec_batch(conn->handle(),
                                   "PRAGMA journal_mode = WAL; CREATE TABLE t (v); INSERT INTO t VALUES (1);")
                    .ok());
    // The connections must stay alive past the loop. SQLite removes the -wal and -shm files by
    // itself when the last connection closes, and the check after settling would then prove
    // nothing.
    held.push_back(conn);
  }
  for (const char* name : {"rendered.db", "sync_progress.db"}) {
    // Confirms that both side files exist beforehand, so their absence later is the work of
    // settling.
    ASSERT_TRUE(std::filesystem::exists(dir / (std::string(name) + "-wal"))) << name;
    ASSERT_TRUE(std::filesystem::exists(dir / (std::string(name) + "-shm"))) << name;
  }

  EXPECT_TRUE(sqlite::settle_for_exit().empty());

  for (const char* name : {"rendered.db", "sync_progress.db"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / (std::string(name) + "-wal"))) << name;
    EXPECT_FALSE(std::filesystem::exists(dir / (std::string(name) + "-shm"))) << name;
  }
  // Still open and writable; what it wrote is in the file once it closes.
  EXPECT_TRUE(sqlite::exec_batch(held[0]->handle(), "INSERT INTO t VALUES (2);").ok());
  held.clear();
  const auto key = key_of(2);
  RawDb raw(dir / "rendered.db", &key);
  // Row 1 was written in WAL mode and row 2 after settling. Finding both through a new connection
  // shows that the checkpoint kept the first and that the late write reached the main file.
  EXPECT_EQ(raw.column("SELECT count(*) FROM t;"), std::vector<std::string>{"2"});
  EXPECT_FALSE(std::filesystem::exists(dir / "rendered.db-wal"));
}

}  // namespace
