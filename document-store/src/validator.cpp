/*
 * Decides whether a writer may create, edit or delete a document and returns the refusals as a
 * list of violations, which stays empty when nothing is refused. validate_write hands the call to
 * Judge, which branches on which of the two versions exist and whether the governing one names a
 * parent. An edit is first turned into field changes, and each change is matched to a rule and
 * then to a permission. Permissions resolve to a set of identities, to anyone, to nobody or to an
 * error, and the writer is compared with that result. The last part is separate: it flattens a
 * schema declaration into labelled fields and actions.
 */
#include "validator.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/hex.hpp"

namespace validator {

namespace {

using permission::FieldRule;

// Follows a dotted path through maps by text keys (first entry of each).
const CborValue* walk_path(const CborValue& root, std::string_view path) {
  // Borrows from root throughout, so the result is valid only as long as root is. For "a.b" the
  // first pass takes "a" and sets start to 2; the second finds no further dot, takes "b" and
  // returns it. A scalar or array met before the last segment gives nullptr, since arrays are not
  // indexed here.
  const CborValue* cur = &root;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string_view segment = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!cur->is_map()) return nullptr;
    cur = cur->get(segment);
    if (!cur) return nullptr;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

// A byte string, or an array of byte strings, as identities.
std::optional<std::vector<Bytes>> identities_at(const CborValue* v) {
  if (!v) return std::nullopt;
  if (const Bytes* b = v->as_bytes()) return std::vector<Bytes>{*b};
  if (const auto* a = v->as_array()) {
    std::vector<Bytes> out;
    out.reserve(a->size());
    for (const auto& e : *a) {
      const Bytes* b = e.as_bytes();
      // One element that is not a byte string voids the whole list, so the caller reports an error
      // instead of matching against part of it. An empty array is still a valid, empty list that
      // matches nobody.
      if (!b) return std::nullopt;
      out.push_back(*b);
    }
    return out;
  }
  return std::nullopt;
}

// The members array for role and requirement checks: `members` when the
// document has it, else `signers`; nullptr when that is missing or no array.
const CborValue::Array* member_array(const Document& doc) {
  const CborValue* field = doc.get("members");
  if (!field) field = doc.get("signers");
  return field ? field->as_array() : nullptr;
}

// A member's identity: the first of uid, userId, id holding a byte string.
const Bytes* member_identity(const CborValue& member) {
  for (const char* key : {"uid", "userId", "id"}) {
    const CborValue* v = member.get(key);
    if (v && v->is_bytes()) return v->as_bytes();
  }
  return nullptr;
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The dot test keeps sibling names apart: "share.x" is under "share", but "shared" is not.
bool is_under(std::string_view path, std::string_view field) {
  return path == field || (path.size() > field.size() && starts_with(path, field) && path[field.size()] == '.');
}

// Counts without overlap, as the search resumes behind each hit. The word must not be empty,
// because the position would then never advance and the loop would not end.
std::size_t count_occurrences(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + word.size())) ++n;
  return n;
}

// The map is static so that as_rules can return a reference that outlives the call.
const CborValue& empty_map() {
  static const CborValue empty = CborValue::map();
  return empty;
}

// Rule maps reach the look-ups only as maps.
const CborValue& as_rules(const CborValue& rules) { return rules.is_map() ? rules : empty_map(); }

// Appends one change for each difference, with prefix as the path so far. From {a:{b:1}} to
// {a:{b:2}, c:{d:1}} it gives Set "a.b" and Set "c": maps present on both sides are descended
// into, while a key found on one side only is reported once at its own path, without its contents.
void diff_into(const CborValue& a, const CborValue& b, const std::string& prefix, std::vector<FieldChange>& out) {
  if (a == b) return;
  const auto* aa = a.as_array();
  const auto* ba = b.as_array();
  if (aa && ba) {
    for (std::size_t i = 0; i < aa->size(); ++i) {
      // Elements are matched by value, not by position. From [1,2] to [2,3] this gives ArrayRemove
      // at [0] and ArrayAdd at [1], so a removal carries its index in the old array and an
      // addition its index in the new one.
      if (std::find(ba->begin(), ba->end(), (*aa)[i]) == ba->end()) {
        out.push_back({prefix + "[" + std::to_string(i) + "]", ChangeType::ArrayRemove});
      }
    }
    for (std::size_t i = 0; i < ba->size(); ++i) {
      if (std::find(aa->begin(), aa->end(), (*ba)[i]) == aa->end()) {
        out.push_back({prefix + "[" + std::to_string(i) + "]", ChangeType::ArrayAdd});
      }
    }
    return;
  }
  const auto* am = a.as_map();
  const auto* bm = b.as_map();
  if (am && bm) {
    auto child = [&](const std::string& key) { return prefix.empty() ? key : prefix + "." + key; };
    std::unordered_set<std::string> seen;
    for (const auto& [k, v] : *am) {
      const std::string* key = k.as_text();
      // A repeated key means its first entry only, as everywhere else.
      if (!key || !seen.insert(*key).second) continue;
      const CborValue* other = b.get(*key);
      if (!other) {
        out.push_back({child(*key), ChangeType::Delete});
      } else {
        diff_into(v, *other, child(*key), out);
      }
    }
    // seen already holds the text keys of the old map, so what passes here is new. A second set
    // catches keys repeated within the new map.
    std::unordered_set<std::string> added;
    for (const auto& [k, v] : *bm) {
      const std::string* key = k.as_text();
      if (!key || seen.count(*key) || !added.insert(*key).second) continue;
      out.push_back({child(*key), ChangeType::Set});
    }
    return;
  }
  // Reached when the two values differ and are neither two arrays nor two maps. A scalar that
  // becomes a map is therefore one Set on the whole field, and prefix is empty only when the roots
  // themselves are of this sort.
  out.push_back({prefix, ChangeType::Set});
}

// The walk of one validate_write call.
class Judge {
 public:
  // Copies the writer's bytes but keeps only a reference to the context, which must outlive the
  // Judge.
  Judge(ByteView writer, const RuleContext& context) : writer_(writer.begin(), writer.end()), context_(context) {}

