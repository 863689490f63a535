/*
 * Answers the calls on channels, video posts and subscriptions from the rendered database. The
 * lists differ in statement and parameters and share documents for running the query and
 * converting the rows; subscription_check reads its single row itself. Uids and parents are bound
 * as hex text.
 */
#include "video_lists.hpp"

#include "helpers.hpp"
#include "method_frame.hpp"
#include "typed_lists.hpp"

namespace videos {

namespace {

using cbor::CborValue;

// The parameters must come in the order of the statement's placeholders. The method name goes both
// to the query and into a failure.
lib::Answer documents(const services::RenderedDb& db, std::string_view method, lib::ListSql sql,
                      std::vector<sqlite::SqlValue> params) {
  auto rows = lib::read_rendered(db, [&](sqlite::Connection& conn) {
    return lib::query_list_rows<lib::HashContentRow>(conn, method, sql, params, lib::next_hash_content_row);
  });
  if (!rows.ok()) return lib::db_failure(method, rows.error());
  return lib::rows_to_array(*rows);
}

}  // namespace

lib::Answer channel_list(const services::RenderedDb& db, const CborValue& args) {
  const auto page = lib::page_args(args);
  return documents(db, "channel.list", kChannels, {lib::sql_count(page.limit), lib::sql_count(page.skip)});
}

lib::Answer video_post_list(const services::RenderedDb& db, const CborValue& args) {
  const auto page = lib::page_args(args);
  const int64_t limit = lib::sql_count(page.limit), skip = lib::sql_count(page.skip);
  const auto* list = args.as_array();
  // The options are the first argument here, since this list takes no uid. A parent selects the
  // other statement and is bound ahead of limit and skip.
  if (auto parent = lib::parent_option_hex(list && !list->empty() ? &list->front() : nullptr))
    return documents(db, "videoPost.list", kPostsOfParent, {std::move(*parent), limit, skip});
  return documents(db, "videoPost.list", kPosts, {limit, skip});
}

lib::Answer subscription_list(const services::RenderedDb& db, const CborValue& args) {
  auto list = lib::args_array(args);
  if (!list.ok()) return std::move(list).error();
  const base::Bytes* uid = lib::bytes_at(**list, 0);
  if (!uid) return lib::failure(lib::kMalformed, "expected [uid: bytes]");
  return documents(db, "subscription.list", kSubscriptions, {lib::hex_encode(*uid)});
}

lib::Answer subscription_check(const services::RenderedDb& db, const CborValue& args) {
  // Both values are required, and they are bound in the order of the arguments.
  auto pair = lib::parse_bytes_pair(args);
  if (!pair.ok()) return std::move(pair).error();
  auto rows = lib::read_rendered(db, [&](sqlite::Connection& conn) {
    return lib::query_rows<base::Bytes>(conn, kSubscriptionOf,
                                        {lib::hex_encode(pair->first), lib::hex_encode(pair->second)},
                                        lib::read_bytes_row, lib::Text::Fixed, 1);
  });
  if (!rows.ok()) return lib::db_failure("subscription.check", rows.error());
  CborValue::Map answer;
  // No row means not subscribed, which is an answer and not an error; the hash entry is then left
  // out, so the map has one entry instead of two.
  answer.emplace_back(CborValue::text("subscribed"), CborValue::boolean(!rows->empty()));
  if (!rows->empty()) answer.emplace_back(CborValue::text("hash"), CborValue::bytes(std::move(rows->front())));
  return CborValue::map(std::move(answer));
}

}  // namespace videos
