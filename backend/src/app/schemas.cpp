#include "backend/schemas.hpp"

#include <array>
#include <utility>

#include "i18n/catalog.hpp"

namespace backend {

namespace {

using permission::Permission;
using schema::ActionCategory;
using schema::ActionDecl;
using schema::ChildDecl;
using schema::FieldDecl;
using schema::FieldKind;
using schema::FieldMap;
using schema::FieldRuleDecl;
using schema::ItemsDecl;
using schema::LabelMap;
using schema::SchemaDecl;
using schema::SharePolicyDecl;

Permission own_uid() { return Permission::field("uid"); }
Permission parent_uid() { return Permission::parent_field("uid"); }
Permission role(std::string r) { return Permission::role(std::move(r)); }
Permission either(std::vector<Permission> alternatives) { return Permission::any_of(std::move(alternatives)); }

// The texts of one type: every key starts with "schema.{type}.".
class Keys {
 public:
  explicit Keys(const std::string& type) : prefix_("schema." + type + ".") {}
  LabelMap text(const std::string& rest) const { return i18n::translations(prefix_ + rest); }
  LabelMap field(const std::string& name, const char* role = "label") const {
    return text("field." + name + "." + role);
  }
  LabelMap action(const std::string& name, const char* role = "label") const {
    return text("action." + name + "." + role);
  }

 private:
  std::string prefix_;
};

// A field declaration, built member by member.
class F {
 public:
  explicit F(FieldKind kind) { d_.kind = kind; }
  F& required() { d_.required = true; return *this; }
  F& max(uint64_t n) { d_.max_length = n; return *this; }
  F& label(LabelMap l) { d_.label = std::move(l); return *this; }
  F& description(LabelMap l) { d_.description = std::move(l); return *this; }
  F& placeholder(LabelMap l) { d_.placeholder = std::move(l); return *this; }
  F& values(std::vector<std::string> v) { d_.values = std::move(v); return *this; }
  F& properties(FieldMap p) { d_.properties = std::move(p); return *this; }
  F& object_items(FieldMap p) { d_.items = ItemsDecl::object(std::move(p)); return *this; }
  F& items(FieldDecl item) { d_.items = ItemsDecl::single(std::move(item)); return *this; }
  F& ref_doc(std::string type) { d_.ref_doc = std::move(type); return *this; }
  F& member_list(std::vector<std::string> roles) {
    d_.member_list = schema::MemberListDecl{"userId", std::string("role"), std::move(roles)};
    return *this;
  }
  F& temporal(std::string table) { d_.temporal = schema::TemporalDecl{std::move(table), "userId"}; return *this; }
  operator FieldDecl() const { return d_; }

 private:
  FieldDecl d_;
};

F text_field() { return F(FieldKind::String); }

// The same object shape as a stored file, without texts on its members.
FieldMap file_members(std::optional<uint64_t> name_max = std::nullopt, std::optional<uint64_t> type_max = std::nullopt) {
  F name = text_field().required();
  F type = text_field().required();
  if (name_max) name.max(*name_max);
  if (type_max) type.max(*type_max);
  return {{"hash", F(FieldKind::Hash).required()}, {"name", name}, {"type", type}};
}

// A rule or action: who is allowed, and what the page shows for it.
class R {
 public:
  explicit R(Permission allow) { r_.allow = std::move(allow); }
  R& label(LabelMap l) { r_.label = std::move(l); return *this; }
  R& description(LabelMap l) { r_.description = std::move(l); return *this; }
  R& confirm(LabelMap l) { r_.confirm = std::move(l); return *this; }
  R& icon(std::string i) { r_.icon = std::move(i); return *this; }
  R& category(ActionCategory c) { r_.category = c; return *this; }
  R& add(ActionDecl a) { r_.add = std::move(a); return *this; }
  R& remove(ActionDecl a) { r_.remove = std::move(a); return *this; }
  operator FieldRuleDecl() const { return r_; }
  operator ActionDecl() const {
    return ActionDecl{r_.allow, r_.label, r_.description, r_.confirm, r_.icon, r_.category};
  }

