// The two reads every forum method makes: which forums the acting user
// follows (from the document store), and which posts and comments of a
// forum are shown (from the rendered tables of `rendered.db`, selected by
// the forum key inside the JSON `content` column). The item read then keeps
// one consistent set: posts of the forum under the reader's licence,
// cross-posts that point at a post, comments on kept posts, and replies
// that stay on their post. The page methods, the statement loading and the
// peer method that serves a forum all use this one selection, so what a
// host serves its peers is what it shows itself.
//
// Nothing is cached; every call reads afresh.
//
// Thread safety: any thread may call any function. load_forum_items holds
// the `rendered.db` lock only for its two SELECTs, waiting for it on the
// calling thread, and calls the store only after releasing it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/expected.hpp"
#include "document-store/store.hpp"
#include "forums/keys.hpp"
#include "sorv-core-services/services.hpp"

namespace forums {

// One follow of the acting user, read back from a `forumFollow` document.
struct FollowRecord {
  std::string title;        // empty when missing or not a text
  std::string description;  // likewise
  base::Id32 hash{};        // the follow document's hash
  ForumKey forum{};
  base::Id32 license{};
  int64_t followed_at = 0;  // Unix ms; 0 when missing or not a number
  bool operator==(const FollowRecord&) const = default;
};

// The record of a stored follow; none unless its `forum` and `license` are
// 32-byte byte strings.
std::optional<FollowRecord> follow_record(const base::Id32& hash, const store::Document& doc);

// The user's follows (of `key` only when given) by `followedAt`, equal
// times in the store's order. A store failure is written to standard error
// as "[forums] follows: …" and reads as no follows.
std::vector<FollowRecord> find_follows(const store::Store& store, base::ByteView uid,
                                       const std::optional<ForumKey>& key);
// The earliest follow of `key`, or none.
std::optional<FollowRecord> find_follow(const store::Store& store, base::ByteView uid, const ForumKey& key);

enum class ItemKind : uint8_t { Post = 0, Comment = 1 };

// The fields of a post or comment the selection looks at; a link is present
// only when the document holds a 32-byte byte string under its name.
struct ItemLinks {
  ItemKind kind = ItemKind::Post;
  std::optional<base::Id32> forum;
  std::optional<base::Id32> license;
  std::optional<base::Id32> post;
  std::optional<base::Id32> reply_to;  // `replyTo`
  std::optional<base::Id32> cross_of;  // `crossOf`
  base::Id32 hash{};
};

// One post or comment as read for the page: its rendered content (a map,
// with byte strings restored) and its links.
struct ForumItem {
  cbor::CborValue content;
  ItemLinks links;
};

// Sets of document hashes, hashed with a key drawn once per process, so
// that hashes chosen by peers cannot be made to collide.
struct KeyedIdHash {
  size_t operator()(const base::Id32& id) const noexcept;
};
using HashSet = std::unordered_set<base::Id32, KeyedIdHash>;

// The links of a document (every link absent when it is not a map).
ItemLinks item_links(const base::Id32& hash, ItemKind kind, const cbor::CborValue& doc);

// The cross-post targets that are stored here as something other than a
// post. A target among the listed posts is not looked up; one that is not
// stored, or whose lookup fails, is not invalid.
HashSet invalid_cross_targets(const std::vector<ItemLinks>& items, const store::Store& store);

// The hashes of the items to keep: posts of `key` under `license` whose
// cross-post target is not invalid, then comments of the same forum and
// licence on a kept post, less every reply whose parent is missing or under
// another post (repeated, so a whole branch below a dropped comment goes).
HashSet select_consistent_items(const ForumKey& key, const base::Id32& license, const std::vector<ItemLinks>& items,
                                const HashSet& invalid_cross);

// The kept posts (in row order), then the kept comments (in row order), of
// the forum `key` under `license`. Rows whose hash is not 32 bytes or whose
// content is not a JSON document are skipped; a database failure is the
// error "{table}: {text}".
base::Expected<std::vector<ForumItem>, std::string> load_forum_items(const services::RenderedDb& rendered,
                                                                     const store::Store& store, const ForumKey& key,
                                                                     const base::Id32& license);

// The answer map of a post or comment: `hash`, then the content's entries
// with `withdrawn` as a boolean (false unless it is the boolean true), then
// `extra` in order. The content must be a map (rendered content always is).
cbor::CborValue item_answer(const ForumItem& item, std::vector<std::pair<std::string, cbor::CborValue>> extra = {});

}  // namespace forums
