// The document database `ds.db` on SQLCipher: opening and keying a
// connection, the schema, and SqlitePersistence, which implements the
// store's persistence interface over one shared connection.
//
// One connection serves every operation. Its FifoMutex (one permit, waiters
// served in arrival order) is the only lock of this layer; it is taken by
// the caller's own thread, which runs the job (see run_locked), and covers
// the statement, its kept prepared form and the copying of its rows. A transaction (in_transaction) holds it from
// BEGIN to COMMIT or ROLLBACK, so other threads' statements wait for its
// end instead of joining it; the thread that runs the transaction runs its
// own statements on the held connection. Binding
// values are copied before a job runs; rows are decoded after it returned.
// Statements are fixed texts with bound parameters; the only texts written
// into statements are field paths and keys fixed in the calling code.
//
// Errors: every failure is a backend PersistenceError whose message is
// "sqlite: …" (engine), "spawn_blocking: …" (the job did not complete) or
// the operation's own decoding text ("hash blob wrong length: 31", …).
//
// Thread safety: SqlitePersistence may be used from any thread at once.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "base/crypto.hpp"
#include "base/fifo_mutex.hpp"
#include "document-store/persistence.hpp"
#include "base/runtime.hpp"
#include "base/thread_pool.hpp"

namespace sqlite {

using base::Bytes;
using base::Id32;
using store::PersistenceError;
template <typename T>
using PersistenceResult = store::PersistenceResult<T>;

// Every database this program writes has pages of this size (the engine's
// default, which nothing here changes); a file with data but shorter than
// one page is a damaged database, never a new one.
inline constexpr uint64_t kDatabasePageSize = 4096;

// The file name of the document database inside the state directory.
inline constexpr const char* kDocumentDbName = "ds.db";

inline constexpr const char* kNotSqlcipherMessage =
    "SQLCipher is not compiled into this binary (document-store `sqlcipher` feature)";
inline constexpr const char* kNotReadableMessage =
    "database is not readable with this app's key \xe2\x80\x94 a plaintext file from before encryption, or "
    "another app's; there is no migration: delete the app's database files (ds.db, rendered.db, "
    "sync_progress.db + -wal/-shm) and re-sync";

// The whole schema; every statement has IF NOT EXISTS, so it runs on every open.
inline constexpr const char* kSchemaScript =
    "CREATE TABLE IF NOT EXISTS _ds_documents (hash BLOB PRIMARY KEY, doc TEXT NOT NULL, "
    "luid BLOB NOT NULL, prev_edit BLOB);"
    "CREATE INDEX IF NOT EXISTS idx_documents_type ON _ds_documents (json_extract(doc, '$._type'));"
    "CREATE INDEX IF NOT EXISTS idx_documents_parent ON _ds_documents "
    "(json_extract(doc, '$.parent.__buf'));"
    "CREATE TABLE IF NOT EXISTS _ds_log (hash BLOB PRIMARY KEY, prev BLOB, root BLOB NOT NULL, "
    "doc_type TEXT, time INTEGER NOT NULL, received_at INTEGER NOT NULL, cbor BLOB NOT NULL, "
    "signed BLOB);"
    "CREATE INDEX IF NOT EXISTS idx_log_root_time ON _ds_log (root, time);"
    "CREATE INDEX IF NOT EXISTS idx_log_root_received ON _ds_log (root, received_at);"
    // The log in receipt order: a tree's page is read from its cursor on.
    "CREATE INDEX IF NOT EXISTS idx_log_received ON _ds_log (received_at);"
    "CREATE TABLE IF NOT EXISTS _ds_trash (root BLOB PRIMARY KEY, doc TEXT NOT NULL, "
    "luid BLOB NOT NULL, prev_edit BLOB, doc_type TEXT, deleted_by BLOB NOT NULL, "
    "deleted_at INTEGER NOT NULL, grp BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_trash_group ON _ds_trash (grp);"
    "CREATE INDEX IF NOT EXISTS idx_trash_parent ON _ds_trash "
    "(CASE WHEN json_valid(doc) THEN json_extract(doc, '$.parent.__buf') END);"
    "CREATE TABLE IF NOT EXISTS _ds_bans (root BLOB PRIMARY KEY);"
    // The log by forum and receivedAt: a row for every log entry of a
    // document naming a forum, from either side of whichever of the two is
    // stored last. A row may outlive its document's forum (an edit moving
    // it, a deletion); readers check the document, as forum_log_after does.
    // The triggers skip rows already there rather than ignore conflicts: the
    // statement that fires them decides how a conflict inside them ends.
    "CREATE TABLE IF NOT EXISTS _ds_forum_log (forum TEXT NOT NULL, received_at INTEGER NOT NULL, "
    "hash BLOB NOT NULL, root BLOB NOT NULL, PRIMARY KEY (forum, received_at, hash)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS idx_forum_log_hash ON _ds_forum_log (hash);"
    "CREATE TRIGGER IF NOT EXISTS _ds_forum_log_entry AFTER INSERT ON _ds_log BEGIN "
    "INSERT INTO _ds_forum_log (forum, received_at, hash, root) "
    "SELECT f.forum, NEW.received_at, NEW.hash, NEW.root FROM (SELECT CASE WHEN json_valid(d.doc) "
    "THEN json_extract(d.doc, '$.forum.__buf') END AS forum FROM _ds_documents d WHERE d.hash = NEW.root) f "
    "WHERE typeof(f.forum) = 'text' AND NOT EXISTS (SELECT 1 FROM _ds_forum_log x WHERE x.forum = f.forum "
    "AND x.received_at = NEW.received_at AND x.hash = NEW.hash); END;"
    "CREATE TRIGGER IF NOT EXISTS _ds_forum_log_document AFTER INSERT ON _ds_documents "
    "WHEN typeof(json_extract(NEW.doc, '$.forum.__buf')) = 'text' BEGIN "
    "INSERT INTO _ds_forum_log (forum, received_at, hash, root) "
    "SELECT json_extract(NEW.doc, '$.forum.__buf'), g.received_at, g.hash, g.root FROM _ds_log g "
    "WHERE g.root = NEW.hash AND NOT EXISTS (SELECT 1 FROM _ds_forum_log x WHERE "
    "x.forum = json_extract(NEW.doc, '$.forum.__buf') AND x.received_at = g.received_at AND x.hash = g.hash); END;"
    "CREATE TRIGGER IF NOT EXISTS _ds_forum_log_edit AFTER UPDATE OF doc ON _ds_documents "
    "WHEN typeof(json_extract(NEW.doc, '$.forum.__buf')) = 'text' BEGIN "
    "INSERT INTO _ds_forum_log (forum, received_at, hash, root) "
    "SELECT json_extract(NEW.doc, '$.forum.__buf'), g.received_at, g.hash, g.root FROM _ds_log g "
    "WHERE g.root = NEW.hash AND NOT EXISTS (SELECT 1 FROM _ds_forum_log x WHERE "
    "x.forum = json_extract(NEW.doc, '$.forum.__buf') AND x.received_at = g.received_at AND x.hash = g.hash); END;"
    "CREATE TRIGGER IF NOT EXISTS _ds_forum_log_gone AFTER DELETE ON _ds_log BEGIN "
    "DELETE FROM _ds_forum_log WHERE hash = OLD.hash; END;";
// Fills the log by forum of a database from before it had one.
inline constexpr const char* kForumLogBackfill =
    "INSERT OR IGNORE INTO _ds_forum_log (forum, received_at, hash, root) "
    "SELECT f.forum, g.received_at, g.hash, g.root FROM _ds_log g JOIN (SELECT hash, CASE WHEN json_valid(doc) "
    "THEN json_extract(doc, '$.forum.__buf') END AS forum FROM _ds_documents) f ON f.hash = g.root "
    "WHERE typeof(f.forum) = 'text';";

// A failure of the database engine: its extended result code and text.
struct EngineError {
  int code = SQLITE_ERROR;  // extended code; the primary code is code & 0xff
  std::string message;
  int primary() const { return code & 0xff; }
  const std::string& text() const { return message; }
};
template <typename T>
using EngineResult = base::Expected<T, EngineError>;

// The engine's current error on `db`.
EngineError engine_error(sqlite3* db);

// The prepared statements of one connection, kept from call to call and
// found by their SQL text; a call resets and re-binds one instead of
// preparing its text again. Used only by the holder of the connection's
// lock. At most kMaxKept texts are kept; others are prepared for one use.
class StatementCache {
 public:
  static constexpr size_t kMaxKept = 128;
  struct Kept {
    sqlite3_stmt* statement = nullptr;
    bool lent = false;  // in use by a call; a nested use prepares its own
  };
  StatementCache() = default;
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The kept statement of `sql`, or nullptr when there is none yet.
  Kept* find(std::string_view sql);
  // Keeps `statement` for `sql`; nullptr (the caller keeps ownership) when full.
  Kept* keep(std::string_view sql, sqlite3_stmt* statement);
  // Finalizes every kept statement.
  void clear();

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, Kept, Hash, std::equal_to<>> kept_;
};

// One SQLite connection, its kept statements and the lock that serialises
// both. The connection closes when the last shared reference goes.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  base::FifoMutex& mutex() { return mutex_; }
  // Only with the lock held.
  StatementCache& statements() { return statements_; }

