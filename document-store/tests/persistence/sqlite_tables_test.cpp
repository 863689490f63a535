// The documents, edit log, trash and bans tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/hex.hpp"
#include "sql_test_support.hpp"
#include <mutex>

namespace {

using namespace persistence_test;
using cbor::CborValue;
using store::Filter;
using store::FilterPredicate;
using store::LogEntry;
using store::Signature;
using store::StoredDocument;
using store::TrashEntry;

// A value nested `levels` arrays deep around an integer.
CborValue nested(int levels) {
  // Starts from a bare integer and wraps it once per pass, so nested(0) is the integer itself and
  // nested(126) has 126 arrays around it.
  CborValue v = CborValue::integer(1);
  for (int i = 0; i < levels; ++i) v = CborValue::array({std::move(v)});
  return v;
}

// Mixes text, a negative integer, a boolean, bytes, an array holding bytes and an inner map, so
// one round trip covers them together. The keys are deliberately not in ascending order, which is
// why callers compare canonical encodings instead of the documents themselves.
store::Document sample_doc() {
  return doc_of({{"title", CborValue::text("hello")},
                 {"_type", CborValue::text("note")},
                 {"n", CborValue::integer(-5)},
                 {"flag", CborValue::boolean(true)},
                 {"parent", CborValue::bytes(base::Bytes(32, 0xab))},
                 {"tags", CborValue::array({CborValue::text("a"), CborValue::bytes(base::Bytes{0, 0xff})})},
                 {"share", CborValue::map(cbor::cbor_map_from_pairs({{"self", CborValue::boolean(true)}}))}});
}

// ---- Documents ---------------------------------------------------------------

using DsDocuments = DsFixture;

// Follows one id through insert, replacement, the value-only read and deletion, checking the table
// through a second raw connection where the persistence's own reads would not show the difference.
TEST_F(DsDocuments, RoundTripReplaceDeleteAndValue) {
  const StoredDocument first{sample_doc(), {}, std::nullopt};
  ASSERT_TRUE(db_->put_document(id_of(1), first).ok());
  auto got = db_->get_document(id_of(1));
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  // Maps read back in ascending key order; compare canonical forms.
  EXPECT_EQ(cbor::to_canonical_vec((*got)->doc.value()).value(), cbor::to_canonical_vec(first.doc.value()).value());
  EXPECT_EQ((*got)->luid, base::Bytes{});
  EXPECT_EQ((*got)->prev_edit, std::nullopt);
  // quote() turns the stored value into SQL text, so an absent prev_edit shows up as the word NULL
  // and cannot be confused with an empty blob.
  EXPECT_EQ(raw()->column("SELECT quote(prev_edit) FROM _ds_documents;"), std::vector<std::string>{"NULL"});

  // Differs from the first document in all three parts, so a put that kept the old luid or
  // prev_edit would show. With a single key there is no key order to lose, and the result can be
  // compared directly.
  const StoredDocument second{doc_of({{"title", CborValue::text("second")}}), base::Bytes{1, 2, 3}, id_of(7)};
  ASSERT_TRUE(db_->put_document(id_of(1), second).ok());
  got = db_->get_document(id_of(1));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, second);
  // One row after two puts under the same id: the second put replaced the row instead of adding
  // one.
  EXPECT_EQ(raw()->scalar("SELECT count(*) FROM _ds_documents;"), 1);

  auto value = db_->get_document_value(id_of(1));
  ASSERT_TRUE(value.ok() && value->has_value());
  EXPECT_EQ(**value, second.doc);

  ASSERT_TRUE(db_->delete_document(id_of(1)).ok());
  // Deleting an id that is already gone succeeds; callers need not check for the row first.
  ASSERT_TRUE(db_->delete_document(id_of(1)).ok());
  got = db_->get_document(id_of(1));
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  // A missing row is a successful read with an empty optional, not an error. Id 2 was not stored
  // in this test.
  value = db_->get_document_value(id_of(2));
  ASSERT_TRUE(value.ok());
  EXPECT_FALSE(value->has_value());
}

