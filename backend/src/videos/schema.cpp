/*
 * Builds the schema declarations for channels, video posts and subscriptions. Each function starts
 * a declaration with its own Keys, which supply the labels, then fills in fields, the delete
 * action and rules, and returns it by value, so calls share no state. A channel declares who may
 * add, edit and delete the posts under it, and a post does the same for its discussions.
 */
#include "videos/schema.hpp"

#include "frame/schema_rules.hpp"

namespace videos {

using namespace frame::schema_rules;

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
  d.delete_action = delete_rule(k, owner_or_admin());
  ChildDecl video;
  // Creating a post is open to more users than changing it: the member role appears here, but not
  // in the delete action or the edit rule below.
  video.create = R(either({own_uid(), role("admin"), role("member")}))
                     .label(k.action("addVideo"))
                     .description(k.action("addVideo", "description"))
                     .icon("video-add")
                     .category(kContent);
  video.delete_action = R(either({parent_uid(), role("admin")})).label(k.action("deleteVideo"));
  video.rules.emplace("*", R(parent_uid()).label(k.action("editVideo")));
  d.children.emplace("videoPost", std::move(video));
  d.rules.emplace("*", edit_rule(k, owner_or_admin()));
  // Besides the "*" rule, uid, write and members get rules of their own. The uid one governs the
  // edit that channel.update makes when it hands the channel to a new owner.
  d.rules.emplace("uid", transfer_rule(k));
  d.rules.emplace("write", write_rule(k, own_uid(), "changePermissions", "shield", kAccess));
  d.rules.emplace("members", members_rule(k));
  return d;
}

SchemaDecl video_post_schema() {
  const Keys k("videoPost");
  SchemaDecl d = start("videoPost", k, "video");
  // The video starts from the same file_members(256, 64) as bannerImage and adds duration and
  // resolution. The map is moved into the field list below, so additions must come before that.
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
  d.delete_action = delete_rule(k, own_uid());
  ChildDecl discussion;
  discussion.create = R(own_uid())
                          .label(k.action("createDiscussion"))
                          .description(k.action("createDiscussion", "description"))
                          .icon("chat")
                          .category(kContent);
  discussion.delete_action = R(parent_uid()).label(k.action("deleteDiscussion"));
  discussion.rules.emplace("*", R(parent_uid()).label(k.action("editDiscussion")));
  d.children.emplace("discussion", std::move(discussion));
  d.rules.emplace("*", edit_rule(k, own_uid()));
  return d;
}

SchemaDecl subscription_schema() {
  const Keys k("subscription");
  SchemaDecl d = start("subscription", k, "notifications");
  // The SQL in video_lists.hpp reads this field as $.channelHash.__buf; renaming it here alone
  // would make subscription.check find nothing.
  d.fields = {{"channelHash", F(FieldKind::Hash).required().ref_doc("channel").label(k.field("channelHash"))}};
  d.delete_action = delete_rule(k, own_uid(), kDescribed);
  d.share = private_share(k);
  return d;
}

}  // namespace videos
