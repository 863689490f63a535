/*
 * Parses update documents written as CBOR maps of operators, applies them to a document, and ties
 * edit filters to array positions. parse_update normalizes the keys and sorts the arguments by
 * operator into an Update, which apply_update runs against a copy of the document's value. Paths
 * are dotted strings whose segments name map keys or array indexes. match_edit_filter records
 * which array element met a predicate, and resolve_positional writes that index over a "$"
 * segment. Resolving has to come before applying, because apply_update gives "$" no special
 * meaning.
 */
#include "document-store/operators.hpp"

#include <limits>

namespace operators {

namespace {

const std::string* text_key(const CborValue& key) { return key.as_text(); }

// The first entry keyed by the text `name` (byte for byte), or nullptr.
CborValue* find_entry(CborValue::Map& m, std::string_view name) {
  // Scans in stored order and passes over keys that are not text. If a name occurs twice, only the
  // first entry is ever reached.
  for (auto& [k, v] : m) {
    const std::string* t = text_key(k);
    if (t && *t == name) return &v;
  }
  return nullptr;
}
const CborValue* find_entry(const CborValue::Map& m, std::string_view name) {
  // The cast only lets both overloads share one search; nothing is modified, and the result
  // becomes a pointer to const again.
  return find_entry(const_cast<CborValue::Map&>(m), name);
}

// An element index: ASCII digits, no sign, no leading zero unless "0", that
// fits 64 bits. nullopt for anything else.
std::optional<uint64_t> parse_index(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps. For n = 1844674407370955161 the digit 5 still
    // fits and gives 2^64-1, while the digit 6 is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Covers the half-open range [from, to): segments a, b, c from 0 to 2 give "a.b", and an empty
// range gives "".
std::string join(const std::vector<std::string>& segs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out += segs[i];
  }
  return out;
}

// Decimal text of a model integer, from -2^64 to 2^64-1.
std::string integer_decimal(const CborValue::Integer& i) {
  if (!i.negative) return std::to_string(i.arg);
  // A negative integer stands for -1 - arg, so arg 4 prints as -5. At the largest arg, the
  // addition below would wrap to 0, hence the literal.
  if (i.arg == std::numeric_limits<uint64_t>::max()) return "-18446744073709551616";
  std::string digits = std::to_string(i.arg + 1);
  digits.insert(digits.begin(), '-');
  return digits;
}

// One step of a walk into a map or (by index) an array.
template <typename V>
V* step(V& current, const std::string& seg) {
  // V may be const or not, so reading and editing walks share this code. In a map even a numeric
  // segment is a key: "0" looks for the text key "0".
  if (auto* m = current.as_map()) return find_entry(*m, seg);
  if (auto* a = current.as_array()) {
    auto idx = parse_index(seg);
    // An index equal to the size is refused too, so a walk never extends an array.
    if (!idx || *idx >= a->size()) return nullptr;
    return &(*a)[*idx];
  }
  return nullptr;
}

}  // namespace

// ---- Parsing ------------------------------------------------------------------

CborValue normalize_update_keys(CborValue v) {
  // Rewrites text keys at every depth, not just operator names: "@set" becomes "$set" and "a:b"
  // becomes "a.b". Text values are left alone. Keys that become equal are not merged, so "@set"
  // beside "$set" leaves two "$set" entries, and parse_update reads both.
  if (auto* m = v.as_map()) {
    for (auto& [k, e] : *m) {
      if (std::string* t = k.as_text()) {
        for (char& c : *t) {
          if (c == '@') c = '$';
        }
        for (char& c : *t) {
          if (c == ':') c = '.';
        }
      }
      e = normalize_update_keys(std::move(e));
    }
  } else if (auto* a = v.as_array()) {
    for (auto& e : *a) e = normalize_update_keys(std::move(e));
  }
  return v;
}

// Copies the entries in stored order, duplicates included. A single key that is not text refuses
// the whole argument; `op` serves only the error text.
base::Expected<std::vector<std::pair<std::string, CborValue>>, OperatorError> text_keyed_entries(
    const CborValue& argument, std::string_view op) {
  const CborValue::Map* m = argument.as_map();
  if (!m) return OperatorError::invalid(std::string(op) + " must be a CBOR map");
  std::vector<std::pair<std::string, CborValue>> out;
  out.reserve(m->size());
  for (const auto& [k, v] : *m) {
    const std::string* t = k.as_text();
    if (!t) return OperatorError::invalid(std::string(op) + " key must be text, got " + k.debug());
    out.emplace_back(*t, v);
  }
  return out;
}

base::Expected<Update, OperatorError> parse_update(const CborValue& update_doc) {
  // Normalizing first means the comparisons below need only the "$" and "." spellings, and the
  // caller's document stays as it was.
  CborValue normalized = normalize_update_keys(update_doc);
  const CborValue::Map* m = normalized.as_map();
  if (!m) return OperatorError::invalid("update must be a CBOR map");

  Update u;
  for (const auto& [k, v] : *m) {
    const std::string* op = k.as_text();
    if (!op) return OperatorError::invalid("update operator key must be text, got " + k.debug());

    if (*op == "$delete" || *op == "$restore") {
      const bool* b = v.as_bool();
      // Only the value true sets a flag; false or a value of another type is ignored without an
      // error.
      if (b && *b) (*op == "$delete" ? u.del : u.restore) = true;
      continue;
    }
    const bool known = *op == "$set" || *op == "$unset" || *op == "$inc" || *op == "$push" || *op == "$pull" ||
                       *op == "$pullAll" || *op == "$addToSet";
    // An unknown operator is skipped together with its argument, whereas a malformed argument of a
    // known one refuses the whole update.
    if (!known) continue;

    auto entries = text_keyed_entries(v, *op);
    if (!entries.ok()) return std::move(entries).error();

    for (auto& [path, arg] : *entries) {
      if (*op == "$set") {
        // When a path occurs twice under one operator, the later argument replaces the earlier
        // one; this holds for each operator here except $unset, which merely lists paths.
        u.set.insert_or_assign(path, std::move(arg));
      } else if (*op == "$push") {
        u.push.insert_or_assign(path, std::move(arg));
      } else if (*op == "$pull") {
        u.pull.insert_or_assign(path, std::move(arg));
      } else if (*op == "$unset") {
        u.unset.push_back(path);
      } else if (*op == "$inc") {
        const CborValue::Integer* i = arg.as_integer();
        if (!i) return OperatorError::invalid("$inc." + path + " must be an integer");
        // A CBOR integer can lie outside int64_t, so type and range are checked apart:
        // 9223372036854775808 is an integer but is refused here.
        auto n = arg.as_i64();
        if (!n) {
          return OperatorError::invalid("$inc." + path + " value " + integer_decimal(*i) + " doesn't fit in i64");
        }
        u.inc.insert_or_assign(path, *n);
      } else if (*op == "$pullAll") {
        CborValue::Array* a = arg.as_array();
        if (!a) return OperatorError::invalid("$pullAll." + path + " must be an array");
        u.pull_all.insert_or_assign(path, std::move(*a));
      } else {  // $addToSet
        // The whole argument is one candidate unless it is a map whose "$each" holds an array.
        // {"$each": 5} therefore stays a single candidate, the map itself. `arg` is not moved
        // from, because it is read again below.
        AddToSetArg a = AddToSetArg::one(arg);
        if (arg.is_map()) {
          const CborValue* each = find_entry(*arg.as_map(), "$each");
          if (each && each->is_array()) a = AddToSetArg::each(*each->as_array());
        }
        u.add_to_set.insert_or_assign(path, std::move(a));
      }
    }
  }
  return u;
}

// ---- Application --------------------------------------------------------------

std::vector<std::string> split_path(std::string_view path) {
  // The result always has at least one segment, which split_last relies on: "" gives one empty
  // segment, and "a..b" gives "a", "" and "b".
  std::vector<std::string> segs;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      segs.emplace_back(path.substr(start));
      return segs;
    }
    segs.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// Returns the map the segments end at, adding an empty map for each key that a map on the way
// lacks. Arrays are entered only at an existing index. Once a map has been added, the rest of the
// walk runs through new maps and cannot fail, so a null result means nothing was created.
CborValue* walk_path_create(CborValue& value, const std::vector<std::string>& segments) {
  CborValue* cur = &value;
  for (const auto& seg : segments) {
    if (auto* m = cur->as_map()) {
      CborValue* next = find_entry(*m, seg);
      if (!next) {
        m->emplace_back(CborValue::text(seg), CborValue::map());
        next = &m->back().second;
      }
      cur = next;
    } else if (cur->is_array()) {
      cur = step(*cur, seg);
      if (!cur) return nullptr;
    } else {
      return nullptr;
    }
  }
  // The end must be a map because callers look up the last path segment as a key in it. Setting
  // "tags.0" where `tags` is an array thus yields null, and the entry is skipped.
  return cur->is_map() ? cur : nullptr;
}

// The same walk without creating anything, for the operators that remove: a missing path must not
// leave empty maps behind.
CborValue* lookup_path_mut(CborValue& value, const std::vector<std::string>& segments) {
  CborValue* cur = &value;
  for (const auto& seg : segments) {
    cur = step(*cur, seg);
    if (!cur) return nullptr;
  }
  return cur->is_map() ? cur : nullptr;
}

void map_set(CborValue::Map& map, std::string_view key, CborValue value) {
  // An existing entry is overwritten in place and keeps its position; a new key goes to the end.
  if (CborValue* e = find_entry(map, key)) {
    *e = std::move(value);
    return;
  }
  map.emplace_back(CborValue::text(std::string(key)), std::move(value));
}

// Arrays match element by element in order, maps match in any order of entries, at every depth.
// {"x":1,"y":[2]} matches {"y":[2],"x":1}, but [1,2] does not match [2,1].
bool values_match(const CborValue& a, const CborValue& b) {
  if (const auto* aa = a.as_array()) {
    const auto* ba = b.as_array();
    if (!ba || ba->size() != aa->size()) return false;
    for (size_t i = 0; i < aa->size(); ++i) {
      if (!values_match((*aa)[i], (*ba)[i])) return false;
    }
    return true;
  }
  const auto* am = a.as_map();
  const auto* bm = b.as_map();
  if (am && bm) {
    if (am->size() != bm->size()) return false;
    // Looking in one direction is enough when keys are unique, since the sizes are already equal.
    // The cost grows with the product of both sizes.
    for (const auto& [ak, av] : *am) {
      bool found = false;
      for (const auto& [bk, bv] : *bm) {
        if (values_match(ak, bk) && values_match(av, bv)) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }
  // Also reached when just one side is a map, or only `b` is an array.
  return a == b;
}

namespace {

// The parent segments and the last segment of a path.
struct SplitPath {
  std::vector<std::string> parent;
  std::string last;
};
// "a.b.c" gives the parent a, b and the last segment c. A path without a dot gives an empty
// parent, for which the walks return the root itself.
SplitPath split_last(std::string_view path) {
  SplitPath s;
  s.parent = split_path(path);
  s.last = std::move(s.parent.back());
  s.parent.pop_back();
  return s;
}

// A $pull argument, prepared once per array: a map is a condition whose
// dotted keys are split here rather than once per element.
struct PullMatcher {
  // A reference, and `condition` points into the same value, so the argument must outlive the
  // matcher.
  const CborValue& arg;
  bool is_condition = false;
  bool has_non_text_key = false;
  std::vector<std::pair<std::vector<std::string>, const CborValue*>> condition;

  explicit PullMatcher(const CborValue& a) : arg(a) {
    const auto* cond = a.as_map();
    if (!cond) return;
    is_condition = true;
    for (const auto& [k, wanted] : *cond) {
      const std::string* key = k.as_text();
      if (!key) {
        // One such key makes the condition match nothing, so the entries gathered so far are never
        // consulted.
        has_non_text_key = true;
        return;
      }
      condition.emplace_back(split_path(*key), &wanted);
    }
  }

  // Every condition entry, walked through maps only, reaches a value that
  // matches the wanted one; a plain argument matches by values_match.
  bool matches(const CborValue& element) const {
    if (!is_condition) return values_match(element, arg);
    if (has_non_text_key) return false;
    // An empty condition map has nothing to fail and matches every element, so pulling {} empties
    // the array. With any entry present, an element that is not a map fails at the first segment.
    for (const auto& [segs, wanted] : condition) {
      const CborValue* cur = &element;
      for (const auto& seg : segs) {
        const auto* m = cur->as_map();
        if (!m) return false;
        cur = find_entry(*m, seg);
        if (!cur) return false;
      }
      if (!values_match(*cur, *wanted)) return false;
    }
    return true;
  }
};

// Adds each candidate unless an element (earlier candidates included) matches.
void add_candidates(CborValue::Array& arr, const AddToSetArg& arg) {
  auto add = [&arr](const CborValue& c) {
    for (const auto& e : arr) {
      if (values_match(e, c)) return;
    }
    arr.push_back(c);
  };
  if (arg.kind == AddToSetArg::Kind::Single) {
    add(arg.single);
  } else {
    for (const auto& c : arg.values) add(c);
  }
}

// n + stored, refused when the stored value or the sum leaves int64.
std::optional<int64_t> checked_add(const CborValue& stored, int64_t n) {
  auto s = stored.as_i64();
  if (!s) return std::nullopt;
  int64_t out = 0;
  // The builtin reports overflow instead of running into undefined signed arithmetic:
  // 9223372036854775807 plus 1 is refused.
  if (__builtin_add_overflow(*s, n, &out)) return std::nullopt;
  return out;
}

}  // namespace

// Operators run in the fixed order below, whatever their order in the update document. With $inc
// and $set on one path the set value stands, and a value both pulled and pushed ends up in the
// array once more at its end. Changing the order changes results.
base::Expected<std::optional<Document>, OperatorError> apply_update(const Document& doc, const Update& update) {
  // Deletion overrides every other operator, and the empty optional tells the caller that no
  // document remains.
  if (update.del) return std::optional<Document>();
  // All edits go to this copy, so an error halfway through discards the earlier ones and leaves
  // `doc` untouched.
  CborValue root = doc.value();

  for (const auto& [path, n] : update.inc) {
    auto sp = split_last(path);
    CborValue* parent = walk_path_create(root, sp.parent);
    // A parent that cannot be reached skips this entry without an error; the other operators do
    // the same.
    if (!parent) continue;
    auto& m = *parent->as_map();
    if (CborValue* field = find_entry(m, sp.last)) {
      if (!field->is_integer()) return OperatorError::inc_non_numeric(path);
      auto sum = checked_add(*field, n);
      if (!sum) return OperatorError::inc_overflow(path);
      *field = CborValue::integer(*sum);
    } else {
      // A missing field counts as zero, so the increment itself becomes the value.
      m.emplace_back(CborValue::text(sp.last), CborValue::integer(n));
    }
  }

  for (const auto& [path, v] : update.set) {
    auto sp = split_last(path);
    CborValue* parent = walk_path_create(root, sp.parent);
    if (!parent) continue;
    map_set(*parent->as_map(), sp.last, v);
  }

  for (const auto& path : update.unset) {
    auto sp = split_last(path);
    CborValue* parent = lookup_path_mut(root, sp.parent);
    if (!parent) continue;
    auto& m = *parent->as_map();
    for (auto it = m.begin(); it != m.end(); ++it) {
      const std::string* t = it->first.as_text();
      if (t && *t == sp.last) {
        m.erase(it);
        // Erasing invalidates the iterator, so the loop has to end here.
        break;
      }
    }
  }

  for (const auto& [path, v] : update.pull) {
    auto sp = split_last(path);
    CborValue* parent = lookup_path_mut(root, sp.parent);
    if (!parent) continue;
    CborValue* field = find_entry(*parent->as_map(), sp.last);
    // Pulling from a missing field or from something other than an array does nothing, whereas
    // $push and $addToSet report an existing field that is not an array.
    if (!field || !field->is_array()) continue;
    const PullMatcher matcher(v);
    std::erase_if(*field->as_array(), [&matcher](const CborValue& e) { return matcher.matches(e); });
  }

  for (const auto& [path, list] : update.pull_all) {
    auto sp = split_last(path);
    CborValue* parent = lookup_path_mut(root, sp.parent);
    if (!parent) continue;
    CborValue* field = find_entry(*parent->as_map(), sp.last);
    if (!field || !field->is_array()) continue;
    auto& arr = *field->as_array();
    // List entries are compared as whole values: a map here must match the entire element and is
    // not a condition as it is in $pull.
    std::erase_if(arr, [&list](const CborValue& e) {
      for (const auto& x : list) {
        if (values_match(e, x)) return true;
      }
      return false;
    });
  }

  for (const auto& [path, v] : update.push) {
    auto sp = split_last(path);
    CborValue* parent = walk_path_create(root, sp.parent);
    if (!parent) continue;
    auto& m = *parent->as_map();
    if (CborValue* field = find_entry(m, sp.last)) {
      if (!field->is_array()) return OperatorError::push_non_array(path);
      field->as_array()->push_back(v);
    } else {
      m.emplace_back(CborValue::text(sp.last), CborValue::array({v}));
    }
  }

  for (const auto& [path, arg] : update.add_to_set) {
    auto sp = split_last(path);
    CborValue* parent = walk_path_create(root, sp.parent);
    if (!parent) continue;
    auto& m = *parent->as_map();
    if (CborValue* field = find_entry(m, sp.last)) {
      if (!field->is_array()) return OperatorError::add_to_set_non_array(path);
      add_candidates(*field->as_array(), arg);
    } else {
      CborValue::Array arr;
      // Going through add_candidates even for a new array removes repeats among the candidates:
      // $each with [1, 1] stores [1]. An empty $each still creates an empty array.
      add_candidates(arr, arg);
      m.emplace_back(CborValue::text(sp.last), CborValue::array(std::move(arr)));
    }
  }

  auto out = Document::from_value(std::move(root));
  return std::optional<Document>(std::move(out).value());
}

// ---- Edit filters and positional paths -------------------------------------------

namespace {

// Walks `segs[from..]` from `element`: maps by key, arrays by index only.
const CborValue* walk_element(const CborValue& element, const std::vector<std::string>& segs, size_t from) {
  const CborValue* cur = &element;
  for (size_t i = from; i < segs.size(); ++i) {
    cur = step(*cur, segs[i]);
    if (!cur) return nullptr;
  }
  return cur;
}

}  // namespace

// Every predicate has to hold, and the first that does not ends the call with an error. Bindings
// come back in predicate order, and only predicates that searched an array add one.
base::Expected<std::vector<PositionalBinding>, FilterError> match_edit_filter(const Document& doc,
                                                                              const store::Filter& filter) {
  std::vector<PositionalBinding> bindings;
  for (const auto& pred : filter.predicates) {
    if (pred.kind != store::FilterPredicate::Kind::Eq) {
      return FilterError::invalid("edit filters support only equality predicates, got " + pred.debug());
    }
    // Passed over without comparing anything, so a `hash` predicate neither fails nor binds here.
    if (pred.path == "hash") continue;

    const auto segs = split_path(pred.path);
    const CborValue* cur = &doc.value();
    bool settled = false;
    for (size_t i = 0; i < segs.size(); ++i) {
      const std::string& seg = segs[i];
      if (const auto* m = cur->as_map()) {
        const CborValue* next = find_entry(*m, seg);
        if (!next) return FilterError::mismatch("'" + pred.path + "' does not match: no field '" + seg + "'");
        cur = next;
      } else if (const auto* a = cur->as_array()) {
        // A numeric segment picks one fixed element and records no binding. Any other segment
        // starts a search: `items.id` equal to 7 on {"items":[{"id":5},{"id":7}]} binds "items" to
        // index 1.
        if (auto idx = parse_index(seg)) {
          if (*idx >= a->size()) {
            return FilterError::mismatch("'" + pred.path + "' does not match: index " + std::to_string(*idx) +
                                         " out of range");
          }
          cur = &(*a)[*idx];
          continue;
        }
        const std::string array_path = join(segs, 0, i);
        for (size_t e = 0; e < a->size(); ++e) {
          // Starts at segment i, not i + 1, because that segment is a key inside the element.
          const CborValue* reached = walk_element((*a)[e], segs, i);
          if (reached && *reached == pred.value) {
            bindings.push_back(PositionalBinding{array_path, e});
            // The search has consumed the rest of the path and compared the value, so the
            // comparison after the loop must be skipped. Only the first matching element is bound.
            settled = true;
            break;
          }
        }
        if (!settled) {
          return FilterError::mismatch("'" + pred.path + "' does not match: no element of '" + array_path +
                                       "' matches");
        }
        break;
      } else {
        return FilterError::mismatch("'" + pred.path + "' does not match: '" + seg + "' traverses a non-container");
      }
    }
    // Reached without a search, `cur` is the value at the end of the path and is compared as a
    // whole.
    if (!settled && !values_match(*cur, pred.value)) {
      return FilterError::mismatch("'" + pred.path + "' does not match");
    }
  }
  return bindings;
}

base::Expected<std::string, FilterError> resolve_positional(std::string_view path,
                                                            const std::vector<PositionalBinding>& bindings) {
  auto segs = split_path(path);
  size_t count = 0;
  size_t pos = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    // Only a segment that is exactly "$" is positional; "a$" is an ordinary key.
    if (segs[i] == "$") {
      if (count == 0) pos = i;
      ++count;
    }
  }
  if (count == 0) return std::string(path);
  if (count > 1) return FilterError::invalid("at most one positional $ per path: '" + std::string(path) + "'");
  // A leading "$" has no array path before it that a binding could name.
  if (pos == 0) return FilterError::invalid("cannot resolve $ at root of path '" + std::string(path) + "'");
  const std::string array_path = join(segs, 0, pos);
  // Both sides were built by join, so plain text comparison is enough. If several predicates bound
  // the same array, the earliest one decides: with "items" at index 1, "items.$.name" becomes
  // "items.1.name".
  for (const auto& b : bindings) {
    if (b.array_path == array_path) {
      segs[pos] = std::to_string(b.index);
      return join(segs, 0, segs.size());
    }
  }
  return FilterError::invalid("cannot resolve $ in '" + std::string(path) +
                              "': no filter predicate matched an element of '" + array_path + "'");
}

// All or nothing: the first path that fails ends the call. On success the results line up with
// `paths` by position.
base::Expected<std::vector<std::string>, FilterError> resolve_positional_paths(
    const std::vector<std::string>& paths, const std::vector<PositionalBinding>& bindings) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto r = resolve_positional(p, bindings);
    if (!r.ok()) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

}  // namespace operators
