#include "workspaces/methods.hpp"

#include <cstring>

#include "helpers.hpp"
#include "workspaces/public_face.hpp"

namespace workspaces {

using cbor::CborValue;

lib::Answer workspace_list(const services::RenderedDb& db, const CborValue& args) {
  auto list = lib::args_array(args);
  if (!list.ok()) return std::move(list).error();
  const base::Bytes* uid = lib::bytes_at(**list, 0);
  if (!uid) return lib::failure(lib::kMalformed, "expected [uid: bytes]");
  // The options follow the uid; page_args reads them from the front.
  const auto page =
      lib::page_args((*list)->size() > 1 ? CborValue::array({(**list)[1]}) : CborValue::array());
  auto rows = lib::read_rendered(db, [&](sqlite::Connection& conn) {
    return lib::query_list_rows<lib::HashContentRow>(
        conn, "workspace.list", kListSql, {*uid, lib::sql_count(page.limit), lib::sql_count(page.skip)},
        lib::next_hash_content_row);
  });
  if (!rows.ok()) return lib::db_failure("workspace.list", rows.error());
  return lib::rows_to_array(*rows);
}

lib::Answer workspace_get(const services::RenderedDb& db, const CborValue& args) {
  auto list = lib::args_array(args);
  if (!list.ok()) return std::move(list).error();
  const base::Bytes* hash = lib::bytes_at(**list, 0);
  if (!hash) return lib::failure(lib::kMalformed, "expected [uid: bytes]");
  auto rows = lib::read_rendered(db, [&](sqlite::Connection& conn) {
    return lib::query_rows<lib::HashContentRow>(conn, kGetSql, {*hash}, lib::next_hash_content_row,
                                                lib::Text::Fixed, 1);
  });
  if (!rows.ok()) return lib::db_failure("workspace.get", rows.error());
  if (rows->empty()) return lib::failure(lib::kNotFound, "Workspace not found");
  auto& row = rows->front();
  auto content = lib::convert_content(row.content);
  if (!content.ok()) return lib::failure(lib::kFailed, "decode: " + content.error().text);
  return CborValue::map(lib::entries_with_hash(row.hash, std::move(content).value()));
}

lib::Answer workspace_public_ensure(const services::Services& services, app_base::SignalBus& bus,
                                    const CborValue& args) {
  const auto* list = args.as_array();
  if (!list) return lib::failure(lib::kMalformed, "expected [uid, orgHash, options]");
  const base::Bytes* uid = lib::bytes_at(*list, 0);
  const base::Bytes* org = lib::bytes_at(*list, 1);
  if (list->size() < 3 || !uid || !org)
    return lib::failure(lib::kMalformed, "expected [uid: bytes, orgHash: bytes, options: map]");
  if (org->size() != 32) return lib::failure(lib::kMalformed, "org hash must be 32 bytes");
  if (!services.store) return lib::failure(lib::kFailed, "workspacePublic.ensure get: no document store");
  base::Id32 org_hash;
  std::memcpy(org_hash.data(), org->data(), org_hash.size());

  auto published = ensure_public(*services.store, *uid, org_hash, (*list)[2]);
  if (!published.ok()) return lib::failure(lib::kFailed, std::move(published).error());

  bus.emit_signal("peer.notify", {});
  CborValue::Map answer;
  answer.emplace_back(CborValue::text("outcome"), CborValue::text(published->created ? "created" : "updated"));
  answer.emplace_back(CborValue::text("public"), CborValue::bytes(base::ByteView(published->hash)));
  return CborValue::map(std::move(answer));
}

}  // namespace workspaces