// Pins the nesting limit on the write side: the map plus 126 arrays makes 127 levels and passes,
// the map plus 127 arrays makes 128 and is refused.
TEST_F(DsDocuments, WritesThatCannotBeReadBackAreRefused) {
  struct Case {
    const char* name;
    CborValue field;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      // The document map is one level and the reader takes 127.
      {"126 nested arrays", nested(126), ""},
      {"127 nested arrays", nested(127), "backend: doc to json: json: nesting deeper than 127 levels"},
      {"200 nested arrays", nested(200), "backend: doc to json: json: nesting deeper than 127 levels"},
      {"tagged value", CborValue::tag(1, CborValue::integer(2)), "backend: doc to json: unsupported value: tag 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = id_of(0x40);
    // The cases share one id, and the accepted case leaves its row behind. Without this delete the
    // zero count expected after a refused put would fail in the cases that follow it.
    ASSERT_TRUE(db_->delete_document(id).ok());
    auto put = db_->put_document(id, {doc_of({{"deep", c.field}}), {}, std::nullopt});
    if (c.error.empty()) {
      ASSERT_TRUE(put.ok()) << put.error().text();
      // Being accepted is not enough: the deepest document that put takes must also be readable
      // again.
      auto got = db_->get_document(id);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_TRUE(got->has_value());
    } else {
      ASSERT_FALSE(put.ok());
      EXPECT_EQ(put.error().text(), c.error);
      // The refusal comes with no row written, so a failed put does not leave a partial document.
      EXPECT_EQ(raw()->scalar("SELECT count(*) FROM _ds_documents;"), 0);
    }
  }
}

// Puts malformed rows straight into the table over a raw connection, since put_document would not
// produce them, and checks that get_document reports an error instead of returning a document.
TEST_F(DsDocuments, DamagedRowsFailWithTheirTexts) {
  struct Case {
    const char* name;
    std::string doc_sql;
    std::string prev_sql;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"array doc", "'[1,2]'", "NULL", "backend: doc: document must be a CBOR map at the top level"},
      // The expression indexes keep text that is not JSON out of the table.
      {"bad buffer", "'{\"a\":{\"__buf\":\"0g\"}}'", "NULL",
       "backend: doc json decode: invalid __buf hex: invalid char 'g'"},
      {"31-byte prev_edit", "'{}'", "zeroblob(31)", "backend: hash blob wrong length: 31"},
      {"blob doc", "x'7b7d'", "NULL", "backend: sqlite: invalid column type Blob at index 0, name doc (expected Text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = raw();
    // The table is emptied first so that each case reads its own row. The insert names no columns
    // and so depends on the table's column order: the doc comes second and prev_edit last.
    ASSERT_EQ(r->exec("DELETE FROM _ds_documents; INSERT INTO _ds_documents VALUES (zeroblob(32), " + c.doc_sql +
                      ", x'', " + c.prev_sql + ");"),
              SQLITE_OK)
        << r->last_error();
    // A value-initialized id is 32 zero bytes and matches the zeroblob(32) key inserted above.
    auto got = db_->get_document(base::Id32{});
    ASSERT_FALSE(got.ok());
    // Compares just as many characters as the expected text has, so a case may give the beginning
    // of a longer message.
    EXPECT_EQ(got.error().text().substr(0, c.error.size()), c.error);
  }
}

// ---- Edit log ------------------------------------------------------------------

using DsLog = DsFixture;

// Builds a log entry from small numbers. Leaving prev empty makes a genesis entry, and the last
// cbor byte is the hash number, so entries with different hashes also carry different payloads.
LogEntry entry(uint8_t hash, uint8_t root, std::optional<uint8_t> prev, int64_t time, int64_t received) {
  LogEntry e;
  e.hash = id_of(hash);
  e.root = id_of(root);
  if (prev) e.prev = id_of(*prev);
  e.doc_type = "note";
  e.time = time;
  e.received_at = received;
  e.cbor = {0xa1, 0x61, 0x61, static_cast<uint8_t>(hash)};
  return e;
}

// Pins the exact bytes of the signed column as well as the round trip, because a matching change
// in writer and reader would pass a round trip alone yet make rows already stored unreadable.
TEST_F(DsLog, SignedColumnBytes) {
  const Signature plain{{0x01}, "ed25519", {0x02}, std::nullopt, std::nullopt};
  // The two optional fields hold different bytes, 4 and 3. The expected hex has the claim's 03
  // before the signer id's 04, so swapping the fields or their order in the encoding would be
  // noticed.
  const Signature full{{0x01}, "ed25519", {0x02}, base::Bytes{0x04}, base::Bytes{0x03}};
  struct Case {
    const char* name;
    std::optional<std::vector<Signature>> signed_;
    std::string column;  // quote() of the stored value
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "NULL"},
      {"empty list", std::vector<Signature>{}, "X'80'"},
      {"uid algo sign", std::vector<Signature>{plain},
       "X'81A3637569644101646" "16C676F67656432353531396473696" "76E4102'"},
      {"with claim and signer id", std::vector<Signature>{full},
       "X'81A5637569644101646" "16C676F67656432353531396473696" "76E410265636C61696D4103687369676E6572496441" "04'"},
  };
  // Gives each case a hash of its own. Appending under a hash that is already stored keeps the old
  // row, so a shared hash would make later cases read the first one's column.
  uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogEntry e = entry(n, 1, std::nullopt, 1, 1);
    e.signed_ = c.signed_;
    ASSERT_TRUE(db_->append_log(e).ok());
    EXPECT_EQ(raw()->column("SELECT quote(signed) FROM _ds_log WHERE hash = x'" + base::to_hex(e.hash) + "';"),
              std::vector<std::string>{c.column});
    auto got = db_->log_entry(e.hash);
    ASSERT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "" : got.error().text());
    // Compares the whole entry, so an absent list (NULL) and an empty list (X'80') must also come
    // back as two different values.
    EXPECT_EQ(**got, e);
    ++n;
  }
}

