/*
 * Writes render rows into SQLite tables. SqliteRenderer::render takes the rows in order, turns
 * each table name into a plain SQL name, skips tables that RegisteredTables does not know, creates
 * the table at its first use and then runs one statement. Type tables hold one row per document,
 * while temporal tables keep a history in which removal only marks a row. The names of tables
 * already created are shared state behind a mutex. The first error stops the run.
 */
#include "document-store/render_sqlite.hpp"

#include "base/hex.hpp"
#include "document-store/json_bridge.hpp"

namespace render_sqlite {

namespace {

using cbor::CborValue;
using sqlite::SqlValue;

// Absent bytes are bound as SQL NULL, not as an empty blob.
SqlValue opt_bytes(std::optional<base::Bytes> b) {
  return b ? SqlValue(std::move(*b)) : SqlValue(std::monostate{});
}

// A missing entry and one that does not convert to a signed 64-bit integer both become NULL.
SqlValue opt_i64(const CborValue* v) {
  if (v != nullptr) {
    if (auto i = v->as_i64()) return SqlValue(*i);
  }
  return SqlValue(std::monostate{});
}

// The primary key on hash is what lets the INSERT OR REPLACE in render overwrite the older row of
// a document.
std::string type_table_ddl(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + quoted_name(table) +
         " (hash BLOB PRIMARY KEY, uid BLOB, luid BLOB, parent BLOB, createdAt INTEGER, updatedAt INTEGER, "
         "content TEXT NOT NULL);";
}

// There is no unique key: an item can be added, archived and added again, each time as its own
// row. removed_at stays NULL as long as the item is present.
std::string temporal_table_ddl(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + quoted_name(table) +
         " (doc_hash BLOB NOT NULL, key TEXT NOT NULL, added_at INTEGER NOT NULL, added_by BLOB, "
         "removed_at INTEGER, removed_by BLOB, row TEXT NOT NULL); CREATE INDEX IF NOT EXISTS " +
         quoted_name("idx_" + table + "_active") + " ON " + quoted_name(table) + "(doc_hash, key, removed_at);";
}

base::Bytes id_blob(const base::Id32& id) { return base::Bytes(id.begin(), id.end()); }

// Length of the UTF-8 sequence starting with `c`; 1 for a stray byte.
size_t sequence_length(unsigned char c) {
  // The shifts leave just the marker bits: 0xC3 >> 5 is 6, so two bytes. A continuation byte such
  // as 0xA9 fits no pattern and counts as one.
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xe) return 3;
  if ((c >> 3) == 0x1e) return 4;
  return 1;
}

}  // namespace

// Every character other than an ASCII letter or digit becomes one underscore, however many bytes
// it has: `a-é` gives `a__`, as the two bytes of `é` are taken together. The result never contains
// a quote, which quoted_name relies on.
std::string table_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? static_cast<char>(c) : '_';
    size_t len = sequence_length(c);
    // A sequence cut off by the end of the name, or broken by a byte that does not continue it, is
    // not skipped as a whole: only this byte is consumed and the next one is judged afresh.
    bool whole = i + len <= name.size();
    for (size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(name[i + k]) & 0xc0) == 0x80;
    i += whole ? len : 1;
  }
  return out;
}

// Quotes inside the name are not doubled, so it must already be free of them, as the results of
// table_name are.
std::string quoted_name(std::string_view sql_name) {
  std::string out;
  out.reserve(sql_name.size() + 2);
  out += '"';
  out.append(sql_name);
  out += '"';
  return out;
}

RegisteredTables RegisteredTables::of_store(const store::Store& store) {
  RegisteredTables r;
  // Both lambdas capture the store by value, so they do not refer to the caller's argument after
  // the return. They compare names as registered, before table_name has changed them.
  r.is_type = [store](std::string_view type_name) { return store.type_def(type_name).has_value(); };
  r.is_temporal_table = [store](std::string_view table) {
    bool found = false;
    store.for_each_type([&](const std::string&, const store::TypeDef& def) {
      // Once true it stays true, whichever types are visited after the match.
      for (const auto& f : def.temporal_fields) found = found || f.table == table;
      return found;
    });
    return found;
  };
  return r;
}

