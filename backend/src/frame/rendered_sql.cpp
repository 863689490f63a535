/*
 * Gives the schema steps access to the raw engine handle under the connection's lock. with_lock
 * lends the handle to a job, and first_integer and run_statement are for use inside such a job,
 * sharing prepare and Prepared. They return their failures to the job, which decides what to log.
 */
#include "frame/rendered_sql.hpp"

#include <string>

#include "base/log.hpp"

namespace rendered_sql {

void log_line(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size());
  line.append(prefix).append(text);
  base::log_line(line);
}

void with_lock(const services::RenderedDb& db, std::string_view prefix, const std::function<void(sqlite3*)>& job) {
  auto joined = sqlite::run_locked<void>(db, [&job](sqlite3* handle) -> sqlite::EngineResult<void> {
    // The job returns nothing, so its own statement failures never reach `joined`; the job has to
    // log them itself.
    job(handle);
    return {};
  });
  if (!joined.ok()) log_line(prefix, joined.error().text);
}

namespace {

// Releases the statement on every return path. Finalizing null does nothing, so a failed prepare
// needs no special case.
struct Prepared {
  sqlite3_stmt* st = nullptr;
  ~Prepared() { sqlite3_finalize(st); }
};

sqlite::EngineResult<void> prepare(sqlite3* db, const std::string& sql, Prepared& out) {
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &out.st, nullptr) != SQLITE_OK)
    return sqlite::engine_error(db);
  // Only whitespace and comments yield no statement; the engine accepts it,
  // but it would read as a row-less success here.
  if (!out.st) return sqlite::EngineError{SQLITE_MISUSE, "not a statement: " + sql};
  return {};
}

}  // namespace

sqlite::EngineResult<std::optional<int64_t>> first_integer(sqlite3* db, const std::string& sql) {
  Prepared p;
  if (auto r = prepare(db, sql, p); !r.ok()) return r.error();
  int rc = sqlite3_step(p.st);
  if (rc == SQLITE_DONE) return std::optional<int64_t>();
  if (rc != SQLITE_ROW) return sqlite::engine_error(db);
  // The engine reads NULL as 0, so a row holding NULL gives 0, while no row gives an empty
  // optional.
  return std::optional<int64_t>(sqlite3_column_int64(p.st, 0));
}

sqlite::EngineResult<int64_t> run_statement(sqlite3* db, const std::string& sql) {
  Prepared p;
  if (auto r = prepare(db, sql, p); !r.ok()) return r.error();
  int rc;
  // Returned rows are discarded; stepping continues because the statement is complete only at
  // SQLITE_DONE.
  while ((rc = sqlite3_step(p.st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return sqlite::engine_error(db);
  return static_cast<int64_t>(sqlite3_changes64(db));
}

}  // namespace rendered_sql