TEST_F(DsLog, OversizedSignatureListIsRefusedBeforeAnyWrite) {
  LogEntry e = entry(1, 1, std::nullopt, 1, 1);
  // The 23 extra bytes are 1 for the array head, 1 for the map head, 4 + 1 for the uid key and its
  // empty value, 5 + 1 for algo and its empty text, 5 for the sign key and 5 for the head of the
  // long byte string. 16777216 + 23 = 16777239.
  e.signed_ = std::vector<Signature>{{{}, "", base::Bytes(16777216, 0x11), std::nullopt, std::nullopt}};
  auto r = db_->append_log(e);
  ASSERT_FALSE(r.ok());
  // 23 bytes of array, map, keys and heads around the 16 MiB signature.
  EXPECT_EQ(r.error().text(), "backend: encode signed: encoded payload exceeds 16777216 bytes (16777239 bytes)");
  EXPECT_EQ(raw()->scalar("SELECT count(*) FROM _ds_log;"), 0);
}

// An append with a known hash reports success but changes nothing: neither the later received_at
// nor the added signature reaches the stored row. Repeating an append is therefore harmless.
TEST_F(DsLog, DuplicateAppendKeepsTheFirstRow) {
  LogEntry e = entry(1, 1, std::nullopt, 10, 100);
  ASSERT_TRUE(db_->append_log(e).ok());
  LogEntry other = e;
  other.received_at = 999;
  other.signed_ = std::vector<Signature>{{{1}, "x", {2}, std::nullopt, std::nullopt}};
  ASSERT_TRUE(db_->append_log(other).ok());
  auto got = db_->log_entry(e.hash);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, e);
  auto none = db_->log_entry(id_of(0x77));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(DsLog, OrderOfRootAndSince) {
  // Genesis 1 at time 10; edit 2 at time 10; edit 3 at time 5 (before its genesis).
  ASSERT_TRUE(db_->append_log(entry(2, 1, 1, 10, 300)).ok());
  // The genesis goes in after edit 2, which has the same time, so reading 1 before 2 below cannot
  // come from insertion order.
  ASSERT_TRUE(db_->append_log(entry(1, 1, std::nullopt, 10, 100)).ok());
  ASSERT_TRUE(db_->append_log(entry(3, 1, 2, 5, 200)).ok());
  // Belongs to another root. It must stay out of the lists for root 1 and survive the deletion of
  // root 1's log, where it is the one row left.
  ASSERT_TRUE(db_->append_log(entry(4, 9, std::nullopt, 1, 1)).ok());
  auto hashes = [](const std::vector<LogEntry>& list) {
    std::vector<uint8_t> out;
    // The first byte of the hash is enough to tell these entries apart, and it equals the number
    // given to entry().
    for (const auto& e : list) out.push_back(e.hash[0]);
    return out;
  };
  auto all = db_->log_of_root(id_of(1));
  ASSERT_TRUE(all.ok());
  // Time decides first: edit 3 at time 5 precedes the genesis at time 10, although its prev is
  // edit 2. The order is not one of parents before children.
  EXPECT_EQ(hashes(*all), (std::vector<uint8_t>{3, 1, 2}));
  // The bound applies to received_at and is exclusive: entry 1, received at exactly 100, is left
  // out, while 200 and 300 pass. The result still follows time, so 3 comes before 2.
  auto since = db_->log_of_root_since(id_of(1), 100);
  ASSERT_TRUE(since.ok());
  EXPECT_EQ(hashes(*since), (std::vector<uint8_t>{3, 2}));
  auto empty = db_->log_of_root(id_of(0x55));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(db_->delete_log(id_of(1)).ok());
  // Deleting the log of a root without entries succeeds as well.
  ASSERT_TRUE(db_->delete_log(id_of(0x55)).ok());
  all = db_->log_of_root(id_of(1));
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(raw()->scalar("SELECT count(*) FROM _ds_log;"), 1);
}

