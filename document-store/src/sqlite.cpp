/*
 * Keeps a document store's live documents, edit log, trash and bans in one SQLite database,
 * optionally encrypted by SQLCipher. A call turns its arguments into SQL parameters, hands a job
 * to run_blocking, and there a statement borrowed from the connection's cache reads raw rows;
 * hashes, JSON and CBOR are mostly decoded after the job has returned. The key must be applied
 * before anything else touches a new connection, and the schema is set up before the connection is
 * shared. Transactions hold the connection's lock from begin to end, nested ones become
 * savepoints, and tree reads choose between climbing from log entries and walking the whole tree.
 */
#include "document-store/sqlite.hpp"
#include "document-store/settle.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/crypto.hpp"
#include "base/env.hpp"
#include "crypto_provider.hpp"
#include "base/hex.hpp"
#include "document-store/json_bridge.hpp"
#include "document-store/store.hpp"

namespace sqlite {

namespace {

using cbor::CborValue;
using store::DocumentRow;
using store::LogEntry;
using store::Signature;
using store::StoredDocument;
using store::TrashEntry;

// Used for the wording of type mismatch errors. SQLITE_NULL has no case of its own and takes the
// default, as would an unknown code.
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

EngineError make_error(int code, std::string message) { return EngineError{code, std::move(message)}; }

using Stmt = Statement;

// Shorthands for propagating engine errors inside jobs.
#define ETRY(decl, expr)                                              \
  auto QUORIN_CONCAT(etry_, __LINE__) = (expr);                       \
  if (!QUORIN_CONCAT(etry_, __LINE__).ok())                           \
    return std::move(QUORIN_CONCAT(etry_, __LINE__)).error();         \
  decl = std::move(QUORIN_CONCAT(etry_, __LINE__)).value()
// Wrapped in do/while so that it is one statement and can follow an unbraced `if`, as in
// open_impl. ETRY cannot: it expands to several statements and leaves its declaration in the
// enclosing scope. Both return from the innermost function or lambda, which is why many steps
// below sit in small lambdas that are called on the spot.
#define ETRY_VOID(expr)                                  \
  do {                                                   \
    auto etry_v_ = (expr);                               \
    if (!etry_v_.ok()) return std::move(etry_v_).error(); \
  } while (0)

}  // namespace

// Compiles the first statement of `sql` for a single use; the resulting Statement has no cache
// entry, so its destructor finalizes it. The error is copied out before the finalize call, because
// later calls on the connection may replace its error state.
EngineResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    EngineError e = engine_error(db);
    sqlite3_finalize(st);
    return e;
  }
  // SQLite reports success with a null statement for text that holds nothing to run, such as
  // blanks or a comment. Turning that into an error here means the other methods can count on a
  // real statement.
  if (st == nullptr) return make_error(SQLITE_MISUSE, "not a statement: " + std::string(sql));
  return Statement(db, st);
}

// Lends out the cached statement for this exact SQL text, compiling and caching it on first use.
// The `lent` mark is set here and cleared by the destructor, so one compiled statement has one
// user at a time.
EngineResult<Statement> Statement::kept(Connection& conn, std::string_view sql) {
  sqlite3* db = conn.handle();
  StatementCache& cache = conn.statements();
  StatementCache::Kept* k = cache.find(sql);
  if (k != nullptr && !k->lent) {
    k->lent = true;
    return Statement(db, k->statement, k);
  }
  // The cached statement is in use further up the call chain. Sharing it would reset the outer
  // loop's position and bindings, so this caller gets a private one that is finalized after use.
  if (k != nullptr) return prepare(db, sql);
  sqlite3_stmt* st = nullptr;
  // The persistent flag tells SQLite that the statement will be kept for long, so that it takes
  // its memory from the general heap rather than from the small lookaside pool.
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                         nullptr) != SQLITE_OK) {
    EngineError e = engine_error(db);
    sqlite3_finalize(st);
    return e;
  }
  if (st == nullptr) return make_error(SQLITE_MISUSE, "not a statement: " + std::string(sql));
  k = cache.keep(sql, st);
  // The cache would not take the statement, for instance because it is full. It then stays with
  // this Statement, and without a cache entry the destructor finalizes it.
  if (k == nullptr) return Statement(db, st);
  k->lent = true;
  return Statement(db, st, k);
}

// Gives a borrowed statement back or finalizes a private one. The cache entry is written to here,
// so the connection's cache must not be cleared while a Statement borrowed from it is alive.
Statement::~Statement() {
  if (st_ == nullptr) return;
  if (kept_ == nullptr) {
    sqlite3_finalize(st_);
    return;
  }
  // A read that stopped before its last row, as read_first does, would keep its read transaction
  // open until the statement is reset. Clearing the bindings then frees the copied values, which
  // could be large document texts, and leaves nothing for the next borrower.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  kept_->lent = false;
}

// Binds one value by its variant type; `index` counts from 1, as SQLite does. Text and blobs are
// bound as SQLITE_TRANSIENT, so SQLite makes its own copy and the caller's value may be gone
// before the statement is stepped.
EngineResult<void> Statement::bind(int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(value)) {
    rc = sqlite3_bind_null(st_, index);
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    rc = sqlite3_bind_int64(st_, index, *i);
  } else if (const auto* t = std::get_if<std::string>(&value)) {
    rc = sqlite3_bind_text64(st_, index, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    const auto& b = std::get<Bytes>(value);
    // An empty blob must stay a blob, not turn into NULL.
    rc = b.empty() ? sqlite3_bind_zeroblob(st_, index, 0)
                   : sqlite3_bind_blob64(st_, index, b.data(), b.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return engine_error(db_);
  return {};
}

// SQLite's count is the highest parameter number, not the number of marks in the text. A statement
// that uses ?1 twice and ?2 once therefore takes two values. Checking it here catches a missing
// value, which SQLite would otherwise quietly read as NULL.
EngineResult<void> Statement::bind_all(const std::vector<SqlValue>& params) {
  const int expected = sqlite3_bind_parameter_count(st_);
  if (expected != static_cast<int>(params.size())) {
    return make_error(SQLITE_RANGE, "wrong number of parameters: the statement takes " + std::to_string(expected) +
                                        ", " + std::to_string(params.size()) + " given");
  }
  for (size_t i = 0; i < params.size(); ++i) {
    auto r = bind(static_cast<int>(i + 1), params[i]);
    if (!r.ok()) return r;
  }
  return {};
}

// True means that a row is ready to be read, false that the statement has finished. Column values
// belong to the current row and have to be copied out before the next step.
EngineResult<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return engine_error(db_);
}

// Steps once and ignores a row if there is one. That is enough for inserts, updates and deletes
// without a RETURNING clause, which do their whole work in the first step.
EngineResult<void> Statement::run() {
  auto r = step();
  if (!r.ok()) return std::move(r).error();
  return {};
}

// The storage class is checked first, since SQLite would otherwise convert a number or text to a
// blob without complaint. For a blob of length zero SQLite returns a null pointer, which becomes
// empty Bytes rather than an error.
EngineResult<Bytes> Statement::blob(int i) {
  if (auto e = expect(i, SQLITE_BLOB)) return std::move(*e);
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, i));
  const int n = sqlite3_column_bytes(st_, i);
  return p == nullptr ? Bytes() : Bytes(p, p + n);
}

// The `_or_null` readers look for NULL before calling the strict reader, which would report NULL
// as a mismatch. A value of another wrong type is still an error, not an absent value.
EngineResult<std::optional<Bytes>> Statement::blob_or_null(int i) {
  if (sqlite3_column_type(st_, i) == SQLITE_NULL) return std::optional<Bytes>();
  auto b = blob(i);
  if (!b.ok()) return std::move(b).error();
  return std::optional<Bytes>(std::move(b).value());
}

