// The declaration of one document type, as the application builds it at
// start-up and registers it with the store: the shape of its documents
// (fields), its default write rules with the texts of their actions, and
// its sharing policy.
//
// The schema compiler turns `fields` into the type's JSON Schema, the
// capability map arranges the texts for the page, and the store renders the
// rules into the `write` map that documents carry. A declaration is built
// once and then only read; copies are deep.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cbor.hpp"
#include "document-store/permission.hpp"

namespace schema {

// A text in several languages: locale tag -> text, ordered by tag.
using LabelMap = std::map<std::string, std::string>;

// The kinds of value a field holds, in their serialised order.
enum class FieldKind { String, Number, Boolean, Uid, Hash, Date, Array, Object, Enum };
// "string", "number", "boolean", "uid", "hash", "date", "array", "object", "enum".
std::string_view field_kind_name(FieldKind kind);

// Where the page groups an action.
enum class ActionCategory { Content, Settings, Access, Danger };
// "content", "settings", "access", "danger".
std::string_view action_category_name(ActionCategory category);

// An array field whose elements' history is kept in a side table.
struct TemporalDecl {
  std::string table;  // the rendered side table
  std::string key;    // the element member that identifies an element
};

// An array field whose elements are the document's members.
struct MemberListDecl {
  std::string uid_key;                                // identity key inside each element
  std::optional<std::string> role_key;                // role key inside each element
  std::optional<std::vector<std::string>> roles;      // absent: "owner", "admin", "member"
};

struct FieldDecl;
// Field declarations by name, in ascending byte order of the names.
using FieldMap = std::map<std::string, FieldDecl>;

// What the elements of an array field are.
struct ItemsDecl {
  enum class Kind { None, Object, Single };
  Kind kind = Kind::None;
  FieldMap fields;                         // Object: the fields of each element
  std::shared_ptr<const FieldDecl> item;   // Single: what every element satisfies

  static ItemsDecl none() { return {}; }
  static ItemsDecl object(FieldMap fields);
  static ItemsDecl single(FieldDecl item);
};

struct FieldDecl {
  FieldKind kind = FieldKind::String;
  bool required = false;
  // Texts of the field in forms.
  std::optional<LabelMap> label;
  std::optional<LabelMap> description;
  std::optional<LabelMap> placeholder;
  std::optional<std::string> icon;
  // "string": limits in characters and a regular expression.
  std::optional<uint64_t> max_length;
  std::optional<uint64_t> min_length;
  std::optional<std::string> pattern;
  // "number": inclusive bounds.
  std::optional<double> minimum;
  std::optional<double> maximum;
  // "enum": the allowed texts, in declared order (every enum must carry them).
  std::optional<std::vector<std::string>> values;
  // "object": nested fields.
  std::optional<FieldMap> properties;
  // "array": what the elements are.
  ItemsDecl items;
  // "hash": the type of the document it points to (not validated).
  std::optional<std::string> ref_doc;
  std::optional<MemberListDecl> member_list;
  std::optional<TemporalDecl> temporal;
};

// One action that a permission allows, with the texts the page shows.
struct ActionDecl {
  permission::Permission allow;
  std::optional<LabelMap> label;
  std::optional<LabelMap> description;
  std::optional<LabelMap> confirm;
  std::optional<std::string> icon;
  std::optional<ActionCategory> category;
};

// The rule of one field path: who may change it, with the rule's own texts,
// and optional add and remove actions for array fields.
struct FieldRuleDecl {
  permission::Permission allow;
  std::optional<LabelMap> label;
  std::optional<LabelMap> description;
  std::optional<LabelMap> confirm;
  std::optional<std::string> icon;
  std::optional<ActionCategory> category;
  std::optional<ActionDecl> add;
  std::optional<ActionDecl> remove;
  std::optional<cbor::CborValue::Map> unless;  // field path -> expected value
  bool immutable = false;
};

// The rules for documents of another type whose parent is of this type.
struct ChildDecl {
  std::optional<ActionDecl> create;
  std::optional<ActionDecl> delete_action;  // the child's "$delete"
  std::map<std::string, FieldRuleDecl> rules;
};

enum class ShareRef { Parent, Target };
enum class ShareLicense { Srl, CcBy, Private };

struct SharePolicyDecl {
  std::optional<LabelMap> description;
  bool private_only = false;  // the owner's own devices only
  std::optional<ShareRef> ref;
  std::optional<ShareLicense> public_license;  // present: public under it
};

// A text in several languages from (language, text) pairs; a later pair of
// the same language replaces an earlier one.
LabelMap localized(std::initializer_list<std::pair<std::string, std::string>> pairs);

// An optional field of kind "enum" allowing `values`, in their order, with
// nothing else set.
FieldDecl enum_field(std::vector<std::string> values);

struct SchemaDecl {
  std::string type;  // the type name, the `_type` of its documents
  LabelMap label;
  std::optional<LabelMap> description;
  std::optional<std::string> icon;
  FieldMap fields;
  std::optional<ActionDecl> delete_action;          // "$delete"
  std::map<std::string, ChildDecl> children;        // "$child", by child type
  std::map<std::string, FieldRuleDecl> rules;       // field path -> rule
  std::optional<SharePolicyDecl> share;
};

}  // namespace schema