// Separates damage that makes a read fail from oddities inside the signed list that the reader
// tolerates. Both read paths, by root and by hash, are held to the same error text.
TEST_F(DsLog, DamagedAndLenientRows) {
  struct Case {
    const char* name;
    std::string values;  // hash, prev, root, signed
    std::string error;   // empty: reads
  };
  const std::string h = "zeroblob(32)";
  const std::vector<Case> cases = {
      {"31-byte hash", "zeroblob(31), NULL, zeroblob(32), NULL", "backend: hash blob wrong length: 31"},
      {"31-byte prev", "zeroblob(32), zeroblob(31), zeroblob(32), NULL", "backend: hash blob wrong length: 31"},
      {"31-byte root", "zeroblob(32), NULL, zeroblob(31), NULL", "backend: hash blob wrong length: 31"},
      {"signed is a map", h + ", NULL, zeroblob(32), x'a0'", "backend: signed not array"},
      {"signed is not cbor", h + ", NULL, zeroblob(32), x'ff'", "backend: decode signed: "},
      // [1, {uid: "text", 1: h'00', algo: "a", extra: 1, sign: h'02'}]
      {"lenient signature", h + ", NULL, zeroblob(32), x'8201a5637569646474657874014100646" "16c676f6161656578747261" "01647369676e4102'",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = raw();
    // The case supplies hash, prev, root and signed; the constants after it fill doc_type, time,
    // received_at and cbor in the order of the column list.
    ASSERT_EQ(r->exec("DELETE FROM _ds_log; INSERT INTO _ds_log (hash, prev, root, signed, doc_type, time, "
                      "received_at, cbor) SELECT " +
                      c.values + ", NULL, 1, 1, x'';"),
              SQLITE_OK)
        << r->last_error();
    // Both look-ups use the all-zero id, which matches the zeroblob(32) root and hash of the
    // inserted row.
    auto list = db_->log_of_root(base::Id32{});
    auto single = db_->log_entry(base::Id32{});
    if (c.error.empty()) {
      ASSERT_TRUE(list.ok()) << list.error().text();
      ASSERT_EQ(list->size(), 1u);
      ASSERT_TRUE(list->at(0).signed_.has_value());
      ASSERT_EQ(list->at(0).signed_->size(), 1u);
      // The integer beside the map is dropped, leaving one signature. Its text uid reads as empty
      // bytes, and the integer key and the unknown key are ignored, while algo and sign are kept.
      EXPECT_EQ(list->at(0).signed_->at(0), (Signature{{}, "a", {0x02}, std::nullopt, std::nullopt}));
      continue;
    }
    // A 31-byte root is not found by root, a 31-byte hash not by hash.
    if (std::string(c.name) != "31-byte root") {
      ASSERT_FALSE(list.ok());
      EXPECT_EQ(list.error().text().substr(0, c.error.size()), c.error);
    }
    if (std::string(c.name) != "31-byte hash") {
      ASSERT_FALSE(single.ok());
      EXPECT_EQ(single.error().text().substr(0, c.error.size()), c.error);
    }
  }
}

// ---- Trash ------------------------------------------------------------------------

using DsTrash = DsFixture;

// The negative deleted_at checks that the column keeps signed values. Tests change doc_type and
// prev_edit themselves when they need them set.
TrashEntry trash(uint8_t root, uint8_t grp) {
  TrashEntry e;
  e.root = id_of(root);
  e.doc = sample_doc();
  e.luid = {};
  e.prev_edit = std::nullopt;
  e.doc_type = std::nullopt;
  e.deleted_by = {9, 9};
  e.deleted_at = -42;
  e.grp = id_of(grp);
  return e;
}

// Blanks the documents in copies so that == compares the remaining fields, then compares the
// documents by canonical encoding, because a stored map may come back in another key order.
bool same_entry(const TrashEntry& a, const TrashEntry& b) {
  auto ca = a, cb = b;
  ca.doc = store::Document();
  cb.doc = store::Document();
  return ca == cb && cbor::to_canonical_vec(a.doc.value()).value() == cbor::to_canonical_vec(b.doc.value()).value();
}

TEST_F(DsTrash, RoundTripReplaceAndGroups) {
  const TrashEntry a = trash(1, 0x10);
  ASSERT_TRUE(db_->put_trash(a).ok());
  auto got = db_->trash_entry(a.root);
  ASSERT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "" : got.error().text());
  EXPECT_TRUE(same_entry(**got, a));

  // Same root in another group: the put has to move the entry from group 0x10 to 0x20, not keep
  // one row per group.
  TrashEntry replaced = trash(1, 0x20);
  replaced.doc_type = "note";
  replaced.prev_edit = id_of(3);
  ASSERT_TRUE(db_->put_trash(replaced).ok());
  // Setting doc_type and then clearing it shows that a replacement writes NULL over an earlier
  // value instead of leaving the old one in place.
  TrashEntry cleared = replaced;
  cleared.doc_type = std::nullopt;
  ASSERT_TRUE(db_->put_trash(cleared).ok());
  got = db_->trash_entry(a.root);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_TRUE(same_entry(**got, cleared));
  EXPECT_EQ(raw()->scalar("SELECT count(*) FROM _ds_trash;"), 1);

  ASSERT_TRUE(db_->put_trash(trash(2, 0x20)).ok());
  ASSERT_TRUE(db_->put_trash(trash(3, 0x20)).ok());
  ASSERT_TRUE(db_->put_trash(trash(4, 0x30)).ok());
  auto group = db_->trash_of_group(id_of(0x20));
  ASSERT_TRUE(group.ok());
  std::vector<uint8_t> roots;
  for (const auto& e : *group) roots.push_back(e.root[0]);
  // The group read is not held to an order, so the roots are sorted before the comparison. Root 1
  // is among them because its replacement moved it to this group.
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<uint8_t>{1, 2, 3}));
  for (uint8_t r : {1, 2, 3}) ASSERT_TRUE(db_->delete_trash(id_of(r)).ok());
  ASSERT_TRUE(db_->delete_trash(id_of(0x66)).ok());
  group = db_->trash_of_group(id_of(0x20));
  ASSERT_TRUE(group.ok());
  EXPECT_TRUE(group->empty());
  auto all = db_->all_trash();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  // Root 4 is in group 0x30 and was not deleted, so it is the entry left after the other group has
  // been emptied.
  EXPECT_EQ(all->at(0).root, id_of(4));
  auto none = db_->trash_entry(id_of(0x66));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// An unsupported value is refused while the document is turned into JSON, with the same text as
