// Writes the document store's seed inputs with its own writers:
//   seeds_document-store <corpus folder>
// envelope_inject/: runs of envelopes a signing store made (geneses, edits
// with every update operator, deletions and restores, shares, temporal
// entries, children, write rules with conditions on the document and its
// parent), each root's log in order;
// json_bridge/: those documents in both directions; schema/: schemas of the
// declaration kinds with instances that pass and fail.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "document-store/operators.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "envelope_wire.hpp"
#include "document-store/json_bridge.hpp"
#include "fixed_key.hpp"

namespace {

namespace fs = std::filesystem;
using cbor::CborValue;

// Makes seeds by running real stores and copying out what their logs hold, so the inputs have the
// form the fuzz targets parse. main creates and edits one post in a plain store and writes each
// log entry for the JSON bridge, then writes the schema pairs. Last it clears envelope_inject and
// has write_inject_seeds refill it from a second store, one that signs with the test key. Both
// stores live in a scratch folder that main empties at the start and removes at the end. Every
// seed file goes through put, which creates its folder as needed.
void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
void put(const fs::path& dir, const std::string& name, const base::Bytes& bytes) {
  put(dir, name, std::string(bytes.begin(), bytes.end()));
}

// Keeps the list's order and does not look for repeated keys. It returns the bare map because
// create still appends to it; map_of wraps the same thing as a value for nesting.
CborValue::Map fields(std::initializer_list<std::pair<const char*, CborValue>> list) {
  CborValue::Map m;
  for (const auto& [k, v] : list) m.emplace_back(CborValue::text(k), v);
  return m;
}
CborValue map_of(std::initializer_list<std::pair<const char*, CborValue>> list) { return CborValue::map(fields(list)); }
// The form in which a child's `parent` field names its parent document.
CborValue hash_value(const base::Id32& h) { return CborValue::bytes(base::ByteView(h.data(), h.size())); }

// Write rules of every kind: open fields, a field only its writer (the
// `uid` field) may change, one nobody may, one for a list of identities, a
// rule map, deletion by anyone, and notes as children whose fields the
// parent's writer may change.
CborValue write_rules(const base::Bytes& author) {
  // The rules under "$child" are keyed by the child's type. In the list for "body", "uid" is the
  // note's own writer and "^uid" the parent's. The list for "n" holds an identity as raw bytes,
  // not as text.
  return map_of({{"*", CborValue::text("any")},
                 {"secret", CborValue::text("uid")},
                 {"locked", CborValue::text("none")},
                 {"n", CborValue::array({CborValue::bytes(author)})},
                 {"tags", map_of({{"add", CborValue::text("any")}, {"remove", CborValue::text("uid")}})},
                 {"$delete", CborValue::text("any")},
                 {"$child", map_of({{"note", map_of({{"$create", CborValue::text("any")},
                                                     {"$delete", CborValue::text("any")},
                                                     {"body", CborValue::array({CborValue::text("uid"),
                                                                                CborValue::text("^uid")})},
                                                     {"*", CborValue::text("any")}})}})}});
}

// The inject target's seeds: a signing store writes documents of every
// registered kind and edits them with every operator; each root's log, in
// order, is one seed, and the run of every log one more.
int write_inject_seeds(const fs::path& out, const fs::path& work) {
  // SecretBytes<32> is given only a pointer, so the buffer must hold at least 32 bytes.
  base::Bytes key(32, 0x6c);
  auto sql = sqlite::SqlitePersistence::open_encrypted(work / "inject.db", base::SecretBytes<32>(key.data()));
  if (!sql.ok()) return 1;
  store::Store st(sql.value());
  // The signer has to be the fixed-key one: the fuzz target's verifier answers Invalid for a
  // signature naming another key, and such seeds would stop there. It and the types are set before
  // the first document is made.
  st.with_signer(std::make_shared<inject_fuzz::FixedKeySigner>());
  inject_fuzz::register_types(st);
  // Two identities, so that edits come both from a document's own writer and from someone else
  // whom only the "any" rules let in.
  const base::Bytes author(32, 0x01), other(32, 0x02);
  const CborValue author_v = CborValue::bytes(author);

  // Appends the writer and the rules to every document, so callers leave out `uid` and `write`. A
  // failure is printed and returned as nullopt; the check after the last create handles all of
  // them together.
  auto create = [&](const char* type, CborValue::Map doc, const base::Bytes& uid,
                    const CborValue& rules) -> std::optional<base::Id32> {
    doc.emplace_back(CborValue::text("uid"), CborValue::bytes(uid));
    doc.emplace_back(CborValue::text("write"), rules);
    auto h = st.create(type, store::Document(std::move(doc)), uid);
    if (!h.ok()) std::fprintf(stderr, "create %s: %s\n", type, h.error().text().c_str());
    return h.ok() ? std::optional<base::Id32>(h.value()) : std::nullopt;
  };
  // Goes up by 1000 for each edit that parses, so the edits carry times 6000, 7000 and so on.
  // log_input relies on these to put them back in order.
  uint64_t time = 5000;
  // A program that does not parse or an edit the store refuses is only printed. The run goes on,
  // and the seed then lacks that edit.
  auto edit = [&](const base::Id32& h, const base::Bytes& uid, CborValue program) {
    auto update = operators::parse_update(program);
    if (!update.ok()) {
      std::fprintf(stderr, "update: %s\n", update.error().text().c_str());
      return;
    }
    auto r = st.apply_local_edit(uid, store::Filter::hash_eq({}, h), update.value(), time += 1000);
    if (!r.ok()) std::fprintf(stderr, "edit: %s\n", r.error().text().c_str());
  };

  const CborValue rules = write_rules(author);
  // The values keep to the schema in register_types: a title of at most 64, and n between -1000
  // and 1000.
  auto card = create("card", fields({{"title", CborValue::text("first")},
                                     {"n", CborValue::integer(1)},
                                     {"tags", cbor::cbor_text_array({"a", "b"})},
                                     {"secret", CborValue::text("mine")},
                                     {"time", CborValue::integer(4000)}}),
                     author, rules);
  // Needs the card's hash as its parent, so it is skipped when the card failed. Its writer is
  // `other`, which the card's "$create" rule for notes allows.
  auto note = card ? create("note", fields({{"parent", hash_value(*card)}, {"body", CborValue::text("child")}}), other, rules)
                   : std::nullopt;
  // `entries` is the temporal field registered for "log", and "id" is the key named there for its
  // entries, so each entry carries one.
  auto log = create("log", fields({{"entries", CborValue::array({map_of({{"id", CborValue::text("e1")},
                                                                         {"v", CborValue::integer(1)}})})}}),
                    author, rules);
  // Members are named by the hex text of their identity, not by its bytes, and the role is one of
  // those the type declares.
  auto group = create("group", fields({{"name", CborValue::text("friends")},
                                       {"members", CborValue::array({map_of({{"id", CborValue::text(store::to_hex(author))},
                                                                             {"role", CborValue::text("owner")}})})}}),
                      author, rules);
  // Rules with conditions: a field anyone may change, and tags anyone may
  // add, unless the document says it is frozen; a child's field unless its
  // parent is frozen and the child is not.
  const CborValue unless_frozen = map_of({{"frozen", CborValue::boolean(true)}});
  // `frozen` has no rule of its own and falls under "*", so it can be changed like any open field.
  const CborValue conditioned = map_of(
      {{"*", CborValue::text("any")},
       {"status", map_of({{"allow", CborValue::text("any")}, {"unless", unless_frozen}})},
       {"tags", map_of({{"add", map_of({{"allow", CborValue::text("any")}, {"unless", unless_frozen}})},
                        {"remove", CborValue::text("any")}})},
       {"$child", map_of({{"note", map_of({{"$create", CborValue::text("any")},
                                           {"*", CborValue::text("any")},
                                           {"mood", map_of({{"allow", CborValue::text("any")},
                                                            {"unless", map_of({{"^frozen", CborValue::boolean(true)},
                                                                               {"frozen", CborValue::boolean(false)}})}})}})}})}});
  // Starts with `frozen` false, so the conditions let the edits by `other` through until the last
  // edit sets it.
  auto board = create("card", fields({{"title", CborValue::text("board")},
                                      {"status", CborValue::text("draft")},
                                      {"frozen", CborValue::boolean(false)},
                                      {"tags", cbor::cbor_text_array({"a"})}}),
                      author, conditioned);
  auto remark = board ? create("note", fields({{"parent", hash_value(*board)}, {"mood", CborValue::text("calm")}}), other,
                               conditioned)
                      : std::nullopt;
  // The lines below dereference all six, so a single failed create ends the run, unlike a failed
  // edit.
  if (!card || !note || !log || !group || !board || !remark) return 1;

  // The dotted path sets a field inside `extra`; the later $unset removes `extra` as a whole.
  edit(*card, author, map_of({{"$set", map_of({{"title", CborValue::text("second")}, {"extra.deep", CborValue::integer(2)}})}}));
  // Made by the author, the only identity in the list for "n". It takes n from 1 to 6, well within
  // the schema's maximum.
  edit(*card, author, map_of({{"$inc", map_of({{"n", CborValue::integer(5)}})}}));
  // Allowed to `other` because adding tags is open to anyone. $addToSet is offered "a", which the
  // card has from the start, and "d", which is new, so one edit covers both cases.
  edit(*card, other, map_of({{"$push", map_of({{"tags", CborValue::text("c")}})},
                             {"$addToSet", map_of({{"tags", map_of({{"$each", cbor::cbor_text_array({"a", "d"})}})}})}}));
  // Removing tags is for the card's own writer, so this edit and the next are the author's.
  edit(*card, author, map_of({{"$pull", map_of({{"tags", CborValue::text("a")}})}}));
  edit(*card, author, map_of({{"$pullAll", map_of({{"tags", cbor::cbor_text_array({"b", "c"})}})}}));
  edit(*card, author, map_of({{"$unset", map_of({{"extra", CborValue::text("")}})}}));
  // Only the card's writer may change `secret`, so this one has to come from the author too.
  edit(*card, author, map_of({{"$set", map_of({{"secret", CborValue::text("changed")}})}}));
  edit(*note, other, map_of({{"$set", map_of({{"body", CborValue::text("edited")}})}}));
  edit(*log, author, map_of({{"$push", map_of({{"entries", map_of({{"id", CborValue::text("e2")}, {"v", CborValue::integer(2)}})}})}}));
  edit(*group, author, map_of({{"$push", map_of({{"members", map_of({{"id", CborValue::text(store::to_hex(other))},
                                                                     {"role", CborValue::text("member")}})}})}}));
  // The card is deleted and brought back, which puts both steps in its log.
  if (auto d = st.delete_document(author, *card); !d.ok()) std::fprintf(stderr, "delete: %s\n", d.error().text().c_str());
  if (auto r = st.restore(author, *card); !r.ok()) std::fprintf(stderr, "restore: %s\n", r.error().text().c_str());
  // Deletes through the update operator rather than delete_document. The note is not restored, and
  // no later edit touches it.
  edit(*note, other, map_of({{"$delete", CborValue::boolean(true)}}));
  // This edit and the next two come before the freeze below, because their rules refuse the change
  // once the board is frozen.
  edit(*board, other, map_of({{"$set", map_of({{"status", CborValue::text("final")}})}}));
  edit(*board, other, map_of({{"$push", map_of({{"tags", CborValue::text("b")}})}}));
  edit(*remark, other, map_of({{"$set", map_of({{"mood", CborValue::text("glad")}})}}));
  edit(*board, author, map_of({{"$set", map_of({{"frozen", CborValue::boolean(true)}})}}));

  // Each root's log in the order a peer would send it: the genesis first,
  // then the edits by time.
  auto log_input = [&](const base::Id32& root) -> std::optional<base::Bytes> {
    auto entries = sql.value()->log_of_root(root);
    if (!entries.ok()) return std::nullopt;
    // The entry with no predecessor is the genesis and goes first whatever its time. The rest
    // follow by time, and the stable sort leaves entries of equal time as the store returned them.
    std::stable_sort(entries.value().begin(), entries.value().end(), [](const auto& a, const auto& b) {
      if (a.prev.has_value() != b.prev.has_value()) return !a.prev.has_value();
      return a.time < b.time;
    });
    base::Bytes input;
    // Each envelope gets its length in front in two bytes, so one of 300 bytes starts with 1 and
    // 44. The form holds at most 65535 bytes per envelope.
    for (const auto& entry : entries.value())
      inject_fuzz::append_record(input, store::encode_envelope(store::Envelope::from_log_entry(entry)));
    return input;
  };
  // The logs can simply be joined end to end, since each record carries its own length and a log
  // has no header.
  base::Bytes all;
  // The card before its note, so the note's genesis meets the card's child rules.
  const std::pair<const char*, base::Id32> roots[] = {{"card", *card},   {"note", *note},   {"log", *log},
                                                      {"group", *group}, {"board", *board}, {"remark", *remark}};
  for (const auto& [name, root] : roots) {
    auto input = log_input(root);
    if (!input) return 1;
    put(out / "envelope_inject", std::string("log-") + name, *input);
    all.insert(all.end(), input->begin(), input->end());
  }
  put(out / "envelope_inject", "all", all);
  return 0;
}

}  // namespace

