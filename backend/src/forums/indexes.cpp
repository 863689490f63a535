/*
 * Creates the expression indexes for finding rendered posts, comments and statements by forum,
 * running every statement under one hold of the database lock.
 */
#include "forums/indexes.hpp"

#include "frame/rendered_sql.hpp"

namespace forums {

namespace {

// SQLite uses an expression index only when the query contains the same expression, so the
// json_extract call here and in the reading queries must change together.
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_forumpost_forum\n"
    "             ON forumPost(json_extract(content, '$.forum.__buf'))",
    "CREATE INDEX IF NOT EXISTS idx_forumcomment_forum\n"
    "             ON forumComment(json_extract(content, '$.forum.__buf'))",
    "CREATE INDEX IF NOT EXISTS idx_forumstatement_forum\n"
    "             ON forumStatement(json_extract(content, '$.forum.__buf'))",
};

}  // namespace

void create_indexes(const services::RenderedDb& db) {
  rendered_sql::with_lock(db, "[forums] create index: ", [](sqlite3* h) {
    for (const char* sql : kIndexes)
      if (auto r = rendered_sql::run_statement(h, sql); !r.ok())
        rendered_sql::log_line("[forums] create index: ", r.error().message);
  });
}

}  // namespace forums