// for put_document, and the table stays empty.
TEST_F(DsTrash, RefusedDocumentLeavesTheTableUnchanged) {
  TrashEntry e = trash(1, 1);
  e.doc = doc_of({{"t", CborValue::tag(5, CborValue::null())}});
  auto put = db_->put_trash(e);
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().text(), "backend: doc to json: unsupported value: tag 5");
  EXPECT_EQ(raw()->scalar("SELECT count(*) FROM _ds_trash;"), 0);
}

TEST_F(DsTrash, DamagedRowsFailWithTheirTexts) {
  struct Case {
    const char* name;
    std::string values;  // root, doc, prev_edit, deleted_at, grp
    std::string error;
  };
  // Two cases damage two columns at once to fix which is reported: a 31-byte prev_edit wins over a
  // 30-byte root, and a 30-byte root wins over a 33-byte grp. Reordering the checks in the reader
  // would change these texts.
  const std::vector<Case> cases = {
      {"doc not json", "zeroblob(32), 'nope', NULL, 1, zeroblob(32)", "backend: trash doc: json: "},
      {"doc array", "zeroblob(32), '[]', NULL, 1, zeroblob(32)",
       "backend: trash doc: document must be a CBOR map at the top level"},
      {"prev 31 and root 30", "zeroblob(30), '{}', zeroblob(31), 1, zeroblob(32)", "backend: hash blob wrong length: 31"},
      {"root 30 and grp 33", "zeroblob(30), '{}', NULL, 1, zeroblob(33)", "backend: hash blob wrong length: 30"},
      {"doc blob", "zeroblob(32), x'7b7d', NULL, 1, zeroblob(32)", "backend: sqlite: invalid column type Blob"},
      {"deleted_at text", "zeroblob(32), '{}', NULL, 'abc', zeroblob(32)", "backend: sqlite: invalid column type Text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = raw();
    // The delete also removes the sound row that the previous case put beside its damaged one.
    ASSERT_EQ(r->exec("DELETE FROM _ds_trash; INSERT INTO _ds_trash (root, doc, prev_edit, deleted_at, grp, luid, "
                      "deleted_by) SELECT " +
                      c.values + ", x'', x'';"),
              SQLITE_OK)
        << r->last_error();
    // One sound row beside it: the list read still fails as a whole.
    ASSERT_TRUE(db_->put_trash(trash(0x70, 0x70)).ok());
    auto all = db_->all_trash();
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().text().substr(0, c.error.size()), c.error);
  }
}

