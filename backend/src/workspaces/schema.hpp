// The declarations of workspaces, their public face and the documents
// members make inside them (presentations, albums, playlists).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>

#include "document-store/schema_decl.hpp"

namespace workspaces {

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

schema::SchemaDecl album_schema();
schema::SchemaDecl playlist_schema();
schema::SchemaDecl presentation_schema();
schema::SchemaDecl workspace_schema();
schema::SchemaDecl workspace_public_schema();

}  // namespace workspaces