 private:
  FieldRuleDecl r_;
};

constexpr auto kContent = ActionCategory::Content;
constexpr auto kSettings = ActionCategory::Settings;
constexpr auto kAccess = ActionCategory::Access;
constexpr auto kDanger = ActionCategory::Danger;

SchemaDecl start(const std::string& type, const Keys& k, std::optional<std::string> icon) {
  SchemaDecl d;
  d.type = type;
  d.label = k.text("label");
  d.description = k.text("description");
  d.icon = std::move(icon);
  return d;
}

// `members` of a type with a member list: elements {userId, role}.
FieldDecl members_field(const Keys& k, std::string table) {
  return F(FieldKind::Array)
      .label(k.field("members"))
      .object_items({{"userId", F(FieldKind::Uid).required().label(k.field("membersUserId"))},
                     {"role", F(FieldKind::Enum).values({"admin", "member"}).label(k.field("membersRole"))}})
      .member_list({"admin", "member"})
      .temporal(std::move(table));
}

// The rules of `members`: admins manage, add and remove.
FieldRuleDecl members_rule(const Keys& k) {
  return R(role("admin"))
      .label(k.action("manageMembers"))
      .icon("people")
      .category(kAccess)
      .add(R(role("admin")).label(k.action("addMember")).icon("person-add").category(kAccess))
      .remove(R(role("admin")).label(k.action("removeMember")).icon("person-remove").category(kAccess));
}

SharePolicyDecl private_share(const Keys& k) {
  SharePolicyDecl s;
  s.private_only = true;
  s.description = k.text("share.description");
  return s;
}

}  // namespace

Permission owner_or_admin() { return either({own_uid(), role("admin")}); }

FieldDecl file_field(LabelMap label) { return F(FieldKind::Object).label(std::move(label)).properties(file_members()); }

ChildDecl workspace_child_decl(LabelMap add_label, std::optional<LabelMap> add_description, std::string icon,
                               LabelMap edit_label, LabelMap delete_label, LabelMap manage_members_label,
                               std::optional<WorkspaceItemList> items) {
  ChildDecl c;
  R create(either({role("owner"), role("admin"), role("member")}));
  create.label(std::move(add_label)).icon(std::move(icon)).category(kContent);
  if (add_description) create.description(std::move(*add_description));
  c.create = create;
  c.rules.emplace("*", R(own_uid()).label(std::move(edit_label)));
  c.rules.emplace("members", R(role("admin")).label(std::move(manage_members_label)).category(kAccess));
  if (items) {
    c.rules.emplace(items->path,
                    R(either({own_uid(), role("admin")}))
                        .label(std::move(items->manage_label))
                        .category(kContent)
                        .add(R(either({own_uid(), role("admin"), role("member")}))
                                 .label(std::move(items->add_label))
                                 .icon("add")
                                 .category(kContent))
                        .remove(R(either({own_uid(), role("admin")}))
                                    .label(std::move(items->remove_label))
                                    .icon("remove")
                                    .category(kContent)));
  }
  c.delete_action = R(either({own_uid(), parent_uid(), role("owner"), role("admin")}))
                        .label(std::move(delete_label))
                        .icon("trash")
                        .category(kDanger);
  return c;
}

SchemaDecl profile_schema() {
  const Keys k("profile");
  SchemaDecl d = start("profile", k, "person");
  d.fields = {
      {"alias", text_field().max(64).label(k.field("alias")).placeholder(k.field("alias", "placeholder"))},
      {"firstname", text_field().max(64).label(k.field("firstname"))},
      {"lastname", text_field().max(64).label(k.field("lastname"))},
      {"status", text_field().max(256).label(k.field("status")).placeholder(k.field("status", "placeholder"))},
      {"brief", text_field().max(1024).label(k.field("brief"))},
      {"image", file_field(k.field("image"))},
  };
  d.delete_action = R(own_uid())
                        .label(k.action("delete"))
                        .description(k.action("delete", "description"))
                        .confirm(k.action("delete", "confirm"))
                        .icon("trash")
                        .category(kDanger);
  d.rules.emplace("*", R(own_uid())
                           .label(k.action("edit"))
                           .description(k.action("edit", "description"))
                           .icon("edit")
                           .category(kContent));
  SharePolicyDecl share;
  share.public_license = schema::ShareLicense::Srl;
  share.description = k.text("share.description");
  d.share = share;
  return d;
}

SchemaDecl discussion_schema() {
  const Keys k("discussion");
  SchemaDecl d = start("discussion", k, "chat-bubble");
  d.fields = {
      {"name", text_field().required().max(128).label(k.field("name")).placeholder(k.field("name", "placeholder"))},
      {"description", text_field().max(1024).label(k.field("description"))},
      {"avatar", F(FieldKind::Object).label(k.field("avatar")).properties(file_members())},
      {"members", members_field(k, "discussion_members")},
      {"settings", F(FieldKind::Object)
                       .label(k.field("settings"))
                       .properties({
                           {"allowAttachments", F(FieldKind::Boolean).label(k.field("settingsAllowAttachments"))},
                           {"allowImages", F(FieldKind::Boolean).label(k.field("settingsAllowImages"))},
                           {"allowVideos", F(FieldKind::Boolean).label(k.field("settingsAllowVideos"))},
                           {"maxMessageLength", F(FieldKind::Number).label(k.field("settingsMaxMessageLength"))},
                       })},
  };
  d.rules.emplace("*", R(either({parent_uid(), role("admin")}))
                           .label(k.action("edit"))
                           .description(k.action("edit", "description"))
                           .icon("edit")
                           .category(kContent));
  d.rules.emplace("uid", R(own_uid())
                             .label(k.action("transferOwnership"))
                             .description(k.action("transferOwnership", "description"))
                             .confirm(k.action("transferOwnership", "confirm"))
                             .icon("swap-horiz")
                             .category(kDanger));
  d.delete_action = R(either({parent_uid(), role("admin")}))
                        .label(k.action("delete"))
                        .description(k.action("delete", "description"))
                        .confirm(k.action("delete", "confirm"))
                        .icon("trash")
                        .category(kDanger);
  d.rules.emplace("members", members_rule(k));
  d.rules.emplace("settings",
                  R(role("admin")).label(k.action("changeSettings")).icon("settings").category(kSettings));
  ChildDecl comment;
  comment.create = R(either({role("admin"), role("member")}))
                       .label(k.action("addComment"))
                       .description(k.action("addComment", "description"))
                       .icon("chat")
                       .category(kContent);
  comment.rules.emplace("*", R(own_uid()).label(k.action("editComment")));
  comment.delete_action = R(either({own_uid(), parent_uid(), role("admin")}))
                              .label(k.action("deleteComment"))
                              .icon("trash")
                              .category(kDanger);
  d.children.emplace("comment", std::move(comment));
  return d;
}

SchemaDecl comment_schema() {
  const Keys k("comment");
  SchemaDecl d = start("comment", k, "chat");
  d.fields = {
      {"comment",
       text_field().required().max(8192).label(k.field("comment")).placeholder(k.field("comment", "placeholder"))},
      {"files", F(FieldKind::Array).label(k.field("files")).object_items(file_members(256, 64))},
      {"replyTo", F(FieldKind::Hash)
                      .ref_doc("comment")
                      .label(k.field("replyTo"))
                      .description(k.field("replyTo", "description"))},
  };
  d.delete_action = R(own_uid())
                        .label(k.action("delete"))
                        .description(k.action("delete", "description"))
                        .confirm(k.action("delete", "confirm"))
                        .icon("trash")
                        .category(kDanger);
  ChildDecl reply;
  reply.create = R(Permission::any())
                     .label(k.action("reply"))
                     .description(k.action("reply", "description"))
                     .icon("reply")
                     .category(kContent);
  reply.rules.emplace("*", R(Permission::any()).label(k.action("editReply")));
  d.children.emplace("comment", std::move(reply));
  d.rules.emplace("*", R(own_uid())
                           .label(k.action("edit"))
                           .description(k.action("edit", "description"))
                           .icon("edit")
                           .category(kContent));
  d.rules.emplace("write", R(own_uid())
                               .label(k.action("changePermissions"))
                               .description(k.action("changePermissions", "description"))
                               .icon("lock")
                               .category(kSettings));
  return d;
}

SchemaDecl card_schema() {
  const Keys k("card");
  SchemaDecl d = start("card", k, "card");
  d.fields = {
      {"ref", F(FieldKind::Hash).required().label(k.field("ref"))},
      {"refType", text_field().required().max(64).label(k.field("refType"))},
      {"parentRef", F(FieldKind::Hash).label(k.field("parentRef"))},
      {"title", text_field().required().max(256).label(k.field("title"))},
      {"summary", text_field().max(1024).label(k.field("summary"))},
      {"tags", F(FieldKind::Array).label(k.field("tags")).items(text_field().max(64))},
      {"poster", file_field(k.field("poster"))},
      {"duration", F(FieldKind::Number).label(k.field("duration"))},
      {"standard", text_field().required().max(32).label(k.field("standard"))},
  };
  return d;
}

SchemaDecl channel_schema() {
  const Keys k("channel");
  SchemaDecl d = start("channel", k, "video-library");
  d.fields = {
      {"name", text_field().required().max(128).label(k.field("name")).placeholder(k.field("name", "placeholder"))},
      {"description", text_field().max(1024).label(k.field("description"))},
      {"avatar", file_field(k.field("avatar"))},
      {"banner", file_field(k.field("banner"))},
      {"members", members_field(k, "channel_members")},
  };
  d.delete_action = R(owner_or_admin())
                        .label(k.action("delete"))
                        .description(k.action("delete", "description"))
                        .confirm(k.action("delete", "confirm"))
                        .icon("trash")
                        .category(kDanger);
  ChildDecl video;
  video.create = R(either({own_uid(), role("admin"), role("member")}))
                     .label(k.action("addVideo"))
                     .description(k.action("addVideo", "description"))
                     .icon("video-add")
                     .category(kContent);
  video.delete_action = R(either({parent_uid(), role("admin")})).label(k.action("deleteVideo"));
  video.rules.emplace("*", R(parent_uid()).label(k.action("editVideo")));
  d.children.emplace("videoPost", std::move(video));
  d.rules.emplace("*", R(owner_or_admin())
                           .label(k.action("edit"))
                           .description(k.action("edit", "description"))
                           .icon("edit")
                           .category(kContent));
  d.rules.emplace("uid", R(own_uid())
                             .label(k.action("transferOwnership"))
                             .description(k.action("transferOwnership", "description"))
                             .confirm(k.action("transferOwnership", "confirm"))
                             .icon("swap-horiz")
                             .category(kDanger));
  d.rules.emplace("write", R(own_uid())
                               .label(k.action("changePermissions"))
                               .description(k.action("changePermissions", "description"))
                               .icon("shield")
                               .category(kAccess));
  d.rules.emplace("members", members_rule(k));
  return d;
}

SchemaDecl video_post_schema() {
  const Keys k("videoPost");
  SchemaDecl d = start("videoPost", k, "video");
  FieldMap video_file = file_members(256, 64);
  video_file.emplace("duration", F(FieldKind::Number).label(k.field("videoFileDuration")));
  video_file.emplace("resolution", text_field().max(32).label(k.field("videoFileResolution")));
  d.fields = {
      {"title", text_field().required().max(256).label(k.field("title")).placeholder(k.field("title", "placeholder"))},
      {"description", text_field().required().max(8192).label(k.field("description"))},
      {"videoFile", F(FieldKind::Object).required().label(k.field("videoFile")).properties(std::move(video_file))},
      {"bannerImage", F(FieldKind::Object).label(k.field("bannerImage")).properties(file_members(256, 64))},
      {"tags", F(FieldKind::Array).label(k.field("tags")).items(text_field().max(64))},
  };
  d.delete_action = R(own_uid())
                        .label(k.action("delete"))
                        .description(k.action("delete", "description"))
                        .confirm(k.action("delete", "confirm"))
                        .icon("trash")
                        .category(kDanger);
  ChildDecl discussion;
  discussion.create = R(own_uid())
                          .label(k.action("createDiscussion"))
                          .description(k.action("createDiscussion", "description"))
                          .icon("chat")
                          .category(kContent);
  discussion.delete_action = R(parent_uid()).label(k.action("deleteDiscussion"));
  discussion.rules.emplace("*", R(parent_uid()).label(k.action("editDiscussion")));
  d.children.emplace("discussion", std::move(discussion));
  d.rules.emplace("*", R(own_uid())
                           .label(k.action("edit"))
                           .description(k.action("edit", "description"))
                           .icon("edit")
                           .category(kContent));
  return d;
}

namespace {

// Album and playlist: a named collection with members and one item array
// that members may add to.
struct Collection {
  const char* type;
  const char* icon;
  const char* items;        // the item array's field name
  const char* manage;       // its manage, add and remove action names
  const char* add;
  const char* remove;
  const char* manage_icon;
  const char* add_icon;
  FieldMap item_fields;
  bool confirm_transfer;
};

SchemaDecl collection_schema(Collection c) {
  const Keys k(c.type);
  SchemaDecl d = start(c.type, k, c.icon);
  d.fields = {
      {"name", text_field().required().max(128).label(k.field("name")).placeholder(k.field("name", "placeholder"))},
      {"description", text_field().max(1024).label(k.field("description"))},
      {"cover", file_field(k.field("cover"))},
      {"members", members_field(k, std::string(c.type) + "_members")},
      {c.items, F(FieldKind::Array).label(k.field(c.items)).object_items(std::move(c.item_fields))},
  };
  d.delete_action = R(owner_or_admin())
                        .label(k.action("delete"))
                        .confirm(k.action("delete", "confirm"))
                        .icon("trash")
                        .category(kDanger);
  d.rules.emplace("*", R(owner_or_admin()).label(k.action("edit")).icon("edit").category(kContent));
  R transfer(own_uid());
  transfer.label(k.action("transferOwnership")).icon("swap-horiz").category(kDanger);
  if (c.confirm_transfer) transfer.confirm(k.action("transferOwnership", "confirm"));
  d.rules.emplace("uid", transfer);
  d.rules.emplace("members", members_rule(k));
  d.rules.emplace(c.items, R(owner_or_admin())
                               .label(k.action(c.manage))
                               .icon(c.manage_icon)
                               .category(kContent)
                               .add(R(either({own_uid(), role("admin"), role("member")}))
                                        .label(k.action(c.add))
                                        .icon(c.add_icon)
                                        .category(kContent))
                               .remove(R(owner_or_admin()).label(k.action(c.remove)).icon("remove").category(kContent)));
  return d;
}

}  // namespace

SchemaDecl album_schema() {
  const Keys k("album");
  return collection_schema({"album", "photo-library", "photos", "managePhotos", "addPhoto", "removePhoto", "photo",
                            "add-photo",
                            {{"caption", text_field().max(512).label(k.field("photosCaption"))},
                             {"file", file_field(k.field("photosFile"))}},
                            false});
}

SchemaDecl playlist_schema() {
  const Keys k("playlist");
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
  auto numbers = [](std::initializer_list<const char*> names) {
    FieldMap m;
    for (const char* n : names) m.emplace(n, F(FieldKind::Number));
    return m;
  };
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
  d.rules.emplace("*", R(owner_or_admin()).label(k.action("edit")).icon("edit").category(kContent));
  d.rules.emplace("uid", R(own_uid())
                             .label(k.action("transferOwnership"))
                             .confirm(k.action("transferOwnership", "confirm"))
                             .icon("swap-horiz")
                             .category(kDanger));
  d.delete_action = R(owner_or_admin())
                        .label(k.action("delete"))
                        .confirm(k.action("delete", "confirm"))
                        .icon("trash")
                        .category(kDanger);
  d.rules.emplace("members", members_rule(k));
  d.rules.emplace("slides", R(owner_or_admin())
                                .label(k.action("manageSlides"))
                                .icon("slideshow")
                                .category(kContent)
                                .add(R(either({own_uid(), role("admin"), role("member")}))
                                         .label(k.action("addSlide"))
                                         .icon("add")
                                         .category(kContent))
                                .remove(R(owner_or_admin()).label(k.action("removeSlide")).icon("remove").category(kContent)));
  return d;
}

SchemaDecl invite_schema() {
  const Keys k("invite");
  SchemaDecl d = start("invite", k, std::nullopt);
  d.fields = {
      {"context", F(FieldKind::Hash).required().label(k.field("context")).description(k.field("context", "description"))},
      {"contextType",
       text_field().required().label(k.field("contextType")).description(k.field("contextType", "description"))},
      {"contextName", text_field().label(k.field("contextName")).description(k.field("contextName", "description"))},
      {"invitee", F(FieldKind::Uid).required().label(k.field("invitee"))},
      {"status", F(FieldKind::Enum).values({"pending", "accepted", "declined"}).label(k.field("status"))},
      {"message", text_field().max(1024).label(k.field("message"))},
      {"profileHash", F(FieldKind::Hash).label(k.field("profileHash")).description(k.field("profileHash", "description"))},
  };
  d.delete_action = R(either({own_uid(), Permission::field("invitee")}));
  d.rules.emplace("*", R(own_uid()));
  d.rules.emplace("status", R(Permission::field("invitee")));
  d.rules.emplace("profileHash", R(Permission::field("invitee")));
  return d;
}

SchemaDecl subscription_schema() {
  const Keys k("subscription");
  SchemaDecl d = start("subscription", k, "notifications");
  d.fields = {{"channelHash", F(FieldKind::Hash).required().ref_doc("channel").label(k.field("channelHash"))}};
  d.delete_action = R(own_uid())
                        .label(k.action("delete"))
                        .description(k.action("delete", "description"))
                        .icon("trash")
                        .category(kDanger);
  d.share = private_share(k);
  return d;
}

SchemaDecl workspace_schema() {
  const Keys k("workspace");
  SchemaDecl d = start("workspace", k, "domain");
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
  d.rules.emplace("*", R(either({parent_uid(), role("admin")}))
                           .label(k.action("edit"))
                           .description(k.action("edit", "description"))
                           .icon("edit")
                           .category(kContent));
  d.rules.emplace("uid", R(own_uid())
                             .label(k.action("transferOwnership"))
                             .description(k.action("transferOwnership", "description"))
                             .confirm(k.action("transferOwnership", "confirm"))
                             .icon("swap-horiz")
                             .category(kDanger));
  d.rules.emplace("write", R(either({own_uid(), role("owner")}))
                               .label(k.action("rewriteRules"))
                               .description(k.action("rewriteRules", "description"))
                               .confirm(k.action("rewriteRules", "confirm"))
                               .icon("gavel")
                               .category(kDanger));
  d.rules.emplace("members", members_rule(k));
  d.delete_action = R(either({parent_uid(), role("admin")}))
                        .label(k.action("delete"))
                        .description(k.action("delete", "description"))
                        .confirm(k.action("delete", "confirm"))
                        .icon("trash")
                        .category(kDanger);

  const LabelMap manage_members = k.action("manageMembers");
  auto child = [&](const char* type, const std::string& name, const char* icon,
                   std::optional<std::array<std::string, 4>> items) {
    std::optional<WorkspaceItemList> list;
    if (items) {
      list = WorkspaceItemList{(*items)[0], k.action((*items)[1]), k.action((*items)[2]), k.action((*items)[3])};
    }
    d.children.emplace(type, workspace_child_decl(k.action("add" + name), k.action("add" + name, "description"), icon,
                                                  k.action("edit" + name), k.action("delete" + name), manage_members,
                                                  std::move(list)));
  };
  child("discussion", "Discussion", "chat", std::nullopt);
  child("presentation", "Presentation", "slideshow",
        std::array<std::string, 4>{"slides", "manageSlides", "addSlide", "removeSlide"});
  child("album", "Album", "photo", std::array<std::string, 4>{"photos", "managePhotos", "addPhoto", "removePhoto"});
  child("playlist", "Playlist", "music-note",
        std::array<std::string, 4>{"tracks", "manageTracks", "addTrack", "removeTrack"});
  return d;
}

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
  d.delete_action = R(own_uid())
                        .label(k.action("delete"))
                        .confirm(k.action("delete", "confirm"))
                        .icon("trash")
                        .category(kDanger);
  d.rules.emplace("*", R(own_uid())
                           .label(k.action("edit"))
                           .description(k.action("edit", "description"))
                           .icon("edit")
                           .category(kContent));
  return d;
}

