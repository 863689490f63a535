// The generic document and trash methods, and the refusals of every
// document, trash and developer method, against real services: a keyed
// ds.db whose writes the core signs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "document-store/persistence.hpp"
#include "store_page.hpp"

namespace store_page {
namespace {

using Events = std::vector<std::string>;
// The events are compared as an ordered list, so this asks for the signal before the answer. The
// reply sink logs "answer" before it wakes the waiting call, so that entry is in the log by the
// time the call returns.
const Events kSignalledAnswer = {"signal peer.notify", "answer"};
// An answer with no signal ahead of it, as expected of refusals.
const Events kQuietAnswer = {"answer"};

// The lambda takes an unsigned char because toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Sets drop order and duplicates, so only membership is compared. A value that is no array gives
// an empty set, and an entry that is not 32 bytes long goes in as the zero id instead of being
// skipped, so a malformed answer still breaks the comparison.
std::set<std::string> hex_set(const CborValue& list) {
  std::set<std::string> out;
  if (const auto* a = list.as_array())
    for (const auto& v : *a) out.insert(hex(id_from(v)));
  return out;
}

// The expected side of the comparison: this overload lets a test write the ids as a braced list.
std::set<std::string> hex_set(std::initializer_list<Id32> ids) {
  std::set<std::string> out;
  for (const auto& id : ids) out.insert(hex(id));
  return out;
}

// Sends each row on one page and compares both code and text, then uses the event log and the two
// listings to check that no row had an effect. The texts are compared in full, so rewording a
// refusal in a method means changing its row here.
TEST(EndpointRefusalsTest, EveryMethodRefusesBadArgumentsWithItsTextAndTouchesNothing) {
  StorePage page;
  ASSERT_TRUE(page.ready());
  const CborValue uid = B(page.uid);
  // One byte short of a hash. h32 below has the right length but names no stored document, so a
  // row that uses it must be refused for another argument, before any lookup.
  const CborValue h31 = B(31, 0x01);
  const CborValue h32 = B(32, 0x01);
  const CborValue a_map = M({{"x", U(1)}});
  // One character short of a hash in hex. hex_g is 63 + 1 = 64 characters, so it passes the length
  // check and is refused for its last character.
  const std::string hex63(63, 'a');
  const std::string hex_g = std::string(63, 'a') + "g";
  // Without args the request has no "args" key at all, which differs from an empty array: A()
  // sends the key with nothing in it.
  struct Row {
    const char* method;
    std::optional<CborValue> args;
    Error want;
  };
  // Rows isolate one check by keeping the arguments before it valid: {uid, U(5), M()} gets past
  // index 0 and fails at index 1. The document and trash methods name the argument's index, while
  // the debug methods have their own wording, such as "args must be array" against "args must be
  // an array (arg 0)".
  const std::vector<Row> rows = {
      {"document.add", std::nullopt, {400, "missing argument at index 0"}},
      {"document.add", a_map, {400, "args must be an array (arg 0)"}},
      {"document.add", A({T("me"), T("comment"), M()}), {400, "arg 0: expected bytes, got text"}},
      {"document.add", A({uid}), {400, "missing argument at index 1"}},
      {"document.add", A({uid, U(5), M()}), {400, "arg 1: expected text, got integer"}},
      {"document.add", A({uid, CborValue::tag(1, T("x")), M()}), {400, "arg 1: expected text, got other"}},
      {"document.add", A({uid, T("comment")}), {400, "missing argument at index 2"}},
      {"document.add", A({uid, T("comment"), A()}), {400, "arg 2: document: NotAMap"}},
      {"document.edit", std::nullopt, {400, "missing argument at index 0"}},
      {"document.edit", a_map, {400, "args must be an array (arg 0)"}},
      {"document.edit", A({uid, U(5), M()}), {400, "arg 1: expected filter object or hash bytes, got integer"}},
      {"document.edit", A({uid, A(), M()}), {400, "arg 1: expected filter object or hash bytes, got array"}},
      {"document.edit", A({uid, h31, M()}), {400, "arg 1: hash must be 32 bytes, got 31"}},
      {"document.edit", A({uid, MK({{U(1), T("x")}}), M()}), {400, "arg 1: filter keys must be strings"}},
      {"document.edit", A({uid, M({{"hash", T("x")}}), M()}), {400, "arg 1: filter.hash must be bytes, got text"}},
      {"document.edit", A({uid, M({{"hash", h31}}), M()}), {400, "arg 1: hash must be 32 bytes, got 31"}},
      {"document.edit", A({uid, h32}), {400, "missing argument at index 2"}},
      {"document.edit", A({uid, h32, U(5)}), {400, "update: Invalid(\"update must be a CBOR map\")"}},
      {"document.save", A({uid, T("x"), M()}), {400, "arg 1: expected bytes, got text"}},
      {"document.save", A({uid, h31, M()}), {400, "arg 1: hash must be 32 bytes, got 31"}},
      {"document.save", A({uid, h32, U(5)}), {400, "arg 2: document: NotAMap"}},
      {"document.delete", A({uid}), {400, "missing argument at index 1"}},
      {"document.delete", A({uid, U(5)}), {400, "arg 1: expected bytes, got integer"}},
      {"document.get", std::nullopt, {400, "missing argument at index 0"}},
      {"document.get", a_map, {400, "args must be an array (arg 0)"}},
      {"document.get", A({T(hex63)}), {400, "arg 0: hex string must be 64 chars, got 63"}},
      {"document.get", A({T(hex_g)}), {400, "arg 0: invalid hex character"}},
      {"document.get", A({h31}), {400, "arg 0: hash must be 32 bytes, got 31"}},
      {"document.get", A({F(1.5)}), {400, "arg 0: expected bytes, got float"}},
      {"document.purge", std::nullopt, {400, "missing argument at index 0"}},
      {"document.purge", A({T(hex63)}), {400, "arg 0: hex string must be 64 chars, got 63"}},
      {"document.purge", A({Null()}), {400, "arg 0: expected bytes, got null"}},
      {"trash.restore", a_map, {400, "args must be an array (arg 0)"}},
      {"trash.restore", A({uid, h31}), {400, "arg 1: hash must be 32 bytes, got 31"}},
      {"trash.restore", A({Bool(true), h32}), {400, "arg 0: expected bytes, got bool"}},
      {"debug.ds.get", a_map, {400, "args must be array"}},
      {"debug.ds.get", A(), {400, "expected [hash: bytes]"}},
      {"debug.ds.get", A({U(42)}), {400, "expected [hash: bytes]"}},
      {"debug.ds.get", A({h31}), {400, "hash must be 32 bytes, got 31"}},
      {"debug.ds.list", A({U(42)}), {400, "expected [type?: text, options?]"}},
      {"debug.ds.list", A({M()}), {400, "expected [type?: text, options?]"}},
      {"debug.document.edits", a_map, {400, "args must be array"}},
      {"debug.document.edits", A(), {400, "missing [hash: bytes]"}},
      {"debug.document.edits", A({T("ab")}), {400, "expected [hash: bytes]"}},
      {"debug.document.edits", A({h31}), {400, "hash must be 32 bytes"}},
      {"debug.document.inspect", std::nullopt, {400, "missing [hash: bytes]"}},
      {"debug.document.inspect", A({h31, U(1)}), {400, "hash must be 32 bytes"}},
      {"debug.document.verify", a_map, {400, "args must be array"}},
      {"debug.document.verify", A({T("ab")}), {400, "expected [hash: bytes]"}},
      {"debug.ds.export_plain", a_map, {400, "args must be array"}},
      {"debug.ds.export_plain", A(), {400, "expected [path: text]"}},
      {"debug.ds.export_plain", A({U(42)}), {400, "expected [path: text]"}},
  };
  // error() gives code 0 and the frame's text for any answer that is no error, so a wrongly
  // accepted row shows up as a mismatch. The loop carries on after one, and the streamed method
  // and arguments tell which row it was.
  for (const Row& row : rows) {
    EXPECT_EQ(page.error(row.method, row.args), row.want)
        << row.method << " " << (row.args ? row.args->debug() : "(no args)");
  }
  // Nothing was signalled, stored or trashed.
  EXPECT_EQ(page.events(), Events(rows.size(), "answer"));
  // These two calls must follow the event check, since each logs an "answer" of its own.
  auto listed = page.ack("debug.ds.list");
  EXPECT_EQ(listed.get("items")->as_array()->size(), 0u);
  EXPECT_EQ(page.ack("trash.list"), A());
}

// Follows added documents back through document.get to see which fields the method fills in, which
// it overrides and which it leaves alone.
TEST(DocumentEndpointsTest, AddCompletesTheDocumentAndGetFindsItByBytesOrHex) {
  StorePage page;
  ASSERT_TRUE(page.ready());
  const CborValue uid = B(page.uid);

  // A text uid is replaced by the argument; the page's _type never wins.
  const Id32 h = page.add("comment", page.doc({{"uid", T("someone")}, {"_type", T("x")}, {"time", U(5)}}));
  // Checked before the first get, whose answer would lengthen the log.
  EXPECT_EQ(page.events(), kSignalledAnswer);
  auto got = page.ack("document.get", A({B(base::Bytes(h.begin(), h.end()))}));
  EXPECT_EQ(*got.get("uid"), uid);
  EXPECT_EQ(*got.get("_type"), T("comment"));
  EXPECT_EQ(*got.get("time"), U(5));
  ASSERT_TRUE(got.get("signed")) << got.debug();
  // The whole document is compared, so either case of the hex must lead to the same stored value
  // as the raw bytes.
  EXPECT_EQ(page.ack("document.get", A({T(hex(h))})), got);
  EXPECT_EQ(page.ack("document.get", A({T(upper(hex(h)))})), got);
  // An unknown hash is an ack with null data, not an error, and an argument after the first is
  // ignored.
  EXPECT_EQ(page.ack("document.get", A({B(32, 0xee), T("ignored")})), Null());

  // A byte-string uid in the document stays, whatever the argument says.
  const Id32 kept = id_from(page.ack("document.add", A({B(32, 0x77), T("comment"), page.doc({{"uid", uid}})})));
  EXPECT_EQ(*page.ack("document.get", A({T(hex(kept))})).get("uid"), uid);

  // A time that is no unsigned integer becomes the current time.
  for (const CborValue& bad : {I(-1), F(1.5), T("t")}) {
    // The two readings bracket the call, so the stored time must lie between them. Both bounds are
    // inclusive because the add may finish within one millisecond.
    const uint64_t before = now_ms();
    const Id32 d = page.add("comment", page.doc({{"time", bad}}));
    const uint64_t after = now_ms();
    const CborValue stored = page.ack("document.get", A({T(hex(d))}));
    const CborValue* t = stored.get("time");
    // Stops here if the time is missing or not unsigned, as the next lines dereference it.
    ASSERT_TRUE(t && t->as_u64()) << bad.debug();
    EXPECT_GE(*t->as_u64(), before);
    EXPECT_LE(*t->as_u64(), after);
  }

  // A store refusal is a 500 with the method's name, and signals nothing.
  schema::SchemaDecl note;
  // The type must equal the one passed to document.add below for the schema to apply. The document
  // sent there has only its write rules, so the required title is the single error counted in the
  // message.
  note.type = "note";
  note.fields["title"] = schema::FieldDecl{};
  note.fields["title"].required = true;
  ASSERT_TRUE(page.services->store->register_schema(note, {}).ok());
  page.clear_events();
  EXPECT_EQ(page.error("document.add", A({uid, T("note"), page.doc({})})),
            (Error{500, "document.add: schema validation failed: 1 error(s)"}));
  EXPECT_EQ(page.events(), kQuietAnswer);
}

// Reads the log from persistence directly, so it adds no "answer" to the page's events. A failed
// read is reported as a test failure, which keeps it apart from a log that is really empty. EXPECT
// is used because ASSERT cannot return from a function with a result.
size_t log_length(StorePage& page, const Id32& root) {
  auto log = page.services->persistence->log_of_root(root);
  EXPECT_TRUE(log.ok());
  return log.ok() ? log->size() : 0;
}

// Takes one card's title from "a" to "b" and "c" by edits, through refused attempts at "d", to "e"
// by a save. The hash given by the add keeps naming the document throughout, although each write
// answers with a new one.
TEST(DocumentEndpointsTest, EditAndSaveWriteNewVersionsAndTellStaleFromInvalidFilters) {
  StorePage page;
  ASSERT_TRUE(page.ready());
  const CborValue uid = B(page.uid);
  const CborValue member = B(32, 0x51);
  const CborValue share = M({{"users", A({T("user_x")})}});
  const Id32 h = page.add("card", page.doc({{"title", T("a")},
                                            {"share", share},
                                            {"members", A({M({{"userId", member}, {"role", T("member")}})})}}));
  const CborValue hb = B(base::Bytes(h.begin(), h.end()));
  // Fetches afresh on each use, so every call also adds one "answer" to the events counted below.
  auto stored = [&] { return page.ack("document.get", A({hb})); };
  page.clear_events();

  // The filter as the hash's bytes and as {"hash": bytes} pins the same
  // document; a ":" in a key is a "." of the path.
  const Id32 v1 = id_from(page.ack("document.edit", A({uid, hb, M({{"$set", M({{"title", T("b")}})}})})));
  EXPECT_EQ(*stored().get("title"), T("b"));
  const Id32 v2 = id_from(page.ack("document.edit", A({uid, M({{"hash", hb}}), M({{"$set", M({{"title", T("c")}})}})})));
  EXPECT_EQ(*stored().get("title"), T("c"));
  EXPECT_NE(v1, v2);
  // The "$" in the update path stands for the array element the filter matched. Here
  // members:userId picks element 0, whose role goes from "member" to "admin".
  page.ack("document.edit",
           A({uid, M({{"hash", hb}, {"members:userId", member}}), M({{"$set", M({{"members.$.role", T("admin")}})}})}));
  EXPECT_EQ(*(*stored().get("members")->as_array())[0].get("role"), T("admin"));
  // Three edits, each logging its signal and answer, followed by the answer of the stored() call
  // that checks it: 3 x 3 = 9 entries.
  EXPECT_EQ(page.events(), (Events{"signal peer.notify", "answer", "answer", "signal peer.notify", "answer", "answer",
                                   "signal peer.notify", "answer", "answer"}));

  // Refusals of the store: nothing written, nothing signalled.
  page.clear_events();
  // The baseline for the refusals and the unchanged save; both must leave the log at this length.
  const size_t logged = log_length(page, h);
  // Three kinds of refusal are told apart by code: 400 for a filter without a hash, 409 for a
  // known document whose other predicate fails (0x52 against the stored 0x51), and 500 for a hash
  // that names no document.
  EXPECT_EQ(page.error("document.edit", A({uid, M(), M({{"$set", M({{"title", T("d")}})}})})),
            (Error{400, "document.edit: invalid filter: edit filter must contain a 'hash' predicate"}));
  Error stale = page.error("document.edit", A({uid, M({{"hash", hb}, {"members.userId", B(32, 0x52)}}),
                                               M({{"$set", M({{"title", T("d")}})}})}));
  EXPECT_EQ(stale.code, 409);
  // rfind from position 0 is a prefix test, leaving the rest of the message open.
  EXPECT_EQ(stale.msg.rfind("document.edit: stale filter: 'members.userId' does not match", 0), 0u) << stale.msg;
  EXPECT_EQ(page.error("document.edit", A({uid, B(32, 0xee), M({{"$set", M({{"title", T("d")}})}})})),
            (Error{500, "document.edit: document not found"}));
  EXPECT_EQ(page.error("document.save", A({uid, B(32, 0xee), M({{"title", T("d")}})})),
            (Error{500, "document.save: document not found"}));
  EXPECT_EQ(log_length(page, h), logged);
  EXPECT_EQ(*stored().get("title"), T("c"));

  // A save of the same content writes nothing; one without `share` keeps
  // the stored share.
  CborValue same = stored();
  EXPECT_EQ(page.ack("document.save", A({uid, hb, same})), Null());
  EXPECT_EQ(log_length(page, h), logged);
  // Seven answers: four refusals, the stored() that checks the title, the stored() that fills
  // `same`, and the save itself.
  EXPECT_EQ(page.events(), (Events(7, "answer")));
  page.clear_events();
  CborValue next = M({{"title", T("e")}, {"members", *same.get("members")}, {"write", open_rules()}});
  const Id32 v3 = id_from(page.ack("document.save", A({uid, hb, next})));
  EXPECT_EQ(page.events(), kSignalledAnswer);
  // One save is one log entry, however many fields it changes.
  EXPECT_EQ(log_length(page, h), logged + 1);
  auto saved = stored();
  EXPECT_EQ(*saved.get("title"), T("e"));
  EXPECT_EQ(*saved.get("share"), share);
  // The hash the save answered with must name an entry in the log.
  auto last = page.services->persistence->log_entry(v3);
  ASSERT_TRUE(last.ok() && *last);
}

// The tree is parent with children c1 and c2, and g below c1, so the subtree is two levels deep.
// Deleting starts at the top while restoring starts at c2, a leaf that is not above the others, to
// show that the group comes back as a whole.
TEST(TrashEndpointsTest, DeleteTrashesTheSubtreeAndRestoreOfAnyRootBringsItBack) {
  StorePage page;
  ASSERT_TRUE(page.ready());
  const CborValue uid = B(page.uid);
  auto bytes = [](const Id32& id) { return B(base::Bytes(id.begin(), id.end())); };
  const Id32 parent = page.add("thread", page.doc({{"title", T("p")}}));
  const Id32 c1 = page.add("comment", page.doc({{"parent", bytes(parent)}}));
  const Id32 c2 = page.add("comment", page.doc({{"parent", bytes(parent)}}));
  const Id32 g = page.add("comment", page.doc({{"parent", bytes(c1)}}));
  page.clear_events();

  auto deleted = page.ack("document.delete", A({uid, bytes(parent)}));
  EXPECT_EQ(hex_set(deleted), hex_set({parent, c1, c2, g}));
  // One signal for the whole delete, not one for each of the four documents.
  EXPECT_EQ(page.events(), kSignalledAnswer);
  EXPECT_EQ(page.ack("document.get", A({bytes(g)})), Null());
  EXPECT_EQ(page.ack("trash.list").as_array()->size(), 4u);
  // Once trashed, a document counts as not found for a second delete.
  EXPECT_EQ(page.error("document.delete", A({uid, bytes(parent)})),
            (Error{500, "document.delete: document not found"}));

  page.clear_events();
  auto restored = page.ack("trash.restore", A({uid, bytes(c2)}));
  // Must hold before the next line dereferences it.
  ASSERT_TRUE(restored.get("restored")) << restored.debug();
  EXPECT_EQ(hex_set(*restored.get("restored")), hex_set({parent, c1, c2, g}));
  EXPECT_EQ(page.events(), kSignalledAnswer);
  EXPECT_EQ(page.ack("trash.list"), A());
  EXPECT_NE(page.ack("document.get", A({bytes(g)})), Null());

  page.clear_events();
  // The first restore emptied the trash, so c2 has nothing left to restore from; the refusal sends
  // no signal.
  EXPECT_EQ(page.error("trash.restore", A({uid, bytes(c2)})), (Error{500, "trash.restore: document not found"}));
  EXPECT_EQ(page.events(), kQuietAnswer);
}

// Writes trash entries straight into persistence to control their times, then reads them through
// trash.list with different arguments.
TEST(TrashEndpointsTest, ListSortsNewestFirstKeepsTheStoreOrderOfTiesAndReadsOnlyAnUnsignedLimit) {
  StorePage page;
  ASSERT_TRUE(page.ready());
  auto& persistence = *page.services->persistence;
  // The fill byte is repeated through the root hash and also stored as "n", so a single byte
  // identifies an entry.
  struct Put {
    uint8_t fill;
    int64_t deleted_at;
    std::optional<std::string> type;
  };
  // The times are out of order on purpose: sorted newest first, fills 1 to 5 must come out as 2,
  // then 3 and 4 in some order, then 1 and 5.
  for (const Put& p : std::vector<Put>{{1, 100, "a"}, {2, 300, "b"}, {3, 200, "c"}, {4, 200, "d"}, {5, 50, std::nullopt}}) {
    store::TrashEntry e;
    e.root.fill(p.fill);
    e.grp.fill(0x90);
    e.doc = store::Document(CborValue::Map{{T("n"), U(p.fill)}});
    e.doc_type = p.type;
    e.deleted_by = base::Bytes(32, 0x33);
    e.deleted_at = p.deleted_at;
    ASSERT_TRUE(persistence.put_trash(e).ok());
  }
  // The two entries deleted in the same millisecond keep the listing's order.
  auto all = persistence.all_trash();
  ASSERT_TRUE(all.ok());
  // The order of the tied entries is read from the store instead of assumed, so the test holds
  // whichever of 3 and 4 it lists first.
  std::vector<uint8_t> ties;
  for (const auto& e : *all)
    if (e.deleted_at == 200) ties.push_back(e.root[0]);
  ASSERT_EQ(ties.size(), 2u);
  const std::vector<uint8_t> order = {2, ties[0], ties[1], 1, 5};

  auto firsts = [](const CborValue& items) {
    std::vector<uint8_t> out;
    for (const auto& item : *items.as_array()) out.push_back((*item.get("hash")->as_bytes())[0]);
    return out;
  };
  // Each answer must be the first `count` entries of `order`, so count may not exceed its five
  // elements.
  struct Case {
    std::optional<CborValue> args;
    size_t count;
  };
  // A limit of -1 or "2" is no unsigned integer and is ignored, giving all five; 0 gives none and
  // 9 stops at the five there are. The last case has an integer key and two "limit" keys: the text
  // one is passed over and the unsigned 3 is used.
  const std::vector<Case> cases = {
      {std::nullopt, 5}, {A(), 5}, {A({T("x")}), 5}, {A({M({{"limit", U(2)}})}), 2}, {A({M({{"limit", I(-1)}})}), 5},
      {A({M({{"limit", T("2")}})}), 5}, {A({M({{"limit", U(0)}})}), 0}, {A({M({{"limit", U(9)}})}), 5},
      {A({MK({{U(1), U(1)}, {T("limit"), T("x")}, {T("limit"), U(3)}})}), 3},
  };
  for (const Case& c : cases) {
    auto items = page.ack("trash.list", c.args);
    EXPECT_EQ(firsts(items), std::vector<uint8_t>(order.begin(), order.begin() + c.count))
        << (c.args ? c.args->debug() : "(no args)");
  }
  auto items = page.ack("trash.list");
  // Compared as a whole map, so a key added to or dropped from a listed item fails here.
  const CborValue& newest = (*items.as_array())[0];
  EXPECT_EQ(newest, M({{"hash", B(32, 2)}, {"type", T("b")}, {"deletedAt", U(300)}, {"deletedBy", B(32, 0x33)},
                       {"content", M({{"n", U(2)}})}}));
  // The last item is entry 5, stored without a type; its "type" key is still present and holds
  // text.
  EXPECT_EQ(*(*items.as_array())[4].get("type"), T(""));
  // One answer for each case plus the unlimited listing just above, and no signal from listing.
  EXPECT_EQ(page.events(), Events(cases.size() + 1, "answer"));
}

// Purges a parent with one child, beside an unrelated thread that must survive.
TEST(TrashEndpointsTest, PurgeByUpperCaseHexRemovesAndBansTheSubtree) {
  StorePage page;
  ASSERT_TRUE(page.ready());
  auto bytes = [](const Id32& id) { return B(base::Bytes(id.begin(), id.end())); };
  const Id32 parent = page.add("thread", page.doc({{"title", T("p")}}));
  const Id32 child = page.add("comment", page.doc({{"parent", bytes(parent)}}));
  const Id32 other = page.add("thread", page.doc({{"title", T("q")}}));
  page.clear_events();

  auto purged = page.ack("document.purge", A({T(upper(hex(parent)))}));
  EXPECT_EQ(hex_set(purged), hex_set({parent, child}));
  // A purge is announced as document.changed, where add, edit, save, delete and restore use
  // peer.notify.
  EXPECT_EQ(page.events(), (Events{"signal document.changed", "answer"}));
  auto& persistence = *page.services->persistence;
  // For both ids the document is gone, its log is empty and the id is banned, so the child is
  // treated just like the parent that was named.
  for (const Id32& id : {parent, child}) {
    EXPECT_EQ(page.ack("document.get", A({bytes(id)})), Null());
    EXPECT_EQ(log_length(page, id), 0u);
    auto banned = persistence.is_banned(id);
    EXPECT_TRUE(banned.ok() && *banned);
  }
  EXPECT_NE(page.ack("document.get", A({bytes(other)})), Null());

  page.clear_events();
  // A purged hash is refused with the same text as one that was never stored, and neither refusal
  // signals.
  EXPECT_EQ(page.error("document.purge", A({bytes(parent)})), (Error{500, "document.purge: document not found"}));
  EXPECT_EQ(page.error("document.purge", A({B(32, 0xee)})), (Error{500, "document.purge: document not found"}));
  EXPECT_EQ(page.events(), (Events{"answer", "answer"}));
}

}  // namespace
}  // namespace store_page
