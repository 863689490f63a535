/*
 * Answers lists of one document type, by member or by parent, and the history of a document in a
 * temporal table. typed_list checks the arguments, turns the options into a parent filter, builds
 * the statement and runs it; register_typed_list ties it to a method name and a type.
 */
#include "typed_lists.hpp"

#include "document-store/render_sqlite.hpp"
#include "helpers.hpp"
#include "method_frame.hpp"
#include "temporal_rows.hpp"

namespace lib {

std::optional<std::string> parent_option_hex(const CborValue* options) {
  const auto* entries = options ? options->as_map() : nullptr;
  if (!entries) return std::nullopt;
  for (const auto& [k, v] : *entries) {
    // An entry whose key is not text or whose parent is not bytes is passed over, so a later
    // matching entry can still be used.
    const std::string* key = k.as_text();
    const base::Bytes* parent = v.as_bytes();
    if (key && *key == "parent" && parent) return hex_encode(*parent);
  }
  return std::nullopt;
}

std::string typed_list_sql(std::string_view type, bool by_parent) {
  std::string sql = "SELECT t.hash, t.content, json_extract(w.content, '$.name') FROM ";
  // A table name cannot be bound as a parameter, so it is written into the text, quoted.
  sql += render_sqlite::quoted_name(render_sqlite::table_name(type));
  // Documents without a matching workspace stay in the list with a NULL name.
  sql +=
      " AS t LEFT JOIN workspace AS w ON lower(hex(w.hash)) = json_extract(t.content, '$.parent.__buf') "
      "WHERE ";
  sql += by_parent ? "json_extract(t.content, '$.parent.__buf') = ?1"
                   : "EXISTS (SELECT 1 FROM json_each(t.content, '$.members') AS m "
                     "WHERE json_extract(m.value, '$.userId.__buf') = ?1)";
  sql += " ORDER BY json_extract(t.content, '$.createdAt') DESC";
  return sql;
}

Answer typed_list(const services::RenderedDb& db, std::string_view method, std::string_view type,
                  const CborValue& args) {
  auto list = args_array(args);
  if (!list.ok()) return std::move(list).error();
  // The uid is required even with a parent, although the parent then takes its place in ?1.
  const base::Bytes* uid = bytes_at(**list, 0);
  if (!uid) return failure(kMalformed, "expected [uid: bytes]");
  auto parent = parent_option_hex((*list)->size() > 1 ? &(**list)[1] : nullptr);
  const std::string sql = typed_list_sql(type, parent.has_value());
  auto rows = read_rendered(db, [&](sqlite::Connection& conn) {
    return query_rows<HashContentNameRow>(conn, sql, {parent ? std::move(*parent) : hex_encode(*uid)},
                                          read_hash_content_name_row);
  });
  if (!rows.ok()) return db_failure(method, rows.error());
  return rows_to_array(*rows);
}

void register_typed_list(sdk::RpcServer& server, std::string method, std::string type,
                         const services::RenderedDb& db) {
  // The handler copies the handle and both strings because it runs after this function has
  // returned; typed_list sees views into those copies.
  page::add_reading_args(server, method,
                         [db, method, type](const CborValue& args) { return typed_list(db, method, type, args); });
}

Answer schema_temporal(const services::RenderedDb& db, const CborValue& args) {
  auto list = args_array(args);
  if (!list.ok()) return std::move(list).error();
  // The table is checked before the hash, so a call with both wrong gets the message about the
  // table.
  const std::string* table = (*list)->empty() ? nullptr : (**list)[0].as_text();
  if (!table) return failure(kMalformed, "expected [table: string, docHash: bytes]");
  const base::Bytes* doc_hash = bytes_at(**list, 1);
  if (!doc_hash) return failure(kMalformed, "expected docHash: bytes at arg 1");
  auto rows = temporal_rows(db, *table, *doc_hash);
  if (!rows.ok()) return failure(kFailed, std::move(rows).error().text);
  return CborValue::array(std::move(rows).value());
}

}  // namespace lib
