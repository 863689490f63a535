/*
 * Exercises `validate_write`, which takes an old and a new version of a document, a rule map, the
 * writer's identity and a `RuleContext`, and returns the violations; an empty list means the write
 * is allowed. The tables of `WriteCase` go through `run_cases`, which builds the context and
 * compares the full list in order. A top-level document is judged by the rules passed in, whereas
 * a child is judged by the rules its parent holds under `write`, `$child` and the child's type, so
 * those rows need a parent that can be fetched. Separate tests pin the two steps beneath:
 * `diff_changes`, which finds the changed paths, and `lookup_rule`, which picks the rule for a
 * path.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "document-store/store_error.hpp"
#include "validator.hpp"

namespace validator {
namespace write_rules_test {
namespace {

using V = CborValue;
using Entries = std::vector<std::pair<std::string, V>>;

V M(Entries e) { return V::map(cbor::cbor_map_from_pairs(std::move(e))); }
V T(const std::string& s) { return V::text(s); }
V I(int64_t i) { return V::integer(i); }
V A(std::vector<V> items) { return V::array(std::move(items)); }
V Bool(bool b) { return V::boolean(b); }
// The default of 32 bytes is the length a writer identity must have. Other lengths are used for
// ids that are too short or too long on purpose.
Bytes id_of(uint8_t fill, std::size_t n = 32) { return Bytes(n, fill); }
V B(const Bytes& b) { return V::bytes(b); }

// Four distinct fill bytes, so that no two identities or parent ids can match by accident.
const Bytes kAuthor = id_of(0xA1);
const Bytes kOther = id_of(0xB2);
const Bytes kParent = id_of(0x50);
const Bytes kNewParent = id_of(0x51);

// Unwraps the result at once, so each test document has to be one that `Document::from_value`
// accepts.
Document doc(Entries e) { return Document::from_value(M(std::move(e))).value(); }

// A parent whose children of type "comment" are governed by `child_rules`.
Document parent_with(V child_rules) {
  // The parent's author is `kAuthor`. Any `^uid` inside `child_rules` therefore stands for
  // `kAuthor`, whoever wrote the child.
  return doc({{"uid", B(kAuthor)}, {"write", M({{"$child", M({{"comment", std::move(child_rules)}})}})}});
}

// The two optionals choose the operation: no old version is a creation, no new version a deletion,
// both an edit. `expected` lists the violations in the order they must be returned, and an empty
// list means the write is allowed.
struct WriteCase {
  const char* name;
  std::optional<Document> old_doc;
  std::optional<Document> new_doc;
  V rules;
  Bytes writer;
  std::vector<WriteRuleViolation> expected;
  // Documents fetch_parent can find, by id; fetch_parent is absent when
  // `no_fetch` is set.
  std::map<Bytes, Document> stored = {};
  bool no_fetch = false;
};

// Only for failure messages: prints each violation with its path and message, so that a mismatch
// can be read without a debugger.
std::string show(const std::vector<WriteRuleViolation>& v) {
  std::string s = "[";
  for (const auto& x : v) s += "{" + x.path + " | " + x.message + "} ";
  return s + "]";
}

// Each row gets its own context, so neither parents nor callbacks carry over from one row to the
// next.
void run_cases(const std::vector<WriteCase>& cases) {
  for (const auto& c : cases) {
    RuleContext ctx;
    std::map<Bytes, Document> stored = c.stored;
    if (!c.no_fetch) {
      // The map is captured by value, so the callback owns what it reads. The id arrives as a view
      // and is copied into `Bytes` to serve as a map key; an id not in the map gives `nullopt`,
      // which is how rows without stored documents produce "Parent document not found".
      ctx.fetch_parent = [stored](ByteView id) -> std::optional<Document> {
        auto it = stored.find(Bytes(id.begin(), id.end()));
        if (it == stored.end()) return std::nullopt;
        return it->second;
      };
    }
    // An absent version is passed as a null pointer. The others point into the row itself, which
    // outlives the call.
    auto got = validate_write(c.old_doc ? &*c.old_doc : nullptr, c.new_doc ? &*c.new_doc : nullptr, c.rules, c.writer,
                              ctx);
    // Compares the whole list, so an extra, missing or reordered violation fails the row.
    EXPECT_EQ(got, c.expected) << c.name << ": got " << show(got);
  }
}

// None of these documents has a `parent` holding bytes, so the rules in the row are the ones that
// apply and nothing has to be fetched.
TEST(WriteRulesTest, TopLevelDocuments) {
  const V empty = M({});
  const Document titled = doc({{"uid", B(kAuthor)}, {"title", T("a")}, {"body", T("b")}});
  const Document retitled = doc({{"uid", B(kAuthor)}, {"title", T("z")}, {"body", T("b")}});
  const Document untitled = doc({{"uid", B(kAuthor)}, {"body", T("b")}});
  const Document tags = doc({{"uid", B(kAuthor)}, {"tags", A({T("a"), T("b"), T("c")})}});
  const Document tags_added = doc({{"uid", B(kAuthor)}, {"tags", A({T("a"), T("b"), T("c"), T("d")})}});
  // Drops "b", which stood at position 1 of the old array, hence the expected path `tags[1]`.
  const Document tags_removed = doc({{"uid", B(kAuthor)}, {"tags", A({T("a"), T("c")})}});
  const Document tags_reordered = doc({{"uid", B(kAuthor)}, {"tags", A({T("c"), T("a"), T("b")})}});
  const Document tags_text = doc({{"uid", B(kAuthor)}, {"tags", T("x")}});
  const Document unlocked = doc({{"uid", B(kAuthor)}, {"title", T("a")}, {"locked", Bool(false)}});
  // `locked` is false in the stored version and true only in the edited one. That the `unless` row
  // refuses this edit shows that a condition met by the new version is enough.
  const Document locked_edit = doc({{"uid", B(kAuthor)}, {"title", T("b")}, {"locked", Bool(true)}});
  const Document unlocked_edit = doc({{"uid", B(kAuthor)}, {"title", T("b")}, {"locked", Bool(false)}});
  // The changed path is `write.write.write`, three levels where two are allowed. The limit applies
  // even though the row's wildcard would grant the change. `meta_x_new` changes `write.write.x`
  // instead, which has two levels and goes on to the ordinary rule look-up.
  const Document meta_old = doc({{"write", M({{"write", M({{"write", I(1)}, {"x", I(1)}})}})}});
  const Document meta_new = doc({{"write", M({{"write", M({{"write", I(2)}, {"x", I(1)}})}})}});
  const Document meta_x_new = doc({{"write", M({{"write", M({{"write", I(1)}, {"x", I(2)}})}})}});
  // The changed path is `write.rewrite.writes`. Each of its three segments contains "write", and
  // that is enough for it to reach the same limit.
  const Document rewrite_old = doc({{"write", M({{"rewrite", M({{"writes", I(1)}})}})}});
  const Document rewrite_new = doc({{"write", M({{"rewrite", M({{"writes", I(2)}})}})}});
  const Document shared = doc({{"uid", B(kAuthor)}, {"share", M({{"public", Bool(true)}})}});
  const Document reshared = doc({{"uid", B(kAuthor)}, {"share", M({{"users", M({{"ab", Bool(true)}})}})}});
  // Holds nothing but envelope keys, so creating it against empty rules gives no violation. Its
  // `parent` is text and not bytes, which keeps it a top-level document.
  const Document envelope_only = doc({{"uid", B(kAuthor)}, {"time", I(1)}, {"hash", B(kParent)}, {"write", empty},
                                      {"share", empty}, {"_type", T("note")}, {"parent", T("not an id")}});
  const Document parent_number = doc({{"uid", B(kAuthor)}, {"parent", I(5)}, {"title", T("a")}});
  // The lambda is called on the spot with "uid", so `title` is open only to the document's author
  // while `body` and `uid` are open to anyone.
  const V title_rule = [](V allow) { return M({{"title", std::move(allow)}, {"body", T("any")}, {"uid", T("any")}}); }(T("uid"));

  // A field takes its own rule first and `*` only when it has none that parses. Within a rule,
  // `add` and `remove` govern array elements and fall back to `allow`: with `allow` none and `add`
  // any, adding "d" passes while removing "b" is refused. Without `allow` there is nothing to fall
  // back to, and the refusal names the change type. An array of permissions grants if one of them
  // does, so an empty one grants nobody. An empty `unless` counts as holding and refuses. Deletion
  // looks at `$delete` alone.
  std::vector<WriteCase> cases = {
      {"neither version", std::nullopt, std::nullopt, empty, kAuthor, {{"", "No document provided"}}},
      {"new document against empty rules", std::nullopt, titled, empty, kAuthor,
       {{"title", "No rule found for path (deny by default)"}, {"body", "No rule found for path (deny by default)"}}},
      {"envelope keys are never tested", std::nullopt, envelope_only, empty, kAuthor, {}},
      {"a non-bytes parent is top-level", std::nullopt, parent_number, empty, kAuthor,
       {{"title", "No rule found for path (deny by default)"}}},
      {"wildcard any creates", std::nullopt, titled, M({{"*", T("any")}}), kAuthor, {}},
      {"wildcard any edits", titled, retitled, M({{"*", T("any")}}), kOther, {}},
      {"own rule before wildcard", std::nullopt, titled, M({{"title", T("none")}, {"*", T("any")}}), kAuthor,
       {{"title", "Not allowed to set this field"}}},
      {"unparsable rule falls to wildcard", std::nullopt, titled, M({{"title", I(5)}, {"*", T("any")}}), kAuthor, {}},
      {"immutable without allow creates", std::nullopt, titled,
       M({{"title", M({{"immutable", Bool(true)}})}, {"body", T("any")}}), kAuthor, {}},
      {"immutable refuses a change", titled, retitled, M({{"title", M({{"immutable", Bool(true)}, {"allow", T("any")}})}}),
       kAuthor, {{"title", "Field is immutable"}}},
      {"immutable refuses a removal", titled, untitled, M({{"title", M({{"immutable", Bool(true)}})}}), kAuthor,
       {{"title", "Field is immutable"}}},
      {"add any passes", tags, tags_added, M({{"tags", M({{"allow", T("none")}, {"add", T("any")}})}}), kOther, {}},
      {"remove falls back to allow", tags, tags_removed, M({{"tags", M({{"allow", T("none")}, {"add", T("any")}})}}),
       kOther, {{"tags[1]", "Not allowed to modify this field"}}},
      {"replacing the array is a Set", tags, tags_text, M({{"tags", M({{"allow", T("none")}, {"add", T("any")}})}}),
       kOther, {{"tags", "Not allowed to modify this field"}}},
      {"only add: removal has no permission", tags, tags_removed, M({{"tags", M({{"add", T("any")}})}}), kOther,
       {{"tags[1]", "No permission specified for change type ArrayRemove"}}},
      {"only add: a Set has no permission", tags, tags_text, M({{"tags", M({{"add", T("any")}})}}), kOther,
       {{"tags", "No permission specified for change type Set"}}},
      {"reordering is no change", tags, tags_reordered, empty, kOther, {}},
      {"tags[*] governs additions", tags, tags_added, M({{"tags[*]", T("any")}, {"tags", T("none")}}), kOther, {}},
      {"uid grants the author", titled, retitled, title_rule, kAuthor, {}},
      {"uid refuses another writer", titled, retitled, title_rule, kOther,
       {{"title", "Not allowed to modify this field"}}},
      {"none or any grants everyone", titled, retitled, M({{"title", A({T("none"), T("any")})}}), kOther, {}},
      {"empty alternatives grant nobody", titled, retitled, M({{"title", A({})}}), kAuthor,
       {{"title", "Not allowed to modify this field"}}},
      {"parent reference dropped among alternatives", titled, retitled, M({{"title", A({T("^uid"), T("uid")})}}),
       kAuthor, {}},
      {"parent reference alone", titled, retitled, M({{"title", T("^uid")}}), kAuthor,
       {{"title", "Parent reference ^uid but no parent provided"}}},
      {"role without members", titled, retitled, M({{"title", M({{"role", T("admin")}})}}), kAuthor,
       {{"title", "No members/signers array for role check"}}},
      {"16-byte prefix of the writer", titled, retitled,
       M({{"title", B(Bytes(kAuthor.begin(), kAuthor.begin() + 16))}}), kAuthor,
       {{"title", "Not allowed to modify this field"}}},
      {"whole identity matches", titled, retitled, M({{"title", B(kAuthor)}}), kAuthor, {}},
      {"meta-rule depth", meta_old, meta_new, M({{"*", T("any")}}), kAuthor,
       {{"write.write.write", "Meta-rule depth limit exceeded (max 2 levels of 'write')"}}},
      {"two levels are looked up: write.write", meta_old, meta_x_new, M({{"write.write", T("none")}, {"write", T("any")}}),
       kAuthor, {{"write.write.x", "Not allowed to modify this field"}}},
      {"two levels are looked up: write", meta_old, meta_x_new, M({{"write", T("any")}}), kAuthor, {}},
      {"write inside longer words counts", rewrite_old, rewrite_new, M({{"*", T("any")}}), kAuthor,
       {{"write.rewrite.writes", "Meta-rule depth limit exceeded (max 2 levels of 'write')"}}},
      {"share changes pass any rules", shared, reshared, empty, kOther, {}},
      {"unless holds", unlocked, locked_edit,
       M({{"*", M({{"allow", T("any")}, {"unless", M({{"locked", Bool(true)}})}})}}), kAuthor,
       {{"title", "Change denied by 'unless' condition"}, {"locked", "Change denied by 'unless' condition"}}},
      {"unless does not hold", unlocked, unlocked_edit,
       M({{"title", M({{"allow", T("any")}, {"unless", M({{"locked", Bool(true)}})}})}}), kAuthor, {}},
      {"empty unless refuses", unlocked, unlocked_edit, M({{"title", M({{"allow", T("any")}, {"unless", M({})}})}}),
       kAuthor, {{"title", "Change denied by 'unless' condition"}}},
      {"edit against empty rules", titled, untitled, empty, kAuthor,
       {{"title", "No rule found for path (deny by default)"}}},
      {"edit envelope keys are looked up", titled, doc({{"uid", B(kOther)}, {"title", T("a")}, {"body", T("b")}}),
       M({{"title", T("any")}}), kAuthor, {{"uid", "No rule found for path (deny by default)"}}},
      {"several refusals in diff order", titled, doc({{"uid", B(kAuthor)}, {"title", T("z")}, {"body", T("c")}}),
       M({{"title", T("none")}, {"body", M({{"immutable", Bool(true)}})}}), kAuthor,
       {{"title", "Not allowed to modify this field"}, {"body", "Field is immutable"}}},
      {"delete without $delete", titled, std::nullopt, empty, kAuthor, {{"", "No $delete rule - deletion not allowed"}}},
      {"delete with a number $delete", titled, std::nullopt, M({{"$delete", I(1)}}), kAuthor,
       {{"", "No $delete rule - deletion not allowed"}}},
      {"duplicate $delete: the first decides", titled, std::nullopt, M({{"$delete", I(1)}, {"$delete", T("any")}}),
       kAuthor, {{"", "No $delete rule - deletion not allowed"}}},
      {"delete denied", titled, std::nullopt, M({{"$delete", T("uid")}}), kOther,
       {{"", "Not allowed to delete this document"}}},
      {"delete allowed", titled, std::nullopt, M({{"$delete", T("uid")}}), kAuthor, {}},
      {"delete refused with the resolution's text", titled, std::nullopt, M({{"$delete", T("owner")}}), kAuthor,
       {{"", "Field owner is not a Buffer or Buffer[]"}}},
  };
  run_cases(cases);
}

// The row's own rules are mostly empty here, which would refuse every field if they were used.
// Passing rows thus show that the rules come from the parent.
TEST(WriteRulesTest, ChildDocuments) {
  const V empty = M({});
  // `^uid` refers to the parent's author and `uid` to the child's own. Both are `kAuthor` in these
  // documents, so `kOther` is the writer that each of them turns away. Fields other than `body`
  // fall to `*`, which grants nobody.
  const V comment_rules =
      M({{"$create", T("^uid")}, {"$delete", T("uid")}, {"body", T("uid")}, {"*", T("none")}});
  const Document parent = parent_with(comment_rules);
  const std::map<Bytes, Document> stored = {{kParent, parent}};
  const Document child = doc({{"uid", B(kAuthor)}, {"_type", T("comment")}, {"parent", B(kParent)}, {"body", T("hi")}});
  const Document child_edit =
      doc({{"uid", B(kAuthor)}, {"_type", T("comment")}, {"parent", B(kParent)}, {"body", T("yo")}});
  // Changes only `_type`. The refusal is a fixed one, "_type is immutable", and it is the only
  // violation; the missing rules for "note" are not reported.
  const Document child_retyped =
      doc({{"uid", B(kAuthor)}, {"_type", T("note")}, {"parent", B(kParent)}, {"body", T("hi")}});
  const Document child_reshared = doc({{"uid", B(kAuthor)}, {"_type", T("comment")}, {"parent", B(kParent)},
                                       {"body", T("hi")}, {"share", M({{"public", Bool(true)}})}});
  // The extra field `x` is refused by the wildcard when `kAuthor` creates the document. When
  // `kOther` does, the refused `$create` ends the judgement first, so `x` is not reported.
  const Document child_extra =
      doc({{"uid", B(kAuthor)}, {"_type", T("comment")}, {"parent", B(kParent)}, {"body", T("hi")}, {"x", I(1)}});
  const Document untyped = doc({{"uid", B(kAuthor)}, {"parent", B(kParent)}, {"body", T("hi")}});
  const Document other_type = doc({{"uid", B(kAuthor)}, {"_type", T("vote")}, {"parent", B(kParent)}});
  // Three bytes are enough to make this a child: a `parent` holding bytes is treated as a
  // reference whatever its length. The look-up then fails, and the message shows the id in hex,
  // `505050`.
  const Document short_parent = doc({{"uid", B(kAuthor)}, {"_type", T("comment")}, {"parent", B(id_of(0x50, 3))}});

  // The creation rows follow the order in which a child is judged: the parent has to be found, the
  // child needs a `_type`, the parent needs rules for that type, those rules need a `$create` that
  // admits the writer, and only then are the fields tested. A failure at one step gives one
  // violation and stops there. Deletion uses the parent's `$delete` for the type, with messages of
  // its own.
  std::vector<WriteCase> cases = {
      {"create allowed by the parent's author", std::nullopt, child, empty, kAuthor, {}, stored},
      {"create denied: one violation, fields untested", std::nullopt, child_extra, empty, kOther,
       {{"", "Uid not allowed to create comment documents"}}, stored},
      {"create tests fields against the child rules", std::nullopt, child_extra, empty, kAuthor,
       {{"x", "Not allowed to set this field"}}, stored},
      {"parent not found", std::nullopt, child, empty, kAuthor,
       {{"parent", "Parent document not found: " + base::to_hex(kParent)}}},
      {"parent id of any length", std::nullopt, short_parent, empty, kAuthor,
       {{"parent", "Parent document not found: 505050"}}},
      {"no fetch callback", std::nullopt, child, empty, kAuthor,
       {{"parent", "Child document requires parent, but no fetch_parent callback provided"}}, stored, true},
      {"child without _type", std::nullopt, untyped, empty, kAuthor, {{"_type", "Child document has no _type"}}, stored},
      {"no rules for the type", std::nullopt, other_type, empty, kAuthor,
       {{"type", "Parent has no rules for child type 'vote'"}}, stored},
      {"no $create", std::nullopt, child, empty, kAuthor,
       {{"", "No $create rule for type 'comment' - creation not allowed"}}, {{kParent, parent_with(M({{"body", T("any")}}))}}},
      {"the rules passed in are not consulted for a child", std::nullopt, child, M({{"$create", T("none")}}), kAuthor,
       {}, stored},
      {"child delete allowed", child, std::nullopt, empty, kAuthor, {}, stored},
      {"child delete denied", child, std::nullopt, empty, kOther, {{"", "Uid not allowed to delete this comment"}},
       stored},
      {"child delete without $delete", child, std::nullopt, empty, kAuthor,
       {{"", "No $delete rule for type 'comment' - deletion not allowed"}},
       {{kParent, parent_with(M({{"$create", T("any")}}))}}},
      {"child edit by the author", child, child_edit, empty, kAuthor, {}, stored},
      {"child edit by another", child, child_edit, empty, kOther, {{"body", "Not allowed to modify this field"}}, stored},
      {"child _type is immutable", child, child_retyped, empty, kAuthor, {{"_type", "_type is immutable"}}, stored},
      {"child share changes pass", child, child_reshared, empty, kOther, {}, stored},
  };
  run_cases(cases);
}

// Giving a document a new parent takes two permissions: the rules that govern the stored version
// must allow the change of `parent`, and the new parent must allow creation of that type by the
// writer. Without the second, a writer could place a document under a parent that would not have
// let them create it there.
TEST(WriteRulesTest, MovingUnderAParentNeedsItsConsent) {
  const V open_rules = M({{"*", T("any")}});
  const Document welcoming = parent_with(M({{"$create", T("any")}}));
  // Only `kAuthor` may create below this parent, so `kOther` is refused although `kOther` wrote
  // the document being moved.
  const Document closed = parent_with(M({{"$create", T("^uid")}}));
  const Document top = doc({{"uid", B(kOther)}, {"_type", T("comment")}, {"body", T("hi")}});
  const Document top_adopted = doc({{"uid", B(kOther)}, {"_type", T("comment")}, {"body", T("hi")}, {"parent", B(kParent)}});
  const Document child = doc({{"uid", B(kOther)}, {"_type", T("comment")}, {"parent", B(kParent)}, {"body", T("hi")}});
  const Document child_moved =
      doc({{"uid", B(kOther)}, {"_type", T("comment")}, {"parent", B(kNewParent)}, {"body", T("hi")}});
  // Governs the stored child in the moving rows and allows any change to `parent`, so that a
  // refusal there can come only from the new parent. It needs no `$create`, since the child
  // already exists.
  const Document old_parent = parent_with(M({{"parent", T("any")}, {"*", T("any")}}));

  // Refusals by the new parent are reported at `parent`, not at the empty path used for a plain
  // creation. In the adopting rows the stored version is top-level, so the row's rules apply; in
  // the moving rows it is a child, so the old parent's rules apply and the empty map is not
  // consulted. The last row passes because `kAuthor` is the new parent's author, even though the
  // child belongs to `kOther`.
  std::vector<WriteCase> cases = {
      {"adding a parent that consents", top, top_adopted, open_rules, kOther, {}, {{kParent, welcoming}}},
      {"adding a parent that refuses", top, top_adopted, open_rules, kOther,
       {{"parent", "Uid not allowed to create comment documents"}}, {{kParent, closed}}},
      {"adding a parent that does not exist", top, top_adopted, open_rules, kOther,
       {{"parent", "Parent document not found: " + base::to_hex(kParent)}}},
      {"adding a parent without rules for the type", top, top_adopted, open_rules, kOther,
       {{"parent", "Parent has no rules for child type 'comment'"}}, {{kParent, doc({{"uid", B(kAuthor)}})}}},
      {"the stored rules still judge the edit", top, top_adopted, M({}), kOther,
       {{"parent", "No rule found for path (deny by default)"}}, {{kParent, welcoming}}},
      {"moving to a parent that refuses", child, child_moved, M({}), kOther,
       {{"parent", "Uid not allowed to create comment documents"}}, {{kParent, old_parent}, {kNewParent, closed}}},
      {"moving to a parent that consents", child, child_moved, M({}), kOther, {},
       {{kParent, old_parent}, {kNewParent, welcoming}}},
      {"the parent's author may move it", child, child_moved, M({}), kAuthor, {},
       {{kParent, old_parent}, {kNewParent, closed}}},
  };
  run_cases(cases);
}

// The length of the writer is checked before anything else. Each row would pass on its rules, so
// the single violation can come only from the length.
TEST(WriteRulesTest, WriterMustBeA32ByteIdentity) {
  const Document titled = doc({{"uid", B(kAuthor)}, {"title", T("a")}});
  // `length` is written out by hand instead of being taken from `writer`, so that the number in
  // the message is checked against an independent value.
  struct Case {
    const char* name;
    Bytes writer;
    std::size_t length;
  };
  std::vector<Case> cases = {
      {"wildcard", base::to_bytes("*"), 1},
      {"empty", {}, 0},
      {"prefix", Bytes(kAuthor.begin(), kAuthor.begin() + 16), 16},
      {"too long", id_of(0xA1, 33), 33},
  };
  // Grants everyone and counts its calls. If permissions were resolved before the length check,
  // the counter would show it.
  struct CountingHook : PermissionHook {
    int calls = 0;
    std::optional<PermissionResolution> resolve(const Permission&, const WriteContext&) override {
      ++calls;
      return PermissionResolution::anyone();
    }
  };
  for (const auto& c : cases) {
    RuleContext ctx;
    // A second owner is kept outside the context so that the counter can be read after the call.
    auto hook = std::make_shared<CountingHook>();
    ctx.hook = hook;
    // `*` with "any" leaves no rule that could refuse this creation.
    auto got = validate_write(nullptr, &titled, M({{"*", T("any")}}), c.writer, ctx);
    std::vector<WriteRuleViolation> expected = {
        {"", "Writer identity must be 32 bytes, got " + std::to_string(c.length)}};
    EXPECT_EQ(got, expected) << c.name;
    EXPECT_EQ(hook->calls, 0) << c.name;
  }
}

// When the context already carries the parent, the callback is not used. It returns `nullopt`
// here, so a fetch would change the result to "Parent document not found" as well as raise the
// counter.
TEST(WriteRulesTest, KnownParentIsUsedWithoutFetching) {
  const Document child = doc({{"uid", B(kAuthor)}, {"_type", T("comment")}, {"parent", B(kParent)}});
  RuleContext ctx;
  ctx.parent = parent_with(M({{"$create", T("any")}}));
  int fetches = 0;
  // Captures by reference so that `fetches` in the test itself is incremented.
  ctx.fetch_parent = [&](ByteView) -> std::optional<Document> {
    ++fetches;
    return std::nullopt;
  };
  EXPECT_TRUE(validate_write(nullptr, &child, M({}), kAuthor, ctx).empty());
  EXPECT_EQ(fetches, 0);
}

TEST(WriteRulesTest, StoreTextJoinsViolations) {
  std::vector<WriteRuleViolation> v = {{"title", "Not allowed to modify this field"}, {"body", "Field is immutable"}};
  EXPECT_EQ(store::StoreError::write_rule(v).text(),
            "write-rule validation failed: title: Not allowed to modify this field; body: Field is immutable");
  // A violation of the whole document has an empty path and is printed without the "path: "
  // prefix; the second one shows the usual form, `a: b`.
  EXPECT_EQ(join_violations({{"", "No document provided"}, {"a", "b"}}), "No document provided; a: b");
}

TEST(WriteRulesTest, RuleLookupOrder) {
  struct Case {
    const char* path;
    std::vector<std::string> order;
  };
  // The look-up goes from specific to general: the exact path, then `[*]` in place of the index,
  // then the array itself, then each enclosing path, and last the wildcard. For `profile.tags[1]`
  // that makes five keys.
  std::vector<Case> cases = {
      {"tags[3]", {"tags[3]", "tags[*]", "tags", "*"}},
      {"profile.address.city", {"profile.address.city", "profile.address", "profile", "*"}},
      {"profile.tags[1]", {"profile.tags[1]", "profile.tags[*]", "profile.tags", "profile", "*"}},
      {"write.write.x", {"write.write.x", "write.write", "write", "*"}},
  };
  for (const auto& c : cases) {
    // Each key grants its own identity; removing keys front to back shows
    // which one the look-up reaches next.
    for (std::size_t first = 0; first < c.order.size(); ++first) {
      Entries entries;
      // The condition tests `k` and then decrements it, so the body sees `size - 1` down to
      // `first`. Entries are thus added from general to specific, against the look-up order, and a
      // look-up that took the first applicable entry would fail. For `tags[3]` with `first` at 1,
      // the map holds `*`, `tags` and `tags[*]`, and the last must win.
      for (std::size_t k = c.order.size(); k-- > first;) {
        // The identity is filled with the key's position plus one, which tells afterwards which
        // key supplied the rule.
        entries.emplace_back(c.order[k], B(id_of(static_cast<uint8_t>(k + 1))));
      }
      entries.emplace_back("tags[*]x", T("any"));  // never a match
      auto rule = lookup_rule(M(entries), c.path);
      ASSERT_TRUE(rule.has_value()) << c.path;
      // Both optionals are checked fatally, since the next line reads through them.
      ASSERT_TRUE(rule->allow.has_value()) << c.path;
      EXPECT_EQ(rule->allow->id, id_of(static_cast<uint8_t>(first + 1))) << c.path << " expected " << c.order[first];
    }
    // With no key that applies and no wildcard there is no rule at all, which `validate_write`
    // reports as "deny by default".
    EXPECT_FALSE(lookup_rule(M({}), c.path).has_value()) << c.path;
  }
}

// `changes` is compared in order, so it also fixes the sequence in which violations are later
// reported.
struct DiffCase {
  const char* name;
  V old_value;
  V new_value;
  std::vector<FieldChange> changes;
};

TEST(WriteRulesTest, DiffChanges) {
  using C = ChangeType;
  // Maps are descended, arrays are compared by membership. From [1,2,3] to [3,4], the values 1 and
  // 2 are gone, reported at their old positions 0 and 1, and 4 is new, reported at its new
  // position 1; so `t[1]` appears twice, once for each version. Because only membership counts,
  // reordering an array or changing how often an equal value occurs yields no change. An element
  // that is a map is replaced as a whole: one removal and one addition, with no path inside it.
  std::vector<DiffCase> cases = {
      {"equal", M({{"a", I(1)}}), M({{"a", I(1)}}), {}},
      {"set, delete, add", M({{"a", I(1)}, {"b", I(2)}}), M({{"a", I(3)}, {"c", I(4)}}),
       {{"a", C::Set}, {"b", C::Delete}, {"c", C::Set}}},
      {"nested path", M({{"p", M({{"q", M({{"r", I(1)}})}})}}), M({{"p", M({{"q", M({{"r", I(2)}})}})}}),
       {{"p.q.r", C::Set}}},
      {"array remove then add", M({{"t", A({I(1), I(2), I(3)})}}), M({{"t", A({I(3), I(4)})}}),
       {{"t[0]", C::ArrayRemove}, {"t[1]", C::ArrayRemove}, {"t[1]", C::ArrayAdd}}},
      {"reordering", M({{"t", A({I(1), I(2)})}}), M({{"t", A({I(2), I(1)})}}), {}},
      {"adding a duplicate", M({{"t", A({I(1)})}}), M({{"t", A({I(1), I(1)})}}), {}},
      {"removing one of two equal", M({{"t", A({I(1), I(1)})}}), M({{"t", A({I(1)})}}), {}},
      {"elements are not descended", M({{"t", A({M({{"a", I(1)}})})}}), M({{"t", A({M({{"a", I(2)}})})}}),
       {{"t[0]", C::ArrayRemove}, {"t[0]", C::ArrayAdd}}},
      {"kind change", M({{"t", A({})}}), M({{"t", T("x")}}), {{"t", C::Set}}},
      {"non-text keys ignored", V::map({{I(1), I(1)}}), V::map({{I(1), I(2)}}), {}},
      {"a repeated key counts by its first entry", V::map({{T("a"), I(1)}, {T("a"), I(2)}}), M({{"a", I(1)}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_changes(c.old_value, c.new_value), c.changes) << c.name;
}

// A write judged end to end into the store's refusal text.
TEST(WriteRuleText, RefusedEditReadsAsTheStoreText) {
  const Bytes author(32, 0xa1);
  const Document stored = doc({{"uid", V::bytes(author)}, {"title", V::text("a")}, {"body", V::text("b")}});
  const Document edited = doc({{"uid", V::bytes(author)}, {"title", V::text("z")}, {"body", V::text("c")}});
  // `body` grants anyone through `allow` and is still refused, as `immutable` takes precedence
  // once the field exists.
  const V rules = M({{"title", V::text("none")}, {"body", M({{"immutable", V::boolean(true)}, {"allow", V::text("any")}})}});
  // An empty context is enough: the document has no `parent`, so no callback is needed.
  auto violations = validate_write(&stored, &edited, rules, author, RuleContext{});
  // Checked before the list is moved into the error on the next line, after which it should not be
  // read.
  ASSERT_EQ(violations.size(), 2u);
  EXPECT_EQ(store::StoreError::write_rule(std::move(violations)).text(),
            "write-rule validation failed: title: Not allowed to modify this field; body: Field is immutable");
}

}  // namespace
}  // namespace write_rules_test
}  // namespace validator
