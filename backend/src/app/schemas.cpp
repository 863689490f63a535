/*
 * Gathers the document types declared by the features into one list for the store. Each call
 * builds a fresh vector by value, so the caller may move the declarations out of it, as `setup`
 * does.
 */
#include "app/schemas.hpp"

#include "app_state/schema.hpp"
#include "cards/schema.hpp"
#include "discussions/schema.hpp"
#include "identities/schema.hpp"
#include "invites/schema.hpp"
#include "read_cursors/schema.hpp"
#include "videos/schema.hpp"
#include "workspaces/schema.hpp"

namespace backend {

std::vector<schema::SchemaDecl> builtin_schemas() {
  std::vector<schema::SchemaDecl> all;
  // Room for the sixteen declarations below, so no push moves the earlier ones. A further type
  // still works without raising this, at the cost of a reallocation.
  all.reserve(16);
  all.push_back(identities::profile_schema());
  all.push_back(discussions::discussion_schema());
  all.push_back(discussions::comment_schema());
  all.push_back(cards::card_schema());
  all.push_back(videos::channel_schema());
  all.push_back(videos::video_post_schema());
  all.push_back(workspaces::album_schema());
  all.push_back(workspaces::playlist_schema());
  all.push_back(workspaces::presentation_schema());
  all.push_back(invites::invite_schema());
  all.push_back(videos::subscription_schema());
  all.push_back(workspaces::workspace_schema());
  all.push_back(workspaces::workspace_public_schema());
  all.push_back(read_cursors::read_cursor_schema());
  all.push_back(app_state::app_state_schema());
  all.push_back(app_state::host_state_schema());
  return all;
}

}  // namespace backend
