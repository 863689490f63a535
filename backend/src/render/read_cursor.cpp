/*
 * Creates the flat read-cursor table of the rendered database and refills it from the stored
 * documents. One step drops a table that still has the generic shape and tells its caller so; the
 * other walks the store and writes a row per cursor through the same row reader and upsert as the
 * render hook. The flat table has to exist before the refill, since the upsert names its columns.
 */
#include "render/read_cursor.hpp"

#include "document-store/filter.hpp"
#include "frame/rendered_sql.hpp"
#include "render/hook.hpp"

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

bool ensure_read_cursor_table(const services::RenderedDb& db) {
  bool converted = false;
  rendered_sql::with_lock(db, "[render] create flat readCursor: ", [&converted](sqlite3* h) {
    // A test that fails says nothing and leaves the table as it is.
    auto generic = rendered_sql::first_integer(h, "SELECT 1 FROM pragma_table_info('readCursor') WHERE name = 'content'");
    // The query gives no value both when the table is missing and when it is already flat, so only
    // a `content` column leads to the drop.
    if (generic.ok() && generic.value()) {
      rendered_sql::log_line("[render] readCursor table in generic shape \xe2\x80\x94 dropping for flat re-render", "");
      if (auto dropped = sqlite::exec_batch(h, "DROP TABLE readCursor;"); !dropped.ok())
        rendered_sql::log_line("[render] drop readCursor: ", dropped.error().message);
      else
        converted = true;
    }
    // Has to follow the drop: with the generic table still there, IF NOT EXISTS would keep the old
    // shape.
    if (auto made = sqlite::exec_batch(h, kFlatReadCursor); !made.ok())
      rendered_sql::log_line("[render] create flat readCursor: ", made.error().message);
  });
  return converted;
}

void rerender_read_cursors(const store::Store& store, const services::RenderedDb& db) {
  constexpr std::string_view kFailed = "[render] re-render readCursor: ";
  auto cursors = store.query(store::Filter::eq({}, "_type", cbor::CborValue::text(kReadCursorTable)));
  if (!cursors.ok()) {
    rendered_sql::log_line(kFailed, cursors.error().text());
    return;
  }
  for (const auto& [hash, stored] : cursors.value()) {
    auto flat = store.render_for(hash);
    if (!flat.ok()) {
      rendered_sql::log_line(kFailed, flat.error().text());
      continue;
    }
    // A document without a rendering is not a failure, so it is passed over without a log line.
    if (!*flat) continue;
    auto row = read_cursor_row(flat.value()->value());
    if (!row.ok()) {
      rendered_sql::log_line(kFailed, row.error().text);
      continue;
    }
    // The upsert replaces by hash, so running the refill again overwrites rows and adds no
    // duplicates.
    if (auto wrote = upsert_read_cursor(db, hash, row.value()); !wrote.ok())
      rendered_sql::log_line(kFailed, wrote.error().text);
  }
}

}  // namespace render
