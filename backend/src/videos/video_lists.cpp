/*
 * Answers the lists of channels, posts and subscriptions, checks a single subscription, and hands
 * a channel to a new owner. The lists share one helper that runs a statement on the rendered
 * database and converts its rows. The ownership change goes to the document store instead: it
 * checks the channel, applies an edit in the caller's name and signals peers once that has
 * succeeded.
 */
#include "videos/video_lists.hpp"

#include "base/hex.hpp"
#include "frame/page_arguments.hpp"
#include "frame/rendered_rows.hpp"
#include "frame/method_frame.hpp"
#include "document-store/doc_cbor.hpp"
#include "document-store/operators.hpp"
#include "lists/typed_lists.hpp"
#include "sorv-app-base/rpc_codes.hpp"
#include "sorv-app-base/sync_signals.hpp"

namespace videos {

namespace {

using cbor::CborValue;

// The values in params are bound by position, so callers must order them as the placeholders of
// the chosen statement. The method name is used for the query and for naming a failure.
frame::Answer documents(const services::RenderedDb& db, std::string_view method, frame::ListSql sql,
                      std::vector<sqlite::SqlValue> params) {
  auto rows = frame::read_rendered(db, [&](sqlite::Connection& conn) {
    return frame::query_list_rows<frame::HashContentRow>(conn, method, sql, params, frame::next_hash_content_row);
  });
  if (!rows.ok()) return frame::db_failure(method, rows.error());
  return frame::rows_to_array(*rows);
}

}  // namespace

frame::Answer channel_list(const services::RenderedDb& db, const frame::Paging& page) {
  return documents(db, "channel.list", kChannels, {frame::sql_count(page.limit), frame::sql_count(page.skip)});
}

page::Shape<page::Options<PostListOptions>> post_list_shape() {
  page::Options<PostListOptions> options;
  options.entry = [](std::string_view key, const CborValue& value, PostListOptions& o) {
    // Paging entries are taken first. A parent that is not a byte string is skipped without an
    // error, and a later valid one can still be used.
    if (frame::paging_entry(key, value, o.paging)) return;
    if (key == "parent" && !o.parent)
      if (const base::Bytes* parent = value.as_bytes()) o.parent = *parent;
  };
  return page::shape(page::Wording::none(), std::move(options));
}

frame::Answer video_post_list(const services::RenderedDb& db, const PostListOptions& options) {
  const int64_t limit = frame::sql_count(options.paging.limit), skip = frame::sql_count(options.paging.skip);
  if (options.parent)
    return documents(db, "videoPost.list", kPostsOfParent, {base::to_hex(*options.parent), limit, skip});
  return documents(db, "videoPost.list", kPosts, {limit, skip});
}

frame::Answer subscription_list(const services::RenderedDb& db, const base::Bytes& uid) {
  return documents(db, "subscription.list", kSubscriptions, {base::to_hex(uid)});
}

// One matching row is enough, so several subscriptions of a user to the same channel still give
// one answer. The hash key is present only when subscribed is true.
frame::Answer subscription_check(const services::RenderedDb& db, const base::Bytes& uid, const base::Bytes& channel) {
  auto rows = frame::read_rendered(db, [&](sqlite::Connection& conn) {
    return frame::query_rows<base::Bytes>(conn, kSubscriptionOf, {base::to_hex(uid), base::to_hex(channel)},
                                          frame::read_bytes_row, frame::Text::Fixed, 1);
  });
  if (!rows.ok()) return frame::db_failure("subscription.check", rows.error());
  CborValue::Map answer;
  answer.emplace_back(CborValue::text("subscribed"), CborValue::boolean(!rows->empty()));
  if (!rows->empty()) answer.emplace_back(CborValue::text("hash"), CborValue::bytes(std::move(rows->front())));
  return CborValue::map(std::move(answer));
}

page::Shape<page::Bytes, page::Custom<base::Id32>, page::Custom<base::Bytes>> channel_update_shape() {
  auto refused = [] { return rpc::error(rpc::Code::Malformed, kChannelUpdateExpected); };
  page::Custom<base::Id32> channel{[refused](const CborValue* v, size_t, const page::Wording&) -> base::Result<base::Id32> {
    const std::string* hex = v ? v->as_text() : nullptr;
    if (!hex) return refused();
    auto hash = store::hash_from_hex(*hex);
    if (!hash.ok()) return refused();
    return *hash;
  }};
  page::Custom<base::Bytes> owner{[refused](const CborValue* v, size_t, const page::Wording&) -> base::Result<base::Bytes> {
    const CborValue* uid = v ? v->get("uid") : nullptr;
    const base::Bytes* bytes = uid ? uid->as_bytes() : nullptr;
    // The length is checked here because the owner travels on as plain bytes, while the channel
    // hash becomes an Id32 that fixes its size.
    if (!bytes || bytes->size() != 32) return refused();
    return *bytes;
  }};
  return page::shape(page::Wording::only(kChannelUpdateExpected), page::Bytes{}, std::move(channel), std::move(owner));
}

frame::Answer channel_update(const services::Services& services, app_base::SignalBus& bus, const base::Bytes& caller,
                             const base::Id32& channel, const base::Bytes& owner) {
  if (!services.store) return rpc::error(rpc::Code::Failed, "channel.update: no document store");

  auto held = services.store->get(channel);
  if (!held.ok()) return rpc::error(rpc::Code::Failed, "channel.update: " + held.error().text());
  // A hash held for another document type gets the same NotFound as an unknown one, so this method
  // edits nothing but channels.
  if (!*held || (*held)->doc_type() != std::optional<std::string_view>("channel"))
    return rpc::error(rpc::Code::NotFound, "channel not found");

  // Builds the update program {"$set": {"uid": owner}}, from the inside out.
  CborValue::Map set;
  set.emplace_back(CborValue::text("uid"), CborValue::bytes(owner));
  CborValue::Map program;
  program.emplace_back(CborValue::text("$set"), CborValue::map(std::move(set)));
  auto update = operators::parse_update(CborValue::map(std::move(program)));
  if (!update.ok()) return rpc::error(rpc::Code::Failed, "channel.update: " + update.error().debug_fmt());
  // The edit is made as the caller, not as the new owner, since the channel's rules judge the one
  // who asks.
  auto edited = services.store->apply_local_edit(caller, store::Filter::hash_eq({}, channel), *update,
                                                 std::nullopt);
  if (!edited.ok()) return rpc::error(rpc::Code::Failed, "channel.update: " + edited.error().text());
  // Reached only after the edit is stored, so a refused change signals nothing.
  app_base::sync::emit_peer_notify(bus);
  return CborValue::boolean(true);
}

}  // namespace videos