  // Good for one call per object, since the collected violations are moved out on return. The move
  // is spelled out because returning a member by name would copy it.
  std::vector<WriteRuleViolation> run(const Document* old_doc, const Document* new_doc, const CborValue& rules) {
    if (!old_doc && !new_doc) {
      add("", "No document provided");
      return std::move(out_);
    }
    if (writer_.size() != kWriterIdLength) {
      add("", "Writer identity must be " + std::to_string(kWriterIdLength) + " bytes, got " +
                  std::to_string(writer_.size()));
      return std::move(out_);
    }
    // The stored version, when there is one, picks the branch. An edit that drops or swaps the
    // parent is thus still judged by the rules of the parent it had, and not by the rules passed
    // in.
    const Document& subject = old_doc ? *old_doc : *new_doc;
    if (const Bytes* parent_id = parent_bytes(subject)) {
      child_path(old_doc, new_doc, *parent_id);
    } else if (old_doc && !new_doc) {
      root_delete(*old_doc, as_rules(rules));
    } else if (!old_doc) {
      create_fields(*new_doc, as_rules(rules), known_parent());
    } else {
      edit(*old_doc, *new_doc, as_rules(rules), known_parent(), /*child_mode=*/false);
    }
    // Runs after either kind of edit and adds to what that edit already reported; a creation or
    // deletion has only one version and skips it.
    if (old_doc && new_doc) check_new_parent(*old_doc, *new_doc);
    return std::move(out_);
  }

 private:
  Bytes writer_;
  const RuleContext& context_;
  std::vector<WriteRuleViolation> out_;

  void add(std::string path, std::string message) { out_.push_back({std::move(path), std::move(message)}); }

  // The bytes of the first `parent` entry when it is a byte string.
  static const Bytes* parent_bytes(const Document& doc) {
    const CborValue* p = doc.get("parent");
    return p ? p->as_bytes() : nullptr;
  }

  const Document* known_parent() const { return context_.parent ? &*context_.parent : nullptr; }