// The length comes from the byte count and not from a terminator, so text with a zero byte inside
// is read whole. The pointer is fetched before the count, the order SQLite asks for, because
// fetching the text may convert it.
EngineResult<std::string> Statement::text(int i) {
  if (auto e = expect(i, SQLITE_TEXT)) return std::move(*e);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  const int n = sqlite3_column_bytes(st_, i);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

EngineResult<std::optional<std::string>> Statement::text_or_null(int i) {
  if (sqlite3_column_type(st_, i) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(i);
  if (!t.ok()) return std::move(t).error();
  return std::optional<std::string>(std::move(t).value());
}

EngineResult<int64_t> Statement::integer(int i) {
  if (auto e = expect(i, SQLITE_INTEGER)) return std::move(*e);
  return static_cast<int64_t>(sqlite3_column_int64(st_, i));
}

EngineResult<std::optional<int64_t>> Statement::integer_or_null(int i) {
  if (sqlite3_column_type(st_, i) == SQLITE_NULL) return std::optional<int64_t>();
  auto v = integer(i);
  if (!v.ok()) return std::move(v).error();
  return std::optional<int64_t>(v.value());
}

// Integers are accepted as well, so a stored 3 is read as 3.0. Text, blobs and NULL are still
// mismatches.
EngineResult<double> Statement::real(int i) {
  if (sqlite3_column_type(st_, i) == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(st_, i));
  if (auto e = expect(i, SQLITE_FLOAT)) return std::move(*e);
  return sqlite3_column_double(st_, i);
}

EngineResult<std::optional<double>> Statement::real_or_null(int i) {
  if (sqlite3_column_type(st_, i) == SQLITE_NULL) return std::optional<double>();
  auto v = real(i);
  if (!v.ok()) return std::move(v).error();
  return std::optional<double>(v.value());
}

// Must run before the value is fetched, because a converting read can change what the column type
// call reports. Reading a NULL `luid` at index 2 as a blob gives "invalid column type Null at
// index 2, name luid (expected Blob)".
std::optional<EngineError> Statement::expect(int i, int type) {
  const int actual = sqlite3_column_type(st_, i);
  if (actual == type) return std::nullopt;
  const char* name = sqlite3_column_name(st_, i);
  return make_error(SQLITE_MISMATCH, std::string("invalid column type ") + storage_class_name(actual) + " at index " +
                                         std::to_string(i) + ", name " + (name != nullptr ? name : "?") +
                                         " (expected " + storage_class_name(type) + ")");
}

// For one-off statements where just the raw handle is at hand; the statement is compiled and
// finalized on each call. Repeated statements go through execute_kept instead.
EngineResult<void> execute(sqlite3* db, std::string_view sql, const std::vector<SqlValue>& params) {
  ETRY(Stmt st, Stmt::prepare(db, sql));
  ETRY_VOID(st.bind_all(params));
  return st.run();
}

namespace {

// execute() with the connection's kept statement of `sql`.
EngineResult<void> execute_kept(Connection& conn, std::string_view sql, const std::vector<SqlValue>& params) {
  ETRY(Stmt st, Stmt::kept(conn, sql));
  ETRY_VOID(st.bind_all(params));
  return st.run();
}

}  // namespace

// Runs several statements separated by semicolons and stops at the first that fails. Those before
// it stay in effect unless the caller has opened a transaction, as open_impl does around the
// schema script.
EngineResult<void> exec_batch(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return engine_error(db);
  return {};
}

namespace {

Bytes id_blob(const Id32& id) { return Bytes(id.begin(), id.end()); }
SqlValue opt_blob(const std::optional<Id32>& id) {
  return id ? SqlValue(id_blob(*id)) : SqlValue(std::monostate{});
}
SqlValue opt_text(const std::optional<std::string>& t) { return t ? SqlValue(*t) : SqlValue(std::monostate{}); }

std::string wrong_length(size_t n) { return "hash blob wrong length: " + std::to_string(n); }

// An Id32 has exactly 32 bytes. A stored blob of 31 bytes is refused with "hash blob wrong length:
// 31" instead of being padded or cut.
base::Result<Id32> to_id(const Bytes& b) {
  if (b.size() != 32) return base::err(wrong_length(b.size()));
  Id32 id;
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}
base::Result<std::optional<Id32>> to_opt_id(const std::optional<Bytes>& b) {
  if (!b) return std::optional<Id32>();
  QTRY(Id32 id, to_id(*b));
  return std::optional<Id32>(id);
}

// The JSON text of a stored document back to a Document; the two failure
// texts are the caller's prefixes.
base::Result<store::Document> parse_document(const std::string& text, const std::string& json_prefix,
                                             const std::string& map_prefix) {
  auto value = schema_validator::json_text_to_value(text);
  if (!value.ok()) return base::err(json_prefix + value.error().text());
  auto doc = store::Document::from_value(std::move(value).value());
  if (!doc.ok()) return base::err(map_prefix + doc.error().text());
  return std::move(doc).value();
}

// Deepest nesting of arrays and objects in a JSON text.
size_t json_depth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    // Brackets inside a string do not count, and a backslash hides the character after it, so an
    // escaped quote does not end the string. For {"a":[1,"[["]} the result is 2. The text is
    // expected to be well formed, with each closing bracket matching an opening one.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{': deepest = std::max(deepest, ++depth); break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return deepest;
}

// Low 64 bits of a CBOR integer as a signed 64-bit value.
int64_t low_bits(const CborValue::Integer& i) {
  // CBOR stores a negative integer n as -1 - n, which in two's complement is the bitwise
  // complement: a negative integer with argument 4 gives ~4, that is -5.
  return i.negative ? static_cast<int64_t>(~i.arg) : static_cast<int64_t>(i.arg);
}

// These three are real columns of `_ds_documents` and hold blobs, so conditions on them name the
// column directly. Other paths are looked up inside the JSON text.
bool is_column(const std::string& path) { return path == "hash" || path == "luid" || path == "prev_edit"; }

// Paths and HasKey keys are written into the statement text (the
// expression indexes on `_type` and `parent.__buf` only match literal
// paths), so only field names may go there: ASCII letters, digits and `_`,
// segments joined by single dots. Anything else, whoever built the filter,
// never reaches SQL; its predicate matches nothing.
bool is_field_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}
// Checks the path one segment at a time. "parent.__buf" gives "parent" and "__buf" and passes;
// "a." and "a..b" leave an empty segment, which is_field_name refuses. When no dot is left, substr
// takes the whole rest.
bool is_field_path(std::string_view path) {
  while (true) {
    const size_t dot = path.find('.');
    if (!is_field_name(path.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    path.remove_prefix(dot + 1);
  }
}

// read_log_row reads by position, so this column order and that function must change together.
// Queries that need more append their columns after these eight, starting at index 8.
constexpr const char* kSelectLog =
    "SELECT hash, prev, root, doc_type, time, received_at, cbor, signed FROM _ds_log";
// Read by position in read_trash_row; a column added or moved here has to be moved there too.
constexpr const char* kSelectTrash =
    "SELECT root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp FROM _ds_trash";

EngineResult<LogRow> read_log_row(Stmt& st) {
  LogRow row;
  ETRY(row.hash, st.blob(0));
  ETRY(row.prev, st.blob_or_null(1));
  ETRY(row.root, st.blob(2));
  ETRY(row.doc_type, st.text_or_null(3));
  ETRY(row.time, st.integer(4));
  ETRY(row.received_at, st.integer(5));
  ETRY(row.cbor, st.blob(6));
  ETRY(row.signed_, st.blob_or_null(7));
  return row;
}

EngineResult<TrashRow> read_trash_row(Stmt& st) {
  TrashRow row;
  ETRY(row.root, st.blob(0));
  ETRY(row.doc, st.text(1));
  ETRY(row.luid, st.blob(2));
  ETRY(row.prev_edit, st.blob_or_null(3));
  ETRY(row.doc_type, st.text_or_null(4));
  ETRY(row.deleted_by, st.blob(5));
  ETRY(row.deleted_at, st.integer(6));
  ETRY(row.grp, st.blob(7));
  return row;
}

// Expects hash, doc, luid and prev_edit as the first four columns, as document_query_sql and
// documents_by_hash_sql select them. The subtree query adds its own columns from index 4.
EngineResult<DocumentRawRow> read_document_row(Stmt& st) {
  DocumentRawRow row;
  ETRY(row.hash, st.blob(0));
  ETRY(row.doc, st.text(1));
  ETRY(row.luid, st.blob(2));
  ETRY(row.prev_edit, st.blob_or_null(3));
  return row;
}

// Every row of a query, read with `read`; the first failure ends the call.
template <typename Row, typename Read>
EngineResult<std::vector<Row>> read_all(Connection& conn, std::string_view sql, const std::vector<SqlValue>& params,
                                        Read read) {
  // `read` is called with the statement standing on a row and must not step it itself. The rows
  // are copied into memory, so the statement is back in the cache by the time the caller sees
  // them.
  ETRY(Stmt st, Stmt::kept(conn, sql));
  ETRY_VOID(st.bind_all(params));
  std::vector<Row> rows;
  for (;;) {
    ETRY(bool more, st.step());
    if (!more) break;
    ETRY(Row row, read(st));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The first row of a query, if any.
template <typename Row, typename Read>
EngineResult<std::optional<Row>> read_first(Connection& conn, std::string_view sql,
                                            const std::vector<SqlValue>& params, Read read) {
  ETRY(Stmt st, Stmt::kept(conn, sql));
  ETRY_VOID(st.bind_all(params));
  ETRY(bool more, st.step());
  // No row is a normal outcome and gives an empty optional. After a row has been read the
  // statement is left unfinished; its destructor resets it, so further rows are not looked at.
  if (!more) return std::optional<Row>();
  ETRY(Row row, read(st));
  return std::optional<Row>(std::move(row));
}

// Decodes raw rows in order; the first failure fails the whole list.
template <typename Out, typename Row, typename Decode>
PersistenceResult<std::vector<Out>> decode_all(std::vector<Row> rows, Decode decode) {
  // Callers use this after their database job has returned, so parsing JSON and CBOR is not part
  // of the job. One row that cannot be decoded fails the whole list, so a caller does not mistake
  // a partial list for a complete one.
  std::vector<Out> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto d = decode(std::move(row));
    if (!d.ok()) return PersistenceError::backend(d.error().text);
    out.push_back(std::move(d).value());
  }
  return out;
}

// A path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string utf8_lossy(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  while (i < in.size()) {
    const unsigned char c = s[i];
    // The lead byte gives the sequence length; 0 marks a byte that cannot start a sequence, such
    // as a stray continuation byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xc0) == 0x80;
    if (ok && len > 1) {
      uint32_t cp = c & (0x7f >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3f);
      // Lowest code point that needs each length, indexed by length. The bytes C0 AF have the form
      // of a two-byte sequence but decode to 0x2F, below 0x80, so they are refused as overlong.
      // Surrogates and values above 0x10FFFF are refused as well.
      const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      // A bad byte is replaced and the scan moves on by one byte, not by the length the lead byte
      // promised, so a valid character right after it is kept. C0 AF thus gives two replacement
      // characters.
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

}  // namespace

// ---- Connection and keying -------------------------------------------------

EngineError engine_error(sqlite3* db) {
  // SQLite hands back a null handle when it could not allocate one, and a null handle has no error
  // state to ask. For a real handle the extended code and message describe the most recent call,
  // so this must be called before anything else uses the connection.
  if (db == nullptr) return make_error(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  return make_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

Connection::~Connection() {
  // Kept statements go first: a connection with statements left open would
  // stay open until the last of them is finalized.
  statements_.clear();
  sqlite3_close_v2(db_);
}

namespace {

// The tracked connections, weakly: a connection that is gone drops out the
// next time the list is walked.
struct Tracked {
  std::mutex lock;
  std::vector<std::weak_ptr<Connection>> connections;
};

Tracked& tracked() {
  static auto* t = new Tracked();  // outlives every static connection
  return *t;
}

}  // namespace

// Dropping the expired entries at each addition keeps the list from growing with every connection
// that was ever opened. The list holds weak pointers, so tracking does not keep a connection open.
void track(const SharedConnection& conn) {
  std::lock_guard lk(tracked().lock);
  auto& list = tracked().connections;
  list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
  list.push_back(conn);
}

std::vector<std::string> settle_for_exit() {
  // Owners taken under the list's lock, settled outside it, so a job that
  // opens or ends a connection while holding another never waits on this.
  std::vector<SharedConnection> owned;
  {
    std::lock_guard lk(tracked().lock);
    for (const auto& w : tracked().connections) {
      if (auto held = w.lock()) owned.push_back(std::move(held));
    }
  }
  std::vector<std::string> failures;
  for (const auto& c : owned) {
    // begin_outermost holds this same lock for the length of a transaction, so this waits until
    // that transaction has ended or has let go of the connection.
    auto guard = c->mutex().lock();
    c->statements().clear();
    // The checkpoint writes the write-ahead log back into the database file and empties it.
    // Leaving WAL mode then removes the side files, so that the database file stands alone. A
    // failure is noted with the file's name, and the loop goes on with the next connection.
    auto settled = exec_batch(c->handle(), "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;");
    if (!settled.ok()) {
      const char* file = sqlite3_db_filename(c->handle(), "main");
      failures.push_back(std::string(file ? file : "?") + ": " + settled.error().message);
    }
  }
  return failures;
}

// The lookup is by exact text; a difference in spacing makes another entry. The returned pointer
// is good until the cache is cleared.
StatementCache::Kept* StatementCache::find(std::string_view sql) {
  auto it = kept_.find(sql);
  return it == kept_.end() ? nullptr : &it->second;
}

// On a null return the cache has not taken the statement, and the caller still has to finalize it.
// That happens when the cache is full, and when the text is already present, where the existing
// entry stays.
StatementCache::Kept* StatementCache::keep(std::string_view sql, sqlite3_stmt* statement) {
  if (kept_.size() >= kMaxKept) return nullptr;
  // Node-based map: the entry's address stays valid while others are added.
  auto [it, added] = kept_.emplace(std::string(sql), Kept{statement, false});
  return added ? &it->second : nullptr;
}

// Finalizes the statements and drops their entries, so pointers from find() and keep() are dead
// afterwards. It must not run while a Statement is on loan.
void StatementCache::clear() {
  for (auto& [sql, k] : kept_) sqlite3_finalize(k.statement);
  kept_.clear();
}

EngineResult<sqlite3*> open_connection(const std::filesystem::path& path) {
  // The engine takes a file shorter than its first page for a new, empty
  // database and writes a fresh one over it; such a file is what is left of
  // a database after damage, so it is refused and left as it is.
  std::error_code ec;
  // The error code of this call is looked at again further down: for a missing file it skips the
  // size check and leads to the file being created with private permissions.
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::is_regular_file(status)) {
    const auto size = std::filesystem::file_size(path, ec);
    // A length of zero passes, since SQLite takes an empty file for a new database. Lengths from 1
    // up to one byte less than a page are refused before the engine can write to the file.
    if (!ec && size > 0 && size < kDatabasePageSize) {
      return make_error(SQLITE_NOTADB, path.string() + " is damaged: " + std::to_string(size) +
                                           (size == 1 ? " byte" : " bytes") + ", less than one " +
                                           std::to_string(kDatabasePageSize) +
                                           "-byte page; it was left as it is (restore it or delete it)");
    }
  }
  // Done before the file is created, so a failed registration leaves nothing new on disk.
  auto registered = crypto_provider::register_once();
  if (!registered.ok()) return make_error(SQLITE_ERROR, registered.error().text);
  // The engine makes a new database with the process's umask (commonly
  // readable by all) and gives its journals the database's own mode: the
  // file is made first, readable by its owner alone, and the engine takes an
  // empty file for a new database. A file that cannot be made here cannot be
  // made by the engine either, which then says why in its own words.
  if (ec == std::errc::no_such_file_or_directory) (void)base::create_private_file(path);
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own lock on the connection, so users of the handle must take turns,
  // for which Connection has its mutex. URI means that a path beginning with "file:" is read as a
  // URI and not as a plain file name.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    EngineError e = engine_error(db);
    // SQLite usually returns a handle even when opening fails, and it has to be closed. The error
    // is copied first because it is read through that handle.
    sqlite3_close(db);
    return e;
  }
  return db;
}

// Sets the key, checks that the engine really encrypts, then reads from the database to see
// whether the key fits. It must come before other work on the connection. The key is written as a
// hex blob literal, which SQLCipher takes as the raw key instead of deriving one from a
// passphrase.
EngineResult<void> apply_key(sqlite3* db, const base::SecretBytes<32>& key, const WipeFn& wipe) {
  static constexpr char kDigits[] = "0123456789abcdef";
  static constexpr std::string_view kHead = "PRAGMA key = \"x'";
  static constexpr std::string_view kTail = "'\";";
  constexpr size_t kHexLen = 64;
  // The head has 16 characters, the key 64 and the tail 3, so the statement is 83 characters long
  // and its buffer holds 84 with the terminator.
  constexpr size_t kStatementLen = kHead.size() + kHexLen + kTail.size();
  // Both buffers are allocated with room for a terminator; their whole
  // allocation is overwritten before release, whichever way we leave.
  constexpr size_t kHexCapacity = kHexLen + 1;
  constexpr size_t kStatementCapacity = kStatementLen + 1;
  auto hex = std::make_unique<char[]>(kHexCapacity);
  auto statement = std::make_unique<char[]>(kStatementCapacity);
  // Declared after the two buffers and therefore destroyed before them, so it runs while their
  // memory is still owned, also on an early return. Each buffer is wiped twice, first for the
  // length of its text (64 and 83) and then for the whole allocation (65 and 84). A caller's
  // `wipe` takes the place of the default one.
  struct Wiper {
    const WipeFn& wipe;
    char* hex;
    char* statement;
    void run(char* p, size_t len, size_t capacity) {
      if (wipe) {
        wipe(p, len);
        wipe(p, capacity);
      } else {
        base::secure_wipe(p, len);
        base::secure_wipe(p, capacity);
      }
    }
    ~Wiper() {
      run(hex, kHexLen, kHexCapacity);
      run(statement, kStatementLen, kStatementCapacity);
    }
  } wiper{wipe, hex.get(), statement.get()};

  // Each byte gives two digits, high half first: 0x3c becomes "3c". The digits are written by hand
  // straight into the wiped buffer, so no string object is left holding a copy of the key.
  for (size_t i = 0; i < 32; ++i) {
    hex[2 * i] = kDigits[key.data()[i] >> 4];
    hex[2 * i + 1] = kDigits[key.data()[i] & 0x0f];
  }
  hex[kHexLen] = '\0';
  std::memcpy(statement.get(), kHead.data(), kHead.size());
  std::memcpy(statement.get() + kHead.size(), hex.get(), kHexLen);
  std::memcpy(statement.get() + kHead.size() + kHexLen, kTail.data(), kTail.size());
  statement[kStatementLen] = '\0';

  ETRY_VOID(exec_batch(db, statement.get()));

  {
    ETRY(Stmt st, Stmt::prepare(db, "PRAGMA cipher_version;"));
    ETRY(bool row, st.step());
    if (!row) return make_error(SQLITE_MISUSE, kNotSqlcipherMessage);
    ETRY(std::string version, st.text(0));
    if (version.empty()) return make_error(SQLITE_MISUSE, kNotSqlcipherMessage);
  }

  // Setting the key does not read the file, so a wrong key shows up at the first real read. The
  // query on sqlite_master makes that happen here rather than in the first job. A new, empty
  // database passes with a count of 0.
  auto readable = [&]() -> EngineResult<void> {
    ETRY(Stmt st, Stmt::prepare(db, "SELECT count(*) FROM sqlite_master;"));
    ETRY(bool row, st.step());
    if (row) ETRY_VOID(st.integer(0));
    return {};
  }();
  if (!readable.ok()) {
    EngineError e = std::move(readable).error();
    // With a wrong key the first page decrypts to garbage, which SQLite reports as "not a
    // database". That case gets its own message and keeps its code; other errors, such as a busy
    // file, go through unchanged.
    if (e.primary() == SQLITE_NOTADB) return make_error(e.code, kNotReadableMessage);
    return e;
  }
  return {};
}

// ---- Filters ------------------------------------------------------------------

std::pair<std::string, std::optional<SqlValue>> eq_clause(const std::string& path, const CborValue& value) {
  // Gives the SQL condition and the value to bind. A missing value goes with the clause "0", which
  // is false for every row: the answer for a comparison that cannot be made, such as a column
  // against text. When there is a value, the clause ends in " = ?", and in_clause relies on that
  // ending.
  if (is_column(path)) {
    if (const Bytes* b = value.as_bytes()) return {path + " = ?", SqlValue(*b)};
    return {"0", std::nullopt};
  }
  if (!is_field_path(path)) return {"0", std::nullopt};
  const std::string field = "json_extract(doc, '$." + path + "')";
  switch (value.kind()) {
    case CborValue::Kind::Integer:
      return {field + " = ?", SqlValue(low_bits(*value.as_integer()))};
    case CborValue::Kind::Bytes:
      // A byte string is stored in the JSON as an object whose `__buf` member holds its hex text.
      // The path `parent` compared with bytes therefore becomes '$.parent.__buf' compared with
      // hex, the expression that the parent index covers.
      return {"json_extract(doc, '$." + path + ".__buf') = ?", SqlValue(base::to_hex(*value.as_bytes()))};
    case CborValue::Kind::Text:
      return {field + " = ?", SqlValue(*value.as_text())};
    case CborValue::Kind::Bool:
      // json_extract returns 1 and 0 for JSON true and false, so the value is bound as an integer.
      return {field + " = ?", SqlValue(int64_t{*value.as_bool() ? 1 : 0})};
    default:
      return {"0", std::nullopt};
  }
}

namespace {

// `In`: every value is compared on its own terms (a byte string against the
// `__buf` text, a number against the number...). Values that cannot be
// compared on the path are left out; values sharing a left side share one
// IN list. No comparable value gives "0".
void in_clause(const store::FilterPredicate& p, Condition& out) {
  // Groups values by the left side of their comparison, in order of first appearance. For path `x`
  // with the values 1, 2 and the byte AB this gives (json_extract(doc, '$.x') IN (?,?) OR
  // json_extract(doc, '$.x.__buf') IN (?)) with the parameters 1, 2 and the hex text of AB.
  std::vector<std::pair<std::string, std::vector<SqlValue>>> groups;
  for (const auto& v : p.values) {
    auto [clause, param] = eq_clause(p.path, v);
    if (!param) continue;
    // eq_clause ends a clause that has a value in " = ?", four characters. Cutting them turns
    // "hash = ?" into "hash".
    std::string left = clause.substr(0, clause.size() - 4);  // drop " = ?"
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == left; });
    if (it == groups.end()) {
      groups.emplace_back(std::move(left), std::vector<SqlValue>{});
      it = groups.end() - 1;
    }
    it->second.push_back(std::move(*param));
  }
  if (groups.empty()) {
    out.clause += "0";
    return;
  }
  std::vector<std::string> parts;
  for (auto& [left, params] : groups) {
    std::string marks;
    for (size_t i = 0; i < params.size(); ++i) marks += i == 0 ? "?" : ",?";
    parts.push_back(left + " IN (" + marks + ")");
    // The marks carry no numbers and are filled from left to right, so the values must be added
    // group by group, in the order in which the groups are written.
    for (auto& v : params) out.params.push_back(std::move(v));
  }
  if (parts.size() == 1) {
    out.clause += parts[0];
    return;
  }
  // where_clause joins predicates with AND, which binds tighter than OR. Without the parentheses a
  // row could match one alternative here and escape the other predicates.
  out.clause += "(";
  for (size_t i = 0; i < parts.size(); ++i) out.clause += (i == 0 ? "" : " OR ") + parts[i];
  out.clause += ")";
}

}  // namespace

Condition where_clause(const store::Filter& filter) {
  using Kind = store::FilterPredicate::Kind;
  // The predicates are joined with AND, and their values are collected in the order of their
  // marks. A filter without predicates leaves the clause empty, which document_query_sql takes as
  // no condition, so every document matches.
  Condition out;
  bool first = true;
  for (const auto& p : filter.predicates) {
    if (!first) out.clause += " AND ";
    first = false;
    switch (p.kind) {
      case Kind::Eq: {
        auto [clause, param] = eq_clause(p.path, p.value);
        out.clause += clause;
        if (param) out.params.push_back(std::move(*param));
        break;
      }
      case Kind::IsNull:
        if (is_column(p.path)) {
          out.clause += p.path + " IS NULL";
        } else {
          // json_extract returns SQL NULL both for a missing field and for a JSON null, so both
          // count as null here.
          out.clause += is_field_path(p.path) ? "json_extract(doc, '$." + p.path + "') IS NULL" : "0";
        }
        break;
      case Kind::HasKey:
        out.clause += is_field_path(p.path) && is_field_name(p.key)
                          ? "json_extract(doc, '$." + p.path + "." + p.key + "') IS NOT NULL"
                          : "0";
        break;
      case Kind::In:
        in_clause(p, out);
        break;
    }
  }
  return out;
}

std::string document_query_sql(const Condition& condition, const std::string& suffix) {
  // An empty clause has to leave out the word WHERE as well. The suffix is appended as it stands
  // and must bring its own leading space, as page_suffix does.
  if (condition.clause.empty()) return "SELECT hash, doc, luid, prev_edit FROM _ds_documents" + suffix;
  return "SELECT hash, doc, luid, prev_edit FROM _ds_documents WHERE " + condition.clause + suffix;
}

std::string page_suffix(uint64_t limit, uint64_t offset) {
  // SQLite integers are signed 64-bit, and a larger literal would be read as a floating-point
  // number. A limit of 2^64 - 1 is therefore written as 9223372036854775807, in practice no limit.
  // The order is newest rowid first.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return " ORDER BY rowid DESC LIMIT " + std::to_string(std::min(limit, kMax)) + " OFFSET " +
         std::to_string(std::min(offset, kMax));
}

// ---- Row codecs -----------------------------------------------------------------

base::Result<Bytes> encode_signed(const std::vector<Signature>& signatures) {
  // decode_log_entry reads the same keys back. `signerId` and `claim` are written when present, so
  // an absent value stays different from an empty one. The canonical encoding gives the same bytes
  // for the same list of signatures.
  CborValue::Array items;
  items.reserve(signatures.size());
  for (const auto& s : signatures) {
    CborValue::Map m;
    m.emplace_back(CborValue::text("uid"), CborValue::bytes(s.uid));
    m.emplace_back(CborValue::text("algo"), CborValue::text(s.algo));
    m.emplace_back(CborValue::text("sign"), CborValue::bytes(s.sign));
    if (s.signer_id) m.emplace_back(CborValue::text("signerId"), CborValue::bytes(*s.signer_id));
    if (s.claim) m.emplace_back(CborValue::text("claim"), CborValue::bytes(*s.claim));
    items.push_back(CborValue::map(std::move(m)));
  }
  auto encoded = cbor::to_canonical_vec(CborValue::array(std::move(items)));
  if (!encoded.ok()) return base::err("encode signed: " + encoded.error().text);
  return std::move(encoded).value();
}

base::Result<LogEntry> decode_log_entry(LogRow row) {
  LogEntry e;
  QTRY(e.hash, to_id(row.hash));
  QTRY(e.prev, to_opt_id(row.prev));
  QTRY(e.root, to_id(row.root));
  // A NULL column leaves the signatures absent, while an encoded empty array gives an empty list;
  // append_log writes the two cases apart as well.
  if (row.signed_) {
    auto value = cbor::decode(*row.signed_);
    if (!value.ok()) return base::err("decode signed: " + value.error().text);
    const auto* items = value->as_array();
    if (items == nullptr) return base::err("signed not array");
    std::vector<Signature> list;
    for (const auto& item : *items) {
      const auto* m = item.as_map();
      // Items that are not maps are skipped, as are unknown keys and values of the wrong type
      // below. A signature can thus come out with fields left at their defaults, and readers
      // should not take a field for present just because the signature is in the list.
      if (m == nullptr) continue;
      Signature s;
      for (const auto& [k, v] : *m) {
        const std::string* key = k.as_text();
        if (key == nullptr) continue;
        if (*key == "uid" && v.is_bytes()) s.uid = *v.as_bytes();
        else if (*key == "algo" && v.is_text()) s.algo = *v.as_text();
        else if (*key == "sign" && v.is_bytes()) s.sign = *v.as_bytes();
        else if (*key == "claim" && v.is_bytes()) s.claim = *v.as_bytes();
        else if (*key == "signerId" && v.is_bytes()) s.signer_id = *v.as_bytes();
      }
      list.push_back(std::move(s));
    }
    e.signed_ = std::move(list);
  }
  e.doc_type = std::move(row.doc_type);
  e.time = row.time;
  e.received_at = row.received_at;
  e.cbor = std::move(row.cbor);
  return e;
}

base::Result<TrashEntry> decode_trash_entry(TrashRow row) {
  TrashEntry e;
  QTRY(e.doc, parse_document(row.doc, "trash doc: ", "trash doc: "));
  QTRY(e.prev_edit, to_opt_id(row.prev_edit));
  QTRY(e.root, to_id(row.root));
  QTRY(e.grp, to_id(row.grp));
  e.luid = std::move(row.luid);
  e.doc_type = std::move(row.doc_type);
  e.deleted_by = std::move(row.deleted_by);
  e.deleted_at = row.deleted_at;
  return e;
}

base::Result<DocumentRow> decode_document_row(DocumentRawRow row) {
  QTRY(Id32 hash, to_id(row.hash));
  QTRY(store::Document doc, parse_document(row.doc, "doc: ", "doc: "));
  QTRY(std::optional<Id32> prev, to_opt_id(row.prev_edit));
  return DocumentRow{hash, StoredDocument{std::move(doc), std::move(row.luid), prev}};
}

base::Result<std::string> document_json_text(const CborValue& value) {
  auto text = schema_validator::value_to_json_text(value);
  if (!text.ok()) return base::err(text.error().text());
  // The nesting is measured on the finished text, so objects added by the conversion count too,
  // like the one around a byte string. A document at exactly the limit passes; one level more is
  // refused when it is written, before it reaches the database.
  if (json_depth(text.value()) > schema_validator::kMaxJsonTextDepth) {
    return base::err(schema_validator::JsonConversionError{
        schema_validator::JsonConversionError::Kind::Json,
        "nesting deeper than " + std::to_string(schema_validator::kMaxJsonTextDepth) + " levels"}
                         .text());
  }
  return std::move(text).value();
}

// ---- Opening ----------------------------------------------------------------------

namespace {

PersistenceResult<std::shared_ptr<SqlitePersistence>> open_impl(const std::filesystem::path& path,
                                                                 const base::SecretBytes<32>* key) {
  // The job runs on another thread and owns this copy of the key. The calling thread waits in
  // block_on until the job is done.
  std::optional<base::SecretBytes<32>> key_copy;
  if (key != nullptr) key_copy.emplace(*key);
  const std::string prefix = key != nullptr ? "open encrypted: " : "open: ";
  auto joined = base::block_on(base::Runtime::global().spawn_blocking(
      [path, key_copy = std::move(key_copy)]() -> EngineResult<sqlite3*> {
        ETRY(sqlite3 * db, open_connection(path));
        // The steps run in a lambda so that a failure in any of them arrives at one place, where
        // the handle is closed. Up to then no Connection owns it.
        auto prepared = [&]() -> EngineResult<void> {
          if (key_copy) ETRY_VOID(apply_key(db, *key_copy));
          // One transaction: a log by forum created but left unfilled (a
          // crash or failure between the two) would never be filled later.
          ETRY_VOID(exec_batch(db, "BEGIN IMMEDIATE"));
          // COMMIT is part of this lambda too, so a failed commit is rolled back like a failed
          // schema script.
          auto migrated = [db]() -> EngineResult<void> {
            // Done before the schema runs, and the statement gone before it does.
            auto probed = [db]() -> EngineResult<int64_t> {
              // Asks whether the log by forum exists before the schema script creates it;
              // afterwards the answer would be yes every time. A count of 0 means that this run
              // creates the table and has to fill it from the entries already stored.
              ETRY(Stmt probe, Stmt::prepare(db, "SELECT count(*) FROM sqlite_master WHERE name = '_ds_forum_log'"));
              ETRY(bool counted, probe.step());
              if (!counted) return int64_t{0};
              return probe.integer(0);
            };
            ETRY(int64_t had_forum_log, probed());
            ETRY_VOID(exec_batch(db, kSchemaScript));
            if (had_forum_log == 0) ETRY_VOID(exec_batch(db, kForumLogBackfill));
            return exec_batch(db, "COMMIT");
          }();
          if (!migrated.ok()) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
          return migrated;
        }();
        if (!prepared.ok()) {
          sqlite3_close_v2(db);
          return std::move(prepared).error();
        }
        return db;
      }));
  // Two kinds of failure meet here: the job could not be run, or it ran and the engine refused.
  // The second gets the prefix that tells an encrypted open from a plain one.
  if (!joined.ok()) return PersistenceError::backend("spawn_blocking: " + joined.error().text);
  auto opened = std::move(joined).value();
  if (!opened.ok()) return PersistenceError::backend(prefix + opened.error().message);
  // From here on the Connection owns the handle and closes it. Tracking it lets settle_for_exit
  // find it later.
  auto conn = std::make_shared<Connection>(opened.value());
  track(conn);
  return std::make_shared<SqlitePersistence>(std::move(conn));
}

}  // namespace

PersistenceResult<std::shared_ptr<SqlitePersistence>> SqlitePersistence::open_encrypted(
    const std::filesystem::path& path, const base::SecretBytes<32>& key) {
  return open_impl(path, &key);
}

PersistenceResult<std::shared_ptr<SqlitePersistence>> SqlitePersistence::open(const std::filesystem::path& path) {
  return open_impl(path, nullptr);
}

// ---- Documents ----------------------------------------------------------------------

// ---- Transactions --------------------------------------------------------

PersistenceResult<void> SqlitePersistence::run_owned(const char* sql) const {
  // The job captures the pointer and not the text, so `sql` must stay valid until the call
  // returns. in_transaction passes pointers into local strings on that ground.
  return run_blocking<void>([sql](sqlite3* db) { return exec_batch(db, sql); });
}

// Takes the connection's lock and keeps it until end_outermost, so no other thread's statements
// slip into the transaction. The owning thread and its unit are recorded while the lock is held.
// If BEGIN fails, this is undone in reverse and the lock released, so the caller has nothing to
// end.
PersistenceResult<void> SqlitePersistence::begin_outermost(Unit& unit) {
  Transaction& t = *txn_;
  t.hold = conn_->mutex().lock();
  t.owner.store(std::this_thread::get_id());
  t.unit = &unit;
  // IMMEDIATE: the write lock now, so no statement of the body meets a
  // busy database halfway through.
  auto begun = run_owned("BEGIN IMMEDIATE");
  if (!begun.ok()) {
    t.unit = nullptr;
    t.owner.store(std::thread::id{});
    t.hold.unlock();
  }
  return begun;
}

// Commits or rolls back, then clears the unit and the owner before giving up the lock, so that the
// next holder finds them empty. The autocommit test skips the rollback when SQLite has already
// ended the transaction itself. The result is that of COMMIT; a failed rollback is not reported.
PersistenceResult<void> SqlitePersistence::end_outermost(bool keep) {
  Transaction& t = *txn_;
  PersistenceResult<void> committed;
  if (keep) committed = run_owned("COMMIT");
  // A COMMIT that failed may leave the transaction open; nothing of it
  // may stay half kept.
  if ((!keep || !committed.ok()) && !sqlite3_get_autocommit(conn_->handle())) (void)run_owned("ROLLBACK");
  t.unit = nullptr;
  t.owner.store(std::thread::id{});
  t.hold.unlock();
  return committed;
}

// Runs `body` so that its writes are kept together or dropped together, depending on its result.
// On a thread already inside a transaction it opens a savepoint, whose failure undoes just the
// inner part; otherwise it begins a real transaction. An exception undoes the work and is passed
// on.
PersistenceResult<void> SqlitePersistence::in_transaction(const std::function<PersistenceResult<void>()>& body) {
  Transaction& t = *txn_;
  if (owns_transaction()) {
    Unit& unit = *t.unit;
    // Names are per depth: a savepoint is released before its sibling opens.
    const std::string name = "part" + std::to_string(unit.depth);
    const std::string open = "SAVEPOINT " + name, release = "RELEASE " + name, undo = "ROLLBACK TO " + name;
    if (auto r = run_owned(open.c_str()); !r.ok()) return r;
    // Raised while the body runs, so that a deeper call gets a savepoint name of its own and
    // wait_outside_transaction can tell that it is inside a nested part.
    ++unit.depth;
    PersistenceResult<void> result;
    try {
      result = body();
    } catch (...) {
      --unit.depth;
      (void)run_owned(undo.c_str());
      (void)run_owned(release.c_str());
      throw;
    }
    --unit.depth;
    if (!result.ok()) (void)run_owned(undo.c_str());
    // Released either way: after ROLLBACK TO the savepoint is still open.
    auto released = run_owned(release.c_str());
    // The body's own error comes first; a failed release is reported when the body had succeeded.
    if (result.ok() && !released.ok()) return released;
    return result;
  }

  Unit unit;
  if (auto begun = begin_outermost(unit); !begun.ok()) return begun;
  PersistenceResult<void> result;
  try {
    result = body();
  } catch (...) {
    // After a failed begin in wait_outside_transaction this thread owns no transaction, and ending
    // one would release a lock it does not hold.
    if (owns_transaction()) (void)end_outermost(false);
    throw;
  }
  // A begin that failed after a wait leaves no transaction to end, and
  // then the lock is not held either.
  if (!owns_transaction()) return unit.lost ? PersistenceResult<void>(*unit.lost) : result;
  // Committed if the body succeeded and no wait broke the unit. When several things went wrong,
  // the body's error is returned first, then the one kept from the wait, then that of the commit.
  auto ended = end_outermost(result.ok() && !unit.lost);
  if (!result.ok()) return result;
  if (unit.lost) return *unit.lost;
  return ended;
}

// Lets a transaction's body wait for something that another thread may be unable to finish without
// this connection. Work done before the wait is committed and stays, even if the body fails later,
// so callers must have reached a state worth keeping. What was read before the wait may have
// changed after it.
void SqlitePersistence::wait_outside_transaction(const std::function<void()>& wait) {
  Transaction& t = *txn_;
  // Just the outermost level can be split: a commit ends all open savepoints, so a nested part
  // could no longer be undone. There, and outside a transaction, the wait simply runs with things
  // as they are.
  if (!owns_transaction() || t.unit->depth != 1) {
    wait();
    return;
  }
  // What is done so far is kept, and the connection is free for whoever
  // holds what this thread is about to wait for. Whole transactions of
  // other threads may run meanwhile; this thread's unit resumes after them.
  Unit& unit = *t.unit;
  // The first error is kept in the unit and the wait still takes place. in_transaction sees `lost`
  // afterwards, keeps nothing further and returns that error.
  if (auto kept = end_outermost(true); !kept.ok() && !unit.lost) unit.lost = std::move(kept).error();
  wait();
  if (auto begun = begin_outermost(unit); !begun.ok() && !unit.lost) unit.lost = std::move(begun).error();
}

PersistenceResult<void> SqlitePersistence::put_document(const Id32& hash, const StoredDocument& doc) {
  // The conversion comes before the job, so a document that cannot be written as JSON is refused
  // without touching the database. The upsert below changes the existing row instead of replacing
  // it, so an edited document keeps its rowid and with it its place in paging and tree order.
  auto json = document_json_text(doc.doc.value());
  if (!json.ok()) return PersistenceError::backend("doc to json: " + json.error().text);
  std::vector<SqlValue> params{id_blob(hash), std::move(json).value(), doc.luid, opt_blob(doc.prev_edit)};
  return run_blocking<void>([params = std::move(params), conn = conn_.get()](sqlite3*) {
    return execute_kept(*conn,
                   "INSERT INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, ?4) "
                   "ON CONFLICT(hash) DO UPDATE SET doc = excluded.doc, luid = excluded.luid, "
                   "prev_edit = excluded.prev_edit",
                   params);
  });
}

PersistenceResult<std::optional<StoredDocument>> SqlitePersistence::get_document(const Id32& hash) {
  struct Raw {
    std::string doc;
    Bytes luid;
    std::optional<Bytes> prev_edit;
  };
  auto raw = run_blocking<std::optional<Raw>>([key = id_blob(hash), conn = conn_.get()](sqlite3*) {
    return read_first<Raw>(*conn, "SELECT doc, luid, prev_edit FROM _ds_documents WHERE hash = ?1", {key},
                           [](Stmt& st) -> EngineResult<Raw> {
                             Raw r;
                             ETRY(r.doc, st.text(0));
                             ETRY(r.luid, st.blob(1));
                             ETRY(r.prev_edit, st.blob_or_null(2));
                             return r;
                           });
  });
  if (!raw.ok()) return std::move(raw).error();
  // A missing document is an empty optional and not an error; a row that is there but cannot be
  // decoded is an error. The log and trash lookups below make the same distinction.
  if (!raw.value()) return std::optional<StoredDocument>();
  Raw& r = *raw.value();
  auto doc = parse_document(r.doc, "doc json decode: ", "doc: ");
  if (!doc.ok()) return PersistenceError::backend(doc.error().text);
  auto prev = to_opt_id(r.prev_edit);
  if (!prev.ok()) return PersistenceError::backend(prev.error().text);
  return std::optional<StoredDocument>(StoredDocument{std::move(doc).value(), std::move(r.luid), prev.value()});
}

namespace {

const std::string& documents_by_hash_sql() {
  // Built once, with the marks ?1 up to ?kDocumentsPerQuery. Since the text stays the same,
  // get_documents needs a single cached statement whatever the length of its list.
  static const std::string sql = [] {
    std::string text = "SELECT hash, doc, luid, prev_edit FROM _ds_documents WHERE hash IN (";
    for (size_t i = 0; i < SqlitePersistence::kDocumentsPerQuery; ++i) text += (i == 0 ? "?" : ",?") + std::to_string(i + 1);
    return text + ")";
  }();
  return sql;
}

}  // namespace

// Reads the documents in chunks. The result follows neither the order nor the length of `hashes`:
// unknown hashes are missing from it, and a hash given twice within one chunk comes back once.
// Callers must match rows by their hash. The chunks are separate queries and see one common state
// just inside a transaction.
PersistenceResult<std::vector<DocumentRow>> SqlitePersistence::get_documents(const std::vector<Id32>& hashes) {
  std::vector<DocumentRawRow> raw;
  for (size_t from = 0; from < hashes.size(); from += kDocumentsPerQuery) {
    // One statement text for every chunk: a short chunk repeats its first hash.
    std::vector<SqlValue> params;
    params.reserve(kDocumentsPerQuery);
    // The spare places of a short last chunk are filled with its first hash, which does not change
    // the result, because IN returns a matching row once. If one hash is left over, it is bound in
    // all places.
    for (size_t i = 0; i < kDocumentsPerQuery; ++i)
      params.emplace_back(id_blob(hashes[from + i < hashes.size() ? from + i : from]));
    auto rows = run_blocking<std::vector<DocumentRawRow>>([params = std::move(params), conn = conn_.get()](sqlite3*) {
      return read_all<DocumentRawRow>(*conn, documents_by_hash_sql(), params, read_document_row);
    });
    if (!rows.ok()) return std::move(rows).error();
    for (auto& r : *rows) raw.push_back(std::move(r));
  }
  return decode_all<DocumentRow>(std::move(raw), decode_document_row);
}

PersistenceResult<void> SqlitePersistence::delete_document(const Id32& hash) {
  return run_blocking<void>([key = id_blob(hash), conn = conn_.get()](sqlite3*) {
    return execute_kept(*conn, "DELETE FROM _ds_documents WHERE hash = ?1", {key});
  });
}

// ---- Edit log ----------------------------------------------------------------------

PersistenceResult<void> SqlitePersistence::append_log(LogEntry entry) {
  // Starts out as SQL NULL and stays so for an entry without signatures.
  SqlValue signed_param;
  if (entry.signed_) {
    auto encoded = encode_signed(*entry.signed_);
    if (!encoded.ok()) return PersistenceError::backend(encoded.error().text);
    signed_param = std::move(encoded).value();
  }
  std::vector<SqlValue> params{id_blob(entry.hash), opt_blob(entry.prev), id_blob(entry.root),
                               opt_text(entry.doc_type), entry.time, entry.received_at,
                               std::move(entry.cbor), std::move(signed_param)};
  return run_blocking<void>([params = std::move(params), conn = conn_.get()](sqlite3*) {
    // An entry that clashes with a stored one is passed over without an error, so adding the same
    // entry again changes nothing and the first copy keeps its `received_at`.
    return execute_kept(*conn,
                   "INSERT OR IGNORE INTO _ds_log (hash, prev, root, doc_type, time, received_at, cbor, "
                   "signed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   params);
  });
}

PersistenceResult<std::optional<LogEntry>> SqlitePersistence::log_entry(const Id32& hash) {
  auto raw = run_blocking<std::optional<LogRow>>([key = id_blob(hash), conn = conn_.get()](sqlite3*) {
    return read_first<LogRow>(*conn, std::string(kSelectLog) + " WHERE hash = ?1", {key}, read_log_row);
  });
  if (!raw.ok()) return std::move(raw).error();
  if (!raw.value()) return std::optional<LogEntry>();
  auto e = decode_log_entry(std::move(*raw.value()));
  if (!e.ok()) return PersistenceError::backend(e.error().text);
  return std::optional<LogEntry>(std::move(e).value());
}

PersistenceResult<std::vector<LogEntry>> SqlitePersistence::log_of_root(const Id32& root) {
  auto rows = run_blocking<std::vector<LogRow>>([key = id_blob(root), conn = conn_.get()](sqlite3*) {
    // Sorted by the entry's own time. At equal times an entry without a predecessor comes first,
    // so a document's first entry is not listed after an edit made in the same instant.
    return read_all<LogRow>(*conn,
                            std::string(kSelectLog) +
                                " WHERE root = ?1 ORDER BY time ASC, CASE WHEN prev IS NULL THEN 0 ELSE 1 END ASC",
                            {key}, read_log_row);
  });
  if (!rows.ok()) return std::move(rows).error();
  return decode_all<LogEntry>(std::move(rows).value(), decode_log_entry);
}

PersistenceResult<std::vector<LogEntry>> SqlitePersistence::log_of_root_since(const Id32& root, int64_t since) {
  auto rows = run_blocking<std::vector<LogRow>>([key = id_blob(root), since, conn = conn_.get()](sqlite3*) {
    // Goes by receipt time and not by the entry's own time, so an old edit that arrived late is
    // still found. The comparison is strict: an entry received exactly at `since` is left out, and
    // a caller can pass the last receipt time it has seen.
    return read_all<LogRow>(*conn,
                            std::string(kSelectLog) + " WHERE root = ?1 AND received_at > ?2 ORDER BY received_at ASC",
                            {key, since}, read_log_row);
  });
  if (!rows.ok()) return std::move(rows).error();
  return decode_all<LogEntry>(std::move(rows).value(), decode_log_entry);
}

PersistenceResult<void> SqlitePersistence::delete_log(const Id32& root) {
  return run_blocking<void>([key = id_blob(root), conn = conn_.get()](sqlite3*) {
    return execute_kept(*conn, "DELETE FROM _ds_log WHERE root = ?1", {key});
  });
}

// ---- Trash ----------------------------------------------------------------------------

PersistenceResult<void> SqlitePersistence::put_trash(TrashEntry entry) {
  // The trash holds one row per root. Putting a root there again overwrites the other fields, the
  // deletion time and group included.
  auto json = document_json_text(entry.doc.value());
  if (!json.ok()) return PersistenceError::backend("doc to json: " + json.error().text);
  std::vector<SqlValue> params{id_blob(entry.root),       std::move(json).value(), std::move(entry.luid),
                               opt_blob(entry.prev_edit), opt_text(entry.doc_type), std::move(entry.deleted_by),
                               entry.deleted_at,          id_blob(entry.grp)};
  return run_blocking<void>([params = std::move(params), conn = conn_.get()](sqlite3*) {
    return execute_kept(*conn,
                   "INSERT INTO _ds_trash (root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(root) DO UPDATE SET doc = excluded.doc, "
                   "luid = excluded.luid, prev_edit = excluded.prev_edit, doc_type = excluded.doc_type, "
                   "deleted_by = excluded.deleted_by, deleted_at = excluded.deleted_at, grp = excluded.grp",
                   params);
  });
}

PersistenceResult<std::optional<TrashEntry>> SqlitePersistence::trash_entry(const Id32& root) {
  auto raw = run_blocking<std::optional<TrashRow>>([key = id_blob(root), conn = conn_.get()](sqlite3*) {
    return read_first<TrashRow>(*conn, std::string(kSelectTrash) + " WHERE root = ?1", {key}, read_trash_row);
  });
  if (!raw.ok()) return std::move(raw).error();
  if (!raw.value()) return std::optional<TrashEntry>();
  auto e = decode_trash_entry(std::move(*raw.value()));
  if (!e.ok()) return PersistenceError::backend(e.error().text);
  return std::optional<TrashEntry>(std::move(e).value());
}

PersistenceResult<std::vector<TrashEntry>> SqlitePersistence::trash_of_group(const Id32& grp) {
  auto rows = run_blocking<std::vector<TrashRow>>([key = id_blob(grp), conn = conn_.get()](sqlite3*) {
    return read_all<TrashRow>(*conn, std::string(kSelectTrash) + " WHERE grp = ?1", {key}, read_trash_row);
  });
  if (!rows.ok()) return std::move(rows).error();
  return decode_all<TrashEntry>(std::move(rows).value(), decode_trash_entry);
}

PersistenceResult<std::vector<TrashEntry>> SqlitePersistence::all_trash() {
  auto rows = run_blocking<std::vector<TrashRow>>(
      [conn = conn_.get()](sqlite3*) { return read_all<TrashRow>(*conn, kSelectTrash, {}, read_trash_row); });
  if (!rows.ok()) return std::move(rows).error();
  return decode_all<TrashEntry>(std::move(rows).value(), decode_trash_entry);
}

PersistenceResult<void> SqlitePersistence::delete_trash(const Id32& root) {
  return run_blocking<void>([key = id_blob(root), conn = conn_.get()](sqlite3*) {
    return execute_kept(*conn, "DELETE FROM _ds_trash WHERE root = ?1", {key});
  });
}

// ---- Bans -------------------------------------------------------------------------------

PersistenceResult<void> SqlitePersistence::ban_root(const Id32& root) {
  return run_blocking<void>([key = id_blob(root), conn = conn_.get()](sqlite3*) {
    // Banning a root that is already banned changes nothing and is not an error.
    return execute_kept(*conn, "INSERT OR IGNORE INTO _ds_bans (root) VALUES (?1)", {key});
  });
}

PersistenceResult<void> SqlitePersistence::unban_root(const Id32& root) {
  return run_blocking<void>([key = id_blob(root), conn = conn_.get()](sqlite3*) {
    return execute_kept(*conn, "DELETE FROM _ds_bans WHERE root = ?1", {key});
  });
}

PersistenceResult<bool> SqlitePersistence::is_banned(const Id32& root) {
  auto count = run_blocking<std::optional<int64_t>>([key = id_blob(root), conn = conn_.get()](sqlite3*) {
    return read_first<int64_t>(*conn, "SELECT COUNT(*) FROM _ds_bans WHERE root = ?1", {key},
                               [](Stmt& st) { return st.integer(0); });
  });
  if (!count.ok()) return std::move(count).error();
  // COUNT gives a row even for an empty table, so the fallback 0 merely satisfies the optional
  // type.
  return count.value().value_or(0) > 0;
}

PersistenceResult<std::vector<Id32>> SqlitePersistence::all_bans() {
  auto rows = run_blocking<std::vector<Bytes>>([conn = conn_.get()](sqlite3*) {
    return read_all<Bytes>(*conn, "SELECT root FROM _ds_bans", {}, [](Stmt& st) { return st.blob(0); });
  });
  if (!rows.ok()) return std::move(rows).error();
  return decode_all<Id32>(std::move(rows).value(), [](Bytes b) { return to_id(b); });
}

// ---- Queries -------------------------------------------------------------------------

PersistenceResult<std::vector<DocumentRow>> SqlitePersistence::query_documents(const store::Filter& filter,
                                                                               const std::string& suffix) {
  // Values travel as parameters and paths as text, so filters of the same shape give the same SQL
  // and can share one cached statement.
  Condition condition = where_clause(filter);
  std::string sql = document_query_sql(condition, suffix);
  auto rows = run_blocking<std::vector<DocumentRawRow>>(
      [sql = std::move(sql), params = std::move(condition.params), conn = conn_.get()](sqlite3*) {
        return read_all<DocumentRawRow>(*conn, sql, params, read_document_row);
      });
  if (!rows.ok()) return std::move(rows).error();
  return decode_all<DocumentRow>(std::move(rows).value(), decode_document_row);
}

PersistenceResult<std::vector<DocumentRow>> SqlitePersistence::query(const store::Filter& filter) {
  return query_documents(filter, "");
}

PersistenceResult<std::vector<DocumentRow>> SqlitePersistence::query_page(const store::Filter& filter, uint64_t limit,
                                                                          uint64_t offset) {
  return query_documents(filter, page_suffix(limit, offset));
}

PersistenceResult<std::vector<store::TypeCount>> SqlitePersistence::count_by_type(const Id32& parent) {
  // The equality filter turns the parent's hash into a comparison with '$.parent.__buf', so direct
  // children are counted and deeper ones are not. Children without a `_type` form a group of their
  // own, reported below under the empty name.
  Condition condition = where_clause(store::Filter::eq(store::Filter{}, "parent", CborValue::bytes(id_blob(parent))));
  std::string sql = "SELECT json_extract(doc, '$._type'), COUNT(*) FROM _ds_documents WHERE " + condition.clause +
                    " GROUP BY 1 ORDER BY 1";
  return run_blocking<std::vector<store::TypeCount>>(
      [sql = std::move(sql), params = std::move(condition.params), conn = conn_.get()](sqlite3*) {
        return read_all<store::TypeCount>(*conn, sql, params, [](Stmt& st) -> EngineResult<store::TypeCount> {
          ETRY(std::optional<std::string> type, st.text_or_null(0));
          ETRY(int64_t count, st.integer(1));
          return store::TypeCount{type.value_or(""), count};
        });
      });
}

// ---- Reads over many rows at once ---------------------------------------------------------

const std::string& log_of_roots_since_sql() {
  // ?1 is the receipt time, so the roots start at ?2: with three roots per query the list would
  // read (?2,?3,?4). The rowid is added as column 8, after the columns that read_log_row takes.
  static const std::string sql = [] {
    std::string text = "SELECT hash, prev, root, doc_type, time, received_at, cbor, signed, rowid FROM _ds_log "
                       "WHERE received_at > ?1 AND root IN (";
    for (size_t i = 0; i < SqlitePersistence::kLogRootsPerQuery; ++i) {
      text += (i == 0 ? "?" : ",?") + std::to_string(i + 2);
    }
    return text + ")";
  }();
  return sql;
}

// Fetches the whole subtree and then replays the walk in memory with a stack. If the root has the
// children A and B in rowid order, A has the child C and B the child D, the result is A, B, D, C:
// siblings ascend, but the last one pushed is opened first. The root is not part of the result.
PersistenceResult<std::vector<DocumentRow>> SqlitePersistence::subtree(const Id32& root) {
  // Every document below the root in one statement; the walk's order (that
  // of one query per parent, which the parent index answers in rowid order)
  // is rebuilt from each row's parent and rowid.
  struct Row {
    DocumentRawRow raw;
    int64_t rowid = 0;
    std::string parent;
  };
  const std::string root_hex = base::to_hex(base::ByteView(root));
  auto rows = run_blocking<std::vector<Row>>([root_hex, conn = conn_.get()](sqlite3*) {
    return read_all<Row>(*conn, kSubtreeSql, {root_hex}, [](Stmt& st) -> EngineResult<Row> {
      Row row;
      ETRY(row.raw, read_document_row(st));
      ETRY(row.rowid, st.integer(4));
      ETRY(row.parent, st.text(5));
      return row;
    });
  });
  if (!rows.ok()) return std::move(rows).error();
  std::vector<Row> found = std::move(rows).value();
  // Maps a parent's hex hash to positions in `found`, so that rows are sorted and looked up
  // without being copied.
  std::unordered_map<std::string, std::vector<size_t>> children;
  for (size_t i = 0; i < found.size(); ++i) children[found[i].parent].push_back(i);
  for (auto& [parent, list] : children) {
    std::sort(list.begin(), list.end(), [&](size_t a, size_t b) { return found[a].rowid < found[b].rowid; });
  }
  std::vector<DocumentRow> out;
  out.reserve(found.size());
  // Starts with the root, so a document chain that leads back to it does not list it or walk it
  // again. A hash already seen is skipped, which also ends the walk on other repeats.
  std::unordered_set<std::string> seen{root_hex};
  std::vector<std::string> stack{root_hex};
  while (!stack.empty()) {
    std::string p = std::move(stack.back());
    stack.pop_back();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (size_t i : it->second) {
      std::string hex = base::to_hex(base::ByteView(found[i].raw.hash));
      if (!seen.insert(hex).second) continue;
      // Moves the raw row out of `found`, which is why the hex of its hash is taken above. A
      // position is in one parent's list and that list is walked once, so the emptied row is not
      // read again.
      auto row = decode_document_row(std::move(found[i].raw));
      if (!row.ok()) return PersistenceError::backend(row.error().text);
      stack.push_back(std::move(hex));
      out.push_back(std::move(row).value());
    }
  }
  return out;
}

PersistenceResult<std::vector<LogEntry>> SqlitePersistence::log_of_roots_since(const std::vector<Id32>& roots,
                                                                               int64_t since) {
  // Each root's place in `roots` orders equal receipt times, then the
  // rowid does (the order of the (root, received_at) index that
  // log_of_root_since reads).
  std::unordered_map<Id32, size_t, store::Id32Hasher> place;
  std::vector<Id32> distinct;
  for (const auto& r : roots) {
    // A root given twice keeps its first place and is asked for once; otherwise a repeat falling
    // into another chunk would return its entries twice.
    if (place.emplace(r, distinct.size()).second) distinct.push_back(r);
  }
  struct Row {
    LogRow raw;
    int64_t rowid = 0;
  };
  std::vector<Row> found;
  for (size_t from = 0; from < distinct.size(); from += kLogRootsPerQuery) {
    // One statement text for every chunk: a short chunk repeats its first root.
    std::vector<SqlValue> params{since};
    for (size_t i = 0; i < kLogRootsPerQuery; ++i) {
      const size_t k = from + i < distinct.size() ? from + i : from;
      params.emplace_back(id_blob(distinct[k]));
    }
    auto rows = run_blocking<std::vector<Row>>([params = std::move(params), conn = conn_.get()](sqlite3*) {
      return read_all<Row>(*conn, log_of_roots_since_sql(), params, [](Stmt& st) -> EngineResult<Row> {
        Row row;
        ETRY(row.raw, read_log_row(st));
        ETRY(row.rowid, st.integer(8));
        return row;
      });
    });
    if (!rows.ok()) return std::move(rows).error();
    for (auto& r : *rows) found.push_back(std::move(r));
  }
  std::vector<std::pair<size_t, LogEntry>> decoded;
  decoded.reserve(found.size());
  for (auto& r : found) {
    auto e = decode_log_entry(std::move(r.raw));
    if (!e.ok()) return PersistenceError::backend(e.error().text);
    // Looking up the place cannot miss, because the query returned just entries whose root is in
    // the list.
    decoded.emplace_back(place.at(e->root), std::move(e).value());
  }
  // Sorts positions rather than entries because the last key, the rowid, stays in `found` at the
  // same position. Two entries received at time 5 come out by their roots' places, and entries of
  // one root by rowid. The chunks thereby merge into one order.
  std::vector<size_t> order(decoded.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto& x = decoded[a];
    const auto& y = decoded[b];
    if (x.second.received_at != y.second.received_at) return x.second.received_at < y.second.received_at;
    if (x.first != y.first) return x.first < y.first;
    return found[a].rowid < found[b].rowid;
  });
  std::vector<LogEntry> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(std::move(decoded[i].second));
  return out;
}

// The parent index's walk below the root ?1, no deeper than ?2 levels of
// live and of deleted documents.
#define QUORIN_TREE_WALK(LIVE_KEYS, LIVE_NEXT, TRASH_KEYS, TRASH_FIRST, TRASH_NEXT)                           \
  "live(hash, level" LIVE_KEYS ") AS ("                                                                          \
  "SELECT ?1, 0" LIVE_NEXT(first) " "                                                                            \
  "UNION ALL SELECT d.hash, l.level + 1" LIVE_NEXT(next) " "                                                     \
  "FROM live l JOIN _ds_documents d ON json_extract(d.doc, '$.parent.__buf') = lower(hex(l.hash)) "             \
  "WHERE d.hash != ?1 AND l.level < ?2), "                                                                       \
  "trashed(hash, depth" TRASH_KEYS ") AS ("                                                                      \
  "SELECT t.root, 1" TRASH_FIRST " "                                                                             \
  "FROM live l JOIN _ds_trash t ON (CASE WHEN json_valid(t.doc) THEN json_extract(t.doc, '$.parent.__buf') END) = lower(hex(l.hash)) "                 \
  "WHERE t.root != ?1 "                                                                                          \
  "UNION ALL SELECT t.root, r.depth + 1" TRASH_NEXT " "                                                          \
  "FROM trashed r JOIN _ds_trash t ON (CASE WHEN json_valid(t.doc) THEN json_extract(t.doc, '$.parent.__buf') END) = lower(hex(r.hash)) "              \
  "WHERE t.root != ?1 AND r.depth < ?2)"
// Takes the step's name like its counterpart below but adds nothing, so the depth query walks the
// tree without building sort keys.
#define QUORIN_NO_KEYS(step) ""
// The walk calls this with `first` for the root and `next` for a child, and pasting the word onto
// the name picks one of the two texts below. Both must supply the same two columns, path and
// place.
#define QUORIN_LIVE_KEYS(step) QUORIN_LIVE_KEYS_##step
#define QUORIN_LIVE_KEYS_first ", '', '0000000000000000'"
// These keys make plain text order equal the order of subtree(). A place is the parent's path, 16
// zeros and the rowid, so siblings ascend and come before deeper documents. The path uses the
// largest integer minus the rowid, so the children of a later sibling sort first. With siblings of
// rowid 1 and 2, the children of 2 start with ...fffd and those of 1 with ...fffe.
#define QUORIN_LIVE_KEYS_next                                            \
  ", l.path || printf('%016x', 9223372036854775807 - d.rowid), "         \
  "l.path || '0000000000000000' || printf('%016x', d.rowid)"

// Parameters are the root, the level limit, the receipt time to start after, and the row limit. At
// equal receipt times live documents come first, since their places are prefixed with 16 zeros,
// then deleted ones by depth: depth 2 gives a prefix ending in 2. The depth is column 8 and is 0
// for live documents.
const char* const kTreeLogAfterSql =
    "WITH RECURSIVE "
    QUORIN_TREE_WALK(", path, place", QUORIN_LIVE_KEYS, ", place",
                     ", l.place || '0000000000000000' || printf('%016x', t.rowid)",
                     ", r.place || '0000000000000000' || printf('%016x', t.rowid)")
    ", tree(hash, depth, place) AS ("
    "SELECT hash, 0, '0000000000000000' || place FROM live "
    "UNION ALL SELECT hash, depth, printf('%016x', depth) || place FROM trashed) "
    // The order is settled on the (root, received_at) index alone, and only
    // the rows that make the cut are read whole: sorting the entries with
    // their bodies cost as much as the whole tree's log.
    "SELECT g.hash, g.prev, g.root, g.doc_type, g.time, g.received_at, g.cbor, g.signed, p.depth "
    "FROM (SELECT l.rowid AS rid, l.received_at AS at, t.place AS place, t.depth AS depth "
    "FROM tree t JOIN _ds_log l ON l.root = t.hash AND l.received_at > ?3 "
    "ORDER BY l.received_at, t.place, l.rowid LIMIT ?4) p "
    "JOIN _ds_log g ON g.rowid = p.rid ORDER BY p.at, p.place, p.rid";

// The walk goes on from levels below ?2, so it can reach level ?2 but not pass it. A document
// found at that level means that there may be more beneath it which the walk does not show. With a
// limit of 64, trees down to level 63 count as fully read.
const char* const kTreeDeeperThanSql =
    "WITH RECURSIVE "
    QUORIN_TREE_WALK("", QUORIN_NO_KEYS, "", "", "")
    " SELECT EXISTS (SELECT 1 FROM live WHERE level >= ?2) OR EXISTS (SELECT 1 FROM trashed WHERE depth >= ?2)";

#undef QUORIN_TREE_WALK
#undef QUORIN_NO_KEYS
#undef QUORIN_LIVE_KEYS
#undef QUORIN_LIVE_KEYS_first
#undef QUORIN_LIVE_KEYS_next

namespace {

// Where one document stands in the tree below a root, keyed as the whole
// tree's walk (kTreeLogAfterSql) keys it, so that both order a page alike.
struct TreeSpot {
  // Outside means that no chain of parents leads to the root. TooDeep is no verdict on the one
  // document: it makes the whole read give up the keyed order.
  enum class Kind { Outside, Live, Trashed, TooDeep };
  Kind kind = Kind::Outside;
  int64_t level = 0;  // live: levels below the root; deleted: depth below the live document above
  std::string path;   // live: what its children's keys start with
  std::string place;  // the walk's place, without the live/deleted prefix
};

// The fixed width makes text order agree with number order for values that are not negative, and
// matches printf('%016x') in the SQL. 255 gives 00000000000000ff; the seventeenth byte of the
// buffer is for the terminator.
std::string hex16(int64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return std::string(text, 16);
}

// Sorts before the key of any positive number. It stands for the root's place, for the prefix of
// live documents, and for the divider between a path and a rowid.
const std::string kZeroKey(16, '0');

// Finds each document's spot by walking up from it through its parents,
// remembering every document passed, so a page costs the documents on it
// and those above them rather than the tree.
class TreeClimb {
 public:
  // Keeps a reference to the connection, so the object must not outlive it. The remembered spots
  // reflect the parent links as they were read; tree_log_after makes a new object for each read,
  // inside one job.
  TreeClimb(Connection& conn, Bytes root, int64_t max_levels)
      : conn_(conn), root_(std::move(root)), max_levels_(max_levels) {}

  // The spot of the document whose log entries name `hash` as their root.
  EngineResult<TreeSpot> spot(const Bytes& hash) {
    // The root has to be dealt with first, because the climbs treat it as their end and keep no
    // spot for it. A live document is preferred; the trash is searched when the live climb ends
    // outside the tree.
    if (hash == root_) return root_spot();
    ETRY(TreeSpot live, live_spot(hash));
    if (live.kind != TreeSpot::Kind::Outside) return live;
    return trash_spot(hash);
  }

 private:
  static TreeSpot too_deep() {
    TreeSpot s;
    s.kind = TreeSpot::Kind::TooDeep;
    return s;
  }

  // Level 0, an empty path and a place of 16 zeros: the same start as the first row of the SQL
  // walk.
  TreeSpot root_spot() const {
    TreeSpot s;
    s.kind = TreeSpot::Kind::Live;
    s.place = kZeroKey;
    return s;
  }

  // The parent a stored `parent` text names, as the walk's join matches it
  // (the lowercase hex of the parent's hash, nothing else).
  static std::optional<Bytes> parent_of(const std::optional<std::string>& text) {
    if (!text || !base::is_lower_hex(*text)) return std::nullopt;
    return base::from_hex(*text);
  }

  // A lookup without a Link means that the table has no such document. A Link without a parent
  // means that the document is there but names no parent in the form the walk would match. Both
  // end a climb.
  struct Link {
    int64_t rowid = 0;
    std::optional<Bytes> parent;
  };

  EngineResult<std::optional<Link>> link(const char* sql, const Bytes& hash) {
    return read_first<Link>(conn_, sql, {hash}, [](Stmt& st) -> EngineResult<Link> {
      Link l;
      ETRY(l.rowid, st.integer(0));
      ETRY(std::optional<std::string> text, st.text_or_null(1));
      l.parent = parent_of(text);
      return l;
    });
  }

  // First climbs from the document through its parents until it meets the root, a remembered
  // document or a dead end, noting the rowids passed. Then it goes back down that chain and works
  // out each spot from the one above. Documents passed are remembered, so siblings on the same
  // page stop at their common parent.
  EngineResult<TreeSpot> live_spot(const Bytes& hash) {
    std::vector<std::pair<Bytes, int64_t>> chain;
    std::unordered_set<std::string> passed;
    TreeSpot top;  // the spot of the document above the chain's last
    Bytes at = hash;
    for (;;) {
      if (at == root_) {
        top = root_spot();
        break;
      }
      if (auto it = live_.find(key(at)); it != live_.end()) {
        top = it->second;
        break;
      }
      if (!passed.insert(key(at)).second) break;  // a loop that never meets the root
      // With 64 levels, the climb stops after 65 documents without having met the root or a
      // remembered one. It reports TooDeep even if the chain would have ended outside; the caller
      // then takes the slower way, which needs no keys.
      if (static_cast<int64_t>(chain.size()) > max_levels_) return too_deep();
      ETRY(std::optional<Link> l, link("SELECT rowid, json_extract(doc, '$.parent.__buf') FROM _ds_documents "
                                       "WHERE hash = ?1",
                                       at));
      if (!l || !l->parent) {
        // Remembered as Outside, so other documents hanging from the same dead end stop here. A
        // deleted document also gets this mark, since it has no live row; spot() then tries the
        // trash.
        live_.emplace(key(at), TreeSpot{});
        break;
      }
      chain.emplace_back(at, l->rowid);
      at = std::move(*l->parent);
    }
    // Runs from the top down, because a spot needs its parent's level and path. If `top` was not
    // set, the climb ended nowhere and the whole chain is marked Outside.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      TreeSpot s;
      if (top.kind == TreeSpot::Kind::Live) {
        // A document below a parent at level 63 would be at level 64 and counts as too deep with a
        // limit of 64, the same bound as `level >= ?2` in kTreeDeeperThanSql.
        s.kind = top.level + 1 >= max_levels_ ? TreeSpot::Kind::TooDeep : TreeSpot::Kind::Live;
        s.level = top.level + 1;
        // Must build the same texts as QUORIN_LIVE_KEYS_next, or the two ways of reading would
        // order entries of equal receipt time differently, and a page from one would not continue
        // a page from the other.
        s.path = top.path + hex16(INT64_MAX - it->second);
        s.place = top.path + kZeroKey + hex16(it->second);
      } else {
        s.kind = top.kind;
      }
      // Not remembered, since the caller drops the whole climb on this result.
      if (s.kind == TreeSpot::Kind::TooDeep) return s;
      top = live_.insert_or_assign(key(it->first), std::move(s)).first->second;
    }
    auto found = live_.find(key(hash));
    return found == live_.end() ? TreeSpot{} : found->second;
  }

  // Climbs through deleted documents until one hangs from a live document of the tree, then
  // assigns depths back down the chain. A chain that ends without a live document above, or runs
  // in a loop, leaves its documents Outside.
  EngineResult<TreeSpot> trash_spot(const Bytes& hash) {
    std::vector<std::pair<Bytes, int64_t>> chain;
    std::unordered_set<std::string> passed;
    TreeSpot top;  // a live spot (depth 0) or a deleted one
    Bytes at = hash;
    for (;;) {
      if (auto it = trash_.find(key(at)); it != trash_.end()) {
        top = it->second;
        break;
      }
      if (at == root_ || !passed.insert(key(at)).second) break;
      if (static_cast<int64_t>(chain.size()) > max_levels_) return too_deep();
      ETRY(std::optional<Link> l,
           link("SELECT rowid, CASE WHEN json_valid(doc) THEN json_extract(doc, '$.parent.__buf') END "
                "FROM _ds_trash WHERE root = ?1",
                at));
      if (!l || !l->parent) break;
      chain.emplace_back(at, l->rowid);
      const Bytes& above = *l->parent;
      // A live document above ends the climb: deleted documents hang from
      // the live tree, the root included.
      ETRY(TreeSpot live, above == root_ ? EngineResult<TreeSpot>(root_spot()) : live_spot(above));
      if (live.kind == TreeSpot::Kind::TooDeep) return live;
      if (live.kind == TreeSpot::Kind::Live) {
        top = std::move(live);
        // Depth among deleted documents is counted from the live one above, so that one stands for
        // 0 and keeps its place. A deleted document with rowid 5 directly under the root gets
        // depth 1 and the place 32 zeros followed by 0000000000000005.
        top.level = 0;
        break;
      }
      at = above;
    }
    // Documents of the chain not reached from a live one lie outside.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      TreeSpot s;
      if (top.kind == TreeSpot::Kind::Live || top.kind == TreeSpot::Kind::Trashed) {
        // Documents below one that is already Trashed continue its depth. The limit applies to
        // this count alone and not to the live levels above it, as in the SQL walk.
        s.kind = top.level + 1 >= max_levels_ ? TreeSpot::Kind::TooDeep : TreeSpot::Kind::Trashed;
        s.level = top.level + 1;
        s.place = top.place + kZeroKey + hex16(it->second);
      }
      if (s.kind == TreeSpot::Kind::TooDeep) return s;
      top = trash_.insert_or_assign(key(it->first), std::move(s)).first->second;
    }
    auto found = trash_.find(key(hash));
    return found == trash_.end() ? TreeSpot{} : found->second;
  }

  static std::string key(const Bytes& b) { return std::string(b.begin(), b.end()); }

  Connection& conn_;
  Bytes root_;
  int64_t max_levels_;
  std::unordered_map<std::string, TreeSpot> live_;
  std::unordered_map<std::string, TreeSpot> trash_;
};

}  // namespace

