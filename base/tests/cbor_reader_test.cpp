/*
 * Checks how a Reader turns a CBOR map into the fields of a struct, and which error it gives when
 * it can't. Record binds fields of several kinds and a list of Item; good_record() builds a map it
 * accepts, and with() changes or adds one entry, so that a test departs from a good map in one
 * known place. Failures are judged by their text, and in places also by kind and path. The last
 * tests cover kind names, error display and the order MapBuilder keeps.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/cbor_reader.hpp"

using cbor::CborValue;
using cbor::ReadError;
using cbor::Reader;
using cbor::ReadResult;
using Need = Reader::Need;

namespace {

CborValue T(std::string s) { return CborValue::text(std::move(s)); }
CborValue U(uint64_t u) { return CborValue::uinteger(u); }
CborValue B(base::Bytes b) { return CborValue::bytes(std::move(b)); }
// Entries keep the order they are given in, which the tests that index into the map depend on.
CborValue M(std::vector<std::pair<CborValue, CborValue>> entries) {
  CborValue::Map m;
  for (auto& e : entries) m.push_back(std::move(e));
  return CborValue::map(std::move(m));
}

struct Item {
  std::string name;
  uint64_t size = 0;
};

// Reads one element of the list in Record. Its reader knows nothing of the list, so the position
// in a path such as items[1].name has to be added by the list field.
ReadResult<Item> read_item(const CborValue& v) {
  Item item;
  Reader r;
  r.text("name", item.name).u64("size", item.size);
  if (auto st = r.read(v, "map (item)"); !st.ok()) return std::move(st).error();
  return item;
}

// One record with a field of every kind the reader offers.
struct Record {
  base::Bytes id;
  std::array<uint8_t, 4> key{};
  std::string title;
  std::optional<std::string> note;
  uint64_t count = 0;
  bool flag = false;
  std::vector<Item> items;

  ReadResult<void> read(const CborValue& v, Reader::Options options = {}) {
    Reader r(std::move(options));
    // Fields without Need::Optional must be present, except note, whose std::optional target lets
    // it be absent. With several missing, the tests expect key to be named before title, the order
    // bound here.
    r.bytes("id", id)
        .exact_bytes("key", key)
        .text("title", title)
        .text("note", note)
        .u64("count", count, Need::Optional)
        .boolean("flag", flag, Need::Optional)
        .list<Item>("items", items, read_item, Need::Optional);
    return r.read(v, "map (record)");
  }
};

// Holds the required fields and one item. title has to stay at index 2, because tests erase or
// rename the entry by that position.
CborValue good_record() {
  return M({{T("id"), B({1, 2})},
            {T("key"), B({9, 9, 9, 9})},
            {T("title"), T("t")},
            {T("items"), CborValue::array({M({{T("name"), T("a")}, {T("size"), U(3)}})})}});
}

// The record with `key` set to `value` (appended when it is not there).
CborValue with(std::string key, CborValue value) {
  CborValue v = good_record();
  auto& map = *v.as_map();
  for (auto& [k, existing] : map) {
    // Needs every key in the map to be text, as in good_record(). A match is replaced in place, so
    // the order of entries stays the same.
    if (*k.as_text() == key) {
      existing = std::move(value);
      return v;
    }
  }
  map.emplace_back(T(std::move(key)), std::move(value));
  return v;
}

}  // namespace

TEST(CborReader, ReadsEveryKindOfField) {
  Record rec;
  CborValue v = with("note", T("n"));
  v.as_map()->emplace_back(T("count"), U(7));
  v.as_map()->emplace_back(T("flag"), CborValue::boolean(true));
  v.as_map()->emplace_back(T("unknown"), U(1));
  ASSERT_TRUE(rec.read(v).ok());
  EXPECT_EQ(rec.id, (base::Bytes{1, 2}));
  EXPECT_EQ(rec.key, (std::array<uint8_t, 4>{9, 9, 9, 9}));
  EXPECT_EQ(rec.title, "t");
  EXPECT_EQ(rec.note, "n");
  EXPECT_EQ(rec.count, 7u);
  EXPECT_TRUE(rec.flag);
  ASSERT_EQ(rec.items.size(), 1u);
  EXPECT_EQ(rec.items[0].name, "a");
  EXPECT_EQ(rec.items[0].size, 3u);
}

TEST(CborReader, ErrorsCarryTheTextAndTheFieldPath) {
  struct Case {
    const char* name;
    CborValue value;
    ReadError::Kind kind;
    const char* path;
    const char* text;
  };
  CborValue missing_title = good_record();
  missing_title.as_map()->erase(missing_title.as_map()->begin() + 2);
  CborValue twice = good_record();
  // Added directly, because with() would replace the title instead of repeating it.
  twice.as_map()->emplace_back(T("title"), T("again"));
  CborValue odd_key = good_record();
  odd_key.as_map()->emplace_back(U(5), U(0));
  // path leads to the fault and is empty when the value is no map or a key is of another kind. In
  // the bad list item case element 0 is sound and element 1 has the integer 2 as its name, so the
  // zero-based path is items[1].name, while the text gives only the message.
  const std::vector<Case> cases = {
      {"not a map", CborValue::array(), ReadError::Kind::InvalidType, "", "invalid type: array, expected map (record)"},
      {"wrong kind", with("title", U(1)), ReadError::Kind::InvalidType, "title",
       "invalid type: integer, expected text"},
      {"negative count", with("count", CborValue::integer(-1)), ReadError::Kind::InvalidType, "count",
       "invalid type: negative integer, expected unsigned integer"},
      {"null where required", with("id", CborValue::null()), ReadError::Kind::InvalidType, "id",
       "invalid type: null, expected byte string"},
      {"missing", missing_title, ReadError::Kind::MissingField, "title", "missing field `title`"},
      {"duplicate", twice, ReadError::Kind::DuplicateField, "title", "duplicate field `title`"},
      {"short key", with("key", B({1, 2, 3})), ReadError::Kind::Invalid, "key", "`key` must be 4 bytes, got 3"},
      {"list of another kind", with("items", T("x")), ReadError::Kind::InvalidType, "items",
       "invalid type: text, expected array"},
      {"bad list item", with("items", CborValue::array({M({{T("name"), T("a")}, {T("size"), U(1)}}), M({{T("name"), U(2)}})})),
       ReadError::Kind::InvalidType, "items[1].name", "invalid type: integer, expected text"},
      {"item missing a field", with("items", CborValue::array({M({{T("name"), T("a")}})})),
       ReadError::Kind::MissingField, "items[0].size", "missing field `size`"},
      {"key of another kind", odd_key, ReadError::Kind::InvalidType, "", "invalid type: integer, expected text key"},
  };
  for (const auto& c : cases) {
    Record rec;
    auto r = rec.read(c.value);
    // error() is read below, so a case that unexpectedly succeeds has to end the test here.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().path, c.path) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
}

TEST(CborReader, TheFirstFaultInMapOrderWinsAndMissingFieldsComeLast) {
  // Both `title` is missing and `id` has the wrong kind: the walk reports
  // the field it met, the missing one only once the walk is done.
  Record rec;
  auto r = rec.read(M({{T("id"), T("x")}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid type: text, expected byte string");
  // An empty byte string is a valid id, so the walk finds no fault; of the two fields then
  // missing, key is bound before title and is the one reported.
  auto only_id = rec.read(M({{T("id"), B({})}}));
  ASSERT_FALSE(only_id.ok());
  EXPECT_EQ(only_id.error().text(), "missing field `key`");
}

TEST(CborReader, OptionsChooseHowUnknownAndOddKeysAndTagsAreTaken) {
  Reader::Options refuse;
  refuse.unknown = Reader::UnknownKeys::Refuse;
  Record rec;
  auto unknown = rec.read(with("extra", U(1)), refuse);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, ReadError::Kind::UnknownField);
  EXPECT_EQ(unknown.error().text(), "unknown field `extra`");
  EXPECT_EQ(unknown.error().path, "extra");

  Reader::Options skip;
  // The default options refuse this same integer key in the error cases above; with Skip the entry
  // is passed over.
  skip.other_keys = Reader::OtherKeys::Skip;
  CborValue odd = good_record();
  odd.as_map()->emplace_back(U(5), U(0));
  EXPECT_TRUE(Record().read(odd, skip).ok());

  Reader::Options byte_keys;
  byte_keys.byte_keys = true;
  // The title key is respelled as a byte string and still has to reach the same field.
  CborValue by_bytes = good_record();
  (*by_bytes.as_map())[2].first = B({'t', 'i', 't', 'l', 'e'});
  Record named;
  ASSERT_TRUE(named.read(by_bytes, byte_keys).ok());
  EXPECT_EQ(named.title, "t");

  Reader::Options untag;
  untag.untag = true;
  // Tags sit around the whole map and around one value, so untag has to work at both levels.
  CborValue tagged = CborValue::tag(55, with("title", CborValue::tag(7, T("x"))));
  Record seen;
  ASSERT_TRUE(seen.read(tagged, untag).ok());
  EXPECT_EQ(seen.title, "x");
  EXPECT_FALSE(Record().read(tagged).ok()) << "tags are kinds of their own unless asked";
}

TEST(CborReader, NullStandsForAbsentOnlyWhereTheFieldSaysSo) {
  Record rec;
  // The preset value shows that null leaves the target untouched instead of clearing it.
  rec.note = "kept";
  ASSERT_TRUE(rec.read(with("note", CborValue::null())).ok());
  EXPECT_EQ(rec.note, "kept");
  // count may be absent, but Need::Optional does not extend to null, unlike the std::optional
  // target of note.
  auto count = Record().read(with("count", CborValue::null()));
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().text(), "invalid type: null, expected unsigned integer");
  // A null still counts as the field's one appearance.
  CborValue twice = with("note", CborValue::null());
  // with() appended the null note, so this is the second one; a null that did not count would let
  // it through.
  twice.as_map()->emplace_back(T("note"), T("n"));
  auto dup = Record().read(twice);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "duplicate field `note`");
}

TEST(CborReader, KindNamesOfBothVocabularies) {
  struct Case {
    CborValue value;
    const char* short_name;
    const char* long_name;
  };
  // The two vocabularies differ for floats, text and arrays and agree on the other kinds listed.
  const std::vector<Case> cases = {
      {U(1), "integer", "integer"},
      {CborValue::integer(-1), "negative integer", "negative integer"},
      {B({}), "byte string", "byte string"},
      {CborValue::floating(1.5), "float", "floating point"},
      {T(""), "text", "string"},
      {CborValue::boolean(false), "boolean", "boolean"},
      {CborValue::null(), "null", "null"},
      {CborValue::tag(1, U(0)), "tag", "tag"},
      {CborValue::array(), "array", "sequence"},
      {CborValue::map(), "map", "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cbor::kind_name(c.value), c.short_name);
    EXPECT_EQ(cbor::kind_name(c.value, cbor::KindNames::Found::Long), c.long_name);
  }
  EXPECT_EQ(cbor::invalid_type(T("x"), "u64", cbor::KindNames::Found::Long), "invalid type: string, expected u64");
  const ReadError nested{ReadError::Kind::MissingField, "a[2].b", "missing field `b`"};
  EXPECT_EQ(nested.display(), "a[2].b: missing field `b`");
}

TEST(CborMapBuilder, KeepsTheOrderEntriesWereAddedIn) {
  // The byte view points at a temporary that lives until the end of the whole statement, so it is
  // still valid when build() runs.
  CborValue v = cbor::MapBuilder()
                    .u64("version", 1)
                    .text("name", "n")
                    .bytes("key", base::ByteView(base::Bytes{1}))
                    .i64("delta", -2)
                    .boolean("on", true)
                    .add("list", CborValue::array())
                    .build();
  const auto& m = *v.as_map();
  ASSERT_EQ(m.size(), 6u);
  // These keys are in neither alphabetical nor length order, so a builder that sorted them would
  // fail.
  const char* keys[] = {"version", "name", "key", "delta", "on", "list"};
  for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(*m[i].first.as_text(), keys[i]);
  EXPECT_EQ(m[3].second.as_i64(), -2);
}
