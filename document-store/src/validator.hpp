// Write rules: whether one proposed write of a document (a creation, an edit
// or a deletion) is permitted for a writer, and the capability map that
// describes a type's actions to the page.
//
// Write rules are data that documents carry. A document's own `write` map
// governs its edits and its deletion; a parent's `write` map governs, under
// `$child` and the child's type, the creation, deletion and edits of its
// children. validate_write changes nothing: it returns every refusal it
// finds, in the order found, and the write is permitted exactly when the
// list is empty. Peers evaluate the same rules, so the messages and their
// order are part of the contract.
//
// Two guards beyond the plain rule walk:
// - the writer must be a 32-byte identity; any other length (the one-byte
//   "*" wildcard of share visibility, a prefix of an identity, nothing) is
//   refused before any rule or hook sees it;
// - an edit that gives a document a parent, or moves it to another parent,
//   must also pass the new parent's `$create` rule for the document's type,
//   so nobody can hang a document under a parent without its consent.
//
// "Asynchronous" steps (fetching the parent, asking the hook) are plain
// blocking calls here, as everywhere in this tree: callbacks may block.
//
// Thread safety: no state and no locks; the hook and the fetch callback are
// called on the caller's thread and must be callable from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "document-store/domain.hpp"
#include "document-store/permission.hpp"
#include "document-store/schema_decl.hpp"
#include "document-store/store_error.hpp"

namespace validator {

using base::Bytes;
using base::ByteView;
using cbor::CborValue;
using domain::Document;
using permission::Permission;
using store::WriteRuleViolation;

// Length of every writer identity the rules accept.
inline constexpr std::size_t kWriterIdLength = 32;

// What resolving one permission gives.
struct PermissionResolution {
  enum class Kind { Anyone, Nobody, Identities, Error };
  Kind kind = Kind::Nobody;
  std::vector<Bytes> identities;  // Identities
  std::string error;              // Error: the refusal's message

  static PermissionResolution anyone() { return {Kind::Anyone, {}, {}}; }
  static PermissionResolution nobody() { return {Kind::Nobody, {}, {}}; }
  static PermissionResolution of(std::vector<Bytes> ids) { return {Kind::Identities, std::move(ids), {}}; }
  static PermissionResolution failure(std::string text) { return {Kind::Error, {}, std::move(text)}; }
  bool operator==(const PermissionResolution&) const = default;
};

// The context of one permission check. The documents are borrowed for the
// duration of the check.
struct WriteContext {
  const Document* doc = nullptr;      // where field paths and roles are resolved
  const Document* new_doc = nullptr;  // the proposed version, when there is one
  const Document* parent = nullptr;   // the parent, when known
  Bytes writer;
  bool is_create = false;
  bool is_delete = false;

  static WriteContext make(ByteView writer, const Document* parent, const Document& doc, const Document* new_doc,
                           bool is_create, bool is_delete);
};

// An optional resolver asked before the built-in resolution; an answer is
// final, nothing lets the built-in rules decide.
class PermissionHook {
 public:
  virtual ~PermissionHook() = default;
  virtual std::optional<PermissionResolution> resolve(const Permission& permission, const WriteContext& context) = 0;
};

// What the caller hands to validate_write besides the documents.
struct RuleContext {
  // A parent already at hand; used instead of fetching.
  std::optional<Document> parent;
  // Finds a document by the bytes of a `parent` field; nothing when absent.
  std::function<std::optional<Document>(ByteView parent_id)> fetch_parent;
  std::shared_ptr<PermissionHook> hook;
};

enum class ChangeType { Set, Delete, ArrayAdd, ArrayRemove };
// "Set", "Delete", "ArrayAdd", "ArrayRemove".
std::string_view change_type_name(ChangeType type);

struct FieldChange {
  std::string path;  // "a", "a.b", or "a[3]" (old index for removals, new for additions)
  ChangeType type;
  bool operator==(const FieldChange&) const = default;
};

// The changes from `old_value` to `new_value`: maps key by key (a repeated
// key counts once, by its first entry), arrays as sets of values (elements
// are not descended into; reordering is no change), anything else as Set.
std::vector<FieldChange> diff_changes(const CborValue& old_value, const CborValue& new_value);

// True when `condition` is a map whose every entry names a dotted path
// ("^" first: in the parent) holding a value equal to the entry's value.
// An empty map holds; a non-map never does.
bool condition_holds(const CborValue& condition, const Document& doc, const Document* parent);

// The built-in meaning of every permission but the alternatives form.
PermissionResolution check_builtin(const Permission& permission, const WriteContext& context);
// The hook first (when given), then alternatives one by one, then the
// built-in meaning.
PermissionResolution resolve_permission(PermissionHook* hook, const Permission& permission,
                                        const WriteContext& context);

// Whether the writer passes one permission; a refusal may carry a message.
struct PermissionCheck {
  bool allowed = false;
  std::optional<std::string> error;
};
PermissionCheck check_permission(const Permission& permission, const WriteContext& context, PermissionHook* hook);

// The rule governing an edited path: the path, then for "p[i]" the keys
// "p[*]" and "p", then each shorter dotted prefix of the whole path, then
// "*". Nothing when none yields a rule.
std::optional<permission::FieldRule> lookup_rule(const CborValue& rules, std::string_view path);

// Judges one write. `old_doc` and `new_doc` may each be null: both given is
// an edit, only new a creation, only old a deletion. `rules` is the map to
// judge a document without a parent by (the stored version's `write` map,
// or an empty map); a document with a parent is judged by its parent's
// `$child` rules.
std::vector<WriteRuleViolation> validate_write(const Document* old_doc, const Document* new_doc,
                                               const CborValue& rules, ByteView writer, const RuleContext& context);

// The store's text for a refusal list: the violations in order, each as
// "path: message" (the message alone when the path is empty), joined by "; ".
std::string join_violations(const std::vector<WriteRuleViolation>& violations);

// ---- Capability map ---------------------------------------------------------

struct TypeMeta {
  schema::LabelMap label;
  std::optional<schema::LabelMap> description;
  std::optional<std::string> icon;
};

struct FieldView {
  std::optional<schema::LabelMap> label;
  std::optional<schema::LabelMap> description;
  std::optional<schema::LabelMap> placeholder;
  std::optional<std::string> icon;
  std::optional<schema::TemporalDecl> temporal;
};

struct CapabilityEntry {
  std::string key;
  schema::LabelMap label;  // the declared label, or {"en": key}
  std::optional<schema::LabelMap> description;
  std::optional<schema::LabelMap> confirm;
  std::optional<std::string> icon;
  std::optional<schema::ActionCategory> category;
};

struct TypeCapabilities {
  std::string name;
  TypeMeta meta;
  std::optional<schema::SharePolicyDecl> share;
  std::map<std::string, FieldView> fields;  // ascending name order
  std::vector<CapabilityEntry> actions;
};

// The type's texts, field views and actions in this order: "$delete"; per
// child type (ascending) "$child.T.$create", "$child.T.$delete",
// "$child.T.<path>" per path rule; per own path rule (ascending) "<path>",
// "<path>.add", "<path>.remove".
TypeCapabilities capability_map(const schema::SchemaDecl& decl);

}  // namespace validator