// Returns up to `limit` entries of the tree received after `since`, by receipt time, then place,
// then rowid. It tries to read the log forward and climb from each entry, falls back to one query
// that walks the tree, and leaves trees that are too deep to the base class. The first two must
// agree on the order, as either may serve the next page.
PersistenceResult<std::vector<store::TreeLogRow>> SqlitePersistence::tree_log_after(const Id32& root, int64_t since,
                                                                                    size_t limit) {
  struct Row {
    LogRow raw;
    int64_t depth = 0;
  };
  // Every level makes the keys longer: a tree deeper than this is read
  // the long way, which keeps its cost to the tree's size.
  static constexpr int64_t kKeyedLevels = 64;
  // The log is read from `since` on and each entry's document climbed to
  // the root; entries of other trees are passed over. Past this many of
  // them for one page, the tree's own walk is cheaper.
  static constexpr size_t kLongestClimbRead = size_t{1} << 20;
  // For a limit of 100 up to 656 foreign entries may be passed over. Limits above 131072 set this
  // to 0, which skips the climb altogether and also keeps the multiplication from overflowing.
  const size_t passable = limit > kLongestClimbRead / 8 ? 0 : 4 * limit + 256;
  const auto capped = static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX));
  struct Read {
    bool too_deep = false;
    std::vector<Row> rows;
  };
  auto read = run_blocking<Read>([key = id_blob(root), since, limit, capped, passable,
                                  conn = conn_.get()](sqlite3*) -> EngineResult<Read> {
    Read out;
    if (limit == 0) return out;
    // By the log's receipt order: each entry of the tree until `limit`
    // are in and the receipt time of the last of them has no more.
    struct Found {
      int64_t received_at = 0;
      std::string key;  // the whole walk's place
      int64_t rowid = 0;
      int64_t depth = 0;
    };
    bool climbed = passable > 0;
    std::vector<Found> found;
    if (climbed) {
      TreeClimb climb(*conn, key, kKeyedLevels);
      // This statement stays open while the climb runs its own queries on the same connection.
      // Their SQL texts differ, so they use other cached statements and leave this one's position
      // alone.
      ETRY(Stmt st, Stmt::kept(*conn, "SELECT rowid, root, received_at FROM _ds_log WHERE received_at > ?1 "
                                      "ORDER BY received_at"));
      ETRY_VOID(st.bind_all({since}));
      size_t passed = 0;
      for (;;) {
        ETRY(bool more, st.step());
        if (!more) break;
        ETRY(int64_t rowid, st.integer(0));
        ETRY(Bytes of, st.blob(1));
        ETRY(int64_t at, st.integer(2));
        // The page is full but entries with the same receipt time are still taken, since their
        // order depends on keys not compared yet. With limit 2 and the times 5, 7, 7, 8 the third
        // entry is read as well and reading stops at 8; the sort below decides which 7 stays.
        if (found.size() >= limit && at != found[limit - 1].received_at) break;
        ETRY(TreeSpot spot, climb.spot(of));
        if (spot.kind == TreeSpot::Kind::TooDeep) {
          out.too_deep = true;
          return out;
        }
        if (spot.kind == TreeSpot::Kind::Outside) {
          if (++passed > passable) {
            // Too many entries of other trees. What was found so far is dropped, and the tree
            // query below starts afresh from `since`.
            climbed = false;
            break;
          }
          continue;
        }
        const bool live = spot.kind == TreeSpot::Kind::Live;
        // Builds the same key as the `tree` part of kTreeLogAfterSql: 16 zeros or the depth in
        // hex, then the place. The reported depth is 0 for a live document, whatever its level.
        found.push_back(Found{at, (live ? kZeroKey : hex16(spot.level)) + spot.place, rowid, live ? 0 : spot.level});
      }
    }
    if (climbed) {
      std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.received_at != b.received_at) return a.received_at < b.received_at;
        if (a.key != b.key) return a.key < b.key;
        return a.rowid < b.rowid;
      });
      if (found.size() > limit) found.resize(limit);
      const std::string by_rowid = std::string(kSelectLog) + " WHERE rowid = ?1";
      // The log bodies are read now, after the cut, so entries that fell out of the page cost no
      // more than their three small columns.
      for (const auto& f : found) {
        ETRY(std::optional<LogRow> raw, read_first<LogRow>(*conn, by_rowid, {f.rowid}, read_log_row));
        if (!raw) return make_error(SQLITE_CORRUPT, "a log entry went while read");
        out.rows.push_back(Row{std::move(*raw), f.depth});
      }
      return out;
    }
    // Has to come before the walk by keys, which stops at the level limit and would leave out
    // deeper documents without a sign of it.
    ETRY(std::optional<int64_t> deeper, read_first<int64_t>(*conn, kTreeDeeperThanSql, {key, kKeyedLevels},
                                                           [](Stmt& st) { return st.integer(0); }));
    out.too_deep = deeper.value_or(0) != 0;
    if (out.too_deep) return out;
    ETRY(out.rows, read_all<Row>(*conn, kTreeLogAfterSql, {key, kKeyedLevels, since, capped},
                                 [](Stmt& st) -> EngineResult<Row> {
                                   Row row;
                                   ETRY(row.raw, read_log_row(st));
                                   ETRY(row.depth, st.integer(8));
                                   return row;
                                 }));
    return out;
  });
  if (!read.ok()) return std::move(read).error();
  // The base class does the work through the general interface. This is called after the job has
  // returned, so its own calls are not nested in one.
  if (read->too_deep) return store::Persistence::tree_log_after(root, since, limit);
  auto* rows = &read->rows;
  std::vector<store::TreeLogRow> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    auto e = decode_log_entry(std::move(r.raw));
    if (!e.ok()) return PersistenceError::backend(e.error().text);
    out.push_back(store::TreeLogRow{std::move(e).value(), static_cast<uint32_t>(r.depth)});
  }
  return out;
}

