/*
 * Fills and maintains the full-text index by two routes that share one table of fields. SQL
 * statements copy whole type tables into an index that is still empty, while single documents are
 * replaced or removed by hash. Both routes leave behind a map from hash to rowid, and removal
 * depends on it to find a row. An index row that the map does not know would stay beyond the reach
 * of a later replacement.
 */
#include "search/fts.hpp"

#include "document-store/render_sqlite.hpp"
#include "frame/rendered_sql.hpp"

namespace search {

// A type may have no title fields, as `comment` shows; its title is then an empty text in both
// routes. The views point at literals, so they stay valid for the whole run.
const std::vector<IndexedType> FTS_FIELDS = {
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
constexpr const char* kCreateRowidMap =
    "CREATE TABLE IF NOT EXISTS doc_fts_rowid (hash BLOB PRIMARY KEY, id INTEGER NOT NULL)";
constexpr const char* kHasRowidMap = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'doc_fts_rowid'";
constexpr const char* kClearRowidMap = "DELETE FROM doc_fts_rowid";
// The newest row of a hash keeps the entry; an older one of the same hash
// could never be reached again, so it goes.
constexpr const char* kFillRowidMap =
    "INSERT OR REPLACE INTO doc_fts_rowid(hash, id) SELECT hash, rowid FROM doc_fts ORDER BY rowid";
// With rows 3 and 7 for one hash, the refill in rowid order leaves 7 in the map, and this
// statement then deletes row 3.
constexpr const char* kDropUnmapped = "DELETE FROM doc_fts WHERE rowid NOT IN (SELECT id FROM doc_fts_rowid)";

constexpr const char* kFindRowid = "SELECT id FROM doc_fts_rowid WHERE hash = ?";
constexpr const char* kDeleteFtsRow = "DELETE FROM doc_fts WHERE rowid = ?";
constexpr const char* kDeleteRowid = "DELETE FROM doc_fts_rowid WHERE hash = ?";
constexpr const char* kInsertRowid = "INSERT OR REPLACE INTO doc_fts_rowid(hash, id) VALUES (?, ?)";

sqlite::EngineResult<void> run_kept(sqlite::Connection& conn, std::string_view sql,
                                    const std::vector<sqlite::SqlValue>& params) {
  auto st = sqlite::Statement::kept(conn, sql);
  if (!st.ok()) return std::move(st).error();
  if (auto b = st.value().bind_all(params); !b.ok()) return b;
  return st.value().run();
}

sqlite::SqlValue hash_blob(const base::Id32& hash) { return base::Bytes(hash.begin(), hash.end()); }

// Empties the map and refills it from the index, dropping rows it cannot
// reach.
void fill_rowid_map(sqlite3* h, bool clear_first) {
  // The order matters: the last statement deletes the index rows whose rowid the map lacks, so it
  // may run only after the refill has succeeded. Going on after a failed refill with an empty map
  // would wipe the whole index.
  for (const char* sql : {clear_first ? kClearRowidMap : nullptr, kFillRowidMap, kDropUnmapped}) {
    if (!sql) continue;
    if (auto r = rendered_sql::run_statement(h, sql); !r.ok()) {
      rendered_sql::log_line("[search] fill doc_fts_rowid: ", r.error().message);
      return;
    }
  }
}

}  // namespace

const IndexedType* indexed_type(std::string_view type) {
  for (const auto& entry : FTS_FIELDS)
    if (entry.type == type) return &entry;
  return nullptr;
}

std::string fts_text(const cbor::CborValue& doc, std::span<const std::string_view> fields) {
  std::string out;
  for (const auto& name : fields) {
    const cbor::CborValue* v = doc.get(name);
    const std::string* text = v ? v->as_text() : nullptr;
    // Skipping before the separator is added keeps the blanks single: an empty alias, firstname
    // `Ann` and lastname `Lee` give `Ann Lee`.
    if (!text || text->empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += *text;
  }
  return out;
}

// Each field is wrapped in coalesce because a NULL from one missing field would make the whole
// `||` chain NULL. A missing middle field still leaves both its separators, so `a`, nothing, `c`
// has two blanks inside; trim cuts only the ends, and the tokenizer finds the same words either
// way.
std::string fts_text_expression(std::span<const std::string_view> fields) {
  if (fields.empty()) return "''";
  std::string joined;
  for (const auto& f : fields) {
    if (!joined.empty()) joined += " || ' ' || ";
    joined.append("coalesce(json_extract(content, '$.").append(f).append("'), '')");
  }
  return "trim(" + joined + ")";
}

// The column order has to match the INSERT list in backfill_statement. Type and field names go
// into the text unescaped, so only entries of the fixed table belong here.
std::string backfill_select(const IndexedType& fields) {
  std::string sql = "SELECT hash, '";
  sql.append(fields.type).append("', ");
  sql += fts_text_expression(fields.title);
  sql += ", ";
  sql += fts_text_expression(fields.body);
  sql += " FROM \"" + render_sqlite::table_name(fields.type) + "\"";
  return sql;
}

std::string backfill_statement(const IndexedType& fields) {
  return "INSERT INTO doc_fts(hash, doc_type, title, body)\n             " + backfill_select(fields);
}

void ensure_fts(const services::RenderedDb& db) {
  rendered_sql::with_lock(db, "[search] ", [](sqlite3* h) {
    if (auto made = sqlite::exec_batch(h, kCreateFts); !made.ok()) {
      rendered_sql::log_line("[search] create doc_fts: ", made.error().message);
      return;
    }
    auto had_map = rendered_sql::first_integer(h, kHasRowidMap);
    // Has to be asked before the map is created below, since afterwards the table would exist in
    // either case. A check that fails counts as missing.
    const bool map_missing = !had_map.ok() || !had_map.value() || *had_map.value() == 0;
    if (auto made = sqlite::exec_batch(h, kCreateRowidMap); !made.ok()) {
      rendered_sql::log_line("[search] create doc_fts_rowid: ", made.error().message);
      return;
    }
    // A count that cannot be read is taken for an empty index.
    auto empty = rendered_sql::first_integer(h, "SELECT count(*) = 0 FROM doc_fts");
    // The query yields 1 for an empty index and 0 for one with rows. Back-filling an index that
    // has rows would add a second row for a hash already in it, so here at most the map is filled.
    if (empty.ok() && empty.value() && *empty.value() == 0) {
      if (map_missing) fill_rowid_map(h, false);
      return;
    }
    // A type whose statement fails is logged and the remaining types are still tried.
    for (const auto& fields : FTS_FIELDS) {
      auto added = rendered_sql::run_statement(h, backfill_statement(fields));
      if (!added.ok()) {
        rendered_sql::log_line("[search] backfill " + std::string(fields.type) + ": ", added.error().message);
      } else if (added.value() > 0) {
        rendered_sql::log_line("[search] backfilled ",
                               std::to_string(added.value()) + " " + std::string(fields.type) + " rows");
      }
    }
    // Entries of an index emptied behind the map's back point nowhere.
    fill_rowid_map(h, true);
  });
}

sqlite::EngineResult<void> unindex_document(sqlite::Connection& conn, const base::Id32& hash) {
  // The lookup has a block of its own so that its statement object is gone before the deletes run.
  std::optional<int64_t> rowid;
  {
    auto st = sqlite::Statement::kept(conn, kFindRowid);
    if (!st.ok()) return std::move(st).error();
    if (auto b = st.value().bind_all({hash_blob(hash)}); !b.ok()) return b;
    auto row = st.value().step();
    if (!row.ok()) return std::move(row).error();
    if (row.value()) {
      auto id = st.value().integer(0);
      if (!id.ok()) return std::move(id).error();
      rowid = id.value();
    }
  }
  if (!rowid) return {};
  // The index row goes first: if this delete fails, the map entry is still there and a later call
  // can find the row again.
  if (auto r = run_kept(conn, kDeleteFtsRow, {*rowid}); !r.ok()) return r;
  return run_kept(conn, kDeleteRowid, {hash_blob(hash)});
}

sqlite::EngineResult<void> index_document(sqlite::Connection& conn, const base::Id32& hash, const IndexedType& type,
                                          const cbor::CborValue& doc) {
  // `doc_fts` has no unique key on `hash`, so an insert alone would leave the old row beside the
  // new one. For a document not yet indexed the removal finds nothing and succeeds.
  if (auto r = unindex_document(conn, hash); !r.ok()) return r;
  if (auto r = run_kept(conn, kInsertFts,
                        {hash_blob(hash), std::string(type.type), fts_text(doc, type.title), fts_text(doc, type.body)});
      !r.ok())
    return r;
  // The rowid is read while the argument list is built, after the insert into `doc_fts` and before
  // the map insert runs, because that insert sets a new last rowid on the same connection.
  return run_kept(conn, kInsertRowid, {hash_blob(hash), static_cast<int64_t>(sqlite3_last_insert_rowid(conn.handle()))});
}

}  // namespace search
