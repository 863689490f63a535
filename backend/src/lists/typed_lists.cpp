#include "lists/typed_lists.hpp"

#include "document-store/render_sqlite.hpp"
#include "frame/helpers.hpp"
#include "frame/list_rows.hpp"
#include "frame/method_frame.hpp"
#include "frame/temporal_rows.hpp"

namespace lists {

std::optional<std::string> parent_option_hex(const CborValue* options) {
  const auto* entries = options ? options->as_map() : nullptr;
  if (!entries) return std::nullopt;
  for (const auto& [k, v] : *entries) {
    const std::string* key = k.as_text();
    const base::Bytes* parent = v.as_bytes();
    if (key && *key == "parent" && parent) return frame::hex_encode(*parent);
  }
  return std::nullopt;
}

std::string typed_list_sql(std::string_view type, bool by_parent, bool skip_unreadable) {
  std::string sql = "SELECT t.hash, t.content, json_extract(w.content, '$.name') FROM ";
  sql += render_sqlite::quoted_name(render_sqlite::table_name(type));
  sql += " AS t LEFT JOIN workspace AS w ON ";
  if (skip_unreadable) sql += "json_valid(w.content) AND ";
  sql += "lower(hex(w.hash)) = json_extract(t.content, '$.parent.__buf') WHERE ";
  if (skip_unreadable) sql += "json_valid(t.content) AND ";
  sql += by_parent ? "json_extract(t.content, '$.parent.__buf') = ?1"
                   : "EXISTS (SELECT 1 FROM json_each(t.content, '$.members') AS m "
                     "WHERE json_extract(m.value, '$.userId.__buf') = ?1)";
  sql += " ORDER BY json_extract(t.content, '$.createdAt') DESC";
  return sql;
}

frame::Answer typed_list(const services::RenderedDb& db, std::string_view method, std::string_view type,
                  const CborValue& args) {
  auto list = frame::args_array(args);
  if (!list.ok()) return std::move(list).error();
  const base::Bytes* uid = frame::bytes_at(**list, 0);
  if (!uid) return frame::failure(frame::kMalformed, "expected [uid: bytes]");
  auto parent = parent_option_hex((*list)->size() > 1 ? &(**list)[1] : nullptr);
  const std::string sql = typed_list_sql(type, parent.has_value());
  const std::string skipping = typed_list_sql(type, parent.has_value(), true);
  auto rows = frame::read_rendered(db, [&](sqlite::Connection& conn) {
    return frame::query_list_rows<frame::HashContentNameRow>(conn, method, {sql, skipping},
                                               {parent ? std::move(*parent) : frame::hex_encode(*uid)},
                                               frame::read_hash_content_name_row);
  });
  if (!rows.ok()) return frame::db_failure(method, rows.error());
  return frame::rows_to_array(*rows);
}

void register_typed_list(sdk::RpcServer& server, std::string method, std::string type,
                         const services::RenderedDb& db) {
  page::add_reading_args(server, method,
                         [db, method, type](const CborValue& args) { return typed_list(db, method, type, args); });
}

frame::Answer schema_temporal(const services::RenderedDb& db, const CborValue& args) {
  auto list = frame::args_array(args);
  if (!list.ok()) return std::move(list).error();
  const std::string* table = (*list)->empty() ? nullptr : (**list)[0].as_text();
  if (!table) return frame::failure(frame::kMalformed, "expected [table: string, docHash: bytes]");
  const base::Bytes* doc_hash = frame::bytes_at(**list, 1);
  if (!doc_hash) return frame::failure(frame::kMalformed, "expected docHash: bytes at arg 1");
  auto rows = frame::temporal_rows(db, *table, *doc_hash);
  if (!rows.ok()) return frame::failure(frame::kFailed, std::move(rows).error().text);
  return CborValue::array(std::move(rows).value());
}

}  // namespace lists
