#include "render/read_cursor.hpp"

#include "frame/rendered_sql.hpp"

namespace render {

namespace {

constexpr const char* kFlatReadCursor =
    "CREATE TABLE IF NOT EXISTS readCursor (\n"
    "    hash           BLOB PRIMARY KEY,\n"
    "    uid            BLOB NOT NULL,\n"
    "    discussionHash BLOB NOT NULL,\n"
    "    lastReadTime   INTEGER NOT NULL,\n"
    "    createdAt      INTEGER,\n"
    "    updatedAt      INTEGER\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_readCursor_owner\n"
    "    ON readCursor(uid, discussionHash);";

}  // namespace

void ensure_read_cursor_table(const services::RenderedDb& db) {
  rendered_sql::with_lock(db, "[render] create flat readCursor: ", [](sqlite3* h) {
    // A test that fails says nothing and leaves the table as it is.
    auto generic = rendered_sql::first_integer(h, "SELECT 1 FROM pragma_table_info('readCursor') WHERE name = 'content'");
    if (generic.ok() && generic.value()) {
      rendered_sql::log_line("[render] readCursor table in generic shape \xe2\x80\x94 dropping for flat re-render", "");
      if (auto dropped = sqlite::exec_batch(h, "DROP TABLE readCursor;"); !dropped.ok())
        rendered_sql::log_line("[render] drop readCursor: ", dropped.error().message);
    }
    if (auto made = sqlite::exec_batch(h, kFlatReadCursor); !made.ok())
      rendered_sql::log_line("[render] create flat readCursor: ", made.error().message);
  });
}

}  // namespace render
