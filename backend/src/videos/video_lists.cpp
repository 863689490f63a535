#include "videos/video_lists.hpp"

#include "frame/helpers.hpp"
#include "frame/method_frame.hpp"
#include "document-store/doc_cbor.hpp"
#include "document-store/operators.hpp"
#include "lists/typed_lists.hpp"

namespace videos {

namespace {

using cbor::CborValue;

frame::Answer documents(const services::RenderedDb& db, std::string_view method, frame::ListSql sql,
                      std::vector<sqlite::SqlValue> params) {
  auto rows = frame::read_rendered(db, [&](sqlite::Connection& conn) {
    return frame::query_list_rows<frame::HashContentRow>(conn, method, sql, params, frame::next_hash_content_row);
  });
  if (!rows.ok()) return frame::db_failure(method, rows.error());
  return frame::rows_to_array(*rows);
}

}  // namespace

frame::Answer channel_list(const services::RenderedDb& db, const CborValue& args) {
  const auto page = frame::page_args(args);
  return documents(db, "channel.list", kChannels, {frame::sql_count(page.limit), frame::sql_count(page.skip)});
}

frame::Answer video_post_list(const services::RenderedDb& db, const CborValue& args) {
  const auto page = frame::page_args(args);
  const int64_t limit = frame::sql_count(page.limit), skip = frame::sql_count(page.skip);
  const auto* list = args.as_array();
  if (auto parent = lists::parent_option_hex(list && !list->empty() ? &list->front() : nullptr))
    return documents(db, "videoPost.list", kPostsOfParent, {std::move(*parent), limit, skip});
  return documents(db, "videoPost.list", kPosts, {limit, skip});
}

frame::Answer subscription_list(const services::RenderedDb& db, const CborValue& args) {
  auto list = frame::args_array(args);
  if (!list.ok()) return std::move(list).error();
  const base::Bytes* uid = frame::bytes_at(**list, 0);
  if (!uid) return frame::failure(frame::kMalformed, "expected [uid: bytes]");
  return documents(db, "subscription.list", kSubscriptions, {frame::hex_encode(*uid)});
}

frame::Answer subscription_check(const services::RenderedDb& db, const CborValue& args) {
  auto pair = frame::parse_bytes_pair(args);
  if (!pair.ok()) return std::move(pair).error();
  auto rows = frame::read_rendered(db, [&](sqlite::Connection& conn) {
    return frame::query_rows<base::Bytes>(conn, kSubscriptionOf,
                                        {frame::hex_encode(pair->first), frame::hex_encode(pair->second)},
                                        frame::read_bytes_row, frame::Text::Fixed, 1);
  });
  if (!rows.ok()) return frame::db_failure("subscription.check", rows.error());
  CborValue::Map answer;
  answer.emplace_back(CborValue::text("subscribed"), CborValue::boolean(!rows->empty()));
  if (!rows->empty()) answer.emplace_back(CborValue::text("hash"), CborValue::bytes(std::move(rows->front())));
  return CborValue::map(std::move(answer));
}

std::optional<ChannelUpdateArgs> channel_update_args(const CborValue& args) {
  const auto* list = args.as_array();
  if (!list || list->size() < 3) return std::nullopt;
  const base::Bytes* caller = frame::bytes_at(*list, 0);
  const std::string* hex = (*list)[1].as_text();
  const CborValue* owner = (*list)[2].get("uid");
  const base::Bytes* owner_uid = owner ? owner->as_bytes() : nullptr;
  if (!caller || !hex || !owner_uid || owner_uid->size() != 32) return std::nullopt;
  auto hash = store::hash_from_hex(*hex);
  if (!hash.ok()) return std::nullopt;
  return ChannelUpdateArgs{*caller, *hash, *owner_uid};
}

frame::Answer channel_update(const services::Services& services, app_base::SignalBus& bus, const CborValue& args) {
  auto read = channel_update_args(args);
  if (!read) return frame::failure(frame::kMalformed, kChannelUpdateExpected);
  if (!services.store) return frame::failure(frame::kFailed, "channel.update: no document store");

  auto held = services.store->get(read->channel);
  if (!held.ok()) return frame::failure(frame::kFailed, "channel.update: " + held.error().text());
  if (!*held || (*held)->doc_type() != std::optional<std::string_view>("channel"))
    return frame::failure(frame::kNotFound, "channel not found");

  CborValue::Map set;
  set.emplace_back(CborValue::text("uid"), CborValue::bytes(read->owner));
  CborValue::Map program;
  program.emplace_back(CborValue::text("$set"), CborValue::map(std::move(set)));
  auto update = operators::parse_update(CborValue::map(std::move(program)));
  if (!update.ok()) return frame::failure(frame::kFailed, "channel.update: " + update.error().debug_fmt());
  auto edited = services.store->apply_local_edit(read->caller, store::Filter::hash_eq({}, read->channel), *update,
                                                 std::nullopt);
  if (!edited.ok()) return frame::failure(frame::kFailed, "channel.update: " + edited.error().text());
  bus.emit_signal("peer.notify", {});
  return CborValue::boolean(true);
}

}  // namespace videos
