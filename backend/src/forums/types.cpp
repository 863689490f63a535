/*
 * Builds the schema declarations of the three forum document types, plus two helpers for CBOR
 * maps. The small helpers in the unnamed namespace make field and rule declarations, and each
 * schema function assembles them into a fresh SchemaDecl. Fields and write rules are joined only
 * by their path strings, so a field added to `fields` must also be named in one of the rule loops.
 * Posts and comments split their fields between author-editable and immutable, while a follow is
 * immutable throughout.
 */
#include "forums/types.hpp"

namespace forums {

namespace {

using schema::ActionCategory;
using schema::FieldDecl;
using schema::FieldKind;
using schema::FieldRuleDecl;
using schema::LabelMap;
using schema::SchemaDecl;
using schema::localized;

// Every other field helper starts here; a field is optional unless the caller passes true.
FieldDecl field(FieldKind kind, bool required = false) {
  FieldDecl f;
  f.kind = kind;
  f.required = required;
  return f;
}

// Takes the declaration by value and hands it back, so it can wrap any of the other helpers inside
// a field list.
FieldDecl labelled(FieldDecl f, LabelMap label) {
  f.label = std::move(label);
  return f;
}

// An absent `min` declares no lower bound, which is different from a minimum of 1: a post title is
// declared as 1 to 300, while a follow's title has only the upper limit of 120.
FieldDecl text(bool required, std::optional<uint64_t> min, uint64_t max) {
  FieldDecl f = field(FieldKind::String, required);
  f.min_length = min;
  f.max_length = max;
  return f;
}

// For a hash that points at another document, with `type` naming the document type it refers to.
// Forum keys use plain `field` instead, because they are digests of the forum's description and
// not document hashes.
FieldDecl hash_of(std::string type, bool required = false) {
  FieldDecl f = field(FieldKind::Hash, required);
  f.ref_doc = std::move(type);
  return f;
}

// Only the author writes, and never again after the creation.
FieldRuleDecl fixed_by_author() {
  FieldRuleDecl r;
  r.allow = permission::Permission::field("uid");
  r.immutable = true;
  return r;
}

// The author edits, under the page's edit action.
FieldRuleDecl edited_by_author(LabelMap label) {
  FieldRuleDecl r;
  r.allow = permission::Permission::field("uid");
  r.label = std::move(label);
  r.icon = "edit";
  r.category = ActionCategory::Content;
  return r;
}

LabelMap forum_label() { return localized({{"en", "Forum"}, {"fi", "Foorumi"}}); }
LabelMap license_label() { return localized({{"en", "License"}, {"fi", "Lisenssi"}}); }
LabelMap withdrawn_label() { return localized({{"en", "Withdrawn"}, {"fi", "Peruttu"}}); }

}  // namespace

SchemaDecl forum_follow_schema() {
  SchemaDecl d;
  d.type = "forumFollow";
  d.label = localized({{"en", "Followed forum"}});
  d.description = localized({{"en", "A public forum this identity follows"}});
  d.fields = {
      {"forum", field(FieldKind::Hash, true)},
      {"title", text(true, std::nullopt, 120)},
      {"description", text(false, std::nullopt, 1000)},
      {"license", field(FieldKind::Hash, true)},
      {"followedAt", field(FieldKind::Number)},
  };
  // The list covers all five fields, so a follow cannot be edited after creation; changing one
  // means deleting it and creating another.
  for (const char* path : {"forum", "title", "description", "license", "followedAt"})
    d.rules.emplace(path, fixed_by_author());
  // Initialised by position: the permission comes first and the other five members stay empty, so
  // the order of ActionDecl's members matters here. Only the owner may delete the follow.
  d.delete_action = schema::ActionDecl{permission::Permission::field("uid"), {}, {}, {}, {}, {}};
  schema::SharePolicyDecl share;
  // Keeps the follow from being shared beyond its owner, unlike posts and comments, which set no
  // share policy in their schemas.
  share.private_only = true;
  share.description = localized({{"en", "Followed forums are private to the owner; sync across their devices"}});
  d.share = std::move(share);
  return d;
}

SchemaDecl forum_post_schema() {
  SchemaDecl d;
  d.type = "forumPost";
  d.label = localized({{"en", "Forum post"}, {"fi", "Foorumiviesti"}});
  d.description = localized({{"en", "A post in a public forum"}});
  d.icon = "forum";
  FieldDecl forum = labelled(field(FieldKind::Hash, true), forum_label());
  forum.description = localized({{"en", "Forum key: sha256 of the canonical {title, description, license}"}});
  d.fields = {
      {"forum", std::move(forum)},
      {"license", labelled(field(FieldKind::Hash, true), license_label())},
      {"crossOf", labelled(hash_of("forumPost"), localized({{"en", "Cross-post of"}, {"fi", "Ristiinjulkaisu"}}))},
      {"title", labelled(text(true, 1, 300), localized({{"en", "Title"}, {"fi", "Otsikko"}}))},
      {"body", labelled(text(false, std::nullopt, 40000), localized({{"en", "Text"}, {"fi", "Teksti"}}))},
      {"withdrawn", labelled(field(FieldKind::Boolean), withdrawn_label())},
  };
  const LabelMap edit = localized({{"en", "Edit post"}, {"fi", "Muokkaa viestiä"}});
  // `withdrawn` is editable like the text, since withdrawing a post is an ordinary edit by its
  // author.
  for (const char* path : {"title", "body", "withdrawn"}) d.rules.emplace(path, edited_by_author(edit));
  // Fixing these keeps a post in the forum, and under the licence, it was created with.
  for (const char* path : {"forum", "license", "crossOf"}) d.rules.emplace(path, fixed_by_author());
  return d;
}

SchemaDecl forum_comment_schema() {
  SchemaDecl d;
  d.type = "forumComment";
  d.label = localized({{"en", "Forum comment"}, {"fi", "Foorumikommentti"}});
  d.description = localized({{"en", "A comment on a forum post"}});
  d.icon = "chat";
  d.fields = {
      {"forum", labelled(field(FieldKind::Hash, true), forum_label())},
      {"license", labelled(field(FieldKind::Hash, true), license_label())},
      {"post", labelled(hash_of("forumPost", true), localized({{"en", "Post"}, {"fi", "Viesti"}}))},
      {"replyTo", labelled(hash_of("forumComment"), localized({{"en", "Reply to"}, {"fi", "Vastaus"}}))},
      {"body", labelled(text(true, 1, 10000), localized({{"en", "Comment"}, {"fi", "Kommentti"}}))},
      {"withdrawn", labelled(field(FieldKind::Boolean), withdrawn_label())},
  };
  const LabelMap edit = localized({{"en", "Edit comment"}, {"fi", "Muokkaa kommenttia"}});
  for (const char* path : {"body", "withdrawn"}) d.rules.emplace(path, edited_by_author(edit));
  // `post` and `replyTo` are fixed too, so a comment cannot be moved to another thread once others
  // have answered it.
  for (const char* path : {"forum", "license", "post", "replyTo"}) d.rules.emplace(path, fixed_by_author());
  return d;
}

cbor::CborValue public_share() {
  cbor::CborValue::Map m;
  m.emplace_back(cbor::CborValue::text("public"), cbor::CborValue::map());
  return cbor::CborValue::map(std::move(m));
}

cbor::CborValue::Map map_from_pairs(std::vector<std::pair<std::string, cbor::CborValue>> pairs) {
  return cbor::cbor_map_from_pairs(std::move(pairs));
}

}  // namespace forums
