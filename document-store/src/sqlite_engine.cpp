// The engine's side of the document database: statements and their
// column readers, connections and their kept statements, opening and keying
// a file with the page-cipher provider, settling connections for exit, and
// the plain export.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/env.hpp"
#include "crypto_provider.hpp"
#include "document-store/settle.hpp"
#include "document-store/sqlite.hpp"
#include "sqlite_engine.hpp"

namespace sqlite {

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// A path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string utf8_lossy(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  while (i < in.size()) {
    const unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xc0) == 0x80;
    if (ok && len > 1) {
      uint32_t cp = c & (0x7f >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3f);
      const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

}  // namespace

// ---- Statements ------------------------------------------------------------

EngineResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    EngineError e = engine_error(db);
    sqlite3_finalize(st);
    return e;
  }
  if (st == nullptr) return make_error(SQLITE_MISUSE, "not a statement: " + std::string(sql));
  return Statement(db, st);
}

EngineResult<Statement> Statement::kept(Connection& conn, std::string_view sql) {
  sqlite3* db = conn.handle();
  StatementCache& cache = conn.statements();
  StatementCache::Kept* k = cache.find(sql);
  if (k != nullptr && !k->lent) {
    k->lent = true;
    return Statement(db, k->statement, k);
  }
  if (k != nullptr) return prepare(db, sql);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                         nullptr) != SQLITE_OK) {
    EngineError e = engine_error(db);
    sqlite3_finalize(st);
    return e;
  }
  if (st == nullptr) return make_error(SQLITE_MISUSE, "not a statement: " + std::string(sql));
  k = cache.keep(sql, st);
  if (k == nullptr) return Statement(db, st);
  k->lent = true;
  return Statement(db, st, k);
}

Statement::~Statement() {
  if (st_ == nullptr) return;
  if (kept_ == nullptr) {
    sqlite3_finalize(st_);
    return;
  }
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  kept_->lent = false;
}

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

EngineResult<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return engine_error(db_);
}

EngineResult<void> Statement::run() {
  auto r = step();
  if (!r.ok()) return std::move(r).error();
  return {};
}

EngineResult<Bytes> Statement::blob(int i) {
  if (auto e = expect(i, SQLITE_BLOB)) return std::move(*e);
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, i));
  const int n = sqlite3_column_bytes(st_, i);
  return p == nullptr ? Bytes() : Bytes(p, p + n);
}

EngineResult<std::optional<Bytes>> Statement::blob_or_null(int i) {
  if (sqlite3_column_type(st_, i) == SQLITE_NULL) return std::optional<Bytes>();
  auto b = blob(i);
  if (!b.ok()) return std::move(b).error();
  return std::optional<Bytes>(std::move(b).value());
}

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

std::optional<EngineError> Statement::expect(int i, int type) {
  const int actual = sqlite3_column_type(st_, i);
  if (actual == type) return std::nullopt;
  const char* name = sqlite3_column_name(st_, i);
  return make_error(SQLITE_MISMATCH, std::string("invalid column type ") + storage_class_name(actual) + " at index " +
                                         std::to_string(i) + ", name " + (name != nullptr ? name : "?") +
                                         " (expected " + storage_class_name(type) + ")");
}

EngineResult<void> execute(sqlite3* db, std::string_view sql, const std::vector<SqlValue>& params) {
  ETRY(Stmt st, Stmt::prepare(db, sql));
  ETRY_VOID(st.bind_all(params));
  return st.run();
}

EngineResult<void> exec_batch(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return engine_error(db);
  return {};
}

// ---- Connection and keying -------------------------------------------------

EngineError engine_error(sqlite3* db) {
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
    auto guard = c->mutex().lock();
    c->statements().clear();
    auto settled = exec_batch(c->handle(), "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;");
    if (!settled.ok()) {
      const char* file = sqlite3_db_filename(c->handle(), "main");
      failures.push_back(std::string(file ? file : "?") + ": " + settled.error().message);
    }
  }
  return failures;
}

StatementCache::Kept* StatementCache::find(std::string_view sql) {
  auto it = kept_.find(sql);
  return it == kept_.end() ? nullptr : &it->second;
}

StatementCache::Kept* StatementCache::keep(std::string_view sql, sqlite3_stmt* statement) {
  if (kept_.size() >= kMaxKept) return nullptr;
  // Node-based map: the entry's address stays valid while others are added.
  auto [it, added] = kept_.emplace(std::string(sql), Kept{statement, false});
  return added ? &it->second : nullptr;
}

void StatementCache::clear() {
  for (auto& [sql, k] : kept_) sqlite3_finalize(k.statement);
  kept_.clear();
}

EngineResult<sqlite3*> open_connection(const std::filesystem::path& path) {
  // The engine takes a file shorter than its first page for a new, empty
  // database and writes a fresh one over it; such a file is what is left of
  // a database after damage, so it is refused and left as it is.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::is_regular_file(status)) {
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > 0 && size < kDatabasePageSize) {
      return make_error(SQLITE_NOTADB, path.string() + " is damaged: " + std::to_string(size) +
                                           (size == 1 ? " byte" : " bytes") + ", less than one " +
                                           std::to_string(kDatabasePageSize) +
                                           "-byte page; it was left as it is (restore it or delete it)");
    }
  }
  auto registered = crypto_provider::register_once();
  if (!registered.ok()) return make_error(SQLITE_ERROR, registered.error().text);
  // The engine makes a new database with the process's umask (commonly
  // readable by all) and gives its journals the database's own mode: the
  // file is made first, readable by its owner alone, and the engine takes an
  // empty file for a new database. A file that cannot be made here cannot be
  // made by the engine either, which then says why in its own words.
  if (ec == std::errc::no_such_file_or_directory) (void)base::create_private_file(path);
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    EngineError e = engine_error(db);
    sqlite3_close(db);
    return e;
  }
  return db;
}

EngineResult<void> apply_key(sqlite3* db, const base::SecretBytes<32>& key, const WipeFn& wipe) {
  static constexpr char kDigits[] = "0123456789abcdef";
  static constexpr std::string_view kHead = "PRAGMA key = \"x'";
  static constexpr std::string_view kTail = "'\";";
  constexpr size_t kHexLen = 64;
  constexpr size_t kStatementLen = kHead.size() + kHexLen + kTail.size();
  // Both buffers are allocated with room for a terminator; their whole
  // allocation is overwritten before release, whichever way we leave.
  constexpr size_t kHexCapacity = kHexLen + 1;
  constexpr size_t kStatementCapacity = kStatementLen + 1;
  auto hex = std::make_unique<char[]>(kHexCapacity);
  auto statement = std::make_unique<char[]>(kStatementCapacity);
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

  auto readable = [&]() -> EngineResult<void> {
    ETRY(Stmt st, Stmt::prepare(db, "SELECT count(*) FROM sqlite_master;"));
    ETRY(bool row, st.step());
    if (row) ETRY_VOID(st.integer(0));
    return {};
  }();
  if (!readable.ok()) {
    EngineError e = std::move(readable).error();
    if (e.primary() == SQLITE_NOTADB) return make_error(e.code, kNotReadableMessage);
    return e;
  }
  return {};
}

// ---- Plain export ------------------------------------------------------------

EngineResult<void> export_plaintext(sqlite3* db, const std::filesystem::path& target) {
  ETRY_VOID(execute(db, "ATTACH DATABASE ?1 AS plaintext KEY '';", {utf8_lossy(target.string())}));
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

}  // namespace sqlite
