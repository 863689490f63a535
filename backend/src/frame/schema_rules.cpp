/*
 * Assembles the declaration parts that document types share from the F and R builders, with texts
 * looked up through Keys. The edit, delete, transfer and write rules start from the local action
 * helper and return R, so a caller can go on chaining before it converts to a FieldRuleDecl or
 * ActionDecl. members_field and members_rule describe the same list, one its shape and the other
 * its permissions.
 */
#include "frame/schema_rules.hpp"

#include <utility>

#include "i18n/catalog.hpp"

namespace frame::schema_rules {

// For type "note", field("title") arrives here as "field.title.label" and looks up
// "schema.note.field.title.label".
LabelMap Keys::text(const std::string& rest) const { return i18n::translations(prefix_ + rest); }

FieldMap file_members(std::optional<uint64_t> name_max, std::optional<uint64_t> type_max) {
  F name = text_field().required();
  F type = text_field().required();
  // Without a bound max_length is left untouched, which is the case for file_field.
  if (name_max) name.max(*name_max);
  if (type_max) type.max(*type_max);
  return {{"hash", F(FieldKind::Hash).required()}, {"name", name}, {"type", type}};
}

// The object is not marked required though its members are: a file may be absent, but one that is
// given needs all three.
FieldDecl file_field(LabelMap label) { return F(FieldKind::Object).label(std::move(label)).properties(file_members()); }

SchemaDecl start(const std::string& type, const Keys& k, std::optional<std::string> icon) {
  SchemaDecl d;
  d.type = type;
  d.label = k.text("label");
  d.description = k.text("description");
  d.icon = std::move(icon);
  return d;
}

namespace {

// An action with its label and the texts `texts` asks for.
R action(const Keys& k, Permission allow, const std::string& name, Texts texts) {
  R r(std::move(allow));
  r.label(k.action(name));
  // Optional texts are looked up only when asked for, so a type without them passes Texts that
  // leave them out.
  if (texts.description) r.description(k.action(name, "description"));
  if (texts.confirm) r.confirm(k.action(name, "confirm"));
  return r;
}

}  // namespace

R edit_rule(const Keys& k, Permission allow, Texts texts) {
  return action(k, std::move(allow), "edit", texts).icon("edit").category(kContent);
}

R delete_rule(const Keys& k, Permission allow, Texts texts) {
  return action(k, std::move(allow), "delete", texts).icon("trash").category(kDanger);
}

R transfer_rule(const Keys& k, Texts texts) {
  // The permission is fixed to the owner; unlike in the rules above, the caller cannot widen it.
  return action(k, own_uid(), "transferOwnership", texts).icon("swap-horiz").category(kDanger);
}

R write_rule(const Keys& k, Permission allow, const std::string& name, std::string icon, ActionCategory category,
             bool confirm) {
  return action(k, std::move(allow), name, Texts{true, confirm}).icon(std::move(icon)).category(category);
}

FieldDecl members_field(const Keys& k, std::string table) {
  // The roles appear both as the enum's values and in member_list, so a new role has to be added
  // to both.
  return F(FieldKind::Array)
      .label(k.field("members"))
      .object_items({{"userId", F(FieldKind::Uid).required().label(k.field("membersUserId"))},
                     {"role", F(FieldKind::Enum).values({"admin", "member"}).label(k.field("membersRole"))}})
      .member_list({"admin", "member"})
      .temporal(std::move(table));
}

FieldRuleDecl members_rule(const Keys& k) {
  // The nested rules convert to ActionDecl, which carries permission, texts, icon and category but
  // no add or remove of its own.
  return R(role("admin"))
      .label(k.action("manageMembers"))
      .icon("people")
      .category(kAccess)
      .add(R(role("admin")).label(k.action("addMember")).icon("person-add").category(kAccess))
      .remove(R(role("admin")).label(k.action("removeMember")).icon("person-remove").category(kAccess));
}

FieldRuleDecl item_list_rule(ItemListRule rule) {
  R manage(owner_or_admin());
  manage.label(std::move(rule.manage)).category(kContent);
  if (rule.manage_icon) manage.icon(std::move(*rule.manage_icon));
  return manage
      .add(R(either({own_uid(), role("admin"), role("member")}))
               .label(std::move(rule.add))
               .icon(std::move(rule.add_icon))
               .category(kContent))
      .remove(R(owner_or_admin()).label(std::move(rule.remove)).icon("remove").category(kContent));
}

SharePolicyDecl private_share(const Keys& k) {
  SharePolicyDecl s;
  s.private_only = true;
  s.description = k.text("share.description");
  return s;
}

}  // namespace frame::schema_rules
