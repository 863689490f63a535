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
#include "frame/method_frame.hpp"
#include "sorv-core-services/services.hpp"

namespace discussions {

using cbor::CborValue;

inline constexpr const char* kDiscussionNotFound = "Discussion not found";
inline constexpr const char* kFirstArgBytesOrNull = "first arg must be bytes or null";

// The statements, for the tests that look at their query plans.
std::string discussion_list_sql(bool by_parent);
// The comments of `target` (replies to a comment) or the top-level ones;
// the bounds and direction are written into the text.
std::string comment_tree_sql(bool by_target, std::optional<int64_t> before, std::optional<int64_t> after,
                             bool ascending);

// [uid, {limit?, skip?, parent?}]
frame::Answer discussion_list(const services::RenderedDb& rendered, const CborValue& args);
// [hash]
frame::Answer discussion_get(const services::RenderedDb& rendered, const CborValue& args);
// [parent]
frame::Answer discussion_get_by_parent(const services::RenderedDb& rendered, const CborValue& args);
// [hash]
frame::Answer discussion_members(const services::RenderedDb& rendered, const CborValue& args);
// [target: bytes or null, {limit?, skip?, before?, after?, sortOrder?}]
frame::Answer comment_tree(const services::RenderedDb& rendered, const CborValue& args);

}  // namespace discussions