  // Runs the permission check; on a denial appends its error text or the
  // default message. True when allowed.
  bool permitted(const Permission& p, const WriteContext& ctx, const std::string& path,
                 const std::string& default_message) {
    PermissionCheck check = check_permission(p, ctx, context_.hook.get());
    if (check.allowed) return true;
    add(path, check.error ? *check.error : default_message);
    return false;
  }

  void root_delete(const Document& old_doc, const CborValue& rules) {
    auto del = permission::delete_permission(rules);
    if (!del) {
      add("", "No $delete rule - deletion not allowed");
      return;
    }
    // The stored document is the one that field and role permissions are read from, and there is
    // no new version to pass.
    WriteContext ctx = WriteContext::make(writer_, known_parent(), old_doc, nullptr, false, true);
    permitted(*del, ctx, "", "Not allowed to delete this document");
  }

  // The field loop of a creation.
  void create_fields(const Document& new_doc, const CborValue& rules, const Document* parent) {
    static const char* const kSkipped[] = {"uid", "time", "hash", "write", "share", "_type", "parent"};
    // The new document stands in as ctx.doc because nothing is stored yet, so a field or role
    // permission is answered from the content being created.
    WriteContext ctx = WriteContext::make(writer_, parent, new_doc, &new_doc, true, false);
    std::unordered_set<std::string> seen;
    for (const auto& [k, v] : new_doc.entries()) {
      const std::string* key = k.as_text();
      if (!key || !seen.insert(*key).second) continue;
      // These keys need no rule at creation, which is why deny by default does not apply to them
      // here.
      if (std::find(std::begin(kSkipped), std::end(kSkipped), *key) != std::end(kSkipped)) continue;
      // A rule for the exact key wins, and "*" is consulted only when there is none. Creation
      // looks at top-level keys alone, so the longer fallback chain of lookup_rule is not needed.
      auto rule = permission::field_rule(rules, *key);
      if (!rule) rule = permission::field_rule(rules, "*");
      if (!rule) {
        add(*key, "No rule found for path (deny by default)");
        continue;
      }
      if (!rule->allow) continue;
      permitted(*rule->allow, ctx, *key, "Not allowed to set this field");
    }
  }

  void edit(const Document& old_doc, const Document& new_doc, const CborValue& rules, const Document* parent,
            bool child_mode) {
    // Permissions are read from the old version. An edit that adds its writer to the members array
    // cannot rely on that same addition to be allowed, since the role check still sees the stored
    // array.
    WriteContext ctx = WriteContext::make(writer_, parent, old_doc, &new_doc, false, false);
    for (const FieldChange& change : diff_changes(old_doc.value(), new_doc.value())) {
      // The child's rules were picked by its stored `_type`, so a new type would leave the
      // document judged under rules that no longer belong to it.
      if (child_mode && (change.path == "type" || change.path == "_type")) {
        add(change.path, change.path + " is immutable");
        continue;
      }
      if (is_under(change.path, "share")) continue;
      // Counts the word in the whole path: "write.write.title" has two and goes on to the rule
      // look-up, while "write.write.write" has three and is refused before any rule is consulted.
      if (!child_mode && is_under(change.path, "write") && count_occurrences(change.path, "write") >= 3) {
        add(change.path, "Meta-rule depth limit exceeded (max 2 levels of 'write')");
        continue;
      }
      auto rule = lookup_rule(rules, change.path);
      if (!rule) {
        add(change.path, "No rule found for path (deny by default)");
        continue;
      }
      check_change(change, *rule, ctx);
    }
  }

