#include "search/fts.hpp"

#include "document-store/render_sqlite.hpp"
#include "frame/rendered_sql.hpp"

namespace search {

const std::vector<FtsFields> FTS_FIELDS = {
    {"comment", {}, {"comment"}},
    {"discussion", {"name"}, {"description"}},
    {"channel", {"name"}, {"description"}},
    {"videoPost", {"title"}, {"description"}},
    {"card", {"title"}, {"summary"}},
    {"album", {"name"}, {"description"}},
    {"playlist", {"name"}, {"description"}},
    {"presentation", {"name"}, {"description"}},
    {"profile", {"alias", "firstname", "lastname"}, {"status", "brief"}},
};

namespace {

constexpr const char* kCreateFts =
    "CREATE VIRTUAL TABLE IF NOT EXISTS doc_fts USING fts5(\n"
    "    hash UNINDEXED, doc_type UNINDEXED, title, body,\n"
    "    tokenize = 'unicode61 remove_diacritics 2'\n"
    ")";

}  // namespace

std::string fts_text_expression(std::span<const std::string_view> fields) {
  if (fields.empty()) return "''";
  std::string joined;
  for (const auto& f : fields) {
    if (!joined.empty()) joined += " || ' ' || ";
    joined.append("coalesce(json_extract(content, '$.").append(f).append("'), '')");
  }
  return "trim(" + joined + ")";
}

std::string backfill_select(const FtsFields& fields) {
  std::string sql = "SELECT hash, '";
  sql.append(fields.type).append("', ");
  sql += fts_text_expression(fields.title);
  sql += ", ";
  sql += fts_text_expression(fields.body);
  sql += " FROM \"" + render_sqlite::table_name(fields.type) + "\"";
  return sql;
}

std::string backfill_statement(const FtsFields& fields) {
  return "INSERT INTO doc_fts(hash, doc_type, title, body)\n             " + backfill_select(fields);
}

void ensure_fts(const services::RenderedDb& db) {
  rendered_sql::with_lock(db, "[search] ", [](sqlite3* h) {
    if (auto made = sqlite::exec_batch(h, kCreateFts); !made.ok()) {
      rendered_sql::log_line("[search] create doc_fts: ", made.error().message);
      return;
    }
    // A count that cannot be read is taken for an empty index.
    auto empty = rendered_sql::first_integer(h, "SELECT count(*) = 0 FROM doc_fts");
    if (empty.ok() && empty.value() && *empty.value() == 0) return;
    for (const auto& fields : FTS_FIELDS) {
      auto added = rendered_sql::run_statement(h, backfill_statement(fields));
      if (!added.ok()) {
        rendered_sql::log_line("[search] backfill " + std::string(fields.type) + ": ", added.error().message);
      } else if (added.value() > 0) {
        rendered_sql::log_line("[search] backfilled ",
                               std::to_string(added.value()) + " " + std::string(fields.type) + " rows");
      }
    }
  });
}

}  // namespace search