// ---- Bans -------------------------------------------------------------------------

using DsBans = DsFixture;

// Banning and unbanning are both repeatable: the second call succeeds and leaves the table as the
// first one did.
TEST_F(DsBans, BanUnbanAndList) {
  auto banned = [&](uint8_t r) { return db_->is_banned(id_of(r)).value(); };
  EXPECT_FALSE(banned(1));
  ASSERT_TRUE(db_->ban_root(id_of(1)).ok());
  ASSERT_TRUE(db_->ban_root(id_of(1)).ok());
  EXPECT_TRUE(banned(1));
  base::Id32 near = id_of(1);
  // Differs from the banned root in its last byte alone, so a look-up comparing just a prefix
  // would wrongly report it as banned.
  near[31] = 2;
  EXPECT_FALSE(db_->is_banned(near).value());
  EXPECT_EQ(raw()->scalar("SELECT count(*) FROM _ds_bans;"), 1);
  ASSERT_TRUE(db_->unban_root(id_of(1)).ok());
  ASSERT_TRUE(db_->unban_root(id_of(1)).ok());
  EXPECT_FALSE(banned(1));
  auto empty = db_->all_bans();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  for (uint8_t r : {3, 4, 5}) ASSERT_TRUE(db_->ban_root(id_of(r)).ok());
  auto all = db_->all_bans();
  ASSERT_TRUE(all.ok());
  // The list is not held to an order, so it is sorted before comparing.
  std::sort(all->begin(), all->end());
  EXPECT_EQ(*all, (std::vector<base::Id32>{id_of(3), id_of(4), id_of(5)}));
}

// Listing has to convert the stored root of each row, so one bad row fails the whole list.
TEST_F(DsBans, DamagedRows) {
  struct Case {
    const char* name;
    std::string value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"31 bytes", "zeroblob(31)", "backend: hash blob wrong length: 31"},
      {"text", "'abc'", "backend: sqlite: invalid column type Text"},
      {"null", "NULL", "backend: sqlite: invalid column type Null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = raw();
    ASSERT_EQ(r->exec("DELETE FROM _ds_bans; INSERT INTO _ds_bans VALUES (" + c.value + ");"), SQLITE_OK);
    auto all = db_->all_bans();
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().text().substr(0, c.error.size()), c.error);
    // Asking about one root still works with the damaged row in the table.
    EXPECT_TRUE(db_->is_banned(id_of(1)).ok());
  }
}