std::string forum_log_after_sql(size_t types) {
  // The types are bound from ?4 on, after forum, receipt time and limit. Two types give the list
  // ?4,?5 and a rank of CASE ... WHEN ?4 THEN 0 WHEN ?5 THEN 1 END. The rank puts rows in the
  // order of the caller's list and is returned as its index; a type listed twice gets its first
  // index.
  std::string in, rank = "CASE json_extract(d.doc, '$._type')";
  for (size_t i = 0; i < types; ++i) {
    const std::string param = "?" + std::to_string(i + 4);
    in += (i == 0 ? "" : ",") + param;
    rank += " WHEN " + param + " THEN " + std::to_string(i);
  }
  rank += " END";
  if (types == 0) in = "NULL";
  // The log by forum gives the rows by received_at (CROSS JOIN keeps it
  // first); the rest of the order is sorted within one receipt time, and
  // the limit stops the read.
  return "SELECT g.hash, g.prev, g.root, g.doc_type, g.time, g.received_at, g.cbor, g.signed, "
         "d.hash, d.doc, d.luid, d.prev_edit, " + rank + " FROM _ds_forum_log k "
         "CROSS JOIN _ds_documents d ON d.hash = k.root CROSS JOIN _ds_log g ON g.hash = k.hash "
         "WHERE k.forum = ?1 AND k.received_at > ?2 AND json_extract(d.doc, '$.forum.__buf') = ?1 "
         "AND json_extract(d.doc, '$._type') IN (" + in + ") "
         "ORDER BY k.received_at, " + rank + ", d.rowid, g.rowid LIMIT ?3";
}

