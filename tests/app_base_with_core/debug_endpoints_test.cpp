// The developer methods against real services: stored documents and their
// pages, a document's history and signatures as the core checks them, and
// the plain export read back by the sqlite3 tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sys/stat.h>

#include "document-store/persistence.hpp"
#include "store_page.hpp"

namespace store_page {
namespace {

CborValue bytes_of(const Id32& id) { return B(base::Bytes(id.begin(), id.end())); }

// An id that carries n in its last four bytes, highest byte first, so ids sort bytewise as their
// numbers do: 258 gives id[30] = 1 and id[31] = 2. The other bytes are the same for every n.
Id32 numbered(uint32_t n) {
  Id32 id{};
  id[0] = 0xd0;
  id[28] = static_cast<uint8_t>(n >> 24);
  id[29] = static_cast<uint8_t>(n >> 16);
  id[30] = static_cast<uint8_t>(n >> 8);
  id[31] = static_cast<uint8_t>(n);
  return id;
}

// Stores a document row directly, as a peer's or a backup's would land.
void put(StorePage& page, const Id32& hash, CborValue doc) {
  // A failed ASSERT returns from this helper only; the calling test goes on and fails later at
  // what it expected to find.
  auto d = store::Document::from_value(std::move(doc));
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(page.services->persistence->put_document(hash, store::StoredDocument{*d, page.uid, std::nullopt}).ok());
}

// The hashes of a list answer in the order given. An answer without an `items` array yields an
// empty list, which the callers' comparisons then report; an item must have a `hash`.
std::vector<Id32> listed_hashes(const CborValue& answer) {
  std::vector<Id32> out;
  if (const auto* items = answer.get("items") ? answer.get("items")->as_array() : nullptr)
    for (const auto& item : *items) out.push_back(id_from(*item.get("hash")));
  return out;
}

TEST(DebugStoredDocumentsTest, GetAnswersTheStoredDocumentOrNull) {
  StorePage page;
  ASSERT_TRUE(page.ready());
  const Id32 h = page.add("comment", page.doc({{"body", T("hi")}}));
  // The second argument is there to show that extra arguments change nothing: the answer equals
  // that of `document.get`.
  auto stored = page.ack("debug.ds.get", A({bytes_of(h), T("ignored")}));
  EXPECT_EQ(stored, page.ack("document.get", A({bytes_of(h)})));
  EXPECT_EQ(*stored.get("body"), T("hi"));
  // An unknown hash is answered with null, where `debug.document.edits` and
  // `debug.document.inspect` answer it with a 404 error.
  EXPECT_EQ(page.ack("debug.ds.get", A({B(32, 0xee)})), Null());
}

TEST(DebugStoredDocumentsTest, ListPagesNewestFirstWithBoundedLimits) {
  StorePage page;
  ASSERT_TRUE(page.ready());
  // Five more than the largest page of 200, so that `more` is true in every case below, even the
  // one that asks for 500.
  constexpr uint32_t kStored = 205;
  for (uint32_t i = 0; i < kStored; ++i) put(page, numbered(i), M({{"_type", T("note")}, {"n", U(i)}}));

  struct Case {
    std::optional<CborValue> args;
    size_t count;
  };
  // The limit is read from a map in the second place only, so a map in the first place or a bare
  // number in the second leaves the default of 50. Numbers are held between 1 and 200 (0 gives 1,
  // 500 gives 200), while a negative or text limit counts as absent. When the key comes twice, the
  // unusable text is passed over and the 7 taken.
  const std::vector<Case> cases = {
      {std::nullopt, 50},
      {A(), 50},
      {M({{"limit", U(5)}}), 50},
      {A({Null(), M({{"limit", U(5)}})}), 5},
      {A({Null(), M({{"limit", U(0)}})}), 1},
      {A({Null(), M({{"limit", U(500)}})}), 200},
      {A({Null(), M({{"limit", I(-3)}})}), 50},
      {A({Null(), M({{"limit", T("10")}})}), 50},
      {A({Null(), M({{"limit", T("10")}, {"limit", U(7)}})}), 7},
      {A({T("note"), U(3)}), 50},
  };
  for (const Case& c : cases) {
    auto answer = page.ack("debug.ds.list", c.args);
    auto hashes = listed_hashes(answer);
    ASSERT_EQ(hashes.size(), c.count) << (c.args ? c.args->debug() : "(no args)");
    // Rows were stored with rising numbers, so item i must be number 204 - i: a default page runs
    // from 204 down to 155.
    for (size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(hashes[i], numbered(kStored - 1 - static_cast<uint32_t>(i)));
    EXPECT_EQ(*answer.get("more"), Bool(true));
  }

  // `more` tells whether one more row followed the page.
  auto last = page.ack("debug.ds.list", A({T("note"), M({{"limit", U(5)}, {"skip", U(kStored - 5)}})}));
  // Skipping 200 of the 205 rows leaves exactly the five of the page, so nothing follows it.
  EXPECT_EQ(listed_hashes(last).size(), 5u);
  EXPECT_EQ(*last.get("more"), Bool(false));
  // Skipping 199 leaves six rows for a page of five, so one more follows.
  auto one_more = page.ack("debug.ds.list", A({T("note"), M({{"limit", U(5)}, {"skip", U(kStored - 6)}})}));
  EXPECT_EQ(*one_more.get("more"), Bool(true));
  // The item is copied, not referenced: the answer it sits in is a temporary that is gone when
  // this statement ends.
  auto item = (*page.ack("debug.ds.list", A({Null(), M({{"limit", U(1)}})})).get("items")->as_array())[0];
  EXPECT_EQ(item, M({{"hash", bytes_of(numbered(kStored - 1))},
                     {"doc", M({{"_type", T("note")}, {"n", U(kStored - 1)}})},
                     {"children", A()}}));
}

TEST(DebugStoredDocumentsTest, ListFiltersByTypeAndParentAndCountsChildrenByType) {
  StorePage page;
  ASSERT_TRUE(page.ready());
  const Id32 p = numbered(1);
  const Id32 q = numbered(2);
  put(page, p, M({{"_type", T("thread")}}));
  put(page, q, M({{"_type", T("thread")}}));
  // The children of p are stored as comment, attachment, comment, with q's after them, so that the
  // filters and the counts by type have mixed rows to sort out.
  put(page, numbered(3), M({{"_type", T("comment")}, {"parent", bytes_of(p)}}));
  put(page, numbered(4), M({{"_type", T("attachment")}, {"parent", bytes_of(p)}}));
  put(page, numbered(5), M({{"_type", T("comment")}, {"parent", bytes_of(p)}}));
  put(page, numbered(6), M({{"_type", T("comment")}, {"parent", bytes_of(q)}}));
  put(page, numbered(7), M({{"_type", T("")}}));
  put(page, numbered(8), M({{"title", T("untyped")}}));

  auto by = [&](std::optional<CborValue> args) { return listed_hashes(page.ack("debug.ds.list", std::move(args))); };
  EXPECT_EQ(by(A({T("thread")})), (std::vector<Id32>{q, p}));
  EXPECT_EQ(by(A({T("")})), (std::vector<Id32>{numbered(7)}));
  EXPECT_EQ(by(A({Null(), M({{"parent", bytes_of(p)}})})), (std::vector<Id32>{numbered(5), numbered(4), numbered(3)}));
  EXPECT_EQ(by(A({T("comment"), M({{"parent", bytes_of(p)}})})), (std::vector<Id32>{numbered(5), numbered(3)}));
  // Sixteen bytes are no document id, so this parent is ignored, not matched against nothing: all
  // eight documents are listed.
  EXPECT_EQ(by(A({Null(), M({{"parent", B(16, 0x01)}})})).size(), 8u);
  // As with a repeated limit, the unusable first `parent` is passed over and the second one
  // filters.
  EXPECT_EQ(by(A({Null(), M({{"parent", T("x")}, {"parent", bytes_of(q)}})})), (std::vector<Id32>{numbered(6)}));

  // Newest first puts q at index 0 and p at index 1. In p's counts the attachment stands before
  // the comments although a comment was stored first, so the order is not that of storing.
  auto threads = *page.ack("debug.ds.list", A({T("thread")})).get("items")->as_array();
  EXPECT_EQ(*threads[1].get("children"), A({M({{"type", T("attachment")}, {"count", U(1)}}),
                                            M({{"type", T("comment")}, {"count", U(2)}})}));
  EXPECT_EQ(*threads[0].get("children"), A({M({{"type", T("comment")}, {"count", U(1)}})}));
}

// A document with three edits made through the page, newest last.
struct Edited {
  Id32 root;
  std::vector<Id32> edits;
};
// edits[k] sets n to k + 1 on a root that starts with n = 0, so a state's n tells which edit it
// follows: 3 after edits[2], the newest.
Edited three_edits(StorePage& page) {
  Edited e;
  e.root = page.add("comment", page.doc({{"n", U(0)}, {"time", U(1000)}}));
  for (uint64_t n = 1; n <= 3; ++n) {
    next_ms();
    e.edits.push_back(
        id_from(page.ack("document.edit", A({B(page.uid), bytes_of(e.root), M({{"$set", M({{"n", U(n)}})}})}))));
  }
  return e;
}

// The `n` of each state in the order of the answer, with null kept for a state that is null; any
// other state must have an `n`.
std::vector<CborValue> ns_of(const CborValue& states) {
  std::vector<CborValue> out;
  for (const auto& s : *states.as_array()) out.push_back(s.is_null() ? Null() : *s.get("n"));
  return out;
}

std::vector<Id32> edit_hashes(const CborValue& edits) {
  std::vector<Id32> out;
  for (const auto& e : *edits.as_array()) out.push_back(id_from(*e.get("hash")));
  return out;
}

TEST(DebugHistoryTest, EditsPageTheHistoryNewestFirstWithTheStateAfterEachEdit) {
  StorePage page;
  ASSERT_TRUE(page.ready());
  const Edited d = three_edits(page);
  struct Case {
    CborValue args;
    std::vector<Id32> edits;
    std::vector<CborValue> ns;
  };
  // The arguments are the root, a limit and a skip. A limit of 2 with a skip of 2 leaves only the
  // oldest of the three edits, a skip of 3 leaves none, and a limit of 0 is taken as it stands,
  // unlike in `debug.ds.list`, where it becomes 1. The last case shows a negative limit and a text
  // skip treated as absent.
  const std::vector<Case> cases = {
      {A({bytes_of(d.root)}), {d.edits[2], d.edits[1], d.edits[0]}, {U(3), U(2), U(1)}},
      {A({bytes_of(d.root), U(2)}), {d.edits[2], d.edits[1]}, {U(3), U(2)}},
      {A({bytes_of(d.root), U(2), U(2)}), {d.edits[0]}, {U(1)}},
      {A({bytes_of(d.root), U(2), U(3)}), {}, {}},
      {A({bytes_of(d.root), U(0)}), {}, {}},
      {A({bytes_of(d.root), I(-1), T("1")}), {d.edits[2], d.edits[1], d.edits[0]}, {U(3), U(2), U(1)}},
  };
  for (const Case& c : cases) {
    auto v = page.ack("debug.document.edits", c.args);
    EXPECT_EQ(edit_hashes(*v.get("edits")), c.edits) << c.args.debug();
    EXPECT_EQ(ns_of(*v.get("states")), c.ns) << c.args.debug();
    // The count and the original belong to the whole history: they stay the same for each page,
    // even an empty one.
    EXPECT_EQ(*v.get("editCount"), U(3));
    EXPECT_EQ(*v.get("original")->get("n"), U(0));
  }

  // An edit value: the stored record, then where and when it was logged,
  // then the core's signature.
  auto v = page.ack("debug.document.edits", A({bytes_of(d.root), U(1)}));
  const CborValue& edit = (*v.get("edits")->as_array())[0];
  std::vector<std::string> keys;
  for (const auto& [k, unused] : *edit.as_map()) keys.push_back(*k.as_text());
  // The stored record gives the first six keys, which are only counted here; the four added after
  // it are checked by name and order.
  ASSERT_EQ(keys.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 6, keys.end()),
            (std::vector<std::string>{"hash", "receivedAt", "updatedAt", "signed"}));
  // With a limit of 1 the only edit on the page is the newest, the one that set n to 3.
  EXPECT_EQ(*edit.get("update"), M({{"$set", M({{"n", U(3)}})}}));
  EXPECT_EQ(*edit.get("root"), bytes_of(d.root));
  const CborValue& sig = (*edit.get("signed")->as_array())[0];
  EXPECT_EQ(*sig.get("uid"), B(page.uid));
  ASSERT_TRUE(sig.get("sign") && sig.get("algo"));

  EXPECT_EQ(page.error("debug.document.edits", A({B(32, 0xee)})), (Error{404, "document not found"}));
  // A document without edits is not an error: both lists are empty and the count is 0, as opposed
  // to the 404 for an unknown hash.
  const Id32 fresh = page.add("comment", page.doc({}));
  auto none = page.ack("debug.document.edits", A({bytes_of(fresh)}));
  EXPECT_EQ(*none.get("states"), A());
  EXPECT_EQ(*none.get("edits"), A());
  EXPECT_EQ(*none.get("editCount"), U(0));
}

TEST(DebugHistoryTest, StatesAfterADeletionAreNullAndUnsignedEditsHaveNoSignatureList) {
  StorePage page;
  ASSERT_TRUE(page.ready());
  const CborValue uid = B(page.uid);
  const Id32 h = page.add("comment", page.doc({{"n", U(0)}}));
  next_ms();
  page.ack("document.edit", A({uid, bytes_of(h), M({{"$set", M({{"n", U(1)}})}})}));
  next_ms();
  page.ack("document.delete", A({uid, bytes_of(h)}));
  next_ms();
  page.ack("trash.restore", A({uid, bytes_of(h)}));
  auto v = page.ack("debug.document.edits", A({bytes_of(h)}));
  // From newest to oldest these are the restore, the deletion and the edit. The state after the
  // restore is null as well: once a deletion is in the history, the restore does not bring the
  // fields back into this view.
  EXPECT_EQ(ns_of(*v.get("states")), (std::vector<CborValue>{Null(), Null(), U(1)}));

  // Log entries written without a signature list, and with an empty one.
  auto& persistence = *page.services->persistence;
  auto genesis = persistence.log_entry(h);
  // The lookup can fail, or succeed and find nothing, so both are checked before the double
  // dereference below.
  ASSERT_TRUE(genesis.ok() && *genesis);
  const Id32 doc = numbered(9);
  // A copy of a genuine first entry under a made-up hash. Its hash and root are the same, which
  // makes it the start of a history of its own, and it is logged before the two edits that name it
  // as `prev` and `root`.
  store::LogEntry first = **genesis;
  first.hash = doc;
  first.root = doc;
  ASSERT_TRUE(persistence.append_log(first).ok());
  for (int i = 0; i < 2; ++i) {
    store::LogEntry e;
    e.hash = numbered(10 + i);
    e.prev = doc;
    e.root = doc;
    // The times are one and two past the genesis, so the entry with i = 1 is the newer one and
    // comes first in the answer.
    e.time = (**genesis).time + 1 + i;
    e.cbor = i == 0 ? cbor::encode_to_vec(M({{"update", M({{"$set", M({{"n", U(7)}})}})}}))
                    : cbor::encode_to_vec(M({{"update", M()}}));
    if (i == 1) e.signed_ = std::vector<store::Signature>{};
    ASSERT_TRUE(persistence.append_log(e).ok());
  }
  auto unsigned_edits = *page.ack("debug.document.edits", A({bytes_of(doc)})).get("edits")->as_array();
  ASSERT_EQ(unsigned_edits.size(), 2u);
  // Index 0 is the entry logged with an empty list, which is answered as an empty array; index 1
  // has no list, and its key is left out altogether. A missing key here is turned into null, so
  // the check fails without dereferencing a null pointer.
  EXPECT_EQ(unsigned_edits[0].get("signed") ? *unsigned_edits[0].get("signed") : Null(), A());
  EXPECT_EQ(unsigned_edits[1].get("signed"), nullptr);
}

TEST(DebugHistoryTest, InspectCombinesTheStoredDocumentItsRenderingAndItsVersions) {
  StorePage page;
  ASSERT_TRUE(page.ready());
  EXPECT_EQ(page.error("debug.document.inspect", A({B(32, 0xee)})), (Error{404, "document not found"}));

  // A type of its own naming of the times; the page's "card" is unregistered.
  schema::SchemaDecl comment;
  comment.type = "comment";
  // These names are looked for in the rendering of the edited comment further down; the card,
  // having no registered type, gets `createdAt` and `updatedAt`.
  ASSERT_TRUE(page.services->store
                  ->register_schema(comment, store::TimestampColumns{store::TimeFieldSetting::named("made"),
                                                                     store::TimeFieldSetting::named("changed")})
                  .ok());
  const Id32 plain = page.add("card", page.doc({{"time", U(1000)}, {"share", M({{"public", Bool(true)}})}}));
  auto view = page.ack("debug.document.inspect", A({bytes_of(plain)}));
  std::vector<std::string> keys;
  for (const auto& [k, unused] : *view.as_map()) keys.push_back(*k.as_text());
  // The keys are collected in the order of the answer, so this pins their order as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "type", "owner", "created", "updated", "raw", "rendered", "share",
                                            "signed", "versions", "signatures"}));
  EXPECT_EQ(*view.get("hash"), bytes_of(plain));
  EXPECT_EQ(*view.get("type"), T("card"));
  EXPECT_EQ(*view.get("owner"), B(page.uid));
  EXPECT_EQ(*view.get("created"), U(1000));
  EXPECT_EQ(*view.get("updated"), U(1000));
  EXPECT_EQ(*view.get("raw"), page.ack("document.get", A({bytes_of(plain)})));
  EXPECT_EQ(*view.get("share"), M({{"public", Bool(true)}}));
  // The signatures appear twice in the answer, as `signed` and as `signatures`, and both must
  // equal what the raw document holds.
  EXPECT_EQ(*view.get("signatures"), *view.get("signed"));
  EXPECT_EQ(*view.get("signed"), *view.get("raw")->get("signed"));
  EXPECT_EQ(*view.get("versions")->get("editCount"), U(0));
  const CborValue& rendered = *view.get("rendered");
  EXPECT_EQ(*rendered.get("createdAt"), U(1000));
  EXPECT_EQ(*rendered.get("updatedAt"), U(1000));
  EXPECT_EQ(*rendered.get("luid"), B(page.uid));
  // The rendering leaves out the type, which the answer gives in its own `type` field.
  EXPECT_EQ(rendered.get("_type"), nullptr);

  // With edits: `updated` is the time of the page's first edit; the
  // registered type renders under its own time names.
  const Edited d = three_edits(page);
  auto log = page.services->persistence->log_of_root(d.root);
  // The genesis and three edits, oldest first: index 2 is the second edit and index 3 the third.
  ASSERT_TRUE(log.ok() && log->size() == 4u);
  // A limit of 2 and a skip of 1 pass over the newest edit, which leaves edits[1] and edits[0] on
  // the page.
  auto edited = page.ack("debug.document.inspect", A({bytes_of(d.root), U(2), U(1)}));
  EXPECT_EQ(*edited.get("created"), U(1000));
  EXPECT_EQ(*edited.get("updated"), I((*log)[2].time));
  EXPECT_EQ(edit_hashes(*edited.get("versions")->get("edits")), (std::vector<Id32>{d.edits[1], d.edits[0]}));
  EXPECT_EQ(*edited.get("share"), Null());
  const CborValue& named = *edited.get("rendered");
  EXPECT_EQ(*named.get("made"), U(1000));
  // The rendering does not follow the page: it shows the document as it is now, with the time and
  // the n of the third edit, though that edit was skipped.
  EXPECT_EQ(*named.get("changed"), I((*log)[3].time));
  EXPECT_EQ(*named.get("n"), U(3));
}

