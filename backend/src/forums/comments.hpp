// The comments under a forum post: listing them, oldest first, as the
// forum's consistent selection keeps them, and writing a comment or a reply
// to another comment of the same post. The list is flat; the page nests it
// by `replyTo`, and the selection has already dropped every reply whose
// chain does not hold together. Withdrawn comments stay, marked.
//
// Thread safety: the functions keep no state; they run on the runtime's
// workers, many at once.
#pragma once

#include <cstddef>
#include <string_view>

#include "forums/arguments.hpp"
#include "base/cbor.hpp"
#include "forums/methods.hpp"
#include "frame/method_frame.hpp"

namespace forums {

inline constexpr size_t kMaxCommentChars = 10000;

// Whether a comment's body may be stored: not blank once trimmed, and at
// most 10,000 characters as given.
bool comment_body_fits(std::string_view body);

// [{uid, post: 32 bytes}] -> [comment map] by `createdAt` (missing or
// unreadable as 0), equal times in listing order. [] when the post is not in
// the rendered posts or the user does not follow its forum.
frame::Answer forum_comments(const MethodDeps& deps, const Arguments& args);

// [{uid, key: 32 bytes, post: 32 bytes, replyTo?, body}] -> {hash}. Checks,
// in this order: arguments, body (1 to 10,000 characters, blank refused, the
// untrimmed body counted and stored), follow, the post (stored, a post, of
// this forum and this licence; withdrawn ones accepted), the comment
// replied to (a comment on the same post). Emits "peer.notify" once the
// comment is stored.
frame::Answer forum_comment(const MethodDeps& deps, const Arguments& args);

}  // namespace forums
