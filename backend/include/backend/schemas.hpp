// The declarations of the application's own document types: fields, default
// write rules with the texts of their actions, and sharing. Every text is
// taken from the built-in catalogues when the declaration is built, one
// entry per language that has it.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "document-store/schema_decl.hpp"

namespace backend {

// The owner, or a member with the role "admin".
permission::Permission owner_or_admin();

// A stored file: an optional object with the required members `hash`,
// `name` and `type`, labelled `label`.
schema::FieldDecl file_field(schema::LabelMap label);

// An array of a workspace child that members edit item by item (slides,
// photos, tracks), with the texts of its manage, add and remove rules.
struct WorkspaceItemList {
  std::string path;
  schema::LabelMap manage_label;
  schema::LabelMap add_label;
  schema::LabelMap remove_label;
};

// The rules every child type of a workspace gets; only the texts, the icon
// and the item list differ.
schema::ChildDecl workspace_child_decl(schema::LabelMap add_label, std::optional<schema::LabelMap> add_description,
                                       std::string icon, schema::LabelMap edit_label, schema::LabelMap delete_label,
                                       schema::LabelMap manage_members_label,
                                       std::optional<WorkspaceItemList> items = std::nullopt);

schema::SchemaDecl profile_schema();
schema::SchemaDecl discussion_schema();
schema::SchemaDecl comment_schema();
schema::SchemaDecl card_schema();
schema::SchemaDecl channel_schema();
schema::SchemaDecl video_post_schema();
schema::SchemaDecl album_schema();
schema::SchemaDecl playlist_schema();
schema::SchemaDecl presentation_schema();
schema::SchemaDecl invite_schema();
schema::SchemaDecl subscription_schema();
schema::SchemaDecl workspace_schema();
schema::SchemaDecl workspace_public_schema();
schema::SchemaDecl read_cursor_schema();
schema::SchemaDecl app_state_schema();
schema::SchemaDecl host_state_schema();

// The sixteen declarations above, in the order they are registered.
std::vector<schema::SchemaDecl> builtin_schemas();

}  // namespace backend
