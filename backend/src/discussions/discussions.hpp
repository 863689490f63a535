// The page's reads of discussions and comments from the rendered tables:
// a user's discussions (or those under one parent document) by newest
// activity, one discussion by its hash or by the document it hangs under,
// a discussion's member history, and pages of comments.
//
// A discussion's activity is its latest comment's `createdAt` or, when
// later, its own; each discussion answer carries `latestMessageTime` (0
// without comments; a value stored in the content wins). Identifiers are
// compared as the lowercase hex of the page's bytes; no length is checked.
//
// Thread safety: the bodies run as tasks of the runtime, each holding the
// rendered.db lock for its one statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/cbor.hpp"
#include "frame/page_arguments.hpp"
#include "frame/method_frame.hpp"
#include "sorv-core-services/services.hpp"

namespace discussions {

using cbor::CborValue;

inline constexpr const char* kDiscussionNotFound = "Discussion not found";
inline constexpr const char* kFirstArgBytesOrNull = "first arg must be bytes or null";

// The statements, for the tests that look at their query plans; with
// `skip_unreadable` they leave out rows whose content is not JSON.
std::string discussion_list_sql(bool by_parent, bool skip_unreadable = false);
// The comments of `target` (replies to a comment) or the top-level ones;
// the bounds and direction are written into the text.
std::string comment_tree_sql(bool by_target, std::optional<int64_t> before, std::optional<int64_t> after,
                             bool ascending, bool skip_unreadable = false);

// The options of `discussion.list`, entry by entry in map order (a later
// entry of a key wins): `limit` and `skip` integers (a negative one sets
// the default), `parent` bytes; anything else is passed over.
struct DiscussionListOptions {
  uint64_t limit = frame::kDefaultLimit;
  uint64_t skip = 0;
  std::optional<base::Bytes> parent;
};
// The options of `comment.tree`, read the same way: `before` and `after`
// integers (one beyond the signed range unsets it), `sortOrder` "asc" in
// any case for oldest first.
struct CommentTreeOptions {
  uint64_t limit = 100;
  uint64_t skip = 0;
  std::optional<int64_t> before;
  std::optional<int64_t> after;
  bool ascending = false;
};

// [uid, {limit?, skip?, parent?}]
page::Shape<page::Bytes, page::Options<DiscussionListOptions>> discussion_list_shape();
frame::Answer discussion_list(const services::RenderedDb& rendered, const base::Bytes& uid,
                              const DiscussionListOptions& options);
// [hash], [parent] and [hash], through frame::uid_shape(): "expected [uid:
// bytes]" whatever the bytes stand for.
frame::Answer discussion_get(const services::RenderedDb& rendered, const base::Bytes& hash);
frame::Answer discussion_get_by_parent(const services::RenderedDb& rendered, const base::Bytes& parent);
frame::Answer discussion_members(const services::RenderedDb& rendered, const base::Bytes& hash);
// [target: bytes or null, {limit?, skip?, before?, after?, sortOrder?}]; a
// target of another kind is refused with 500 "first arg must be bytes or
// null".
page::Shape<page::Custom<std::optional<base::Bytes>>, page::Options<CommentTreeOptions>> comment_tree_shape();
frame::Answer comment_tree(const services::RenderedDb& rendered, const std::optional<base::Bytes>& target,
                           const CommentTreeOptions& options);

}  // namespace discussions
