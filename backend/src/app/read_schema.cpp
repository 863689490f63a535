/*
 * Assembles the schema of `rendered.db` from two constant lists and the features' own functions,
 * run one after another on the same handle.
 */
#include "app/read_schema.hpp"

#include <string_view>

#include "discussions/read_schema.hpp"
#include "forums/indexes.hpp"
#include "frame/read_schema.hpp"
#include "render/read_cursor.hpp"
#include "search/fts.hpp"
#include "videos/read_schema.hpp"

namespace backend {

namespace {

constexpr std::string_view kRenderedTypes[] = {
    "profile",         "discussion", "comment",   "channel",      "videoPost",   "card",         "album",
    "playlist",        "presentation", "invite",  "subscription", "workspace",   "workspacePublic",
    "appState",        "hostState",  "forumPost", "forumComment", "forumFollow", "forumStatement",
};

// Elements are copied one by one, so an index added to a feature's array takes effect only once
// listed here.
constexpr frame::RenderedIndex kOrderingIndexes[] = {
    discussions::kCommentOrderingIndexes[0],
    discussions::kCommentOrderingIndexes[1],
    videos::kVideoPostOrderingIndex,
};

}  // namespace

void ensure_rendered_tables(const services::RenderedDb& db) { frame::ensure_rendered_tables(db, kRenderedTypes); }

bool ensure_read_schema(const services::RenderedDb& db) {
  ensure_rendered_tables(db);
  forums::create_indexes(db);
  // Held until the end: the remaining steps run whether or not the table was replaced, and only
  // this result reaches the caller.
  const bool read_cursors_converted = render::ensure_read_cursor_table(db);
  search::ensure_fts(db);
  frame::ensure_indexes(db, kOrderingIndexes);
  videos::ensure_video_progress(db);
  return read_cursors_converted;
}

}  // namespace backend
