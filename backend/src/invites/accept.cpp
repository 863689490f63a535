/*
 * Carries out invite.accept for one user and one invitation. It loads the invitation from the
 * rendered database, checks that it is pending and names a context, and only then starts to change
 * things: the context becomes a pull root, the invitation is edited through the store, and the
 * peers are notified. The rendered tables are only read here; the change to the invitation goes
 * through apply_local_edit. Each step returns at its first failure, so the later ones do not run.
 */
#include "invites/accept.hpp"

#include "app_state/entries.hpp"
#include "base/hex.hpp"
#include "document-store/filter.hpp"
#include "document-store/operators.hpp"
#include "document-store/store.hpp"
#include "sorv-app-base/rpc_codes.hpp"
#include "sorv-app-base/sync_signals.hpp"

namespace invites {

using base::Bytes;
using cbor::CborValue;

namespace {

constexpr const char* kLoadInvite = "SELECT hash, content FROM invite WHERE hash = ? LIMIT 1";
constexpr const char* kOwnProfile =
    "SELECT hash FROM profile\n"
    "          WHERE json_extract(content, '$.uid.__buf') = ? LIMIT 1";

// Serves both the hash from the page and the one in the loaded row; 20 bytes give "expected
// 32-byte hash, got 20 bytes".
base::Error wrong_hash_length(size_t got) {
  return rpc::error(rpc::Code::Malformed, "expected 32-byte hash, got " + std::to_string(got) + " bytes");
}

}  // namespace

sqlite::EngineResult<std::optional<frame::HashContentRow>> load_invite(const services::RenderedDb& rendered,
                                                                     base::ByteView hash) {
  auto rows = frame::read_rendered(rendered, [&](sqlite::Connection& conn) {
    return frame::query_rows<frame::HashContentRow>(conn, kLoadInvite, {Bytes(hash.begin(), hash.end())},
                                                    &frame::next_hash_content_row, frame::Text::Fixed, 1);
  });
  if (!rows.ok()) return std::move(rows).error();
  if (rows->empty()) return std::optional<frame::HashContentRow>();
  return std::optional<frame::HashContentRow>(std::move(rows->front()));
}

// A failed lookup and a missing profile look the same to the caller: accept_invite then leaves
// profileHash out and still accepts.
std::optional<Bytes> own_profile_hash(const services::RenderedDb& rendered, base::ByteView uid) {
  auto rows = frame::read_rendered(rendered, [&](sqlite::Connection& conn) {
    return frame::query_rows<Bytes>(conn, kOwnProfile, {base::to_hex(uid)}, &frame::read_bytes_row,
                                    frame::Text::Fixed, 1);
  });
  if (!rows.ok() || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

frame::Answer accept_invite(const AcceptHandles& h, const Bytes& uid, const Bytes& invite_hash) {
  if (invite_hash.size() != 32) return wrong_hash_length(invite_hash.size());
  // The handles are tested before the first lookup or change, so a missing store or bus cannot
  // stop an acceptance halfway.
  if (!h.services || !h.services->store || !h.bus || !h.shared)
    return rpc::error(rpc::Code::Failed, "invite.accept: no document store");

  auto loaded = load_invite(h.rendered, invite_hash);
  if (!loaded.ok()) return rpc::error(rpc::Code::Failed, "invite lookup: " + loaded.error().message);
  if (!loaded.value()) return rpc::error(rpc::Code::NotFound, kInviteNotFound);
  const frame::HashContentRow& row = *loaded.value();
  if (row.hash.size() != 32) return wrong_hash_length(row.hash.size());

  auto json = schema_validator::parse_json_text(row.content);
  if (!json.ok()) return rpc::error(rpc::Code::Failed, "invite json: " + json.error().detail);
  const InviteRow invite = parse_invite(json.value(), std::nullopt);

  // A missing status is refused too, because an empty optional never equals "pending": "accepted"
  // gives "invite is already accepted", and no status gives "invite is already (no status)".
  if (invite.status != "pending")
    return rpc::error(rpc::Code::Malformed, "invite is already " + invite.status.value_or("(no status)"));
  if (!invite.context) return rpc::error(rpc::Code::Malformed, kContextMissing);
  const Bytes& context = *invite.context;

  // This comes before the edit so that a failure here leaves the invitation pending and the user
  // can try again. After the edit, once the rendered row shows "accepted", the status test above
  // would refuse another try.
  if (auto added = app_state::add_pull_root(*h.shared, uid, context, *h.bus); !added.ok())
    return std::move(added).error();

  // $set names only the fields that acceptance changes, so the invitation's other fields are not
  // part of the edit.
  CborValue::Map set;
  set.emplace_back(CborValue::text("status"), CborValue::text("accepted"));
  if (auto profile = own_profile_hash(h.rendered, uid))
    set.emplace_back(CborValue::text("profileHash"), CborValue::bytes(std::move(*profile)));
  CborValue::Map update;
  update.emplace_back(CborValue::text("$set"), CborValue::map(std::move(set)));
  auto parsed = operators::parse_update(CborValue::map(std::move(update)));
  if (!parsed.ok()) return rpc::error(rpc::Code::Failed, "update parse: " + parsed.error().debug_fmt());

  // The filter picks the invitation by its hash, and uid is the user in whose name the edit is
  // made.
  const store::Filter filter = store::Filter::eq(store::Filter{}, "hash", CborValue::bytes(invite_hash));
  auto edited = h.services->store->apply_local_edit(uid, filter, parsed.value(), std::nullopt);
  if (!edited.ok()) return rpc::error(rpc::Code::Failed, "invite edit: " + edited.error().text());

  // Reached only when the edit has succeeded, so peers are not notified of an acceptance that the
  // store turned down.
  app_base::sync::emit_peer_notify(*h.bus);

  CborValue::Map answer;
  answer.emplace_back(CborValue::text("accepted"), CborValue::boolean(true));
  answer.emplace_back(CborValue::text("context"), CborValue::bytes(context));
  return CborValue::map(std::move(answer));
}

page::Shape<page::Bytes, page::Bytes> accept_shape() {
  return page::shape(page::Wording::shaped(kAcceptShape), page::Bytes{}, page::Bytes{});
}

}  // namespace invites
