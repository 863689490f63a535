// The builders every document type's declaration is written with: the
// texts of a type from the built-in catalogues, fields and rules built
// member by member, and the rule blocks many types share (editing the whole
// document, deleting it, handing it to another owner, rewriting who may
// write, members and item lists). Every text is taken from the catalogues
// when the declaration is built, one entry per language that has it.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "document-store/schema_decl.hpp"

namespace frame::schema_rules {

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

inline constexpr auto kContent = ActionCategory::Content;
inline constexpr auto kSettings = ActionCategory::Settings;
inline constexpr auto kAccess = ActionCategory::Access;
inline constexpr auto kDanger = ActionCategory::Danger;

inline Permission own_uid() { return Permission::field("uid"); }
inline Permission parent_uid() { return Permission::parent_field("uid"); }
inline Permission role(std::string r) { return Permission::role(std::move(r)); }
inline Permission either(std::vector<Permission> alternatives) { return Permission::any_of(std::move(alternatives)); }
// The owner, or a member with the role "admin".
inline Permission owner_or_admin() { return either({own_uid(), role("admin")}); }

// The texts of one type: every key starts with "schema.{type}.".
class Keys {
 public:
  explicit Keys(const std::string& type) : prefix_("schema." + type + ".") {}
  LabelMap text(const std::string& rest) const;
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

inline F text_field() { return F(FieldKind::String); }

// The same object shape as a stored file, without texts on its members.
FieldMap file_members(std::optional<uint64_t> name_max = std::nullopt, std::optional<uint64_t> type_max = std::nullopt);
// A stored file: an optional object with the required members `hash`,
// `name` and `type`, labelled `label`.
FieldDecl file_field(LabelMap label);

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

// A new declaration with the type's label, description and icon.
SchemaDecl start(const std::string& type, const Keys& k, std::optional<std::string> icon);

// Which of an action's own texts the page shows besides its label.
struct Texts {
  bool description = true;
  bool confirm = true;
};
inline constexpr Texts kDescribed{true, false};
inline constexpr Texts kConfirmed{false, true};

// The "*" rule: `allow` edits the whole document (action "edit").
R edit_rule(const Keys& k, Permission allow, Texts texts = kDescribed);
// The delete action of `allow` (action "delete").
R delete_rule(const Keys& k, Permission allow, Texts texts = {});
// The "uid" rule: the owner hands the document on (action
// "transferOwnership").
R transfer_rule(const Keys& k, Texts texts = {});
// The "write" rule: `allow` rewrites who may write, under the action
// `action`, always described.
R write_rule(const Keys& k, Permission allow, const std::string& action, std::string icon, ActionCategory category,
             bool confirm = false);

// `members` of a type with a member list: elements {userId, role}, kept
// over time in `table`.
FieldDecl members_field(const Keys& k, std::string table);
// The rules of `members`: admins manage, add and remove.
FieldRuleDecl members_rule(const Keys& k);

// The rules of an item array: `manage` (with its icon, where it has one)
// for the owner or an admin, adding for any member, removing for the owner
// or an admin.
struct ItemListRule {
  LabelMap manage;
  std::optional<std::string> manage_icon;
  LabelMap add;
  std::string add_icon;
  LabelMap remove;
};
FieldRuleDecl item_list_rule(ItemListRule rule);

// Shared with nobody but the owner's own devices.
SharePolicyDecl private_share(const Keys& k);

}  // namespace frame::schema_rules