SchemaDecl read_cursor_schema() {
  const Keys k("readCursor");
  SchemaDecl d = start("readCursor", k, "visibility");
  d.fields = {
      {"discussionHash", F(FieldKind::Hash).required().ref_doc("discussion").label(k.field("discussionHash"))},
      {"lastReadTime", F(FieldKind::Number)
                           .required()
                           .label(k.field("lastReadTime"))
                           .description(k.field("lastReadTime", "description"))},
  };
  d.delete_action = R(own_uid()).label(k.action("delete"));
  d.rules.emplace("*", R(own_uid()).label(k.action("edit")));
  d.share = private_share(k);
  return d;
}

namespace {

// A free-form object field with a label and a description.
FieldDecl described_object(const Keys& k, const std::string& name) {
  return F(FieldKind::Object).label(k.field(name)).description(k.field(name, "description"));
}

}  // namespace

SchemaDecl app_state_schema() {
  const Keys k("appState");
  SchemaDecl d = start("appState", k, "devices");
  d.fields = {
      {"v", F(FieldKind::Number).required().label(k.field("v")).description(k.field("v", "description"))},
      {"app", text_field().required().label(k.field("app")).description(k.field("app", "description"))},
      {"settings", described_object(k, "settings")},
      {"groups", described_object(k, "groups")},
      {"layers", described_object(k, "layers")},
  };
  d.share = private_share(k);
  return d;
}