  // The order matters: immutability is settled first, then the `unless` condition, and only then
  // the permission, so neither of the first two can be overridden by a permission that would allow
  // the writer. At most one violation is added for each change.
  void check_change(const FieldChange& change, const FieldRule& rule, const WriteContext& ctx) {
    if (rule.immutable && !ctx.is_create) {
      add(change.path, "Field is immutable");
      return;
    }
    const Permission* permission = nullptr;
    const CborValue* condition = nullptr;
    // A specific add or remove rule replaces both the permission and the condition of the general
    // one. If it has no `unless`, the general `unless` is not applied in its place. The pointers
    // borrow from rule, which the caller keeps alive during the check.
    auto take = [&](const std::optional<permission::ConditionedPermission>& specific) {
      if (specific) {
        permission = &specific->permission;
        condition = specific->unless ? &*specific->unless : nullptr;
      } else {
        permission = rule.allow ? &*rule.allow : nullptr;
        condition = rule.unless ? &*rule.unless : nullptr;
      }
    };
    switch (change.type) {
      case ChangeType::Set:
      case ChangeType::Delete:
        take(std::nullopt);
        break;
      case ChangeType::ArrayAdd:
        take(rule.add);
        break;
      case ChangeType::ArrayRemove:
        take(rule.remove);
        break;
    }
    if (!permission) {
      add(change.path, "No permission specified for change type " + std::string(change_type_name(change.type)));
      return;
    }
    if (condition) {
      // The condition is tested on the document as it would be after the change, while the
      // permission below reads the version before it.
      const Document& target = ctx.new_doc ? *ctx.new_doc : *ctx.doc;
      if (condition_holds(*condition, target, ctx.parent)) {
        add(change.path, "Change denied by 'unless' condition");
        return;
      }
    }
    permitted(*permission, ctx, change.path, "Not allowed to modify this field");
  }

  // The parent of a child: the one at hand, else fetched. Appends the
  // violation and gives nothing when it cannot be had.
  std::optional<Document> find_parent(const Bytes& parent_id, bool may_use_known) {
    // Returns a copy, so callers hold their own parent whether it came from the context or from
    // the callback.
    if (context_.parent && may_use_known) return *context_.parent;
    if (!context_.fetch_parent) {
      add("parent", "Child document requires parent, but no fetch_parent callback provided");
      return std::nullopt;
    }
    auto parent = context_.fetch_parent(parent_id);
    if (!parent) add("parent", "Parent document not found: " + base::to_hex(parent_id));
    return parent;
  }

  // Handles creation, deletion and edit of a document with a parent. Its rules come from the
  // parent's `write` map under the child's type, so a missing parent, type or rule entry ends the
  // check with a violation before any permission is asked.
  void child_path(const Document* old_doc, const Document* new_doc, const Bytes& parent_id) {
    const Document& subject = old_doc ? *old_doc : *new_doc;
    std::optional<Document> parent = find_parent(parent_id, /*may_use_known=*/true);
    if (!parent) return;
    const CborValue* type_value = subject.get("_type");
    if (!type_value || !type_value->is_text()) {
      add("_type", "Child document has no _type");
      return;
    }
    const std::string& type = *type_value->as_text();
    auto rules = child_rules_of(*parent, type);
    if (!rules) {
      add("type", "Parent has no rules for child type '" + type + "'");
      return;
    }
    if (!old_doc) {
      auto create = permission::create_permission(*rules);
      if (!create) {
        add("", "No $create rule for type '" + type + "' - creation not allowed");
        return;
      }
      // The parent is passed as both ctx.parent and ctx.doc, so a role in `$create` is looked up
      // among the parent's members. create_fields then builds its own context in which the new
      // child is ctx.doc.
      WriteContext ctx = WriteContext::make(writer_, &*parent, *parent, new_doc, true, false);
      // A refused creation stops here, so its fields are not reported one by one as well.
      if (!permitted(*create, ctx, "", "Uid not allowed to create " + type + " documents")) return;
      create_fields(*new_doc, *rules, &*parent);
      return;
    }
    if (!new_doc) {
      auto del = permission::delete_permission(*rules);
      if (!del) {
        add("", "No $delete rule for type '" + type + "' - deletion not allowed");
        return;
      }
      // Unlike creation, deletion reads field and role permissions from the child itself; the
      // parent is reached only through parent-field permissions.
      WriteContext ctx = WriteContext::make(writer_, &*parent, *old_doc, nullptr, false, true);
      permitted(*del, ctx, "", "Uid not allowed to delete this " + type);
      return;
    }
    edit(*old_doc, *new_doc, *rules, &*parent, /*child_mode=*/true);
  }