TEST(DebugHistoryTest, VerifyChecksEverySignatureOfOneLogEntryThroughTheCore) {
  StorePage page;
  ASSERT_TRUE(page.ready());
  const Id32 h = page.add("comment", page.doc({}));
  EXPECT_EQ(page.ack("debug.document.verify", A({bytes_of(h)})),
            M({{"valid", Bool(true)}, {"signatures", A({M({{"valid", Bool(true)}})})}}));
  // An edit's own hash can be verified just as the document's can, since the method looks up a log
  // entry and not a stored document.
  const Id32 edit =
      id_from(page.ack("document.edit", A({B(page.uid), bytes_of(h), M({{"$set", M({{"n", U(1)}})}})})));
  EXPECT_EQ(page.ack("debug.document.verify", A({bytes_of(edit)})),
            M({{"valid", Bool(true)}, {"signatures", A({M({{"valid", Bool(true)}})})}}));
  // This method reports an unknown hash as a 500 with its own name in front, not as the 404 of the
  // other two history methods.
  EXPECT_EQ(page.error("debug.document.verify", A({B(32, 0xee)})),
            (Error{500, "debug.document.verify: document not found"}));

  // The genuine genesis logged again with a forged second signature, and
  // with no signatures at all.
  auto& persistence = *page.services->persistence;
  auto genesis = persistence.log_entry(h);
  ASSERT_TRUE(genesis.ok() && *genesis && (*genesis)->signed_ && !(*genesis)->signed_->empty());
  store::Signature forged = (*genesis)->signed_->front();
  // Flipping every bit of a byte is sure to change it, and `forged` is a copy, so the genuine
  // signature used beside it stays intact.
  forged.sign[0] ^= 0xff;
  struct Case {
    std::optional<std::vector<store::Signature>> signatures;
    CborValue want;
  };
  // One bad signature makes the whole entry invalid, while the genuine one beside it is still
  // reported as valid. An entry with an empty list or with none is not valid either: having
  // nothing to check must not pass as success.
  const std::vector<Case> cases = {
      {std::vector<store::Signature>{(*genesis)->signed_->front(), forged},
       M({{"valid", Bool(false)}, {"signatures", A({M({{"valid", Bool(true)}}), M({{"valid", Bool(false)}})})}})},
      {std::vector<store::Signature>{}, M({{"valid", Bool(false)}, {"signatures", A()}})},
      {std::nullopt, M({{"valid", Bool(false)}, {"signatures", A()}})},
  };
  for (const Case& c : cases) {
    // The entry is taken out of the log before its changed copy goes in under the same hash, so
    // verify can only find the signatures of this case. The copy comes from `genesis`, read before
    // the first deletion.
    ASSERT_TRUE(persistence.delete_log(h).ok());
    store::LogEntry e = **genesis;
    e.signed_ = c.signatures;
    ASSERT_TRUE(persistence.append_log(e).ok());
    EXPECT_EQ(page.ack("debug.document.verify", A({bytes_of(h)})), c.want);
  }

  // A store without a verifier has checked nothing and vouches for nothing.
  auto unverified = std::make_shared<services::Services>();
  // The verifier is removed from a copy of the store, set in a second set of services, and the
  // methods are registered on a server of their own, so the page's own store is not the one
  // changed.
  unverified->store = std::make_shared<store::Store>(*page.services->store);
  unverified->store->with_verifier(nullptr);
  sdk::RpcServer server;
  debug_endpoints::register_methods(server, unverified);
  // Here the `signatures` key is missing, where an entry that was checked and has none gives an
  // empty array: a caller can tell "not checked" from "nothing to check".
  EXPECT_EQ(StorePage::call_on(server, "debug.document.verify", A({bytes_of(h)})), M({{"ack", U(1)}, {"data", M({{"valid", Bool(false)}})}}));
  // These services were given a store but no persistence, so there is no database to export and
  // the method answers with an error.
  EXPECT_EQ(StorePage::call_on(server, "debug.ds.export_plain", A({T((page.dir / "x.db").string())})),
            M({{"err", U(1)}, {"data", M({{"code", U(500)}, {"msg", T("debug.ds.export_plain: no on-disk DS")}})}}));
}