SchemaDecl host_state_schema() {
  const Keys k("hostState");
  SchemaDecl d = start("hostState", k, "device");
  auto fact = [&](const char* key) { return text_field().label(k.field(key)).description(k.field(key, "description")); };
  d.fields = {
      {"v", F(FieldKind::Number).required().label(k.field("v")).description(k.field("v", "description"))},
      {"hid", F(FieldKind::Hash).required().label(k.field("hid")).description(k.field("hid", "description"))},
      {"facts", F(FieldKind::Object)
                    .label(k.field("facts"))
                    .description(k.field("facts", "description"))
                    .properties({{"type", fact("factsType")},
                                 {"os", fact("factsOs")},
                                 {"name", fact("factsName")},
                                 {"version", fact("factsVersion")}})},
      {"groups", described_object(k, "groups")},
      {"settings", described_object(k, "settings")},
      {"status", described_object(k, "status")},
  };
  d.share = private_share(k);
  return d;
}

std::vector<SchemaDecl> builtin_schemas() {
  std::vector<SchemaDecl> all;
  all.reserve(16);
  all.push_back(profile_schema());
  all.push_back(discussion_schema());
  all.push_back(comment_schema());
  all.push_back(card_schema());
  all.push_back(channel_schema());
  all.push_back(video_post_schema());
  all.push_back(album_schema());
  all.push_back(playlist_schema());
  all.push_back(presentation_schema());
  all.push_back(invite_schema());
  all.push_back(subscription_schema());
  all.push_back(workspace_schema());
  all.push_back(workspace_public_schema());
  all.push_back(read_cursor_schema());
  all.push_back(app_state_schema());
  all.push_back(host_state_schema());
  return all;
}

}  // namespace backend