PersistenceResult<std::vector<store::ForumLogRow>> SqlitePersistence::forum_log_after(
    const Id32& forum, const std::vector<std::string>& types, int64_t since, size_t limit) {
  struct Row {
    LogRow log;
    DocumentRawRow doc;
    int64_t type_index = 0;
  };
  // Must follow the numbering in forum_log_after_sql: hex of the forum as ?1, `since` as ?2, the
  // limit as ?3, then the types in the caller's order. The limit is capped because SQLite takes a
  // signed 64-bit number.
  std::vector<SqlValue> params{base::to_hex(base::ByteView(forum)), since,
                               static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX))};
  for (const auto& t : types) params.emplace_back(t);
  auto rows = run_blocking<std::vector<Row>>(
      [sql = forum_log_after_sql(types.size()), params = std::move(params), conn = conn_.get()](sqlite3*) {
        return read_all<Row>(*conn, sql, params, [](Stmt& st) -> EngineResult<Row> {
          Row row;
          ETRY(row.log, read_log_row(st));
          // Columns 0 to 7 are the log entry, 8 to 11 the document and 12 the type's index, as the
          // SELECT lists them.
          ETRY(row.doc.hash, st.blob(8));
          ETRY(row.doc.doc, st.text(9));
          ETRY(row.doc.luid, st.blob(10));
          ETRY(row.doc.prev_edit, st.blob_or_null(11));
          ETRY(row.type_index, st.integer(12));
          return row;
        });
      });
  if (!rows.ok()) return std::move(rows).error();
  std::vector<store::ForumLogRow> out;
  out.reserve(rows->size());
  // A document with many entries on the page is decoded once.
  std::optional<DocumentRow> last;
  for (auto& r : *rows) {
    auto e = decode_log_entry(std::move(r.log));
    if (!e.ok()) return PersistenceError::backend(e.error().text);
    // At one receipt time the entries of a document stand next to each other, so comparing with
    // the row before is enough. A document that returns after another one is decoded again, which
    // costs time but gives the same result.
    if (!last || !std::equal(last->first.begin(), last->first.end(), r.doc.hash.begin(), r.doc.hash.end())) {
      auto d = decode_document_row(std::move(r.doc));
      if (!d.ok()) return PersistenceError::backend(d.error().text);
      last = std::move(d).value();
    }
    out.push_back(store::ForumLogRow{std::move(e).value(), last->second, static_cast<size_t>(r.type_index)});
  }
  return out;
}

