/*
 * Keeps a progress number per uid, root and peer in memory, backed by an encrypted SQLite file.
 * The table is read into the map on the first get or set; set changes the map and marks the key
 * dirty, and flush writes the dirty keys in one transaction on a blocking thread. The state lock
 * guards map, dirty set and loaded flag, and the connection's mutex guards the database. Where
 * both are held, the state lock comes first.
 */
#include "sorv-app-base/sync_progress.hpp"

#include <cstdio>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "sorv-core-services/services.hpp"

namespace app_base {

namespace {

// The column order is relied on by ensure_loaded, which reads by index, with `since` at 3.
constexpr const char* kLoad = "SELECT uid, root, peer, since FROM _ds_sync_progress";
constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO _ds_sync_progress (uid, root, peer, since)\n"
    "VALUES (?, ?, ?, ?)";

// One prepared statement, finalized when it goes.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Finalizing a null statement does nothing in SQLite, so a failed or skipped prepare needs no
  // special case.
  ~Statement() { sqlite3_finalize(st_); }

  sqlite::EngineResult<void> prepare(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) return sqlite::engine_error(db);
    return {};
  }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// The length comes from SQLite and not from a terminator, so text with a zero byte inside stays
// whole; NULL becomes an empty string.
std::string column_text(sqlite3_stmt* st, int i) {
  const auto* p = sqlite3_column_text(st, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, i)))
           : std::string();
}

// The key text split at its first two colons; a missing part is empty.
struct KeyParts {
  std::string uid, root, peer;
};
// For example "ab:cd:x:1" gives uid "ab", root "cd" and peer "x:1": colons after the second stay
// in the peer. "ab:cd" leaves the peer empty.
KeyParts split_key(const std::string& key) {
  KeyParts parts;
  const size_t first = key.find(':');
  if (first == std::string::npos) {
    parts.uid = key;
    return parts;
  }
  parts.uid = key.substr(0, first);
  const size_t second = key.find(':', first + 1);
  if (second == std::string::npos) {
    parts.root = key.substr(first + 1);
    return parts;
  }
  parts.root = key.substr(first + 1, second - first - 1);
  parts.peer = key.substr(second + 1);
  return parts;
}

}  // namespace

std::string SyncProgress::progress_key(base::ByteView uid, const base::Id32& root, std::string_view peer) {
  return sorv_sync::progress_key(uid, root, peer);
}

base::Result<std::shared_ptr<SyncProgress>> SyncProgress::open(const std::filesystem::path& state_dir,
                                                               const base::SecretBytes<32>& key) {
  auto opened = services::open_db_blocking(state_dir / kFileName, key, "open sync_progress.db: ");
  if (!opened.ok()) return std::move(opened).error();
  sqlite::SharedConnection conn = std::move(opened).value();
  {
    auto guard = conn->mutex().lock();
    if (auto made = sqlite::exec_batch(conn->handle(), kTableStatement); !made.ok()) {
      return base::err("init sync_progress: " + made.error().message);
    }
  }
  return std::make_shared<SyncProgress>(std::move(conn));
}

// Once a load has succeeded this returns at once. A failure leaves loaded_ false, so the next get
// or set reads the table again, and rows already taken in are simply overwritten.
base::Status SyncProgress::ensure_loaded() {
  std::lock_guard state(state_lock_);
  if (loaded_) return {};
  auto guard = conn_->mutex().lock();
  sqlite3* db = conn_->handle();
  Statement st;
  if (auto p = st.prepare(db, kLoad); !p.ok()) return base::err(p.error().message);
  for (;;) {
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return base::err(sqlite::engine_error(db).message);
    // sqlite3_column_int64 would quietly convert text or NULL to a number, so the type is checked
    // first.
    if (sqlite3_column_type(st.get(), 3) != SQLITE_INTEGER) {
      return base::err("column `since` is not an integer in _ds_sync_progress");
    }
    // Rebuilds the text that progress_key has to yield for the same three parts, since get looks
    // entries up by it.
    std::string key = column_text(st.get(), 0);
    key += ':';
    key += column_text(st.get(), 1);
    key += ':';
    key += column_text(st.get(), 2);
    map_[std::move(key)] = static_cast<uint64_t>(sqlite3_column_int64(st.get(), 3));
  }
  loaded_ = true;
  return {};
}

