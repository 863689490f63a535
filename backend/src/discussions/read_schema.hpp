// The discussions' part of `rendered.db`: the indexes that read a
// discussion's comments, and the replies to a comment, in the order they
// were written.
//
// Thread safety: constants only.
#pragma once

#include "frame/read_schema.hpp"

namespace discussions {

inline constexpr frame::RenderedIndex kCommentOrderingIndexes[] = {
    {"CREATE INDEX IF NOT EXISTS idx_comment_parent_created\n"
     "                 ON comment(json_extract(content, '$.parent.__buf'),\n"
     "                            json_extract(content, '$.createdAt'))",
     "create idx_comment_parent_created: "},
    {"CREATE INDEX IF NOT EXISTS idx_comment_replyto_created\n"
     "                 ON comment(json_extract(content, '$.replyTo.__buf'),\n"
     "                            json_extract(content, '$.createdAt'))",
     "create idx_comment_replyto_created: "},
};

}  // namespace discussions