// ---- Plain export ------------------------------------------------------------------------

EngineResult<void> export_plaintext(sqlite3* db, const std::filesystem::path& target) {
  // The path is bound as a value and not pasted into the statement, so quotes in a file name do no
  // harm. SQLite expects it as UTF-8, hence the conversion.
  ETRY_VOID(execute(db, "ATTACH DATABASE ?1 AS plaintext KEY '';", {utf8_lossy(target.string())}));
  // The lambda ends the life of the export statement before the detach: SQLite refuses to detach a
  // database while a statement is still using it.
  auto exported = [&]() -> EngineResult<void> {
    ETRY(Stmt st, Stmt::prepare(db, "SELECT sqlcipher_export('plaintext');"));
    ETRY(bool row, st.step());
    if (!row) return make_error(SQLITE_ERROR, "sqlcipher_export returned no row");
    return {};
  }();
  // The target is detached whatever the export did; a failed detach wins.
  ETRY_VOID(exec_batch(db, "DETACH DATABASE plaintext;"));
  return exported;
}

PersistenceResult<void> SqlitePersistence::export_plaintext(const std::filesystem::path& target) {
  // The namespace has to be written out, because inside the class the plain name would find this
  // method and not the free function.
  return run_blocking<void>([target](sqlite3* db) { return sqlite::export_plaintext(db, target); });
}

}  // namespace sqlite