sqlite::EngineResult<void> create_type_table(sqlite3* db, const std::string& table) {
  // The engine would take "" as a name; no type gets a table without one.
  if (table.empty()) return sqlite::EngineError{SQLITE_MISUSE, "empty table name"};
  return sqlite::exec_batch(db, type_table_ddl(table).c_str());
}

SqliteRenderer::SqliteRenderer(sqlite::SharedConnection db, RegisteredTables registered)
    : db_(std::move(db)), registered_(std::move(registered)) {}

base::Status SqliteRenderer::ensure_type_table(const std::string& table) { return ensure(table, false); }
base::Status SqliteRenderer::ensure_temporal_table(const std::string& table) { return ensure(table, true); }

base::Status SqliteRenderer::ensure(const std::string& table, bool temporal) {
  const char* what = temporal ? "create temporal table: " : "create doc table: ";
  if (table.empty()) return base::err(std::string(what) + "empty table name");
  {
    std::lock_guard lock(known_->mu);
    if (known_->names.count(table) != 0) return {};
  }
  // The set is never held while the DDL runs; two first uses may both run
  // it, which IF NOT EXISTS makes harmless.
  std::string ddl = temporal ? temporal_table_ddl(table) : type_table_ddl(table);
  auto joined = sqlite::run_locked<void>(
      db_, [ddl = std::move(ddl)](sqlite3* db) { return sqlite::exec_batch(db, ddl.c_str()); });
  // There are two layers of result: the outer one for running the job on the connection, the inner
  // one for the SQL itself.
  if (!joined.ok()) return base::err("spawn_blocking: " + joined.error().text);
  if (!joined.value().ok()) return base::err(std::string(what) + joined.value().error().message);
  // Recorded only after success, so a failed creation is tried again at the next use.
  std::lock_guard lock(known_->mu);
  known_->names.insert(table);
  return {};
}

base::Status SqliteRenderer::run(const char* what, const std::string& sql, std::vector<SqlValue> params) {
  // The lambda owns its copies of the SQL text and the parameters and refers to nothing in this
  // call.
  auto joined = sqlite::run_locked<void>(
      db_, [sql, params = std::move(params)](sqlite3* db) { return sqlite::execute(db, sql, params); });
  if (!joined.ok()) return base::err("spawn_blocking: " + joined.error().text);
  if (!joined.value().ok()) return base::err(std::string(what) + joined.value().error().message);
  return {};
}

