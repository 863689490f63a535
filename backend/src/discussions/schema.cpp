/*
 * Declares discussions and comments as plain data: the fields with their limits, then who may
 * change, create or delete what. A comment's terms appear in three places, as the child of a
 * discussion, as the child of another comment, and as a document of its own, so a change to who
 * may edit or delete comments has to be weighed in each. Every call builds a fresh declaration.
 */
#include "discussions/schema.hpp"

#include "frame/schema_rules.hpp"

namespace discussions {

using namespace frame::schema_rules;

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
  d.rules.emplace("*", edit_rule(k, either({parent_uid(), role("admin")})));
  d.rules.emplace("uid", transfer_rule(k));
  d.delete_action = delete_rule(k, either({parent_uid(), role("admin")}));
  d.rules.emplace("members", members_rule(k));
  // The settings have a rule of their own that names the admin role alone, where the `*` rule
  // above also accepts parent_uid().
  d.rules.emplace("settings",
                  R(role("admin")).label(k.action("changeSettings")).icon("settings").category(kSettings));
  ChildDecl comment;
  comment.create = R(either({role("admin"), role("member")}))
                       .label(k.action("addComment"))
                       .description(k.action("addComment", "description"))
                       .icon("chat")
                       .category(kContent);
  comment.rules.emplace("*", R(own_uid()).label(k.action("editComment")));
  // Deleting is open to more people than editing: the edit rule names own_uid() only, while
  // parent_uid() and admins may remove a comment as well.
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
  d.delete_action = delete_rule(k, own_uid());
  // Replies use the child name `comment` too, but on other terms than comments placed under a
  // discussion. No role is named here, since the `members` field is declared on the discussion and
  // not on a comment.
  ChildDecl reply;
  reply.create = R(Permission::any())
                     .label(k.action("reply"))
                     .description(k.action("reply", "description"))
                     .icon("reply")
                     .category(kContent);
  // A reply is its author's: anyone may answer, but only the author rewrites
  // a reply, and the author or the answered comment's author removes it.
  reply.rules.emplace("*", R(own_uid()).label(k.action("editReply")));
  reply.delete_action = R(either({own_uid(), parent_uid()})).label(k.action("delete")).icon("trash").category(kDanger);
  d.children.emplace("comment", std::move(reply));
  d.rules.emplace("*", edit_rule(k, own_uid()));
  // Has the same condition as the `*` rule, but its own entry gives the permission change a
  // separate label, icon and category.
  d.rules.emplace("write", write_rule(k, own_uid(), "changePermissions", "lock", kSettings));
  return d;
}

}  // namespace discussions
