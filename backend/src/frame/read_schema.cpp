#include "frame/read_schema.hpp"

#include <string>

#include "document-store/render_sqlite.hpp"
#include "forums/indexes.hpp"
#include "render/read_cursor.hpp"
#include "frame/rendered_sql.hpp"
#include "search/fts.hpp"

namespace frame {

const std::vector<std::string_view> RENDERED_TYPES = {
    "profile",         "discussion", "comment",   "channel",      "videoPost",   "card",         "album",
    "playlist",        "presentation", "invite",  "subscription", "workspace",   "workspacePublic",
    "appState",        "hostState",  "forumPost", "forumComment", "forumFollow", "forumStatement",
};

namespace {

struct OrderingIndex {
  const char* sql;
  const char* on_failure;
};

constexpr OrderingIndex kOrderingIndexes[] = {
    {"CREATE INDEX IF NOT EXISTS idx_comment_parent_created\n"
     "                 ON comment(json_extract(content, '$.parent.__buf'),\n"
     "                            json_extract(content, '$.createdAt'))",
     "create idx_comment_parent_created: "},
    {"CREATE INDEX IF NOT EXISTS idx_comment_replyto_created\n"
     "                 ON comment(json_extract(content, '$.replyTo.__buf'),\n"
     "                            json_extract(content, '$.createdAt'))",
     "create idx_comment_replyto_created: "},
    {"CREATE INDEX IF NOT EXISTS idx_videopost_parent_created\n"
     "                 ON videoPost(json_extract(content, '$.parent.__buf'),\n"
     "                              json_extract(content, '$.createdAt'))",
     "create idx_videopost_parent_created: "},
};

constexpr const char* kVideoProgress =
    "CREATE TABLE IF NOT EXISTS video_progress (\n"
    "                hash TEXT PRIMARY KEY,\n"
    "                progress REAL NOT NULL,\n"
    "                duration REAL,\n"
    "                updatedAt INTEGER\n"
    "            )";

}  // namespace

void ensure_rendered_tables(const services::RenderedDb& db) {
  rendered_sql::with_lock(db, "ensure_rendered_tables: ", [](sqlite3* h) {
    for (std::string_view type : RENDERED_TYPES) {
      const std::string table = render_sqlite::table_name(type);
      if (auto r = render_sqlite::create_type_table(h, table); !r.ok())
        rendered_sql::log_line("ensure_rendered_tables(" + table + "): ", r.error().message);
    }
  });
}

void ensure_indexes(const services::RenderedDb& db) {
  rendered_sql::with_lock(db, "ensure_indexes: ", [](sqlite3* h) {
    for (const auto& index : kOrderingIndexes)
      if (auto r = sqlite::exec_batch(h, index.sql); !r.ok()) rendered_sql::log_line(index.on_failure, r.error().message);
  });
}

void ensure_video_progress(const services::RenderedDb& db) {
  rendered_sql::with_lock(db, "ensure video_progress: ", [](sqlite3* h) {
    if (auto r = rendered_sql::run_statement(h, kVideoProgress); !r.ok())
      rendered_sql::log_line("ensure video_progress: ", r.error().message);
  });
}

bool ensure_read_schema(const services::RenderedDb& db) {
  ensure_rendered_tables(db);
  forums::create_indexes(db);
  const bool read_cursors_converted = render::ensure_read_cursor_table(db);
  search::ensure_fts(db);
  ensure_indexes(db);
  ensure_video_progress(db);
  return read_cursors_converted;
}

}  // namespace frame
