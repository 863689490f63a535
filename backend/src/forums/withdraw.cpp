/*
 * Marks an author's own post, comment or statement as withdrawn through a local edit of the stored
 * document. The checks run from cheapest to most specific, and each failure returns before
 * anything is written. Peers are notified only once the edit has succeeded.
 */
#include "forums/withdraw.hpp"

#include <algorithm>
#include <string_view>

#include "document-store/operators.hpp"
#include "forums/arguments.hpp"
#include "forums/types.hpp"
#include "sorv-app-base/rpc_codes.hpp"
#include "sorv-app-base/sync_signals.hpp"

namespace forums {

namespace {

using cbor::CborValue;

constexpr rpc::Code kForbidden = rpc::Code::Forbidden;
constexpr std::string_view kWithdrawable[] = {"forumPost", "forumComment", "forumStatement"};

}  // namespace

frame::Answer forum_withdraw(const MethodDeps& deps, const Arguments& args) {
  auto uid = args.uid;
  auto hash = args.hash;
  if (!uid || !hash) return rpc::error(rpc::Code::Malformed, "expected {uid, hash: 32 bytes}");

  store::Store& store = *deps.services->store;
  auto doc = store.get(*hash);
  if (!doc.ok()) return rpc::error(rpc::Code::Failed, "lookup: " + doc.error().text());
  if (!*doc) return rpc::error(rpc::Code::NotFound, "not found");
  const auto type = (*doc)->doc_type();
  // A document without a type is refused like one of the wrong type.
  if (!type || std::find(std::begin(kWithdrawable), std::end(kWithdrawable), *type) == std::end(kWithdrawable))
    return rpc::error(rpc::Code::Malformed, "not a forum post, comment or statement");
  const auto author = (*doc)->uid();
  // The four-iterator form also compares lengths, so a uid that is merely a prefix of the author's
  // does not match.
  if (!author || !std::equal(author->begin(), author->end(), uid->begin(), uid->end()))
    return rpc::error(kForbidden, "only the author may withdraw");
  const CborValue* withdrawn = (*doc)->get("withdrawn");
  // Absent, false or non-boolean values all fall through to the edit.
  if (withdrawn && withdrawn->as_bool() && *withdrawn->as_bool()) return CborValue::map();

  const CborValue set = CborValue::map(map_from_pairs({{"withdrawn", CborValue::boolean(true)}}));
  // Builds {"$set": {"withdrawn": true}}, leaving the other fields, such as the body, untouched.
  auto update = operators::parse_update(CborValue::map(map_from_pairs({{"$set", set}})));
  if (!update.ok()) return rpc::error(rpc::Code::Failed, "withdraw: " + update.error().text());
  auto edited = store.apply_local_edit(*uid, store::Filter::hash_eq({}, *hash), *update, std::nullopt);
  if (!edited.ok()) return rpc::error(rpc::Code::Failed, "withdraw: " + edited.error().text());

  app_base::sync::emit_peer_notify(*deps.bus);
  return CborValue::map();
}

}  // namespace forums
