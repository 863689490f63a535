// The video side's read methods: `channel.list` and `videoPost.list` (a page
// of channels or posts, newest first, the posts of one channel when a
// `parent` is given), `subscription.list` (one user's subscriptions) and
// `subscription.check` (whether a user subscribes to a channel).
//
// Each is the body of a handler task: one statement on `rendered.db` while
// holding its lock, then the rows converted into the answer.
//
// `channel.update` is the one writer: it hands a channel to a new owner
// through the document store, as an edit the channel's own write rules
// judge, then signals "peer.notify" so peers pull it.
//
// Thread safety: the handlers may run on any number of threads at once.
#pragma once

#include <optional>

#include "frame/page_arguments.hpp"
#include "frame/list_rows.hpp"
#include "frame/method_frame.hpp"
#include "sorv-app-base/signal_bus.hpp"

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

// The options of `videoPost.list`: the paging, and the channel whose posts
// are listed (the first `parent` entry that is a byte string).
struct PostListOptions {
  frame::Paging paging;
  std::optional<base::Bytes> parent;
};
page::Shape<page::Options<PostListOptions>> post_list_shape();

// The methods' answers; errors carry their code. `channel.list` and
// `videoPost.list` take their options alone (Wording::none()), the
// subscriptions frame::uid_shape() and frame::bytes_pair_shape().
frame::Answer channel_list(const services::RenderedDb& db, const frame::Paging& page);
frame::Answer video_post_list(const services::RenderedDb& db, const PostListOptions& options);
frame::Answer subscription_list(const services::RenderedDb& db, const base::Bytes& uid);
frame::Answer subscription_check(const services::RenderedDb& db, const base::Bytes& uid, const base::Bytes& channel);

// The arguments of `channel.update`: [caller uid, channel hash as 64 hex
// digits, {uid: new owner, 32 bytes}] (further entries are ignored); every
// refusal answers 400 kChannelUpdateExpected.
inline constexpr const char* kChannelUpdateExpected = "expected [uid, hash, {uid}]";
page::Shape<page::Bytes, page::Custom<base::Id32>, page::Custom<base::Bytes>> channel_update_shape();

// → true once the caller's edit {$set: {uid}} is stored. 404 when no
// channel of that hash is held here, 500 with the store's error when the
// channel's rules refuse the edit.
frame::Answer channel_update(const services::Services& services, app_base::SignalBus& bus, const base::Bytes& caller,
                             const base::Id32& channel, const base::Bytes& owner);

}  // namespace videos
