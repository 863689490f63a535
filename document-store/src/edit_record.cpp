/*
 * Turns the parts of an edit into CBOR values and prepares updates before they are recorded.
 * Intents, updates, signatures and write rules each become a map in which absent parts are left
 * out. Positional paths are bound to concrete ones through a rebuilt update, and two versions of a
 * value are compared recursively to get the sets and unsets of a save. The rest supplies the clock
 * time, the replay order of log entries and the status of filter errors. The functions keep no
 * state between calls apart from the license id, which is computed once.
 */
#include "edit_record.hpp"
#include "base/env.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include "document-store/doc_cbor.hpp"

namespace store {

namespace {

CborValue text(std::string_view s) { return CborValue::text(std::string(s)); }

void push(CborValue::Map& m, std::string_view key, CborValue value) { m.emplace_back(text(key), std::move(value)); }

}  // namespace

// ---- Intents and records ------------------------------------------------------------

base::Expected<Bytes, CodecError> intent_bytes(const Intent& intent) {
  // A create has no root to point to yet, so it names its type, while an edit names the root it
  // changes. Both carry the time. The order of the pushes does not matter because the bytes are
  // encoded canonically.
  CborValue::Map m;
  if (intent.kind == Intent::Kind::Create) {
    push(m, "intent", text("create"));
    push(m, "type", text(intent.type));
  } else {
    push(m, "intent", text("edit"));
    push(m, "root", CborValue::bytes(ByteView(intent.root)));
  }
  push(m, "time", CborValue::uinteger(intent.time));
  return canonical_bytes(CborValue::map(std::move(m)));
}

CborValue path_map_to_value(const operators::PathMap<CborValue>& paths) {
  CborValue::Map m;
  for (const auto& [path, value] : paths) push(m, path, value);
  return CborValue::map(std::move(m));
}

// Operators without entries are left out, so an update that does nothing becomes an empty map.
// $delete and $restore appear only when their flags are set.
CborValue update_to_value(const operators::Update& u) {
  CborValue::Map m;
  if (!u.set.empty()) push(m, "$set", path_map_to_value(u.set));
  if (!u.unset.empty()) {
    CborValue::Map unset;
    for (const auto& path : u.unset) push(unset, path, text(""));
    push(m, "$unset", CborValue::map(std::move(unset)));
  }
  if (!u.inc.empty()) {
    CborValue::Map inc;
    for (const auto& [path, amount] : u.inc) push(inc, path, CborValue::integer(amount));
    push(m, "$inc", CborValue::map(std::move(inc)));
  }
  if (!u.push.empty()) push(m, "$push", path_map_to_value(u.push));
  if (!u.pull.empty()) push(m, "$pull", path_map_to_value(u.pull));
  if (!u.pull_all.empty()) {
    CborValue::Map pull_all;
    for (const auto& [path, values] : u.pull_all) push(pull_all, path, CborValue::array(values));
    push(m, "$pullAll", CborValue::map(std::move(pull_all)));
  }
  if (!u.add_to_set.empty()) {
    CborValue::Map add;
    for (const auto& [path, arg] : u.add_to_set) {
      if (arg.kind == operators::AddToSetArg::Kind::Single) {
        push(add, path, arg.single);
      } else {
        // The $each wrapper keeps a list of values apart from a single value that is itself an
        // array: adding the one value [1, 2] is written as [1, 2], adding 1 and 2 as {"$each": [1,
        // 2]}.
        CborValue::Map each;
        push(each, "$each", CborValue::array(arg.values));
        push(add, path, CborValue::map(std::move(each)));
      }
    }
    push(m, "$addToSet", CborValue::map(std::move(add)));
  }
  if (u.del) push(m, "$delete", CborValue::boolean(true));
  if (u.restore) push(m, "$restore", CborValue::boolean(true));
  return CborValue::map(std::move(m));
}

CborValue signed_to_value(const Signature& s) {
  CborValue::Map m;
  push(m, "uid", CborValue::bytes(ByteView(s.uid)));
  push(m, "algo", text(s.algo));
  push(m, "sign", CborValue::bytes(ByteView(s.sign)));
  // The signer id and the claim are omitted when absent, not written as null, so the encoded map
  // differs between a signature with them and one without.
  if (s.signer_id) push(m, "signerId", CborValue::bytes(ByteView(*s.signer_id)));
  if (s.claim) push(m, "claim", CborValue::bytes(ByteView(*s.claim)));
  return CborValue::map(std::move(m));
}

std::vector<Signature> clone_signatures(const std::vector<Signature>& signatures) { return signatures; }

uint64_t now_millis() {
  auto since = base::env().wall_now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives a negative count, which the cast would turn into a huge
  // time: -5 would become 2^64 - 5. It reads as 0 instead.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The id is the SHA-256 of the marker text, computed on the first call and then shared. Any change
// to the text, even one character, gives another id. The returned reference stays valid until the
// process ends.
const Id32& license_v1() {
  static const Id32 id = [] {
    static constexpr std::string_view kMarker = "sorv-license-placeholder:cc-by-4.0:irrevocable:v1";
    return sha256(ByteView(reinterpret_cast<const uint8_t*>(kMarker.data()), kMarker.size()));
  }();
  return id;
}

// ---- Positional binding -----------------------------------------------------------

namespace {

bool has_positional(std::string_view path) {
  for (const auto& seg : operators::split_path(path)) {
    // Only a segment that is exactly "$" counts: "items.$.qty" is positional, "items.$qty" is not.
    if (seg == "$") return true;
  }
  return false;
}

template <typename V>
bool any_positional(const operators::PathMap<V>& m) {
  for (const auto& [path, unused] : m) {
    if (has_positional(path)) return true;
  }
  return false;
}

// Rebinds one map: entries ordered by their bound paths (stable), a later
// entry (in the map's order before binding) winning a collision.
template <typename V>
base::Expected<operators::PathMap<V>, operators::FilterError> rebind(
    const operators::PathMap<V>& m, const std::vector<operators::PositionalBinding>& bindings) {
  operators::PathMap<V> out;
  for (const auto& [path, arg] : m) {
    auto bound = operators::resolve_positional(path, bindings);
    // The first path that cannot be bound ends the work, and the partly filled map is dropped.
    if (!bound.ok()) return std::move(bound).error();
    // Distinct paths can meet after binding: with "$" bound to 1, "items.$.qty" and "items.1.qty"
    // become the same key, and only one argument is kept.
    out.insert_or_assign(std::move(bound).value(), arg);
  }
  return out;
}

}  // namespace

// Binds the paths of every operator map and of the unset list; the arguments are copied unchanged.
// The result has three forms: an error when a path cannot be bound, an empty optional when no path
// is positional and the caller can go on with its own update, or a complete new update. The given
// update is not modified in any of them.
base::Expected<std::optional<operators::Update>, operators::FilterError> bind_positional_paths(
    const operators::Update& u, const std::vector<operators::PositionalBinding>& bindings) {
  bool found = any_positional(u.set) || any_positional(u.inc) || any_positional(u.push) ||
               any_positional(u.pull) || any_positional(u.pull_all) || any_positional(u.add_to_set) ||
               std::any_of(u.unset.begin(), u.unset.end(), [](const std::string& p) { return has_positional(p); });
  if (!found) return std::optional<operators::Update>();

  operators::Update out;
  // The delete and restore flags have no paths to bind, but must be copied because the result
  // replaces the whole update.
  out.del = u.del;
  out.restore = u.restore;
  {
    auto r = rebind(u.set, bindings);
    if (!r.ok()) return std::move(r).error();
    out.set = std::move(r).value();
  }
  {
    auto r = rebind(u.inc, bindings);
    if (!r.ok()) return std::move(r).error();
    out.inc = std::move(r).value();
  }
  {
    auto r = rebind(u.push, bindings);
    if (!r.ok()) return std::move(r).error();
    out.push = std::move(r).value();
  }
  {
    auto r = rebind(u.pull, bindings);
    if (!r.ok()) return std::move(r).error();
    out.pull = std::move(r).value();
  }
  {
    auto r = rebind(u.pull_all, bindings);
    if (!r.ok()) return std::move(r).error();
    out.pull_all = std::move(r).value();
  }
  {
    auto r = rebind(u.add_to_set, bindings);
    if (!r.ok()) return std::move(r).error();
    out.add_to_set = std::move(r).value();
  }
  for (const auto& path : u.unset) {
    auto bound = operators::resolve_positional(path, bindings);
    if (!bound.ok()) return std::move(bound).error();
    // Unset paths are a list, not a map, so two that bind to the same path both stay in it.
    out.unset.push_back(std::move(bound).value());
  }
  return std::optional<operators::Update>(std::move(out));
}

// ---- Save diff -----------------------------------------------------------------------

namespace {

std::string join_path(const std::string& head, const std::string& nested) {
  return nested.empty() ? head : head + "." + nested;
}

// Takes a nested result over under `head`; nothing from the nested call
// sets the whole new value.
void take_over(PathChanges& out, const std::string& head, std::optional<PathChanges> nested, const CborValue& next) {
  // Nothing from the nested call means that no path-by-path description was possible or allowed,
  // so one set of the whole new value at head stands in for it.
  if (!nested) {
    out.sets.emplace_back(head, next);
    return;
  }
  // A nested set of "y" under head "a" becomes a set of "a.y". Each level of the recursion adds
  // its own segment in front, so the paths are complete when the top call returns.
  for (auto& [path, value] : nested->sets) out.sets.emplace_back(join_path(head, path), std::move(value));
  for (auto& path : nested->unsets) out.unsets.push_back(join_path(head, path));
}

size_t count(const PathChanges& c) { return c.sets.size() + c.unsets.size(); }

const CborValue* first_text_entry(const CborValue::Map& m, const std::string& key) {
  for (const auto& [k, v] : m) {
    if (k.is_text() && *k.as_text() == key) return &v;
  }
  return nullptr;
}

}  // namespace

// Lists the sets and unsets that lead from previous to next, with paths relative to these values.
// An empty list means no change, while nothing means that the caller must set the whole value.
// From {"a": {"x": 1, "y": 2}} to {"a": {"x": 1, "y": 3}}, the scalars 2 and 3 return nothing, the
// inner map records a set of "y", and the outer one turns it into "a.y" = 3.
std::optional<PathChanges> diff_values(const CborValue& previous, const CborValue& next, size_t max_changes,
                                       size_t max_depth, size_t depth) {
  // The depth limit is tested before equality, so a value at the limit returns nothing even when
  // it is unchanged. It also bounds the recursion on deeply nested input.
  if (depth >= max_depth) return std::nullopt;
  if (previous == next) return PathChanges{};
  PathChanges out;
  if (previous.is_array() && next.is_array()) {
    const auto& a = *previous.as_array();
    const auto& b = *next.as_array();
    // Sets by index cannot shorten an array, so a change of length replaces it whole: [1, 2, 3] to
    // [1, 9, 3] gives a set of "1", but [1, 2, 3] to [1, 2] gives nothing.
    if (a.size() != b.size()) return std::nullopt;
    for (size_t i = 0; i < a.size(); ++i) {
      take_over(out, std::to_string(i), diff_values(a[i], b[i], max_changes, max_depth, depth + 1), b[i]);
      // Exactly max_changes is still allowed. With a limit of 2, a third change gives up on this
      // level, and the parent then records a single set in place of the three.
      if (count(out) > max_changes) return std::nullopt;
    }
    return out;
  }
  if (previous.is_map() && next.is_map()) {
    const auto& a = *previous.as_map();
    const auto& b = *next.as_map();
    // Holds the keys already dealt with, so that the second loop adds only those that previous did
    // not have.
    std::vector<std::string> noted;
    for (const auto& [k, v] : a) {
      if (!k.is_text()) continue;
      const std::string& key = *k.as_text();
      noted.push_back(key);
      const CborValue* other = first_text_entry(b, key);
      if (!other) {
        out.unsets.push_back(key);
      } else if (!(*other == v)) {
        take_over(out, key, diff_values(v, *other, max_changes, max_depth, depth + 1), *other);
      }
      if (count(out) > max_changes) return std::nullopt;
    }
    for (const auto& [k, v] : b) {
      if (!k.is_text()) continue;
      const std::string& key = *k.as_text();
      if (std::find(noted.begin(), noted.end(), key) != noted.end()) continue;
      noted.push_back(key);
      out.sets.emplace_back(key, v);
      if (count(out) > max_changes) return std::nullopt;
    }
    return out;
  }
  // Two scalars that differ, or values of different kinds such as a map and an array, have no
  // inner paths to compare.
  return std::nullopt;
}

std::optional<operators::Update> diff_to_update(const CborValue& previous, const CborValue& next,
                                                const DiffLimits& limits) {
  auto changes = diff_values(previous, next, limits.max_changes, limits.max_depth, 0);
  operators::Update u;
  if (!changes) {
    if (const auto* m = next.as_map()) {
      for (const auto& [k, v] : *m) {
        if (k.is_text()) u.set.insert_or_assign(*k.as_text(), v);
      }
    }
    return u;
  }
  // No changes at all gives no update, which tells the caller apart from an update that has
  // something to save.
  if (changes->sets.empty() && changes->unsets.empty()) return std::nullopt;
  for (auto& [path, value] : changes->sets) u.set.insert_or_assign(std::move(path), std::move(value));
  u.unset = std::move(changes->unsets);
  return u;
}

// Appends without looking for an existing entry, so a key pushed twice appears twice;
// Document::set replaces instead. A value that is not a map is left as it is.
void map_push_text(CborValue& map, std::string_view key, CborValue value) {
  if (auto* m = map.as_map()) m->emplace_back(text(key), std::move(value));
}

// ---- Write rules -------------------------------------------------------------------

CborValue permission_to_value(const permission::Permission& p) {
  using K = permission::Permission::Kind;
  // Each kind has its own shape: identities are byte strings, fields are plain text, and a parent
  // field gets a leading caret, so "owner" becomes "^owner". Roles and requirements are maps with
  // one entry, such as {"role": "admin"}.
  switch (p.kind) {
    case K::Any: return text("any");
    case K::None: return text("none");
    case K::Id: return CborValue::bytes(ByteView(p.id));
    case K::IdList: {
      CborValue::Array a;
      for (const auto& id : p.ids) a.push_back(CborValue::bytes(ByteView(id)));
      return CborValue::array(std::move(a));
    }
    case K::Field: return text(p.text);
    case K::ParentField: return text("^" + p.text);
    case K::Role: {
      CborValue::Map m;
      push(m, "role", text(p.text));
      return CborValue::map(std::move(m));
    }
    case K::Require: {
      CborValue::Map m;
      push(m, "require", text(p.text));
      return CborValue::map(std::move(m));
    }
    case K::Or: {
      CborValue::Array a;
      // Alternatives are converted recursively, so an alternative may itself be a list.
      for (const auto& alt : p.alternatives) a.push_back(permission_to_value(alt));
      return CborValue::array(std::move(a));
    }
  }
  // Reached only when the kind holds a value outside the listed ones; it is then written like
  // None, not like Any.
  return text("none");
}

namespace {

CborValue field_rule_to_value(const schema::FieldRuleDecl& r) {
  // A rule with nothing but its permission is written as the bare permission. Any further setting
  // needs the long form, which can be told from a permission map by its "allow" key: {"role":
  // "admin"} against {"allow": {"role": "admin"}, "immutable": true}.
  if (!r.add && !r.remove && !r.unless && !r.immutable) return permission_to_value(r.allow);
  CborValue::Map m;
  push(m, "allow", permission_to_value(r.allow));
  if (r.immutable) push(m, "immutable", CborValue::boolean(true));
  if (r.unless) push(m, "unless", CborValue::map(*r.unless));
  if (r.add) push(m, "add", permission_to_value(r.add->allow));
  if (r.remove) push(m, "remove", permission_to_value(r.remove->allow));
  return CborValue::map(std::move(m));
}

}  // namespace

// Puts actions and field rules side by side in one map, the actions under names that start with
// "$". Child types are nested under "$child" with the same layout, plus "$create". Actions that
// were not declared are omitted, but a child type without rules still gets an empty map, so its
// name is kept.
CborValue write_rules_to_value(const schema::SchemaDecl& decl) {
  CborValue::Map m;
  if (decl.delete_action) push(m, "$delete", permission_to_value(decl.delete_action->allow));
  if (!decl.children.empty()) {
    CborValue::Map children;
    for (const auto& [type, child] : decl.children) {
      CborValue::Map c;
      if (child.create) push(c, "$create", permission_to_value(child.create->allow));
      if (child.delete_action) push(c, "$delete", permission_to_value(child.delete_action->allow));
      for (const auto& [path, rule] : child.rules) push(c, path, field_rule_to_value(rule));
      push(children, type, CborValue::map(std::move(c)));
    }
    push(m, "$child", CborValue::map(std::move(children)));
  }
  for (const auto& [path, rule] : decl.rules) push(m, path, field_rule_to_value(rule));
  return CborValue::map(std::move(m));
}

// Orders log entries for replay: those without a predecessor first, then by time, then by hash
// bytes. An entry without prev at time 12 comes before entries with prev at times 5 and 9. The
// hash makes the order of equal times independent of the order in which the entries arrived.
bool replay_order_less(const LogEntry& a, const LogEntry& b) {
  const bool ga = !a.prev, gb = !b.prev;
  if (ga != gb) return ga;
  // Times compare as unsigned numbers, so a negative one would sort after all the others of its
  // group.
  const auto ta = static_cast<uint64_t>(a.time), tb = static_cast<uint64_t>(b.time);
  if (ta != tb) return ta < tb;
  return std::memcmp(a.hash.data(), b.hash.data(), a.hash.size()) < 0;
}

// A filter that does not match gives 409 and any other filter error 400. Errors of other kinds
// give nothing, which leaves the choice of status to the caller.
std::optional<int> filter_status(const StoreError& error) {
  const auto* f = error.filter();
  if (!f) return std::nullopt;
  return f->kind == operators::FilterError::Kind::Mismatch ? 409 : 400;
}

}  // namespace store