 private:
  sqlite3* db_;
  base::FifoMutex mutex_;
  StatementCache statements_;
};
using SharedConnection = std::shared_ptr<Connection>;

// Registers the page-cipher provider (once per process), then opens `path`
// read-write, created when missing, with URI names, in multi-thread mode. A
// file shorter than kDatabasePageSize (but not empty) is refused untouched
// (code 26) with a message naming it.
EngineResult<sqlite3*> open_connection(const std::filesystem::path& path);

// Overwrites memory; tests inject an observer to see what is wiped.
using WipeFn = std::function<void(void* data, size_t size)>;

// Keys a freshly opened connection with the raw 32-byte key (no passphrase
// derivation) and proves that the key reads the file: an engine without
// SQLCipher fails with kNotSqlcipherMessage (code 21), a file that is not a
// database under this key with kNotReadableMessage (code 26). The key's hex
// text and the key statement are wiped with `wipe` on every path before
// their memory is released. Blocking; call before any other statement.
EngineResult<void> apply_key(sqlite3* db, const base::SecretBytes<32>& key, const WipeFn& wipe = {});

// Runs `job` holding the connection's lock (a blocking acquire) on the
// caller's own thread and waits for it. On a worker of the runtime's task
// pool the wait and the job count as blocking (a BlockingRegion), so the
// pool starts a stand-in while the disk is slow. The job never waits for a
// thread of a pool: a caller that holds another connection (a received
// page holds the document store while it writes the rendered tables)
// would otherwise wait behind jobs that wait for that connection, every
// thread of the pool taken, and nothing would move again. The outer error
// describes a job that did not complete ("task panicked: …").
template <typename R>
base::Result<EngineResult<R>> run_locked(const SharedConnection& conn,
                                         std::function<EngineResult<R>(sqlite3*)> job) {
  try {
    base::BlockingRegion region;
    auto guard = conn->mutex().lock();
    return job(conn->handle());
  } catch (const std::exception& e) {
    return base::err(std::string("task panicked: ") + e.what());
  } catch (...) {
    return base::err("task panicked");
  }
}

