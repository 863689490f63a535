/*
 * Reads one document's history from a temporal side table and turns it into CBOR values for the
 * page. The work has two phases: inside the read_rendered callback the statement is prepared,
 * bound and stepped through next_temporal_row into plain TemporalRow values, and after the
 * callback returns the stored JSON texts are decoded and the removal fields added. A failed bind,
 * step or decode ends the call with an error and no partial list.
 */
#include "frame/temporal_rows.hpp"

#include <nlohmann/json.hpp>

#include "document-store/json_bridge.hpp"
#include "document-store/render_sqlite.hpp"
#include "frame/method_frame.hpp"

namespace frame {

// The column numbers depend on the SELECT in temporal_rows: 0 is row, 1 is removed_at, 2 is
// removed_by. A caller tests ok() first and the optional second, since an error and the end of the
// rows are different results.
sqlite::EngineResult<std::optional<TemporalRow>> next_temporal_row(sqlite::Statement& st) {
  auto more = st.step();
  if (!more.ok()) return std::move(more).error();
  if (!more.value()) return std::optional<TemporalRow>();
  TemporalRow r;
  auto row = st.text(0);
  if (!row.ok()) return std::move(row).error();
  r.row = std::move(row).value();
  auto at = st.integer_or_null(1);
  if (!at.ok()) return std::move(at).error();
  r.removed_at = at.value();
  auto by = st.blob_or_null(2);
  if (!by.ok()) return std::move(by).error();
  r.removed_by = std::move(by).value();
  return std::optional<TemporalRow>(std::move(r));
}

base::Result<std::vector<cbor::CborValue>> temporal_rows(const services::RenderedDb& rendered, std::string_view table,
                                                         const base::Bytes& doc_hash) {
  // SQLite cannot bind a table name as a parameter, so the name goes into the text, while the hash
  // is bound as ?1.
  const std::string sql = "SELECT row, removed_at, removed_by FROM " +
                          render_sqlite::quoted_name(render_sqlite::table_name(table)) +
                          " WHERE doc_hash = ?1 ORDER BY added_at ASC";
  // Keeps a failed prepare apart from a failed read: with prepared still false the caller gets an
  // empty list, while an error in rows is reported.
  struct Read {
    bool prepared = false;
    sqlite::EngineResult<std::vector<TemporalRow>> rows = std::vector<TemporalRow>{};
  };
  Read read = read_rendered(rendered, [&](sqlite::Connection& c) {
    Read r;
    // Prepared for one use: the page chooses the table.
    auto st = sqlite::Statement::prepare(c.handle(), sql);
    if (!st.ok()) return r;
    r.prepared = true;
    if (auto bound = st.value().bind(1, doc_hash); !bound.ok()) {
      r.rows = std::move(bound).error();
      return r;
    }
    std::vector<TemporalRow> rows;
    while (true) {
      auto next = next_temporal_row(st.value());
      if (!next.ok()) {
        r.rows = std::move(next).error();
        return r;
      }
      if (!next.value()) break;
      rows.push_back(std::move(*next.value()));
    }
    r.rows = std::move(rows);
    return r;
  });
  if (!read.prepared) return std::vector<cbor::CborValue>{};
  if (!read.rows.ok()) return base::err("schema.temporal: " + read.rows.error().message);

  std::vector<cbor::CborValue> out;
  out.reserve(read.rows.value().size());
  for (const TemporalRow& r : read.rows.value()) {
    auto json = schema_validator::parse_json_text(r.row);
    if (!json.ok()) return base::err("decode temporal row: " + json.error().text());
    auto value = schema_validator::json_to_cbor(json.value());
    if (!value.ok()) return base::err(value.error().text());
    cbor::CborValue v = std::move(value).value();
    // Only a map can take the extra entries; a stored row of another JSON kind, such as an array,
    // is passed on without them.
    if (auto* m = v.as_map()) {
      if (r.removed_at) m->emplace_back(cbor::CborValue::text("removedAt"), cbor::CborValue::integer(*r.removed_at));
      if (r.removed_by) m->emplace_back(cbor::CborValue::text("removedBy"), cbor::CborValue::bytes(*r.removed_by));
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace frame