// Zero stands both for a key without an entry and for a failed load; the log tells them apart.
uint64_t SyncProgress::get(base::ByteView uid, const base::Id32& root, std::string_view peer) {
  if (auto loaded = ensure_loaded(); !loaded.ok()) {
    base::log_line("[sync_progress] load failed: " + loaded.error().text);
    return 0;
  }
  const std::string key = progress_key(uid, root, peer);
  std::lock_guard state(state_lock_);
  auto it = map_.find(key);
  return it == map_.end() ? 0 : it->second;
}

// Changes memory alone; the value reaches the file at a later flush. When the load fails the value
// is dropped.
void SyncProgress::set(base::ByteView uid, const base::Id32& root, std::string_view peer, uint64_t since) {
  if (auto loaded = ensure_loaded(); !loaded.ok()) {
    base::log_line("[sync_progress] load failed: " + loaded.error().text);
    return;
  }
  std::string key = progress_key(uid, root, peer);
  std::lock_guard state(state_lock_);
  map_[key] = since;
  dirty_.insert(std::move(key));
}

// Blocks the caller until the write has ended. The rows are copied under the state lock and
// written without it, so get and set are not held up by the disk.
void SyncProgress::flush() {
  std::vector<Row> rows;
  {
    std::lock_guard state(state_lock_);
    if (dirty_.empty()) return;
    rows.reserve(dirty_.size());
    for (auto& key : dirty_) {
      auto it = map_.find(key);
      if (it != map_.end()) rows.emplace_back(key, it->second);
    }
    // Cleared before the write: a set that comes in during it marks its key again and goes out
    // with the next flush.
    dirty_.clear();
  }
  // The job lets go of its handle before its result is seen, so the store's
  // owner closes the file when it drops the store, not a pool thread later.
  auto joined = base::block_on(base::Runtime::global().spawn_blocking([conn = conn_, rows]() mutable {
    auto written = write_rows(conn, rows);
    conn.reset();
    return written;
  }));
  if (!joined.ok()) {
    base::log_line("[sync_progress] flush join failed: " + joined.error().text);
    return;
  }
  if (joined->ok()) return;
  base::log_line("[sync_progress] flush failed: " + joined->error().message);
  // The job had its own copy of the rows, so the keys are still here. Just the keys go back; the
  // next flush takes the value then in the map, which may be newer.
  std::lock_guard state(state_lock_);
  for (auto& row : rows) dirty_.insert(std::move(row.first));
}

sqlite::EngineResult<void> SyncProgress::write_rows(const sqlite::SharedConnection& conn,
                                                    const std::vector<Row>& rows) {
  auto guard = conn->mutex().lock();
  sqlite3* db = conn->handle();
  if (auto begun = sqlite::exec_batch(db, "BEGIN DEFERRED"); !begun.ok()) return begun;
  // The lambda's end finalizes the statement before COMMIT or ROLLBACK runs, on the error returns
  // as well.
  auto written = [&]() -> sqlite::EngineResult<void> {
    Statement st;
    if (auto p = st.prepare(db, kUpsert); !p.ok()) return p;
    for (const auto& [key, since] : rows) {
      const KeyParts parts = split_key(key);
      sqlite3_bind_text(st.get(), 1, parts.uid.data(), static_cast<int>(parts.uid.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st.get(), 2, parts.root.data(), static_cast<int>(parts.root.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st.get(), 3, parts.peer.data(), static_cast<int>(parts.peer.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(st.get(), 4, static_cast<int64_t>(since));
      const int rc = sqlite3_step(st.get());
      if (rc == SQLITE_ROW) return sqlite::EngineError{SQLITE_MISUSE, "the progress write returned a row"};
      if (rc != SQLITE_DONE) return sqlite::engine_error(db);
      // A stepped statement must be reset before new values can be bound for the next row.
      sqlite3_reset(st.get());
    }
    return {};
  }();
  if (written.ok()) written = sqlite::exec_batch(db, "COMMIT");
  // Some SQLite errors end the transaction by themselves. Autocommit being off shows that it is
  // still open and needs the rollback.
  if (!written.ok() && sqlite3_get_autocommit(db) == 0) (void)sqlite::exec_batch(db, "ROLLBACK");
  return written;
}

}  // namespace app_base
