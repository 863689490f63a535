// The videos' part of `rendered.db`: the index that reads a channel's video
// posts in the order they were written, and the table of this device's
// playback positions (see playback.hpp).
//
// Thread safety: ensure_video_progress waits for the database lock on the
// calling thread (see rendered_sql::with_lock).
#pragma once

#include "frame/read_schema.hpp"
#include "sorv-core-services/services.hpp"

namespace videos {

inline constexpr frame::RenderedIndex kVideoPostOrderingIndex = {
    "CREATE INDEX IF NOT EXISTS idx_videopost_parent_created\n"
    "                 ON videoPost(json_extract(content, '$.parent.__buf'),\n"
    "                              json_extract(content, '$.createdAt'))",
    "create idx_videopost_parent_created: "};

// Creates the playback table when missing; a failure is one line on
// standard error.
void ensure_video_progress(const services::RenderedDb& db);

}  // namespace videos