// The sqlite3 tool's output for `sql` on the file, without a key.
std::string sqlite3_cli(const std::filesystem::path& file, const std::string& sql) {
  // The shell sees the path in single quotes and the SQL in double quotes, so `sql` may hold
  // single quotes but no double quotes, dollar signs or backticks. Standard error is joined to the
  // output, so a failure of the tool shows up in the comparison.
  const std::string command = "sqlite3 -batch '" + file.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  // Empty when the command could not be started at all.
  return out;
}

TEST(DebugExportTest, ExportWritesAKeylessCopyAndAFailedOneLeavesTheStoreAsItWas) {
  StorePage page;
  ASSERT_TRUE(page.ready());
  const CborValue uid = B(page.uid);
  const Id32 a = page.add("comment", page.doc({{"n", U(1)}}));
  page.add("comment", page.doc({{"n", U(2)}}));
  page.ack("document.edit", A({uid, bytes_of(a), M({{"$set", M({{"n", U(3)}})}})}));
  // One document is deleted and another purged, so that the trash and the bans each have one row
  // to be counted in the copy.
  const Id32 gone = page.add("comment", page.doc({}));
  page.ack("document.delete", A({uid, bytes_of(gone)}));
  const Id32 purged = page.add("comment", page.doc({}));
  page.ack("document.purge", A({bytes_of(purged)}));

  const std::filesystem::path target = page.dir / "plain.db";
  // The answer is the path of the copy; the extra number after it changes nothing.
  EXPECT_EQ(page.ack("debug.ds.export_plain", A({T(target.string()), U(1)})), T(target.string()));
  EXPECT_EQ(sqlite3_cli(target, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
            "_ds_bans\n_ds_documents\n_ds_forum_log\n_ds_log\n_ds_trash\n");
  // Two documents are left, `a` and the one with n = 2. The log has five entries: two for adding
  // those, one for the edit of `a`, and two for adding and deleting `gone`. The purged document
  // has no log entry left and is the one ban.
  EXPECT_EQ(sqlite3_cli(target, "SELECT (SELECT count(*) FROM _ds_documents) || ' ' || (SELECT count(*) FROM _ds_log)"
                                " || ' ' || (SELECT count(*) FROM _ds_trash) || ' ' || (SELECT count(*) FROM _ds_bans);"),
            "2 5 1 1\n");

  // A path in a folder that does not exist cannot be created.
  auto before = page.ack("debug.ds.list");
  Error failed = page.error("debug.ds.export_plain", A({T((page.dir / "missing" / "plain.db").string())}));
  EXPECT_EQ(failed.code, 500);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message to SQLite.
  EXPECT_EQ(failed.msg.rfind("debug.ds.export_plain: sqlite: ", 0), 0u) << failed.msg;
  // The list must be the same as before the failed export, and reading a document by its hash must
  // still work.
  EXPECT_EQ(page.ack("debug.ds.list"), before);
  EXPECT_NE(page.ack("document.get", A({bytes_of(a)})), Null());
  // The store still writes after the failed attach.
  page.add("comment", page.doc({{"n", U(4)}}));
}

}  // namespace
}  // namespace store_page
