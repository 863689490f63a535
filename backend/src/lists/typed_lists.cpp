/*
 * Builds and runs the member and parent forms of a typed list, and reads a document's history from
 * a side table. The shapes describe the call's arguments as the typed values that the answer
 * functions take. typed_list prepares two texts of the same query, one of which leaves out content
 * that is not JSON, and hands both to query_list_rows with one shared parameter.
 */
#include "lists/typed_lists.hpp"

#include "base/hex.hpp"
#include "document-store/render_sqlite.hpp"
#include "frame/page_arguments.hpp"
#include "frame/rendered_rows.hpp"
#include "frame/list_rows.hpp"
#include "frame/method_frame.hpp"
#include "frame/temporal_rows.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace lists {

page::Options<std::optional<base::Bytes>> parent_option() {
  page::Options<std::optional<base::Bytes>> options;
  options.entry = [](std::string_view key, const CborValue& value, std::optional<base::Bytes>& parent) {
    // The test of parent keeps the first byte string; a parent entry of another kind before it
    // does not count.
    if (!parent && key == "parent")
      if (const base::Bytes* bytes = value.as_bytes()) parent = *bytes;
  };
  return options;
}

std::string typed_list_sql(std::string_view type, bool by_parent, bool skip_unreadable) {
  std::string sql = "SELECT t.hash, t.content, json_extract(w.content, '$.name') FROM ";
  sql += render_sqlite::quoted_name(render_sqlite::table_name(type));
  sql += " AS t LEFT JOIN workspace AS w ON ";
  // json_extract makes a statement fail on text that is not JSON. In the join condition the test
  // costs a document just its workspace name, not its place in the list.
  if (skip_unreadable) sql += "json_valid(w.content) AND ";
  sql += "lower(hex(w.hash)) = json_extract(t.content, '$.parent.__buf') WHERE ";
  // Here the test is on the document itself, so the whole row is dropped.
  if (skip_unreadable) sql += "json_valid(t.content) AND ";
  sql += by_parent ? "json_extract(t.content, '$.parent.__buf') = ?1"
                   : "EXISTS (SELECT 1 FROM json_each(t.content, '$.members') AS m "
                     "WHERE json_extract(m.value, '$.userId.__buf') = ?1)";
  sql += " ORDER BY json_extract(t.content, '$.createdAt') DESC";
  return sql;
}

page::Shape<page::Bytes, page::Options<std::optional<base::Bytes>>> typed_list_shape() {
  return page::shape(page::Wording::shaped(frame::kExpectedUid), page::Bytes{}, parent_option());
}

frame::Answer typed_list(const services::RenderedDb& db, std::string_view method, std::string_view type,
                         const base::Bytes& uid, const std::optional<base::Bytes>& parent) {
  const std::string sql = typed_list_sql(type, parent.has_value());
  // Both texts use ?1 in the same way, so either can run with the same parameter.
  const std::string skipping = typed_list_sql(type, parent.has_value(), true);
  auto rows = frame::read_rendered(db, [&](sqlite::Connection& conn) {
    return frame::query_list_rows<frame::HashContentNameRow>(conn, method, {sql, skipping},
                                                             {base::to_hex(parent ? *parent : uid)},
                                                             frame::read_hash_content_name_row);
  });
  if (!rows.ok()) return frame::db_failure(method, rows.error());
  return frame::rows_to_array(*rows);
}

page::Shape<page::Worded<page::Text>, page::Worded<page::Bytes>> temporal_shape() {
  // Each argument has its own text, so a wrong docHash can be told apart from a wrong table.
  return page::shape(page::Wording::shaped("expected [table: string, docHash: bytes]"),
                     page::worded<page::Text>("expected [table: string, docHash: bytes]"),
                     page::worded<page::Bytes>("expected docHash: bytes at arg 1"));
}

frame::Answer schema_temporal(const services::RenderedDb& db, const std::string& table, const base::Bytes& doc_hash) {
  auto rows = frame::temporal_rows(db, table, doc_hash);
  if (!rows.ok()) return rpc::error(rpc::Code::Failed, std::move(rows).error().text);
  return CborValue::array(std::move(rows).value());
}

}  // namespace lists
