// The video side's read methods: `channel.list` and `videoPost.list` (a page
// of channels or posts, newest first, the posts of one channel when a
// `parent` is given), `subscription.list` (one user's subscriptions) and
// `subscription.check` (whether a user subscribes to a channel).
//
// Each is the body of a handler task: one statement on `rendered.db` while
// holding its lock, then the rows converted into the answer. Nothing here
// writes or signals.
//
// Thread safety: the handlers may run on any number of threads at once.
#pragma once

#include "frame/list_rows.hpp"
#include "frame/method_frame.hpp"

namespace videos {

// The statements, exactly as run, each list with its form that leaves out
// rows whose content is not JSON; the parent form of the posts reads the
// index on (parent, createdAt) of the video posts.
inline constexpr frame::ListSql kChannels = {
    "SELECT hash, content FROM channel ORDER BY json_extract(content, '$.createdAt') DESC LIMIT ?1 OFFSET ?2",
    "SELECT hash, content FROM channel WHERE json_valid(content) "
    "ORDER BY json_extract(content, '$.createdAt') DESC LIMIT ?1 OFFSET ?2"};
inline constexpr frame::ListSql kPosts = {
    "SELECT hash, content FROM videoPost ORDER BY json_extract(content, '$.createdAt') DESC LIMIT ?1 OFFSET ?2",
    "SELECT hash, content FROM videoPost WHERE json_valid(content) "
    "ORDER BY json_extract(content, '$.createdAt') DESC LIMIT ?1 OFFSET ?2"};
inline constexpr frame::ListSql kPostsOfParent = {
    "SELECT hash, content FROM videoPost WHERE json_extract(content, '$.parent.__buf') = ?1 "
    "ORDER BY json_extract(content, '$.createdAt') DESC LIMIT ?2 OFFSET ?3",
    "SELECT hash, content FROM videoPost WHERE json_valid(content) AND json_extract(content, '$.parent.__buf') = ?1 "
    "ORDER BY json_extract(content, '$.createdAt') DESC LIMIT ?2 OFFSET ?3"};
inline constexpr frame::ListSql kSubscriptions = {
    "SELECT hash, content FROM subscription WHERE json_extract(content, '$.uid.__buf') = ? "
    "ORDER BY json_extract(content, '$.createdAt') DESC",
    "SELECT hash, content FROM subscription WHERE json_valid(content) AND json_extract(content, '$.uid.__buf') = ? "
    "ORDER BY json_extract(content, '$.createdAt') DESC"};
inline constexpr const char* kSubscriptionOf =
    "SELECT hash FROM subscription WHERE json_extract(content, '$.uid.__buf') = ?1 "
    "AND json_extract(content, '$.channelHash.__buf') = ?2 LIMIT 1";

// The methods' answers for an argument value; errors carry their code.
frame::Answer channel_list(const services::RenderedDb& db, const cbor::CborValue& args);
frame::Answer video_post_list(const services::RenderedDb& db, const cbor::CborValue& args);
frame::Answer subscription_list(const services::RenderedDb& db, const cbor::CborValue& args);
frame::Answer subscription_check(const services::RenderedDb& db, const cbor::CborValue& args);

}  // namespace videos