// Statements as the persistence actually runs them: the query plans of the
// type and parent look-ups, and a plain export of every table compared with
// the encrypted original.
// The statements one connection runs, with their bound values inline.
struct StatementCapture {
  // Guards the list, as SQLite calls trace on whichever thread runs the statement.
  std::mutex mu;
  std::vector<std::string> statements;
  // Static because SQLite takes a plain C function pointer; the capture object travels as the
  // context pointer given to sqlite3_trace_v2.
  static int trace(unsigned, void* self, void* stmt, void*) {
    auto* capture = static_cast<StatementCapture*>(self);
    // The expanded text is allocated by SQLite and has to be released with sqlite3_free. It can be
    // null when memory or the length limit runs out; an empty string is then recorded so that the
    // statement still counts.
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    std::lock_guard lock(capture->mu);
    capture->statements.emplace_back(sql != nullptr ? sql : "");
    sqlite3_free(sql);
    return 0;
  }
};

class DsPlans : public DsFixture {
 protected:
  void SetUp() override {
    DsFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check the
    // loop below would go on with a fixture that was not set up.
    if (HasFatalFailure()) return;
    const CborValue parent = CborValue::bytes(base::Bytes(32, 0xaa));
    for (uint8_t i = 1; i <= 20; ++i) {
      // Even numbers become notes and odd ones cards, 10 of each, all under the same parent. The
      // counts in the tests below rely on this.
      const char* type = i % 2 == 0 ? "note" : "card";
      ASSERT_TRUE(db_->put_document(id_of(i), {doc_of({{"_type", CborValue::text(type)}, {"parent", parent}}), {},
                                                std::nullopt})
                      .ok());
    }
  }

