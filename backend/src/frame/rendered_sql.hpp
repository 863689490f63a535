// How the set-up's read-schema steps talk to `rendered.db`: each step holds
// the connection's lock for all of its statements, waiting for it on the
// calling thread, and reports every failure as one line on standard error
// instead of returning it, so that no step can stop the start.
//
// Thread safety: the helpers taking a sqlite3* are for the holder of the
// connection's lock only; with_lock may be called from any thread (a task
// worker hands the job to the blocking pool, see sqlite::run_locked).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "document-store/sqlite.hpp"
#include "sorv-core-services/services.hpp"

namespace rendered_sql {

// Logs `prefix` and `text` as one line (base::log_line).
void log_line(std::string_view prefix, std::string_view text);

// Runs `job` holding the lock of `db`; a job that cannot be run to its end
// is reported as `prefix` and the reason.
void with_lock(const services::RenderedDb& db, std::string_view prefix, const std::function<void(sqlite3*)>& job);

// Prepares `sql` and reads its first row: the first column as an integer,
// or nothing when there is no row.
sqlite::EngineResult<std::optional<int64_t>> first_integer(sqlite3* db, const std::string& sql);

// Prepares `sql` (one statement, no parameters) and runs it to its end; the
// number of rows it inserted, changed or deleted.
sqlite::EngineResult<int64_t> run_statement(sqlite3* db, const std::string& sql);

}  // namespace rendered_sql
