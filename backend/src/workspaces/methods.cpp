/*
 * Lists workspaces, fetches one by its hash, and creates or updates an organisation's public
 * document. The two reads run on the rendered database and convert stored content into the answer,
 * while publishing goes through the document store and then signals peers. Shapes for the list and
 * publish arguments stand beside the functions that take the resulting values.
 */
#include "workspaces/methods.hpp"

#include <cstring>

#include "frame/page_arguments.hpp"
#include "frame/rendered_rows.hpp"
#include "sorv-app-base/rpc_codes.hpp"
#include "workspaces/public_face.hpp"
#include "sorv-app-base/sync_signals.hpp"

namespace workspaces {

using cbor::CborValue;

page::Shape<page::Bytes, page::Options<frame::Paging>> list_shape() {
  return page::shape(page::Wording::shaped(frame::kExpectedUid), page::Bytes{}, frame::paging());
}

// The uid is bound as raw bytes, unlike the hex text used by the video queries, and comes before
// limit and skip.
frame::Answer workspace_list(const services::RenderedDb& db, const base::Bytes& uid, const frame::Paging& page) {
  auto rows = frame::read_rendered(db, [&](sqlite::Connection& conn) {
    return frame::query_list_rows<frame::HashContentRow>(
        conn, "workspace.list", kListSql, {uid, frame::sql_count(page.limit), frame::sql_count(page.skip)},
        frame::next_hash_content_row);
  });
  if (!rows.ok()) return frame::db_failure("workspace.list", rows.error());
  return frame::rows_to_array(*rows);
}

frame::Answer workspace_get(const services::RenderedDb& db, const base::Bytes& hash) {
  auto rows = frame::read_rendered(db, [&](sqlite::Connection& conn) {
    return frame::query_rows<frame::HashContentRow>(conn, kGetSql, {hash}, frame::next_hash_content_row,
                                                frame::Text::Fixed, 1);
  });
  if (!rows.ok()) return frame::db_failure("workspace.get", rows.error());
  if (rows->empty()) return rpc::error(rpc::Code::NotFound, "Workspace not found");
  auto& row = rows->front();
  // Having no row and having one whose content cannot be converted are kept apart: the first
  // answers NotFound, the second Failed with the reason.
  auto content = frame::convert_content(row.content);
  if (!content.ok()) return rpc::error(rpc::Code::Failed, "decode: " + content.error().text);
  return CborValue::map(frame::entries_with_hash(row.hash, std::move(content).value()));
}

page::Shape<page::Bytes, page::Bytes, page::Raw> publish_shape() {
  return page::shape(
      page::Wording::only("expected [uid: bytes, orgHash: bytes, options: map]", "expected [uid, orgHash, options]"),
      page::Bytes{}, page::Bytes{}, page::Raw{});
}

frame::Answer workspace_public_ensure(const services::Services& services, app_base::SignalBus& bus,
                                      const base::Bytes& uid, const base::Bytes& org, const CborValue& options) {
  // This must come before the memcpy below, which copies the full size of an Id32 and would read
  // past the end of a shorter org.
  if (org.size() != 32) return rpc::error(rpc::Code::Malformed, "org hash must be 32 bytes");
  if (!services.store) return rpc::error(rpc::Code::Failed, "workspacePublic.ensure get: no document store");
  base::Id32 org_hash;
  std::memcpy(org_hash.data(), org.data(), org_hash.size());

  auto published = ensure_public(*services.store, uid, org_hash, options);
  if (!published.ok()) return rpc::error(rpc::Code::Failed, std::move(published).error());

  // Peers are signalled for a created and for an updated document alike, but not after a failure,
  // which has already returned.
  app_base::sync::emit_peer_notify(bus);
  CborValue::Map answer;
  // The outcome tells the page which of the two happened; the hash of the public document is
  // returned as bytes in both cases.
  answer.emplace_back(CborValue::text("outcome"), CborValue::text(published->created ? "created" : "updated"));
  answer.emplace_back(CborValue::text("public"), CborValue::bytes(base::ByteView(published->hash)));
  return CborValue::map(std::move(answer));
}

}  // namespace workspaces
