/*
 * Creates the playback table under the database lock; IF NOT EXISTS leaves an existing table and
 * its rows as they are.
 */
#include "videos/read_schema.hpp"

#include "frame/rendered_sql.hpp"

namespace videos {

namespace {

// The upsert in playback.hpp names ON CONFLICT(hash), which needs this primary key.
constexpr const char* kVideoProgress =
    "CREATE TABLE IF NOT EXISTS video_progress (\n"
    "                hash TEXT PRIMARY KEY,\n"
    "                progress REAL NOT NULL,\n"
    "                duration REAL,\n"
    "                updatedAt INTEGER\n"
    "            )";

}  // namespace

void ensure_video_progress(const services::RenderedDb& db) {
  rendered_sql::with_lock(db, "ensure video_progress: ", [](sqlite3* h) {
    if (auto r = rendered_sql::run_statement(h, kVideoProgress); !r.ok())
      rendered_sql::log_line("ensure video_progress: ", r.error().message);
  });
}

}  // namespace videos