// Returns 2 for wrong usage, 1 when a store or a needed document fails, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path work = fs::temp_directory_path() / "quorin-seeds-document-store";
  // The path is the same on every run, so a database left by a run that returned early has to go
  // first. Two runs at once would share it.
  fs::remove_all(work);
  fs::create_directories(work);
  base::Bytes key(32, 0x6b);
  auto sql = sqlite::SqlitePersistence::open_encrypted(work / "ds.db", base::SecretBytes<32>(key.data()));
  if (!sql.ok()) return 1;
  // This store gets no signer and no types, as only the document bytes in its log are used.
  store::Store st(sql.value());
  const base::Bytes uid(32, 0x01);

  // Holds text, bytes, a negative integer, a float and an array, so the bridge has to convert each
  // of these.
  CborValue::Map post;
  post.emplace_back(CborValue::text("_type"), CborValue::text("post"));
  post.emplace_back(CborValue::text("uid"), CborValue::bytes(uid));
  post.emplace_back(CborValue::text("title"), CborValue::text("hello"));
  post.emplace_back(CborValue::text("n"), CborValue::integer(-3));
  post.emplace_back(CborValue::text("f"), CborValue::floating(1.5));
  post.emplace_back(CborValue::text("tags"), cbor::cbor_text_array({"a", "b"}));
  post.emplace_back(CborValue::text("blob"), CborValue::bytes(base::Bytes{1, 2, 3}));
  auto created = st.create("post", store::Document(post), uid);
  if (!created.ok()) {
    std::fprintf(stderr, "create: %s\n", created.error().text().c_str());
    return 1;
  }
  CborValue::Map set;
  set.emplace_back(CborValue::text("title"), CborValue::text("changed"));
  CborValue::Map program;
  program.emplace_back(CborValue::text("$set"), CborValue::map(set));
  auto update = operators::parse_update(CborValue::map(program));
  store::Filter filter;
  filter.predicates.push_back(store::FilterPredicate::eq(
      "hash", CborValue::bytes(base::ByteView(created.value().data(), created.value().size()))));
  // The result is dropped on purpose: without the edit there are only fewer seeds.
  if (update.ok()) (void)st.apply_local_edit(uid, filter, update.value(), std::nullopt);

  auto log = sql.value()->log_of_root(created.value());
  int n = 0;
  if (log.ok()) {
    for (const auto& entry : log.value()) {
      auto doc = cbor::decode(entry.cbor);
      // The bridge target picks its direction by the lowest bit of the first byte: 0 here sends
      // the rest in as CBOR, and the 1 put before the text below sends it in as JSON.
      base::Bytes cbor_in{0};
      cbor_in.insert(cbor_in.end(), entry.cbor.begin(), entry.cbor.end());
      put(out / "json_bridge", "cbor-" + std::to_string(n), cbor_in);
      // The CBOR seed is written even if the entry does not decode; only the JSON one depends on
      // the conversion. Both carry the same number n.
      if (doc.ok()) {
        auto text = schema_validator::value_to_json_text(doc.value());
        if (text.ok()) put(out / "json_bridge", "json-" + std::to_string(n), "\x01" + text.value());
      }
      ++n;
    }
  }

  // A schema and an instance each, kept on one line because the target splits at the first
  // newline. The first pair passes, while 11 exceeds the maximum of 10 and "c" is not in the enum.
  // Patterns such as (a+)+$ with a long run of "a" and a wrong last character make a backtracking
  // matcher try very many splits. The one with the named group needs the ~ delimiter, as its text
  // contains the sequence that would end a plain raw string.
  const char* schemas[][2] = {
      {R"({"type":"object","properties":{"title":{"type":"string","minLength":1,"maxLength":80,"pattern":"^[a-z]+$"}},"required":["title"],"additionalProperties":false})",
       R"({"title":"hello"})"},
      {R"({"type":"object","properties":{"n":{"type":"integer","minimum":0,"maximum":10}}})", R"({"n":11})"},
      {R"({"type":"array","items":{"enum":["a","b",1,null]}})", R"(["a","c"])"},
      {R"({"type":"string","pattern":"^\\d{3}-\\d{4}$"})", R"("555-1234")"},
      {R"({"pattern":"^a+++$"})", R"("aaaaaaaaaaaaaaaaaaaaA")"},
      {R"({"pattern":"(a+)+$"})", R"("aaaaaaaaaaaaaaaaaaaaaaaa!")"},
      {R"({"pattern":"(a|aa)*b"})", R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")"},
      {R"({"pattern":"a{1,99999999999999999999,}"})", R"("a{1,99999999999999999999,}")"},
      {R"~({"pattern":"x**|y?+*|[^]\\u00e9\\cJ(?<n>z)"})~", R"("yyy")"},
      {R"(true)", R"(1)"},
  };
  int i = 0;
  for (const auto& s : schemas) put(out / "schema", "seed-" + std::to_string(i++), std::string(s[0]) + "\n" + s[1]);
  // Cleared so that no seed from an earlier run under a name no longer written stays behind. The
  // other two folders are only written over.
  fs::remove_all(out / "envelope_inject");
  const int inject = write_inject_seeds(out, work);
  fs::remove_all(work);
  // The scratch folder is already gone by now, whether the inject seeds succeeded or not.
  return inject;
}
