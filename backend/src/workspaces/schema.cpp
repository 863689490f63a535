/*
 * Builds the schema declarations for workspaces, their public face and three of the document types
 * made inside them. Each function starts a declaration from a type name and an icon, then fills in
 * its fields, its delete action and its rules, which are keyed by field name or "*". Labels come
 * from a Keys object made for the same type name. Albums and playlists share one builder, and the
 * workspace declares its children through workspace_child_decl. Nothing is kept between calls:
 * each one returns a fresh value.
 */
#include "workspaces/schema.hpp"

#include <array>
#include <utility>

#include "frame/schema_rules.hpp"

namespace workspaces {

using namespace frame::schema_rules;

// Takes its texts by value and moves them into the rules, so a caller that reuses a label for
// several children passes a copy each time.
ChildDecl workspace_child_decl(LabelMap add_label, std::optional<LabelMap> add_description, std::string icon,
                               LabelMap edit_label, LabelMap delete_label, LabelMap manage_members_label,
                               std::optional<WorkspaceItemList> items) {
  ChildDecl c;
  // All three workspace roles may create a child; the rules below are narrower.
  R create(either({role("owner"), role("admin"), role("member")}));
  create.label(std::move(add_label)).icon(std::move(icon)).category(kContent);
  if (add_description) create.description(std::move(*add_description));
  c.create = create;
  // Editing is tied to the child's own uid, while the member list has its own rule for the admin
  // role.
  c.rules.emplace("*", R(own_uid()).label(std::move(edit_label)));
  c.rules.emplace("members", R(role("admin")).label(std::move(manage_members_label)).category(kAccess));
  // The rule is keyed by the array's path, which must be the field name in the child's own schema,
  // such as "photos" for an album. Without `items` the child has just the "*" and "members" rules.
  if (items) {
    c.rules.emplace(items->path, item_list_rule({std::move(items->manage_label), std::nullopt,
                                                 std::move(items->add_label), "add", std::move(items->remove_label)}));
  }
  // Deleting is open to more callers than editing: besides the child's own uid, the parent's uid
  // and the owner and admin roles are accepted. The plain member role is not among them.
  c.delete_action = R(either({own_uid(), parent_uid(), role("owner"), role("admin")}))
                        .label(std::move(delete_label))
                        .icon("trash")
                        .category(kDanger);
  return c;
}

namespace {

// Album and playlist: a named collection with members and one item array
// that members may add to.
struct Collection {
  // The builders fill this struct by position, and most fields are plain strings, so reordering
  // them would still compile and put icons and action names in the wrong places.
  const char* type;
  const char* icon;
  const char* items;        // the item array's field name
  const char* manage;       // its manage, add and remove action names
  const char* add;
  const char* remove;
  const char* manage_icon;
  const char* add_icon;
  // The fields of one array item; their labels must be made before the struct is built, so each
  // caller makes its own Keys.
  FieldMap item_fields;
  // Becomes the second flag of the Texts given to the uid transfer rule: false for albums, true
  // for playlists.
  bool confirm_transfer;
};

// Takes `c` by value because the item fields are moved out of it; the strings and the flag are
// still read after that.
SchemaDecl collection_schema(Collection c) {
  const Keys k(c.type);
  SchemaDecl d = start(c.type, k, c.icon);
  // The member field gets a name derived from the type, for example "album_members". The item
  // array's field name comes from `c.items`, as does its rule key below, so the two cannot drift
  // apart.
  d.fields = {
      {"name", text_field().required().max(128).label(k.field("name")).placeholder(k.field("name", "placeholder"))},
      {"description", text_field().max(1024).label(k.field("description"))},
      {"cover", file_field(k.field("cover"))},
      {"members", members_field(k, std::string(c.type) + "_members")},
      {c.items, F(FieldKind::Array).label(k.field(c.items)).object_items(std::move(c.item_fields))},
  };
  d.delete_action = delete_rule(k, owner_or_admin(), kConfirmed);
  d.rules.emplace("*", edit_rule(k, owner_or_admin(), Texts{false, false}));
  d.rules.emplace("uid", transfer_rule(k, Texts{false, c.confirm_transfer}));
  d.rules.emplace("members", members_rule(k));
  // Order of the values: manage label, manage icon, add label, add icon, remove label.
  d.rules.emplace(c.items,
                  item_list_rule({k.action(c.manage), c.manage_icon, k.action(c.add), c.add_icon, k.action(c.remove)}));
  return d;
}

}  // namespace

SchemaDecl album_schema() {
  const Keys k("album");
  // Here "photos" is the array, "managePhotos" to "removePhoto" are its action names, and "photo"
  // and "add-photo" are the icons for managing and adding.
  return collection_schema({"album", "photo-library", "photos", "managePhotos", "addPhoto", "removePhoto", "photo",
                            "add-photo",
                            {{"caption", text_field().max(512).label(k.field("photosCaption"))},
                             {"file", file_field(k.field("photosFile"))}},
                            false});
}

SchemaDecl playlist_schema() {
  const Keys k("playlist");
  // Of a track's fields only the title is required, so a track may be declared without a file or a
  // duration.
  return collection_schema({"playlist", "music-note", "tracks", "manageTracks", "addTrack", "removeTrack", "music-note",
                            "add",
                            {{"title", text_field().required().label(k.field("tracksTitle"))},
                             {"artist", text_field().label(k.field("tracksArtist"))},
                             {"album", text_field().label(k.field("tracksAlbum"))},
                             {"duration", F(FieldKind::Number).label(k.field("tracksDuration"))},
                             {"file", file_field(k.field("tracksFile"))}},
                            true});
}

SchemaDecl presentation_schema() {
  const Keys k("presentation");
  SchemaDecl d = start("presentation", k, "slideshow");
  // Makes one plain number field per name, with no label and not required: {"x", "y", "scale"}
  // gives three such fields.
  auto numbers = [](std::initializer_list<const char*> names) {
    FieldMap m;
    for (const char* n : names) m.emplace(n, F(FieldKind::Number));
    return m;
  };
  // A slide's `position` and `element` are required objects declared without properties, unlike
  // `settings` and `overview`, which name each number they hold.
  d.fields = {
      {"name", text_field().required().max(128).label(k.field("name")).placeholder(k.field("name", "placeholder"))},
      {"description", text_field().max(1024).label(k.field("description"))},
      {"tags", F(FieldKind::Array).label(k.field("tags")).items(text_field().max(64))},
      {"cover", F(FieldKind::Object).label(k.field("cover")).properties(file_members())},
      {"members", members_field(k, "presentation_members")},
      {"settings", F(FieldKind::Object)
                       .label(k.field("settings"))
                       .properties(numbers({"transitionDuration", "width", "height", "maxScale", "minScale",
                                            "perspective"}))},
      {"overview", F(FieldKind::Object).label(k.field("overview")).properties(numbers({"x", "y", "scale"}))},
      {"slides", F(FieldKind::Array)
                     .label(k.field("slides"))
                     .object_items({
                         {"id", text_field().required().label(k.field("slidesId"))},
                         {"position", F(FieldKind::Object).required().label(k.field("slidesPosition"))},
                         {"element", F(FieldKind::Object).required().label(k.field("slidesElement"))},
                         {"width", F(FieldKind::Number).label(k.field("slidesWidth"))},
                     })},
  };
  d.rules.emplace("*", edit_rule(k, owner_or_admin(), Texts{false, false}));
  d.rules.emplace("uid", transfer_rule(k, kConfirmed));
  d.delete_action = delete_rule(k, owner_or_admin(), kConfirmed);
  d.rules.emplace("members", members_rule(k));
  // The key must stay equal to the "slides" field above, and to the path that workspace_schema
  // gives for its presentation child.
  d.rules.emplace("slides", item_list_rule({k.action("manageSlides"), "slideshow", k.action("addSlide"), "add",
                                            k.action("removeSlide")}));
  return d;
}

SchemaDecl workspace_schema() {
  const Keys k("workspace");
  SchemaDecl d = start("workspace", k, "domain");
  // The three role names appear twice for `members`, as the enum's values and in member_list, and
  // must be changed together. The same spellings are used by the role() rules here and by
  // check_publish_rights, which accepts exactly "owner" and "admin".
  d.fields = {
      {"name", text_field().required().max(128).label(k.field("name")).placeholder(k.field("name", "placeholder"))},
      {"description", text_field().max(1024).label(k.field("description"))},
      {"avatar", F(FieldKind::Object).label(k.field("avatar")).properties(file_members())},
      {"members", F(FieldKind::Array)
                      .label(k.field("members"))
                      .object_items({
                          {"userId", F(FieldKind::Uid).required().label(k.field("membersUserId"))},
                          {"role", F(FieldKind::Enum).values({"owner", "admin", "member"}).label(k.field("membersRole"))},
                          {"profileHash", F(FieldKind::Hash).label(k.field("membersProfileHash"))},
                      })
                      .member_list({"owner", "admin", "member"})
                      .temporal("workspace_members")},
      {"alwaysOn", F(FieldKind::Array)
                       .label(k.field("alwaysOn"))
                       .object_items({
                           {"uid", F(FieldKind::Uid).required().label(k.field("alwaysOnUid"))},
                           {"hid", F(FieldKind::Hash).required().label(k.field("alwaysOnHid"))},
                           {"sid", F(FieldKind::Hash).required().label(k.field("alwaysOnSid"))},
                       })},
  };
  // General edits accept the parent's uid or the admin role, the same pair as the delete action
  // below.
  d.rules.emplace("*", edit_rule(k, either({parent_uid(), role("admin")})));
  d.rules.emplace("uid", transfer_rule(k));
  // Changing the `write` field has its own rule, which names the workspace's own uid and the owner
  // role but not the admin role.
  d.rules.emplace("write", write_rule(k, either({own_uid(), role("owner")}), "rewriteRules", "gavel", kDanger,
                                      /*confirm=*/true));
  d.rules.emplace("members", members_rule(k));
  d.delete_action = delete_rule(k, either({parent_uid(), role("admin")}));

  // One label serves all children; each call to workspace_child_decl receives its own copy.
  const LabelMap manage_members = k.action("manageMembers");
  // `type` is the key of the child, while `name` is its capitalised form for building action
  // names: "Album" gives "addAlbum", "editAlbum" and "deleteAlbum". These labels belong to the
  // workspace's texts, not to the child type's.
  auto child = [&](const char* type, const std::string& name, const char* icon,
                   std::optional<std::array<std::string, 4>> items) {
    std::optional<WorkspaceItemList> list;
    if (items) {
      // The first element is the raw field path; the other three are action names turned into
      // labels, in the order manage, add, remove.
      list = WorkspaceItemList{(*items)[0], k.action((*items)[1]), k.action((*items)[2]), k.action((*items)[3])};
    }
    d.children.emplace(type, workspace_child_decl(k.action("add" + name), k.action("add" + name, "description"), icon,
                                                  k.action("edit" + name), k.action("delete" + name), manage_members,
                                                  std::move(list)));
  };
  // Discussions have no item array, so they get no item rule.
  child("discussion", "Discussion", "chat", std::nullopt);
  child("presentation", "Presentation", "slideshow",
        std::array<std::string, 4>{"slides", "manageSlides", "addSlide", "removeSlide"});
  child("album", "Album", "photo", std::array<std::string, 4>{"photos", "managePhotos", "addPhoto", "removePhoto"});
  child("playlist", "Playlist", "music-note",
        std::array<std::string, 4>{"tracks", "manageTracks", "addTrack", "removeTrack"});
  return d;
}

// Declares what public_document writes. The required fields `org`, `name` and `standard` are set
// there on every path, the name through its default; the others may be missing. The value written
// to `standard`, "workspacePublic@1", has 17 characters and fits the limit of 32.
SchemaDecl workspace_public_schema() {
  const Keys k("workspacePublic");
  SchemaDecl d = start("workspacePublic", k, "public");
  d.fields = {
      {"org", F(FieldKind::Hash).required().label(k.field("org"))},
      {"name", text_field().required().max(128).label(k.field("name"))},
      {"description", text_field().max(1024).label(k.field("description"))},
      {"logo", file_field(k.field("logo"))},
      {"publicMembers", F(FieldKind::Array)
                            .label(k.field("publicMembers"))
                            .object_items({
                                {"userId", F(FieldKind::Uid).required().label(k.field("publicMembersUserId"))},
                                {"title", text_field().max(128).label(k.field("publicMembersTitle"))},
                                {"profileHash", F(FieldKind::Hash).label(k.field("publicMembersProfileHash"))},
                            })},
      {"standard", text_field().required().max(32).label(k.field("standard"))},
  };
  // Deleting and editing both depend on the document's own uid alone, with no workspace role
  // involved. This is why ensure_public looks up only the caller's own document before it saves.
  d.delete_action = delete_rule(k, own_uid(), kConfirmed);
  d.rules.emplace("*", edit_rule(k, own_uid()));
  return d;
}

}  // namespace workspaces
