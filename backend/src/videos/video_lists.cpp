#include "videos/video_lists.hpp"

#include "frame/helpers.hpp"
#include "frame/method_frame.hpp"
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

}  // namespace videos
