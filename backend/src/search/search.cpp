/*
 * Answers a search call by running the planned statement on the full-text index and then loading
 * the rendered content of the hits. A hit carries only a hash and a type, in rank order; its
 * content comes from that type's own table, read over the same connection. A hit whose content
 * cannot be had is left out, so one stale index row does not fail the whole search.
 */
#include "search/search.hpp"

#include "document-store/json_bridge.hpp"
#include "document-store/render_sqlite.hpp"
#include "frame/rendered_rows.hpp"
#include "search/query.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace search {

namespace {

// Reads one row for query_rows; no value means the rows have ended. The column numbers follow the
// SELECT list of ranked_statement.
sqlite::EngineResult<std::optional<Hit>> next_hit(sqlite::Statement& st) {
  auto row = st.step();
  if (!row.ok()) return std::move(row).error();
  if (!row.value()) return std::optional<Hit>();
  auto hash = st.blob(0);
  if (!hash.ok()) return std::move(hash).error();
  auto type = st.text(1);
  if (!type.ok()) return std::move(type).error();
  return std::optional<Hit>(Hit{std::move(hash).value(), std::move(type).value()});
}

// The rendered content of one hit, or none when it cannot be had.
std::optional<cbor::CborValue> hit_content(sqlite::Connection& conn, const Hit& hit) {
  // A table name cannot be a bound parameter, so it is built into the text from the hit's type,
  // while the hash is bound.
  const std::string sql = "SELECT content FROM \"" + render_sqlite::table_name(hit.type) + "\" WHERE hash = ?";
  auto st = sqlite::Statement::kept(conn, sql);
  if (!st.ok()) return std::nullopt;
  if (!st.value().bind_all({hit.hash}).ok()) return std::nullopt;
  auto row = st.value().step();
  if (!row.ok() || !row.value()) return std::nullopt;
  auto text = st.value().text(0);
  if (!text.ok()) return std::nullopt;
  auto value = schema_validator::json_text_to_value(text.value());
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

}  // namespace

std::vector<cbor::CborValue> load_hits(sqlite::Connection& conn, const std::vector<Hit>& hits) {
  std::vector<cbor::CborValue> out;
  out.reserve(hits.size());
  for (const auto& hit : hits) {
    auto content = hit_content(conn, hit);
    // The answer can therefore be shorter than the limit: 20 hits of which 3 have no readable
    // content give 17 entries, still in rank order.
    if (!content) continue;
    auto entries = frame::entries_with_hash(hit.hash, std::move(*content));
    entries.emplace_back(cbor::CborValue::text("docType"), cbor::CborValue::text(hit.type));
    out.push_back(cbor::CborValue::map(std::move(entries)));
  }
  return out;
}

frame::Answer handle_search(const services::RenderedDb& db, const std::string& query, const Options& options) {
  auto planned = plan_search(query, options);
  if (!planned.ok()) return std::move(planned).error();
  // Without a token in the query the answer is an empty list, and the database is not touched.
  if (!planned.value()) return cbor::CborValue::array({});
  const Plan& plan = *planned.value();
  auto found = frame::read_rendered(
      db, [&](sqlite::Connection& conn) -> sqlite::EngineResult<std::vector<cbor::CborValue>> {
        // The parameters stand in the order of ?1, ?2 and ?3 in the planned statement.
        auto hits = frame::query_rows<Hit>(conn, plan.sql, {plan.match, plan.limit, plan.offset}, &next_hit,
                                           frame::Text::Built);
        if (!hits.ok()) return std::move(hits).error();
        return load_hits(conn, hits.value());
      });
  if (!found.ok()) return rpc::error(rpc::Code::Failed, "search: " + found.error().message);
  return cbor::CborValue::array(std::move(found).value());
}

}  // namespace search
