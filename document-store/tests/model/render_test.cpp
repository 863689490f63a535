// Flat rendering, temporal rows and envelopes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorv-testing/document_builders.hpp"
#include "base/crypto.hpp"
#include "document-store/envelope.hpp"
#include "render.hpp"
#include "document-store/store.hpp"

using namespace sorv_test;
using cbor::CborValue;
using domain::Document;
using store::RenderRow;
using store::TimeFieldSetting;

namespace {

const base::Bytes kLuid{0x4c};

// ---- Flat rendering ------------------------------------------------------------------

TEST(RenderFlat, Table) {
  struct Case {
    const char* name;
    Document doc;
    TimeFieldSetting created, updated;
    CborValue expected;
  };
  // The default setting writes the keys "createdAt" and "updatedAt".
  const auto def = TimeFieldSetting::default_name();
  // The created value is the document's "time" when that is a non-negative integer and 0
  // otherwise, so -5 and 1.5 both give 0 without an error. The updated value is the 99 passed in
  // by the loop. Under the default names a document's own entries give way: createdAt 1 with time
  // 7 comes out as createdAt 7, placed after the content. Under a chosen name such as "seen" the
  // content entry stays and a second entry with the same key is added.
  const std::vector<Case> cases = {
      {"no time", D({{"title", T("t")}}), def, def,
       M({{"title", T("t")}, {"createdAt", U(0)}, {"updatedAt", U(99)}, {"luid", B(kLuid)}})},
      {"negative time", D({{"time", I(-5)}}), def, def,
       M({{"createdAt", U(0)}, {"updatedAt", U(99)}, {"luid", B(kLuid)}})},
      {"float time", D({{"time", F(1.5)}}), def, def,
       M({{"createdAt", U(0)}, {"updatedAt", U(99)}, {"luid", B(kLuid)}})},
      {"own time fields replaced at the end",
       D({{"createdAt", U(1)}, {"luid", B({9})}, {"time", U(7)}, {"title", T("t")}, {"updatedAt", U(2)}}), def, def,
       M({{"title", T("t")}, {"createdAt", U(7)}, {"updatedAt", U(99)}, {"luid", B(kLuid)}})},
      {"system keys dropped, others kept",
       Document(CborValue::Map{{T("_type"), T("a")}, {T("_type"), T("b")}, {T("_id"), I(1)}, {T("root"), B(32, 1)},
                               {T("prev"), B(32, 2)}, {T("signed"), A()}, {T("update"), M()}, {T("uid"), B({1})},
                               {T("parent"), B(32, 3)}, {T("hash"), B(32, 4)}, {I(7), T("seven")}}),
       def, def,
       MK({{T("uid"), B({1})}, {T("parent"), B(32, 3)}, {T("hash"), B(32, 4)}, {I(7), T("seven")},
           {T("createdAt"), U(0)}, {T("updatedAt"), U(99)}, {T("luid"), B(kLuid)}})},
      {"omitted and named", D({{"time", U(3)}}), TimeFieldSetting::omitted(), TimeFieldSetting::named("lastActivity"),
       M({{"lastActivity", U(99)}, {"luid", B(kLuid)}})},
      {"named after a content key keeps both", D({{"seen", I(1)}}), TimeFieldSetting::named("seen"),
       TimeFieldSetting::omitted(), M({{"seen", I(1)}, {"seen", U(0)}, {"luid", B(kLuid)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy lets the last check of the loop show that rendering leaves its input unchanged.
    const Document before = c.doc;
    Document flat = render::render_flat(c.doc, c.created, c.updated, 99, kLuid);
    EXPECT_EQ(flat.value(), c.expected) << flat.value().debug();
    EXPECT_EQ(c.doc, before);
  }
  // With both time fields omitted, "luid" is still written, even when it is empty.
  EXPECT_EQ(render::render_flat(D(), TimeFieldSetting::omitted(), TimeFieldSetting::omitted(), 0, {}).value(),
            M({{"luid", B({})}}));
}

// ---- Temporal rows --------------------------------------------------------------------

const base::Id32 kDocHash = Id(0xD0);
// The hash test below spells this value out in hex, so a change here needs the same change there.
const int64_t kTime = 1700000000000;
const base::Bytes kAuthor(32, 0xAA);

// Writes userId before role. The tests on reordered entries and on the key order of inserted rows
// depend on that order.
CborValue member(uint8_t who, const char* role) { return M({{"userId", B(32, who)}, {"role", T(role)}}); }

// Registers "group" with a temporal field and "note" without one, so the tests can tell a type
// that has no temporal fields from an unregistered type. EXPECT is used because the fatal ASSERT
// macros of GoogleTest do not compile in a function that returns a value.
store::Store store_with_members() {
  store::Store s;
  store::TypeDef def;
  def.temporal_fields = {{"members", "group_members", "userId"}};
  EXPECT_TRUE(s.register_type("group", def).ok());
  EXPECT_TRUE(s.register_type("note", store::TypeDef{}).ok());
  return s;
}

// Defaulted equality lets a test compare both numbers at once, and {} in a case stands for no rows
// of either kind.
struct RowCounts {
  size_t archives = 0;
  size_t inserts = 0;
  bool operator==(const RowCounts&) const = default;
};
RowCounts counts(const std::vector<RenderRow>& rows) {
  RowCounts c;
  for (const auto& r : rows) {
    if (r.as_temporal_archive()) ++c.archives;
    if (r.as_temporal_insert()) ++c.inserts;
  }
  return c;
}

TEST(TemporalChanges, RowCountsPerChange) {
  const store::Store s = store_with_members();
  const CborValue three = A({member(1, "owner"), member(2, "member"), member(3, "member")});
  struct Case {
    const char* name;
    std::string type;
    std::optional<Document> previous, next;
    RowCounts expected;
  };
  // Items are matched by userId and not by position. Changing member 2 from "member" to "admin"
  // therefore gives one archive and one insert, while reordering the array, or the entries inside
  // an item, gives nothing. Array elements that are not maps or lack the key field are skipped: of
  // the three elements in "non-items ignored", only one is inserted. A field that vanishes
  // archives its items just as a removed document does.
  const std::vector<Case> cases = {
      {"unregistered type", "other", D({{"members", three}}), D(), {}},
      {"type without temporal fields", "note", std::nullopt, D({{"members", three}}), {}},
      {"missing in both", "group", D(), D(), {}},
      {"not an array in either", "group", D({{"members", M()}}), D({{"members", Null()}}), {}},
      {"non-items ignored", "group", D(), D({{"members", A({T("x"), M({{"id", I(1)}}), member(1, "owner")})}}), {0, 1}},
      {"new document inserts every item", "group", std::nullopt, D({{"members", three}}), {0, 3}},
      {"one member added", "group", D({{"members", three}}),
       D({{"members", A({member(1, "owner"), member(2, "member"), member(3, "member"), member(4, "member")})}}),
       {0, 1}},
      {"one role changed", "group", D({{"members", three}}),
       D({{"members", A({member(1, "owner"), member(2, "admin"), member(3, "member")})}}), {1, 1}},
      {"array reordered", "group", D({{"members", three}}),
       D({{"members", A({member(3, "member"), member(1, "owner"), member(2, "member")})}}), {}},
      {"item entries reordered", "group", D({{"members", three}}),
       D({{"members", A({M({{"role", T("owner")}, {"userId", B(32, 1)}}), member(2, "member"),
                         member(3, "member")})}}),
       {}},
      {"field removed", "group", D({{"members", A({member(1, "owner"), member(2, "member")})}}), D(), {2, 0}},
      {"document removed", "group", D({{"members", three}}), std::nullopt, {3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer stands for a document that does not exist, on either side of the change. The
    // pointers refer into the case itself, which outlives the call.
    auto rows = domain::temporal_changes(s, c.type, kDocHash, c.previous ? &*c.previous : nullptr,
                                         c.next ? &*c.next : nullptr, kTime, base::ByteView(kAuthor));
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_EQ(counts(*rows), c.expected);
  }
  // The removal entry point must agree with the "document removed" case above, which passes a null
  // next document: three archives and no inserts.
  auto removed = domain::temporal_changes_removed(s, "group", kDocHash, D({{"members", three}}), kTime, std::nullopt);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(counts(*removed), (RowCounts{3, 0}));
}

TEST(TemporalChanges, ArchiveThenInsertWithTheirFields) {
  const store::Store s = store_with_members();
  const Document before = D({{"members", A({member(1, "owner"), member(2, "member")})}});
  // Member 2 gets a new role and the array order is swapped as well. Member 1 is unchanged and
  // must add no row, which leaves exactly two rows, both for member 2.
  const Document after = D({{"members", A({member(2, "admin"), member(1, "owner")})}});
  auto rows = domain::temporal_changes(s, "group", kDocHash, &before, &after, kTime, base::ByteView(kAuthor));
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);

  // The archive of the old item has to come before the insert of the new one, since both concern
  // the same key in the same table. It names the item by table, document hash and key, and does
  // not carry the item's content.
  const auto* archive = (*rows)[0].as_temporal_archive();
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->table, "group_members");
  EXPECT_EQ(archive->doc_hash, kDocHash);
  EXPECT_EQ(archive->key_field, "userId");
  EXPECT_EQ(archive->key_value, B(32, 2));
  EXPECT_EQ(archive->removed_at, kTime);
  EXPECT_EQ(archive->removed_by, kAuthor);

  const auto* insert = (*rows)[1].as_temporal_insert();
  ASSERT_NE(insert, nullptr);
  EXPECT_EQ(insert->table, "group_members");
  // The inserted row is the item's own entries plus the bookkeeping fields, with the time and
  // author that the archive reports as removed_at and removed_by.
  const Document& row = insert->row;
  EXPECT_EQ(*row.get("userId"), B(32, 2));
  EXPECT_EQ(*row.get("role"), T("admin"));
  EXPECT_EQ(*row.get("docHash"), BI(kDocHash));
  EXPECT_EQ(*row.get("addedAt"), I(kTime));
  EXPECT_EQ(*row.get("addedBy"), B(kAuthor));
}

TEST(TemporalChanges, InsertHashRecomputedByHand) {
  // hash = SHA-256(doc hash || canonical key || canonical item || canonical time)
  store::TemporalField field{"members", "group_members", "userId"};
  const CborValue item = M({{"userId", B(32, 1)}, {"role", T("member")}});
  const CborValue next = A({item});
  // Calls the per-field function directly, so no store or registered type is needed. A null
  // previous array makes the single item count as new.
  auto rows = store::temporal_item_changes(field, kDocHash, nullptr, &next, kTime, std::nullopt);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const Document& row = (*rows)[0].as_temporal_insert()->row;

  // The document hash goes in as its 32 raw bytes, without a CBOR header, unlike the three parts
  // that follow it.
  base::Bytes input(kDocHash.begin(), kDocHash.end());
  // Key: byte string of 32 bytes 0x01.
  base::Bytes key_bytes = H("5820");
  // 58 20 announces a byte string of 32 bytes, so exactly 32 content bytes must follow.
  key_bytes.insert(key_bytes.end(), 32, 0x01);
  // Item in canonical order: "role" (4 letters) before "userId" (6 letters).
  base::Bytes item_bytes = H("a2" "64726f6c65" "666d656d626572" "66757365724964" "5820");
  // The hex above stops after the header of the userId value, whose content is added here. The
  // item itself lists userId first, so the hash matches only if the item is put into canonical
  // order before hashing.
  item_bytes.insert(item_bytes.end(), 32, 0x01);
  // 1b introduces an unsigned 64-bit integer, and the eight big-endian bytes after it,
  // 0x18bcfe56800, are 1700000000000, the value of kTime.
  const base::Bytes time_bytes = H("1b0000018bcfe56800");
  input.insert(input.end(), key_bytes.begin(), key_bytes.end());
  input.insert(input.end(), item_bytes.begin(), item_bytes.end());
  input.insert(input.end(), time_bytes.begin(), time_bytes.end());
  const base::Id32 expected = base::sha256(input);

  EXPECT_EQ(*row.get("hash"), BI(expected));
  // A missing author leaves the entry out altogether; get returns a null pointer for an absent
  // key.
  EXPECT_EQ(row.get("addedBy"), nullptr);  // no author given
  // The fields are set in place after the item's own entries, in order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.entries()) keys.push_back(*k.as_text());
  // The row keeps the item's own order, userId before role, although the hash was taken over the
  // canonical order.
  EXPECT_EQ(keys, (std::vector<std::string>{"userId", "role", "hash", "docHash", "addedAt"}));

  // The same item added again later is a new identity.
  auto later = store::temporal_item_changes(field, kDocHash, nullptr, &next, kTime + 1, std::nullopt);
  // Only the time differs from the first call, by 1, so the changed hash comes from the last part
  // of the hash input.
  EXPECT_NE(*(*later)[0].as_temporal_insert()->row.get("hash"), BI(expected));
}

// An author that is given but empty is treated differently by the two kinds of row: the insert
// stores "addedBy" as an empty byte string, while the archive reports no author at all.
TEST(TemporalChanges, EmptyAuthor) {
  store::TemporalField field{"members", "t", "userId"};
  const CborValue one = A({member(1, "owner")});
  const base::Bytes empty;
  auto added = store::temporal_item_changes(field, kDocHash, nullptr, &one, kTime, base::ByteView(empty));
  EXPECT_EQ(*(*added)[0].as_temporal_insert()->row.get("addedBy"), B({}));
  auto removed = store::temporal_item_changes(field, kDocHash, &one, nullptr, kTime, base::ByteView(empty));
  EXPECT_EQ((*removed)[0].as_temporal_archive()->removed_by, std::nullopt);
}

TEST(TemporalChanges, OversizedItemFailsWithTheBackendText) {
  const store::Store s = store_with_members();
  // The blob alone has 16777216 bytes, exactly the limit named in the error. The map header, the
  // keys and the userId push the encoded item over it.
  const Document next = D({{"members", A({M({{"userId", B({1})}, {"blob", B(16777216, 0)}})})}});
  auto rows = domain::temporal_changes(s, "group", kDocHash, nullptr, &next, kTime, std::nullopt);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind(), store::StoreError::Kind::Persistence);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix. The actual size after the bracket is left open.
  EXPECT_EQ(rows.error().text().rfind("persistence: backend: temporal item encode: encoded payload exceeds 16777216 "
                                      "bytes (",
                                      0),
            0u)
      << rows.error().text();
}

// ---- Envelopes ---------------------------------------------------------------------

TEST(EnvelopeTest, FromLogEntry) {
  // The two signatures differ only in their last two members, which are optional: absent in one
  // and filled in the other.
  store::Signature bare{base::Bytes(32, 1), "ed25519", base::Bytes(64, 2), std::nullopt, std::nullopt};
  store::Signature full{base::Bytes(32, 1), "ed25519", base::Bytes(64, 2), base::Bytes(32, 3), base::Bytes{4}};
  struct Case {
    const char* name;
    std::optional<std::vector<store::Signature>> signatures;
  };
  // A missing list and an empty list are distinct values, and the envelope must not turn one into
  // the other.
  const std::vector<Case> cases = {
      {"no list", std::nullopt},
      {"empty list stays empty", std::vector<store::Signature>{}},
      {"optional fields kept as they are", std::vector<store::Signature>{bare, full}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::LogEntry entry;
    // The hash is set independently of the CBOR bytes below, so finding it in the envelope shows
    // that it is carried over and not computed from the data.
    entry.hash = Id(9);
    entry.prev = Id(8);
    entry.root = Id(7);
    entry.doc_type = "note";
    entry.time = 123;
    entry.received_at = 456;
    entry.cbor = H("a1616101");
    entry.signed_ = c.signatures;
    const store::Envelope e = store::Envelope::from_log_entry(entry);
    EXPECT_EQ(e.hash, entry.hash);
    EXPECT_EQ(e.data, entry.cbor);
    EXPECT_EQ(e.time, 123);
    EXPECT_EQ(e.received_at, 456);
    EXPECT_EQ(e.signed_, c.signatures);
    // The first envelope is still alive here, so its buffer cannot have been reused. Equal content
    // at different addresses then means that each envelope has its own copy of the bytes.
    const store::Envelope again = store::Envelope::from_log_entry(entry);
    EXPECT_EQ(again, e);
    EXPECT_NE(again.data.data(), e.data.data());  // shares nothing
  }
}

}  // namespace