  // The parent's `write` map, its `$child` map and the entry for the type.
  static std::optional<CborValue> child_rules_of(const Document& parent, const std::string& type) {
    const CborValue* write = parent.get("write");
    if (!write || !write->is_map()) return std::nullopt;
    return permission::child_rules(*write, type);
  }

  // An edit that gives the document a parent, or another one, needs that
  // parent's consent: its `$create` rule for the document's type. The
  // refusals carry the path "parent".
  void check_new_parent(const Document& old_doc, const Document& new_doc) {
    const Bytes* new_parent = parent_bytes(new_doc);
    if (!new_parent) return;
    const Bytes* old_parent = parent_bytes(old_doc);
    // Keeping the same parent needs no new consent, and the parent's bytes are compared, not the
    // documents. Removing the parent has already returned above.
    if (old_parent && *old_parent == *new_parent) return;
    // A parent at hand belongs to the stored version; it can stand for the
    // new parent only when the stored version had none.
    std::optional<Document> parent = find_parent(*new_parent, /*may_use_known=*/old_parent == nullptr);
    if (!parent) return;
    const CborValue* type_value = new_doc.get("_type");
    if (!type_value || !type_value->is_text()) {
      add("parent", "Child document has no _type");
      return;
    }
    const std::string& type = *type_value->as_text();
    auto rules = child_rules_of(*parent, type);
    if (!rules) {
      add("parent", "Parent has no rules for child type '" + type + "'");
      return;
    }
    auto create = permission::create_permission(*rules);
    if (!create) {
      add("parent", "No $create rule for type '" + type + "' - creation not allowed");
      return;
    }
    // Built like the creation context in child_path, because joining a parent by edit must pass
    // the same `$create` permission as being created under it.
    WriteContext ctx = WriteContext::make(writer_, &*parent, *parent, &new_doc, true, false);
    permitted(*create, ctx, "parent", "Uid not allowed to create " + type + " documents");
  }
};

}  // namespace

// Stores plain pointers to the documents and copies only the writer, so a context must not outlive
// the documents it was made from.
WriteContext WriteContext::make(ByteView writer, const Document* parent, const Document& doc,
                                const Document* new_doc, bool is_create, bool is_delete) {
  WriteContext ctx;
  ctx.doc = &doc;
  ctx.new_doc = new_doc;
  ctx.parent = parent;
  ctx.writer.assign(writer.begin(), writer.end());
  ctx.is_create = is_create;
  ctx.is_delete = is_delete;
  return ctx;
}

std::string_view change_type_name(ChangeType type) {
  switch (type) {
    case ChangeType::Set: return "Set";
    case ChangeType::Delete: return "Delete";
    case ChangeType::ArrayAdd: return "ArrayAdd";
    case ChangeType::ArrayRemove: return "ArrayRemove";
  }
  // Reached only by a value outside the enum, as each named one returns above.
  return "Set";
}

std::vector<FieldChange> diff_changes(const CborValue& old_value, const CborValue& new_value) {
  std::vector<FieldChange> out;
  diff_into(old_value, new_value, "", out);
  return out;
}

// Holds only when every entry matches, so an empty map always holds. A key such as "^status" is
// looked up as "status" in the parent and other keys in doc; a path that leads nowhere counts as a
// mismatch.
bool condition_holds(const CborValue& condition, const Document& doc, const Document* parent) {
  const auto* entries = condition.as_map();
  if (!entries) return false;
  for (const auto& [k, expected] : *entries) {
    const std::string* key = k.as_text();
    if (!key) return false;
    const CborValue* found = nullptr;
    if (!key->empty() && (*key)[0] == '^') {
      if (!parent) return false;
      found = walk_path(parent->value(), std::string_view(*key).substr(1));
    } else {
      found = walk_path(doc.value(), *key);
    }
    if (!found || !(*found == expected)) return false;
  }
  return true;
}

