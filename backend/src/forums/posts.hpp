// The posts of a forum: one page of them for the page, newest first with
// their comment counts, and publishing a post or a cross-post.
//
// A listing reads only what the user has locally, through the forum's
// consistent selection (reads.hpp) under the licence of the user's own
// follow; a user who does not follow the forum sees no posts. A new post is
// public, carries the licence of the author's follow and names another post
// only by its hash when it is a cross-post.
//
// Thread safety: the functions keep no state; they run on the runtime's
// workers, many at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "forums/arguments.hpp"
#include "base/cbor.hpp"
#include "forums/methods.hpp"
#include "forums/reads.hpp"
#include "frame/method_frame.hpp"

namespace forums {

inline constexpr size_t kDefaultPageSize = 50;
inline constexpr size_t kMaxPageSize = 200;
inline constexpr size_t kMaxPostTitleChars = 300;
inline constexpr size_t kMaxPostBodyChars = 40000;

// The page of a listing: `limit` (default 50, then held to 1..200) and
// `before`, a bound on `createdAt` when given as a number. A malformed value
// falls back and is never an error.
struct PostPage {
  size_t limit = kDefaultPageSize;
  std::optional<int64_t> before;
};
PostPage post_page(const Arguments& args);

// An item's `createdAt` (int64_of; 0 for anything else).
int64_t created_at(const ForumItem& item);

// The answer of a page over loaded items: the posts below `before`, newest
// first (equal times in load order), cut to `limit`, each with its
// `commentCount` (every loaded comment on it, replies and withdrawn ones
// included).
cbor::CborValue posts_page(const std::vector<ForumItem>& items, const PostPage& page);

// [{uid, key: 32 bytes, limit?, before?}] -> [post map]: [] without a
// follow; 500 with the listing's text when it fails.
frame::Answer forum_posts(const MethodDeps& deps, const Arguments& args);

// The title's check: the trimmed title, or "post title must be 1–300
// characters"; then the body's: "post body is too long" over 40,000
// characters (the body is neither trimmed nor required).
base::Result<std::string> check_post_texts(const std::string& title, const std::string& body);

// [{uid, key: 32 bytes, title, body, crossOf?}] -> {hash}. Checks, in this
// order: arguments, title, body, follow ("not following this forum"), the
// cross-post target (404 "crossOf: post not found" unless it is a stored
// post of any forum). Emits "peer.notify" once the post is stored.
frame::Answer forum_post(const MethodDeps& deps, const Arguments& args);

}  // namespace forums