  // Runs `op` with statement tracing on and returns the one statement it ran.
  template <typename Op>
  std::string statement_of(Op op) {
    StatementCapture capture;
    sqlite3* handle = db_->connection()->handle();
    {
      // The lock covers just the change of the trace hook. Persistence calls take this same mutex,
      // so it has to be free again before op runs.
      auto guard = db_->connection()->mutex().lock();
      sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &StatementCapture::trace, &capture);
    }
    op();
    {
      auto guard = db_->connection()->mutex().lock();
      // An empty mask and a null callback turn tracing off. This must happen before returning, as
      // SQLite would otherwise keep a pointer to the local capture.
      sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    }
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void. That
    // is also why the next line handles an empty list itself.
    EXPECT_EQ(capture.statements.size(), 1u);
    return capture.statements.empty() ? std::string() : capture.statements.front();
  }

  // Prepares the captured statement again on the raw connection and joins the detail text, column
  // 3 of EXPLAIN QUERY PLAN, one line per step. Bound values are already inline, so nothing needs
  // binding.
  std::string plan_details(const std::string& statement) {
    sqlite3_stmt* st = nullptr;
    auto r = raw();
    const std::string sql = "EXPLAIN QUERY PLAN " + statement;
    EXPECT_EQ(sqlite3_prepare_v2(r->get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(r->get());
    std::string plan;
    while (sqlite3_step(st) == SQLITE_ROW) plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
    sqlite3_finalize(st);
    return plan;
  }
};

// Captures the SQL that the persistence really sends and asks SQLite for its plan, because an
// expression index is used just when the query's expression matches the indexed one. A changed
// json_extract path would still give right results, but by a full scan.
TEST_F(DsPlans, TypeAndParentLookUpsUseTheExpressionIndexes) {
  const CborValue parent = CborValue::bytes(base::Bytes(32, 0xaa));
  struct Case {
    const char* name;
    Filter filter;
    const char* index;
  };
  // With both predicates either index is a good choice, so the last case accepts the common prefix
  // of the two names.
  const std::vector<Case> cases = {
      {"type", Filter{{FilterPredicate::eq("_type", CborValue::text("note"))}}, "idx_documents_type"},
      {"parent", Filter{{FilterPredicate::eq("parent", parent)}}, "idx_documents_parent"},
      {"type and parent",
       Filter{{FilterPredicate::eq("_type", CborValue::text("note")), FilterPredicate::eq("parent", parent)}},
       "idx_documents_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string statement = statement_of([&] { ASSERT_TRUE(db_->query(c.filter).ok()); });
    const std::string plan = plan_details(statement);
    EXPECT_NE(plan.find(std::string("USING INDEX ") + c.index), std::string::npos) << statement << "\n" << plan;
    // Needed beside the index check, since walking a whole index is also reported as a SCAN that
    // names the index.
    EXPECT_EQ(plan.find("SCAN _ds_documents"), std::string::npos) << statement << "\n" << plan;
  }
  // The count of a parent's children by type reads through the parent index.
  const std::string count = statement_of([&] {
    auto counts = db_->count_by_type(id_of(0xaa));
    ASSERT_TRUE(counts.ok());
    // The 20 documents of SetUp split into 10 and 10. The vectors are compared in order, so card
    // has to come before note.
    EXPECT_EQ(*counts, (std::vector<store::TypeCount>{{"card", 10}, {"note", 10}}));
  });
  // rfind from position 0 tests for a prefix. The expected text stops at the opening quote because
  // the parent's value follows inline.
  EXPECT_EQ(count.rfind("SELECT json_extract(doc, '$._type'), COUNT(*) FROM _ds_documents WHERE "
                        "json_extract(doc, '$.parent.__buf') = '",
                        0),
            0u)
      << count;
  EXPECT_NE(plan_details(count).find("USING INDEX idx_documents_parent"), std::string::npos) << count;
}

// Puts at least one row into each of the four tables, exports them, and compares the row counts of
// the copy with those of the encrypted source.
TEST_F(DsPlans, PlainExportHoldsEveryTableWithTheSameRows) {
  store::LogEntry e;
  e.hash = id_of(1);
  e.root = id_of(1);
  e.cbor = {0xa0};
  e.signed_ = std::vector<store::Signature>{};
  ASSERT_TRUE(db_->append_log(e).ok());
  // Reuses the entry with a new hash and a prev, so the log holds both a genesis and an edit of
  // root 1.
  e.hash = id_of(2);
  e.prev = id_of(1);
  ASSERT_TRUE(db_->append_log(e).ok());
  store::TrashEntry t;
  t.root = id_of(0x31);
  t.doc = doc_of({{"title", CborValue::text("gone")}, {"ref", CborValue::bytes(base::Bytes{1, 2})}});
  t.deleted_by = {7};
  t.deleted_at = -1;
  t.grp = id_of(0x40);
  ASSERT_TRUE(db_->put_trash(t).ok());
  ASSERT_TRUE(db_->ban_root(id_of(0x50)).ok());

  // Joins the four counts into one text value, so that the raw connection and the command-line
  // tool give the same line to compare.
  const std::string counts_sql =
      "SELECT (SELECT count(*) FROM _ds_documents) || ',' || (SELECT count(*) FROM _ds_log) || ',' || "
      "(SELECT count(*) FROM _ds_trash) || ',' || (SELECT count(*) FROM _ds_bans);";
  const auto source = raw()->column(counts_sql);
  // 20 documents from SetUp, then 2 log entries, 1 trash entry and 1 ban from this test. Checking
  // the source first keeps two equally empty databases from passing.
  ASSERT_EQ(source, std::vector<std::string>{"20,2,1,1"});

  const auto target = dir_ / "export" / "plain.db";
  // The export goes into a subdirectory, which is created here before the call.
  std::filesystem::create_directories(target.parent_path());
  auto exported = db_->export_plaintext(target);
  ASSERT_TRUE(exported.ok()) << exported.error().text();

  // Debian's sqlite3 opens the copy without a key and finds the same rows,
  // the byte strings still as hexadecimal under __buf.
  auto read = run_tool("sqlite3", {"-batch", "-readonly", target.string()},
                       counts_sql + "\nPRAGMA integrity_check;\nSELECT json_extract(doc, '$.ref.__buf') FROM _ds_trash;\n");
  EXPECT_EQ(read.exit_code, 0) << read.out;
  // Three lines are expected: the source's counts, the integrity check's ok, and 0102 for the two
  // bytes 1 and 2 stored under ref.
  EXPECT_EQ(read.out, source.front() + "\nok\n0102\n");
}

}  // namespace