base::Status SqliteRenderer::render(std::span<const store::RenderRow> rows) {
  // A callback that is not set counts as `not registered`, so its rows are skipped.
  auto allowed_type = [&](const std::string& name) { return registered_.is_type && registered_.is_type(name); };
  auto allowed_temporal = [&](const std::string& name) {
    return registered_.is_temporal_table && registered_.is_temporal_table(name);
  };
  for (const auto& row : rows) {
    if (const auto* up = row.as_upsert()) {
      const std::string table = table_name(up->table);
      // Rows of an unregistered type are skipped without an error. An empty name goes past this
      // test so that ensure_type_table reports it.
      if (!table.empty() && !allowed_type(up->table)) continue;
      QTRY_VOID(ensure_type_table(table));
      auto content = sqlite::document_json_text(up->doc.value());
      if (!content.ok()) return base::err("encode json: " + content.error().text);
      // Replaces the whole row, so a column the new document has no value for becomes NULL instead
      // of keeping the old one. The time columns are filled from entries with exactly these names;
      // times stored under other names are found in content only.
      QTRY_VOID(run("upsert: ",
                    "INSERT OR REPLACE INTO " + quoted_name(table) +
                        " (hash, uid, luid, parent, createdAt, updatedAt, content) VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {id_blob(up->hash), opt_bytes(up->doc.bytes_field("uid")), opt_bytes(up->doc.bytes_field("luid")),
                     opt_bytes(up->doc.bytes_field("parent")), opt_i64(up->doc.get("createdAt")),
                     opt_i64(up->doc.get("updatedAt")), std::move(content).value()}));
    } else if (const auto* del = row.as_delete()) {
      const std::string table = table_name(del->table);
      if (!table.empty() && !allowed_type(del->table)) continue;
      QTRY_VOID(ensure_type_table(table));
      // Deleting a hash that has no row is not an error, so the same delete can be run again.
      QTRY_VOID(run("delete: ", "DELETE FROM " + quoted_name(table) + " WHERE hash = ?", {id_blob(del->hash)}));
    } else if (const auto* ins = row.as_temporal_insert()) {
      const std::string table = table_name(ins->table);
      if (!table.empty() && !allowed_temporal(ins->table)) continue;
      QTRY_VOID(ensure_temporal_table(table));
      auto json = sqlite::document_json_text(ins->row.value());
      if (!json.ok()) return base::err("encode temporal row: " + json.error().text);
      const CborValue* doc_hash = ins->row.get("docHash");
      // Archiving finds its rows by doc_hash, so a row without one is refused before anything is
      // inserted.
      if (doc_hash == nullptr || !doc_hash->is_bytes()) return base::err("temporal row missing docHash");
      const CborValue* key = ins->row.get("key");
      // The key column is NOT NULL, so a row without a key stores the JSON form of null.
      auto key_json = schema_validator::value_to_json_text(key != nullptr ? *key : CborValue::null());
      if (!key_json.ok()) return base::err("encode temporal key: " + key_json.error().text());
      // A missing or unusable time is stored as 0, as this column takes no NULL either.
      int64_t added_at = 0;
      if (const CborValue* a = ins->row.get("addedAt")) {
        if (auto u = a->as_u64()) added_at = static_cast<int64_t>(*u);
      }
      QTRY_VOID(run("temporal insert: ",
                    "INSERT INTO " + quoted_name(table) + " (doc_hash, key, added_at, added_by, row) VALUES (?, ?, ?, ?, ?)",
                    {*doc_hash->as_bytes(), std::move(key_json).value(), added_at,
                     opt_bytes(ins->row.bytes_field("addedBy")), std::move(json).value()}));
    } else if (const auto* arc = row.as_temporal_archive()) {
      const std::string table = table_name(arc->table);
      if (!table.empty() && !allowed_temporal(arc->table)) continue;
      QTRY_VOID(ensure_temporal_table(table));
      // The key is matched inside the JSON of the `row` column, not against the key column, so it
      // must have the SQL type that json_extract returns. For the key field `user` and a bytes
      // value, the path becomes `$.user.__buf` and the value the hex text of the bytes.
      std::string path = "$." + arc->key_field;
      SqlValue key;
      const CborValue& v = arc->key_value;
      if (const std::string* t = v.as_text()) {
        key = *t;
      } else if (const base::Bytes* b = v.as_bytes()) {
        path += ".__buf";
        key = base::to_hex(*b);
      } else if (auto i = v.as_i64()) {
        // json_extract gives numbers and booleans back as SQL numbers, so
        // they are compared as numbers.
        key = *i;
      } else if (const bool* flag = v.as_bool()) {
        key = int64_t{*flag ? 1 : 0};
      } else {
        auto json = schema_validator::value_to_json_text(v);
        if (!json.ok()) return base::err("encode key: " + json.error().text());
        key = std::move(json).value();
      }
      // Only rows still open are marked, so the removal times of earlier periods stay as they
      // were, and matching no row is not an error. ?1 to ?5 follow the order of the parameter
      // list.
      QTRY_VOID(run("temporal archive: ",
                    "UPDATE " + quoted_name(table) +
                        " SET removed_at = ?1, removed_by = ?2 WHERE doc_hash = ?3 AND removed_at IS NULL AND "
                        "json_extract(row, ?4) = ?5",
                    {arc->removed_at, opt_bytes(arc->removed_by), id_blob(arc->doc_hash), std::move(path),
                     std::move(key)}));
    }
  }
  return {};
}

}  // namespace render_sqlite