// Turns one simple permission into the identities it stands for, without comparing them with the
// writer. A field or member array that cannot be read gives an error whose text ends up in the
// violation, whereas a readable array with no matching member gives an empty set and so the
// caller's default message.
PermissionResolution check_builtin(const Permission& p, const WriteContext& ctx) {
  using Kind = Permission::Kind;
  switch (p.kind) {
    case Kind::Any:
      return PermissionResolution::anyone();
    case Kind::None:
      return PermissionResolution::nobody();
    case Kind::Id:
      return PermissionResolution::of({p.id});
    case Kind::IdList:
      return PermissionResolution::of(p.ids);
    case Kind::Field: {
      auto ids = ctx.doc ? identities_at(walk_path(ctx.doc->value(), p.text)) : std::nullopt;
      if (!ids) return PermissionResolution::failure("Field " + p.text + " is not a Buffer or Buffer[]");
      return PermissionResolution::of(std::move(*ids));
    }
    case Kind::ParentField: {
      if (!ctx.parent) return PermissionResolution::failure("Parent reference ^" + p.text + " but no parent provided");
      auto ids = identities_at(walk_path(ctx.parent->value(), p.text));
      if (!ids) return PermissionResolution::failure("Field ^" + p.text + " is not a Buffer or Buffer[]");
      return PermissionResolution::of(std::move(*ids));
    }
    case Kind::Role:
    case Kind::Require: {
      const bool role = p.kind == Kind::Role;
      const CborValue::Array* members = ctx.doc ? member_array(*ctx.doc) : nullptr;
      if (!members) {
        return PermissionResolution::failure(role ? "No members/signers array for role check"
                                                  : "No members/signers array for permission check");
      }
      std::vector<Bytes> ids;
      for (const auto& member : *members) {
        if (!member.is_map()) continue;
        bool match = false;
        if (role) {
          const CborValue* r = member.get("role");
          match = r && r->is_text() && *r->as_text() == p.text;
        } else {
          const CborValue* perms = member.get("permissions");
          const CborValue* flag = perms && perms->is_map() ? perms->get(p.text) : nullptr;
          // Only a boolean true grants the permission; a number or text in its place does not
          // count.
          match = flag && flag->is_bool() && *flag->as_bool();
        }
        if (!match) continue;
        // A matching member without a usable identity is passed over, and the others still count.
        if (const Bytes* id = member_identity(member)) ids.push_back(*id);
      }
      return PermissionResolution::of(std::move(ids));
    }
    case Kind::Or:
      break;
  }
  // Alternatives are resolved by resolve_permission, never here.
  return PermissionResolution::nobody();
}

// The hook is asked first, for an Or as a whole and again for each alternative through the
// recursion; without an answer the built-in rules decide.
PermissionResolution resolve_permission(PermissionHook* hook, const Permission& permission,
                                        const WriteContext& context) {
  if (hook) {
    if (auto answer = hook->resolve(permission, context)) return std::move(*answer);
  }
  if (permission.kind != Permission::Kind::Or) return check_builtin(permission, context);
  // The alternatives' identities are merged, and one open to anyone ends the search at once.
  // Errors are dropped, so an Or of identity A and a parent field with no parent at hand still
  // allows A; if every alternative fails, the set is empty and the denial carries no error text.
  std::vector<Bytes> collected;
  for (const Permission& alternative : permission.alternatives) {
    PermissionResolution r = resolve_permission(hook, alternative, context);
    switch (r.kind) {
      case PermissionResolution::Kind::Anyone:
        return r;
      case PermissionResolution::Kind::Identities:
        for (auto& id : r.identities) collected.push_back(std::move(id));
        break;
      case PermissionResolution::Kind::Nobody:
      case PermissionResolution::Kind::Error:
        break;
    }
  }
  return PermissionResolution::of(std::move(collected));
}

PermissionCheck check_permission(const Permission& permission, const WriteContext& context, PermissionHook* hook) {
  PermissionResolution r = resolve_permission(hook, permission, context);
  switch (r.kind) {
    case PermissionResolution::Kind::Anyone:
      return {true, std::nullopt};
    case PermissionResolution::Kind::Nobody:
      return {false, std::nullopt};
    case PermissionResolution::Kind::Error:
      return {false, std::move(r.error)};
    case PermissionResolution::Kind::Identities: {
      // An empty identity set finds nothing and therefore denies.
      const bool found = std::any_of(r.identities.begin(), r.identities.end(),
                                     [&](const Bytes& id) { return id == context.writer; });
      return {found, std::nullopt};
    }
  }
  return {false, std::nullopt};
}