// ---- Statements ----------------------------------------------------------

// A value bound to one "?" of a statement.
using SqlValue = std::variant<std::monostate, int64_t, std::string, Bytes>;

// A prepared statement; finalized when dropped, or, when it is one of the
// connection's kept statements, reset and cleared for the next call (a
// reset statement holds no read or write transaction open). Used by the
// holder of the connection's lock only, and dropped before it lets go.
//
// The column readers insist on the storage class they name: a column of
// another class is an error (SQLITE_MISMATCH) naming the column, never a
// silent conversion; `real` also takes an INTEGER.
class Statement {
 public:
  // `sql` prepared for one use.
  static EngineResult<Statement> prepare(sqlite3* db, std::string_view sql);
  // The connection's kept statement of `sql`, prepared and kept on first
  // use; a text already lent to a caller is prepared for one use instead.
  static EngineResult<Statement> kept(Connection& conn, std::string_view sql);

  Statement(Statement&& o) noexcept
      : db_(o.db_), st_(std::exchange(o.st_, nullptr)), kept_(std::exchange(o.kept_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  sqlite3_stmt* handle() const { return st_; }

  EngineResult<void> bind(int index, const SqlValue& value);
  // Binds ?1..?n; their number must equal the statement's parameter count.
  EngineResult<void> bind_all(const std::vector<SqlValue>& params);
  // true: a row is ready; false: done.
  EngineResult<bool> step();
  // One step, its row (if any) left unread.
  EngineResult<void> run();

  EngineResult<Bytes> blob(int i);
  EngineResult<std::optional<Bytes>> blob_or_null(int i);
  EngineResult<std::string> text(int i);
  EngineResult<std::optional<std::string>> text_or_null(int i);
  EngineResult<int64_t> integer(int i);
  EngineResult<std::optional<int64_t>> integer_or_null(int i);
  EngineResult<double> real(int i);
  EngineResult<std::optional<double>> real_or_null(int i);

 private:
  Statement(sqlite3* db, sqlite3_stmt* st, StatementCache::Kept* kept = nullptr) : db_(db), st_(st), kept_(kept) {}
  std::optional<EngineError> expect(int i, int type);

  sqlite3* db_;
  sqlite3_stmt* st_;
  StatementCache::Kept* kept_ = nullptr;
};

// Prepares `sql` anew, binds ?1..?n (their number must match) and runs it.
EngineResult<void> execute(sqlite3* db, std::string_view sql, const std::vector<SqlValue>& params);
// Runs one or more statements without parameters.
EngineResult<void> exec_batch(sqlite3* db, const char* sql);

// A filter's SQL condition: the clause (empty for an empty filter) and the
// parameters for its "?" in order, counted from the left.
struct Condition {
  std::string clause;
  std::vector<SqlValue> params;
};

// The equality clause of one path and value, with its parameter; the clause
// is "0" (never true) and there is no parameter when the value cannot be
// compared on that path, or when the path is not field names (ASCII
// letters, digits, `_`) joined by dots: paths are written into the
// statement text, values always bound.
std::pair<std::string, std::optional<SqlValue>> eq_clause(const std::string& path,
                                                          const cbor::CborValue& value);
// The condition of a filter, predicate by predicate, joined by " AND ". A
// predicate whose path or HasKey key is not made of field names gives "0".
Condition where_clause(const store::Filter& filter);
// The SELECT of a document query: the condition's clause, then `suffix`.
std::string document_query_sql(const Condition& condition, const std::string& suffix);
// " ORDER BY rowid DESC LIMIT {} OFFSET {}", each clamped to 2^63-1.
std::string page_suffix(uint64_t limit, uint64_t offset);

// One row of _ds_log as read, before any check.
struct LogRow {
  Bytes hash;
  std::optional<Bytes> prev;
  Bytes root;
  std::optional<std::string> doc_type;
  int64_t time = 0;
  int64_t received_at = 0;
  Bytes cbor;
  std::optional<Bytes> signed_;
};
// One row of _ds_trash as read, before any check.
struct TrashRow {
  Bytes root;
  std::string doc;
  Bytes luid;
  std::optional<Bytes> prev_edit;
  std::optional<std::string> doc_type;
  Bytes deleted_by;
  int64_t deleted_at = 0;
  Bytes grp;
};
// One row of a document query as read.
struct DocumentRawRow {
  Bytes hash;
  std::string doc;
  Bytes luid;
  std::optional<Bytes> prev_edit;
};

// The `signed` column of a signature list: canonical CBOR of an array of
// maps {uid, algo, sign[, claim][, signerId]}; "encode signed: …" on failure.
base::Result<Bytes> encode_signed(const std::vector<store::Signature>& signatures);
// Row decoders; their error is the operation's message.
base::Result<store::LogEntry> decode_log_entry(LogRow row);
base::Result<store::TrashEntry> decode_trash_entry(TrashRow row);
base::Result<store::DocumentRow> decode_document_row(DocumentRawRow row);

// The JSON text of a document as stored in a `doc` column. Refuses a value
// nested deeper than the JSON reader accepts, so nothing is stored that
// could never be read back.
base::Result<std::string> document_json_text(const cbor::CborValue& value);

// The documents below the root whose hex text is ?1, by a recursive walk
// over the parent index: hash, doc, luid, prev_edit, rowid, parent hex.
// CROSS JOIN keeps the walk's rows outside, so the documents table is
// searched by hash instead of scanned.
inline constexpr const char* kSubtreeSql =
    "WITH RECURSIVE below(hash) AS ("
    "SELECT hash FROM _ds_documents WHERE json_extract(doc, '$.parent.__buf') = ?1 "
    "UNION SELECT d.hash FROM below b JOIN _ds_documents d "
    "ON json_extract(d.doc, '$.parent.__buf') = lower(hex(b.hash))) "
    "SELECT d.hash, d.doc, d.luid, d.prev_edit, d.rowid, json_extract(d.doc, '$.parent.__buf') "
    "FROM below b CROSS JOIN _ds_documents d ON d.hash = b.hash";
// The first ?3 log rows (the log columns, then the trash depth) received
// after ?2 of the tree under the root ?1 in tree_log_after's order. The
// walk below the root runs inside the engine over the parent index; each
// document gets a text key of 16-digit blocks whose order is the walk's:
// a live document's place is its parent's path (blocks of the maximum
// rowid less each ancestor's rowid: subtree visits the last found first)
// then its own rowid; a deleted one's is its depth, the place of the
// document above it and its own rowid in the trash.
extern const char* const kTreeLogAfterSql;
// The first ?3 log rows (the log columns, the document's columns, then the
// type's place) received after ?2 of the stored documents whose forum is
// the hex ?1 and whose type is one of `types` (bound from ?4), in
// forum_log_after's order, read from the log by forum.
std::string forum_log_after_sql(size_t types);
// The log rows (the log columns, then rowid) received after ?1 of the roots
// bound to ?2.. (SqlitePersistence::kLogRootsPerQuery of them).
const std::string& log_of_roots_since_sql();

// ---- The persistence -------------------------------------------------------

class SqlitePersistence final : public store::Persistence,
                                public std::enable_shared_from_this<SqlitePersistence> {
 public:
  // Opens and keys `path` and runs the schema script, as one blocking job.
  // Errors: "open encrypted: " + the engine's text, or "spawn_blocking: …".
  static PersistenceResult<std::shared_ptr<SqlitePersistence>> open_encrypted(
      const std::filesystem::path& path, const base::SecretBytes<32>& key);
  // The same without a key: a plain SQLite file ("open: " + the engine's text).
  static PersistenceResult<std::shared_ptr<SqlitePersistence>> open(const std::filesystem::path& path);

  explicit SqlitePersistence(SharedConnection connection) : conn_(std::move(connection)) {}

  const SharedConnection& connection() const { return conn_; }

  // Runs `job` with the locked connection (see run_locked) and waits for
  // it: "spawn_blocking: …" when the job does not complete (it threw or was
  // refused), "sqlite: …" for its engine error.
  template <typename R>
  PersistenceResult<R> run_blocking(std::function<EngineResult<R>(sqlite3*)> job) const;

  PersistenceResult<void> put_document(const Id32& hash, const store::StoredDocument& doc) override;
  PersistenceResult<std::optional<store::StoredDocument>> get_document(const Id32& hash) override;
  // One statement per kDocumentsPerQuery hashes.
  PersistenceResult<std::vector<store::DocumentRow>> get_documents(const std::vector<Id32>& hashes) override;
  static constexpr size_t kDocumentsPerQuery = 64;
  PersistenceResult<void> append_log(store::LogEntry entry) override;
  PersistenceResult<std::optional<store::LogEntry>> log_entry(const Id32& hash) override;
  PersistenceResult<std::vector<store::LogEntry>> log_of_root(const Id32& root) override;
  PersistenceResult<std::vector<store::LogEntry>> log_of_root_since(const Id32& root, int64_t since) override;
  PersistenceResult<void> delete_document(const Id32& hash) override;
  PersistenceResult<void> put_trash(store::TrashEntry entry) override;
  PersistenceResult<std::optional<store::TrashEntry>> trash_entry(const Id32& root) override;
  PersistenceResult<std::vector<store::TrashEntry>> trash_of_group(const Id32& grp) override;
  PersistenceResult<std::vector<store::TrashEntry>> all_trash() override;
  PersistenceResult<void> delete_trash(const Id32& root) override;
  PersistenceResult<void> delete_log(const Id32& root) override;
  PersistenceResult<void> ban_root(const Id32& root) override;
  PersistenceResult<void> unban_root(const Id32& root) override;
  PersistenceResult<bool> is_banned(const Id32& root) override;
  PersistenceResult<std::vector<Id32>> all_bans() override;
  PersistenceResult<std::vector<store::DocumentRow>> query(const store::Filter& filter) override;
  PersistenceResult<std::vector<store::DocumentRow>> query_page(const store::Filter& filter, uint64_t limit,
                                                                uint64_t offset) override;
  PersistenceResult<std::vector<store::TypeCount>> count_by_type(const Id32& parent) override;
  // One recursive query over the parent index.
  PersistenceResult<std::vector<store::DocumentRow>> subtree(const Id32& root) override;
  // One query per kLogRootsPerQuery roots.
  PersistenceResult<std::vector<store::LogEntry>> log_of_roots_since(const std::vector<Id32>& roots,
                                                                     int64_t since) override;
  static constexpr size_t kLogRootsPerQuery = 250;
  // One statement: the walk and the log's (root, received_at) index inside
  // the engine, only the page's rows out of it.
  // One statement over the log by forum: only the page's rows and their
  // documents out of it.
  PersistenceResult<std::vector<store::ForumLogRow>> forum_log_after(const Id32& forum,
                                                                     const std::vector<std::string>& types,
                                                                     int64_t since, size_t limit) override;
  PersistenceResult<std::vector<store::TreeLogRow>> tree_log_after(const Id32& root, int64_t since,
                                                                   size_t limit) override;

  // BEGIN IMMEDIATE ... COMMIT (ROLLBACK when the body fails) holding the
  // connection's lock throughout; inside it, SAVEPOINT ... RELEASE (ROLLBACK
  // TO when the body fails). A failed COMMIT is rolled back.
  PersistenceResult<void> in_transaction(const std::function<PersistenceResult<void>()>& body) override;
  // COMMIT, the lock let go for `wait`, then the lock and BEGIN IMMEDIATE again.
  void wait_outside_transaction(const std::function<void()>& wait) override;

  // Writes an unencrypted copy of the whole database to `target` (a
  // developer facility): attach with an empty key, sqlcipher_export, detach.
  PersistenceResult<void> export_plaintext(const std::filesystem::path& target);

 private:
  PersistenceResult<std::vector<store::DocumentRow>> query_documents(const store::Filter& filter,
                                                                     const std::string& suffix);
  // Whether the calling thread runs this connection's open transaction.
  bool owns_transaction() const { return txn_->owner.load() == std::this_thread::get_id(); }
  // One statement text on the held connection, by its owner.
  PersistenceResult<void> run_owned(const char* sql) const;
  // One outermost unit of writes, kept by the thread that runs it (on its
  // stack), not by the connection: while it waits outside its transaction,
  // other threads run whole transactions of their own.
  struct Unit {
    int depth = 1;  // 1: the outermost body; more: inside savepoints
    // What an earlier part of the unit could not keep (a COMMIT before a
    // wait outside it, or the BEGIN after it, failed); its answer at the end.
    std::optional<PersistenceError> lost;
  };
  // Takes the connection's lock and begins `unit`'s transaction; the lock
  // is let go again when BEGIN fails.
  PersistenceResult<void> begin_outermost(Unit& unit);
  // Ends the outermost transaction (COMMIT, or ROLLBACK when `keep` is
  // false or the COMMIT failed) and lets the lock go; the COMMIT's failure.
  PersistenceResult<void> end_outermost(bool keep);

  // The open transaction: the thread running it, holding the lock.
  struct Transaction {
    std::atomic<std::thread::id> owner{};
    // The rest is touched by the owner only, while it holds the lock.
    Unit* unit = nullptr;
    base::FifoMutex::Guard hold;
  };

  SharedConnection conn_;
  std::unique_ptr<Transaction> txn_ = std::make_unique<Transaction>();
};

// The export itself, on a connection the caller holds locked.
EngineResult<void> export_plaintext(sqlite3* db, const std::filesystem::path& target);

// ---- run_blocking --------------------------------------------------------

template <typename R>
PersistenceResult<R> SqlitePersistence::run_blocking(std::function<EngineResult<R>(sqlite3*)> job) const {
  base::Result<EngineResult<R>> joined = base::err("");
  if (owns_transaction()) {
    // The transaction holds the lock for this thread already.
    try {
      joined = job(conn_->handle());
    } catch (const std::exception& e) {
      joined = base::err(std::string("task panicked: ") + e.what());
    }
  } else {
    joined = run_locked<R>(conn_, std::move(job));
  }
  if (!joined.ok()) return PersistenceError::backend("spawn_blocking: " + joined.error().text);
  EngineResult<R> outcome = std::move(joined).value();
  if (!outcome.ok()) return PersistenceError::backend("sqlite: " + outcome.error().message);
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(outcome).value();
  }
}

}  // namespace sqlite
