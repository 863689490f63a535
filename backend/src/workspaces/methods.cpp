#include "workspaces/methods.hpp"

#include <cstring>

#include "frame/helpers.hpp"
#include "workspaces/public_face.hpp"

namespace workspaces {

using cbor::CborValue;

frame::Answer workspace_list(const services::RenderedDb& db, const CborValue& args) {
  auto list = frame::args_array(args);
  if (!list.ok()) return std::move(list).error();
  const base::Bytes* uid = frame::bytes_at(**list, 0);
  if (!uid) return frame::failure(frame::kMalformed, "expected [uid: bytes]");
  // The options follow the uid; page_args reads them from the front.
  const auto page =
      frame::page_args((*list)->size() > 1 ? CborValue::array({(**list)[1]}) : CborValue::array());
  auto rows = frame::read_rendered(db, [&](sqlite::Connection& conn) {
    return frame::query_list_rows<frame::HashContentRow>(
        conn, "workspace.list", kListSql, {*uid, frame::sql_count(page.limit), frame::sql_count(page.skip)},
        frame::next_hash_content_row);
  });
  if (!rows.ok()) return frame::db_failure("workspace.list", rows.error());
  return frame::rows_to_array(*rows);
}

frame::Answer workspace_get(const services::RenderedDb& db, const CborValue& args) {
  auto list = frame::args_array(args);
  if (!list.ok()) return std::move(list).error();
  const base::Bytes* hash = frame::bytes_at(**list, 0);
  if (!hash) return frame::failure(frame::kMalformed, "expected [uid: bytes]");
  auto rows = frame::read_rendered(db, [&](sqlite::Connection& conn) {
    return frame::query_rows<frame::HashContentRow>(conn, kGetSql, {*hash}, frame::next_hash_content_row,
                                                frame::Text::Fixed, 1);
  });
  if (!rows.ok()) return frame::db_failure("workspace.get", rows.error());
  if (rows->empty()) return frame::failure(frame::kNotFound, "Workspace not found");
  auto& row = rows->front();
  auto content = frame::convert_content(row.content);
  if (!content.ok()) return frame::failure(frame::kFailed, "decode: " + content.error().text);
  return CborValue::map(frame::entries_with_hash(row.hash, std::move(content).value()));
}

frame::Answer workspace_public_ensure(const services::Services& services, app_base::SignalBus& bus,
                                    const CborValue& args) {
  const auto* list = args.as_array();
  if (!list) return frame::failure(frame::kMalformed, "expected [uid, orgHash, options]");
  const base::Bytes* uid = frame::bytes_at(*list, 0);
  const base::Bytes* org = frame::bytes_at(*list, 1);
  if (list->size() < 3 || !uid || !org)
    return frame::failure(frame::kMalformed, "expected [uid: bytes, orgHash: bytes, options: map]");
  if (org->size() != 32) return frame::failure(frame::kMalformed, "org hash must be 32 bytes");
  if (!services.store) return frame::failure(frame::kFailed, "workspacePublic.ensure get: no document store");
  base::Id32 org_hash;
  std::memcpy(org_hash.data(), org->data(), org_hash.size());

  auto published = ensure_public(*services.store, *uid, org_hash, (*list)[2]);
  if (!published.ok()) return frame::failure(frame::kFailed, std::move(published).error());

  bus.emit_signal("peer.notify", {});
  CborValue::Map answer;
  answer.emplace_back(CborValue::text("outcome"), CborValue::text(published->created ? "created" : "updated"));
  answer.emplace_back(CborValue::text("public"), CborValue::bytes(base::ByteView(published->hash)));
  return CborValue::map(std::move(answer));
}

}  // namespace workspaces