// Tries the most specific rule first and returns the first hit without merging it with broader
// ones. For "a.b[1]" the order is "a.b[1]", "a.b[*]", "a.b", "a" and finally "*".
std::optional<permission::FieldRule> lookup_rule(const CborValue& rules_in, std::string_view path) {
  const CborValue& rules = as_rules(rules_in);
  if (auto r = permission::field_rule(rules, path)) return r;
  std::size_t bracket = path.rfind('[');
  if (bracket != std::string_view::npos) {
    std::string prefix(path.substr(0, bracket));
    if (auto r = permission::field_rule(rules, prefix + "[*]")) return r;
    if (auto r = permission::field_rule(rules, prefix)) return r;
  }
  // Starts from the full path again, so a path with an index loses it together with its last
  // segment here; the path without the index was already tried above.
  std::string_view cut = path;
  for (std::size_t dot = cut.rfind('.'); dot != std::string_view::npos; dot = cut.rfind('.')) {
    cut = cut.substr(0, dot);
    if (auto r = permission::field_rule(rules, cut)) return r;
  }
  return permission::field_rule(rules, "*");
}

std::vector<WriteRuleViolation> validate_write(const Document* old_doc, const Document* new_doc,
                                               const CborValue& rules, ByteView writer, const RuleContext& context) {
  return Judge(writer, context).run(old_doc, new_doc, rules);
}

// An empty path is left out along with its colon: a violation without a path and one on "title"
// give "first message; title: second message". No violations give an empty text.
std::string join_violations(const std::vector<WriteRuleViolation>& violations) {
  std::string out;
  for (std::size_t i = 0; i < violations.size(); ++i) {
    if (i) out += "; ";
    if (!violations[i].path.empty()) out += violations[i].path + ": ";
    out += violations[i].message;
  }
  return out;
}

// ---- Capability map ---------------------------------------------------------

namespace {

template <typename Decl>
CapabilityEntry entry_from(std::string key, const Decl& decl) {
  CapabilityEntry e;
  // The label must be set before the next line moves key away, since a declaration without a label
  // shows its key as the English one.
  e.label = decl.label ? *decl.label : schema::LabelMap{{"en", key}};
  e.key = std::move(key);
  e.description = decl.description;
  e.confirm = decl.confirm;
  e.icon = decl.icon;
  e.category = decl.category;
  return e;
}

}  // namespace

// Actions come out in a fixed sequence: the type's own deletion, then those of each child type,
// then the type's rules. Keys are built from the place of the declaration, such as
// "$child.note.$create" for a child type "note".
TypeCapabilities capability_map(const schema::SchemaDecl& decl) {
  TypeCapabilities caps;
  caps.name = decl.type;
  caps.meta = TypeMeta{decl.label, decl.description, decl.icon};
  caps.share = decl.share;
  for (const auto& [name, field] : decl.fields) {
    caps.fields.emplace(name, FieldView{field.label, field.description, field.placeholder, field.icon, field.temporal});
  }
  if (decl.delete_action) caps.actions.push_back(entry_from("$delete", *decl.delete_action));
  for (const auto& [child, rules] : decl.children) {
    const std::string base = "$child." + child + ".";
    if (rules.create) caps.actions.push_back(entry_from(base + "$create", *rules.create));
    if (rules.delete_action) caps.actions.push_back(entry_from(base + "$delete", *rules.delete_action));
    for (const auto& [path, rule] : rules.rules) caps.actions.push_back(entry_from(base + path, rule));
  }
  for (const auto& [path, rule] : decl.rules) {
    caps.actions.push_back(entry_from(path, rule));
    // Separate add and remove rules get entries of their own next to the general one, so a rule on
    // "tags" can yield "tags", "tags.add" and "tags.remove".
    if (rule.add) caps.actions.push_back(entry_from(path + ".add", *rule.add));
    if (rule.remove) caps.actions.push_back(entry_from(path + ".remove", *rule.remove));
  }
  return caps;
}

}  // namespace validator
