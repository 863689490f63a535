// Documents: accessors, content view, hash input, decoding from outside
// bytes, the root of an encoded edit, and the store's error texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sorv-testing/document_builders.hpp"
#include "base/crypto.hpp"
#include "document-store/doc_cbor.hpp"
#include "document-store/domain.hpp"
#include "document-store/envelope.hpp"
#include "document-store/inbound.hpp"
#include "base/hex.hpp"
#include "document-store/store.hpp"

using namespace sorv_test;
using cbor::CborValue;
using domain::Document;
using domain::DocumentError;

namespace {

// ---- Accessors ----------------------------------------------------------------

TEST(DocumentAccessors, FirstEntryWinsForGetAndSet) {
  // Repeated keys are legal in a Document. get and set both stop at the first match, so the second
  // title stays in the value but is not reachable by name.
  Document d = D({{"title", T("a")}, {"title", T("b")}});
  EXPECT_EQ(*d.get("title"), T("a"));
  d.set("title", T("c"));
  EXPECT_EQ(d.value(), M({{"title", T("c")}, {"title", T("b")}}));
}

TEST(DocumentAccessors, SetAppendsNewKeysAndKeepsPositionOfExisting) {
  Document d = D({{"a", I(1)}, {"b", I(2)}});
  // Overwriting happens in place, so a stays ahead of b. Only a key that is not there yet, such as
  // c, goes to the end.
  d.set("a", I(10));
  d.set("c", I(3));
  EXPECT_EQ(d.value(), M({{"a", I(10)}, {"b", I(2)}, {"c", I(3)}}));
}

struct IdFieldCase {
  const char* name;
  // Only the values matter here. The loop below puts the name of the field under test in place of
  // the key written in the case.
  std::vector<std::pair<std::string, CborValue>> entries;
  bool present;
};

TEST(DocumentAccessors, IdFieldsNeedExactly32Bytes) {
  // The accessor takes a byte string of exactly 32 bytes and does not convert hex text. It looks
  // at the first entry only: with a text first and a fitting byte string second, the result is
  // empty, which agrees with get.
  const std::vector<IdFieldCase> cases = {
      {"32 bytes", {{"root", B(32, 7)}}, true},
      {"31 bytes", {{"root", B(31, 7)}}, false},
      {"33 bytes", {{"root", B(33, 7)}}, false},
      {"64 hex chars as text", {{"root", T(std::string(64, 'a'))}}, false},
      {"first entry of wrong kind hides a later fit", {{"root", T("x")}, {"root", B(32, 7)}}, false},
      {"missing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same rule holds for root, prev and parent.
    for (const char* field : {"root", "prev", "parent"}) {
      std::vector<std::pair<std::string, CborValue>> entries;
      // Rebuilding the entries under each field name keeps their order and duplicates, which the
      // case with two entries depends on.
      for (const auto& [k, v] : c.entries) entries.emplace_back(field, v);
      Document d = D(entries);
      std::optional<base::Id32> got = std::string(field) == "root"   ? d.root()
                                      : std::string(field) == "prev" ? d.prev()
                                                                     : d.parent();
      EXPECT_EQ(got.has_value(), c.present) << field;
      // A wrongly absent value has already failed the check above, so the guard only keeps the
      // test from dereferencing an empty optional.
      if (got) {
        EXPECT_EQ(*got, Id(7));
      }
    }
  }
}

TEST(DocumentAccessors, TimeAcceptsOnlyUnsignedIntegers) {
  struct Case {
    const char* name;
    CborValue value;
    std::optional<uint64_t> expected;
  };
  // The whole unsigned 64-bit range is accepted, zero included, so a time of 0 is present and
  // differs from no time. A float is refused even when it holds a whole number.
  const std::vector<Case> cases = {
      {"zero", U(0), 0},
      {"max", U(UINT64_MAX), UINT64_MAX},
      {"negative", I(-1), std::nullopt},
      {"float whole number", F(1.0), std::nullopt},
      {"digits as text", T("17"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(D({{"time", c.value}}).time(), c.expected);
  }
}

TEST(DocumentAccessors, UidTypeAndBytesField) {
  Document empty_uid = D({{"uid", B({})}});
  // Unlike root, prev and parent, uid has no length rule: an empty byte string counts as present.
  // Code that needs a 32-byte uid has to check the size itself.
  ASSERT_TRUE(empty_uid.uid().has_value());
  EXPECT_TRUE(empty_uid.uid()->empty());
  EXPECT_FALSE(D({{"uid", T("me")}}).uid().has_value());

  // A byte-string key spelling "uid" is not the field.
  Document byte_key(CborValue::Map{{B(base::to_bytes("uid")), B(32, 1)}});
  // Lookup by name compares text keys only, so the accessor and get agree that a byte-string key
  // with the same letters is a different key.
  EXPECT_FALSE(byte_key.uid().has_value());
  EXPECT_EQ(byte_key.get("uid"), nullptr);

  EXPECT_EQ(D({{"_type", T("note")}}).doc_type(), std::optional<std::string_view>("note"));
  EXPECT_FALSE(D({{"_type", I(1)}}).doc_type().has_value());

  EXPECT_EQ(D({{"blob", B({1, 2})}}).bytes_field("blob"), std::optional<base::Bytes>(base::Bytes{1, 2}));
  // An empty byte string gives an empty value, while a field of another kind gives no value at
  // all. Callers can tell the two apart.
  EXPECT_EQ(D({{"blob", B({})}}).bytes_field("blob"), std::optional<base::Bytes>(base::Bytes{}));
  EXPECT_FALSE(D({{"blob", T("x")}}).bytes_field("blob").has_value());

  // A default Document starts as an empty map, and the setters append, so the call order below is
  // also the entry order that the comparison expects.
  Document d;
  d.set_uid(base::Bytes{9});
  d.set_type("post");
  EXPECT_EQ(d.value(), M({{"uid", B({9})}, {"_type", T("post")}}));
}

TEST(DocumentAccessors, ContentFieldsDropSystemAndExtraKeys) {
  Document d(CborValue::Map{{T("_type"), T("note")},
                            {T("uid"), B(32, 1)},
                            {T("time"), U(5)},
                            {T("title"), T("t")},
                            {T("share"), M({{"public", Bool(true)}})},
                            {T("createdAt"), U(1)},
                            {I(7), T("seven")}});
  // System fields are dropped by name: here _type, time and createdAt go, while uid and share
  // stay. The integer key 7 can match no name and is kept. The remaining entries hold their
  // relative order.
  EXPECT_EQ(CborValue::map(d.content_fields()), MK({{T("uid"), B(32, 1)},
                                                    {T("title"), T("t")},
                                                    {T("share"), M({{"public", Bool(true)}})},
                                                    {I(7), T("seven")}}));
  // Names passed in are dropped in addition to the system fields, not instead of them.
  EXPECT_EQ(CborValue::map(d.content_fields({"title"})),
            MK({{T("uid"), B(32, 1)}, {T("share"), M({{"public", Bool(true)}})}, {I(7), T("seven")}}));
}

TEST(DocumentAccessors, MapHelpers) {
  // Asking a value that is not a map gives null, the same answer as for an absent key, so a caller
  // needs no kind check first. An array holding the text x does not count as having the key x.
  EXPECT_EQ(cbor::cbor_map_get_text(A({T("x")}), "x"), nullptr);
  EXPECT_EQ(cbor::cbor_map_get_text(T("x"), "x"), nullptr);
  EXPECT_EQ(*cbor::cbor_map_get_text(M({{"x", I(1)}}), "x"), I(1));
  EXPECT_TRUE(cbor::map_entries_find_key(*M({{"x", I(1)}}).as_map(), "x"));
  EXPECT_EQ(cbor::cbor_text_array({"a", "b"}), A({T("a"), T("b")}));
}

TEST(DocumentAccessors, WriteRulesAreAlwaysAMap) {
  // An absent write field and one of the wrong kind both read as an empty map, so callers can look
  // up rules without a null case. They cannot tell from this result that the stored field was
  // malformed.
  EXPECT_EQ(D({}).write_rules(), M());
  EXPECT_EQ(D({{"write", T("any")}}).write_rules(), M());
  EXPECT_EQ(D({{"write", M({{"$create", T("uid")}})}}).write_rules(), M({{"$create", T("uid")}}));
}

TEST(DocumentErrorTest, Texts) {
  EXPECT_EQ(DocumentError::not_a_map().text(), "document must be a CBOR map at the top level");
  EXPECT_EQ(DocumentError::cbor_failure("decode: x").text(), "cbor: decode: x");
  // debug names the error variant and quotes its payload, whereas text is the readable sentence
  // with its prefix.
  EXPECT_EQ(DocumentError::not_a_map().debug(), "NotAMap");
  EXPECT_EQ(DocumentError::cbor_failure("decode: x").debug(), "Cbor(\"decode: x\")");
}

// ---- Hash input ---------------------------------------------------------------

Document sample_note() {
  // The entries are out of canonical order, and signed and _id are present, so the hash input must
  // both sort the fields and leave those two out.
  return D({{"title", T("hi")},
            {"_type", T("note")},
            {"time", U(1700000000000)},
            {"uid", B(32, 0)},
            {"signed", A({M({{"uid", B(32, 0)}, {"algo", T("ed25519")}, {"sign", B(64, 1)}})})},
            {"_id", I(5)}});
}

TEST(HashInput, SampleNoteGivesThe73ByteInputAndItsHash) {
  auto bytes = sample_note().hashable_bytes();
  ASSERT_TRUE(bytes.ok());
  // Four entries remain, hence a4. The sizes add up as 1 for the map, 4 + 34 for uid, 5 + 9 for
  // time, 6 + 5 for _type and 6 + 3 for title, which makes 73. The 64 zero digits are the 32 bytes
  // of uid.
  const std::string expected_hex =
      "a4" "63756964" "5820" + std::string(64, '0') + "6474696d65" "1b0000018bcfe56800" "655f74797065" "646e6f7465"
      "657469746c65" "626869";
  EXPECT_EQ(bytes->size(), 73u);
  EXPECT_EQ(base::to_hex(*bytes), expected_hex);
  auto hash = store::document_hash(sample_note());
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(base::to_hex(*hash), "6a3c8f3e2f8465543997da16cbfb734add90ee51c8a741f68418d85d9904c8ee");
}

TEST(HashInput, WhichDifferencesChangeTheHash) {
  // The nested hash key is there to show that fields are left out at the top level only.
  const Document base_doc = D({{"a", I(1)}, {"b", M({{"hash", I(1)}})}, {"createdAt", U(1)}});
  struct Case {
    const char* name;
    Document other;
    bool same;
  };
  // Leaving out signed, hash, luid and _id lets them be added after hashing without changing the
  // result. createdAt does count, although content_fields drops it, so the two filters must not be
  // swapped for each other.
  const std::vector<Case> cases = {
      {"entry order", D({{"createdAt", U(1)}, {"b", M({{"hash", I(1)}})}, {"a", I(1)}}), true},
      {"plus signed", D({{"a", I(1)}, {"b", M({{"hash", I(1)}})}, {"createdAt", U(1)}, {"signed", A()}}), true},
      {"plus hash", D({{"a", I(1)}, {"b", M({{"hash", I(1)}})}, {"createdAt", U(1)}, {"hash", B(32, 3)}}), true},
      {"plus luid", D({{"luid", B(3, 3)}, {"a", I(1)}, {"b", M({{"hash", I(1)}})}, {"createdAt", U(1)}}), true},
      {"plus _id", D({{"a", I(1)}, {"_id", T("x")}, {"b", M({{"hash", I(1)}})}, {"createdAt", U(1)}}), true},
      {"other createdAt", D({{"a", I(1)}, {"b", M({{"hash", I(1)}})}, {"createdAt", U(2)}}), false},
      {"nested hash dropped", D({{"a", I(1)}, {"b", M()}, {"createdAt", U(1)}}), false},
  };
  // Each variant is compared with this one hash, so a case states only whether it equals the base
  // document, not a fixed digest.
  auto h0 = store::document_hash(base_doc);
  ASSERT_TRUE(h0.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = store::document_hash(c.other);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(*h == *h0, c.same);
  }
}

TEST(HashInput, EqualsTheCanonicalEncodingOfTheFilteredMap) {
  // Duplicates, non-text keys, nested maps and a byte-string key spelling
  // "hash" (which is not dropped).
  const Document d(CborValue::Map{{T("zz"), M({{"b", I(1)}, {"a", I(2)}})},
                                  {T("hash"), B(32, 1)},
                                  {I(1000), T("k")},
                                  {T("a"), I(1)},
                                  {B(base::to_bytes("hash")), I(3)},
                                  {T("a"), I(2)},
                                  {T("luid"), B({1})},
                                  {I(-1), A({M({{"y", I(1)}, {"x", I(2)}})})}});
  // Only the text keys hash and luid are gone. Both a entries stay in their order, and so does the
  // byte-string key. The entries are left unsorted here because the encoder on the comparison side
  // sorts them, nested maps included.
  const CborValue filtered = MK({{T("zz"), M({{"b", I(1)}, {"a", I(2)}})},
                                 {I(1000), T("k")},
                                 {T("a"), I(1)},
                                 {B(base::to_bytes("hash")), I(3)},
                                 {T("a"), I(2)},
                                 {I(-1), A({M({{"y", I(1)}, {"x", I(2)}})})}});
  auto bytes = d.hashable_bytes();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, *cbor::to_canonical_vec(filtered));
}

// A document whose canonical encoding is exactly `size` bytes:
// A1 61 62 5A <n:4> <n bytes> is 8 + n bytes.
Document document_of_size(size_t size) {
  // The eight bytes of overhead hold only while the payload needs the four-byte length form, that
  // is from 65,536 bytes up. Shorter payloads get a shorter header, so size must be at least
  // 65,544.
  return D({{"b", B(size - 8, 0xAB)}});
}

TEST(HashInput, SixteenMebibyteLimitThroughADocument) {
  // The limit is inclusive: 16 * 1024 * 1024 = 16,777,216 bytes still encode, and one byte more is
  // refused. The limit applies to the encoded size, so the payload itself is 8 bytes smaller.
  auto at_limit = document_of_size(16777216).hashable_bytes();
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->size(), 16777216u);

  // The same limit is reached through document_hash, which passes the codec error on with its real
  // length instead of hashing a shortened input.
  auto over = store::document_hash(document_of_size(16777217));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, cbor::CodecError::Kind::TooLarge);
  EXPECT_EQ(over.error().length, 16777217u);
  EXPECT_EQ(over.error().text(), "encoded payload exceeds 16777216 bytes (16777217 bytes)");
  // Wrapping the error in a StoreError adds the cbor prefix and leaves the rest of the text as it
  // was.
  EXPECT_EQ(store::StoreError(over.error()).text(), "cbor: encoded payload exceeds 16777216 bytes (16777217 bytes)");
}

// ---- Decoding outside bytes -------------------------------------------------------------

TEST(DecodeDocument, RefusesNonMapsAndHostileInputWithTheDecodeError) {
  struct Case {
    const char* name;
    base::Bytes input;
    bool not_a_map;  // else a decode error
  };
  // Decoding runs before the check for a map, so 8201, an array cut short, is a decode error while
  // the complete 8101 is a non-map. A tag around a map is not unwrapped. Declared sizes far beyond
  // the input and a million open arrays must end in an error, not in a huge allocation or a stack
  // overflow.
  std::vector<Case> cases = {
      {"array at the top level", H("820102"), true},
      {"one-element array", H("8101"), true},
      {"tagged map", H("c0a0"), true},
      // Two elements declared, one present: malformed before it is a non-map.
      {"truncated array", H("8201"), false},
      {"text at the top level", H("6161"), true},
      {"array claiming 2^64-1 elements", H("9bffffffffffffffff"), false},
      {"map claiming 2^64-1 entries", H("bbffffffffffffffff"), false},
      {"byte string longer than the input", H("a1616258ff00"), false},
      {"truncated map", H("a2616101"), false},
      {"unknown simple value", H("a16161f0"), false},
      {"empty input", {}, false},
      {"a million nested arrays", base::Bytes(1000000, 0x81), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store::decode_cbor_value(c.input);
    ASSERT_FALSE(r.ok());
    if (c.not_a_map) {
      EXPECT_EQ(r.error().kind, DocumentError::Kind::NotAMap);
      EXPECT_EQ(r.error().text(), "document must be a CBOR map at the top level");
      EXPECT_EQ(store::StoreError(r.error()).text(), "document: document must be a CBOR map at the top level");
    } else {
      // rfind with position 0 can only match at the start, so this is a prefix test. The rest of
      // the message comes from the decoder and is left open.
      EXPECT_EQ(r.error().kind, DocumentError::Kind::Cbor);
      EXPECT_EQ(r.error().text().rfind("cbor: decode: ", 0), 0u) << r.error().text();
    }
  }
}

// A map holding `arrays` nested arrays around an integer.
base::Bytes nested_in_map(size_t arrays) {
  // a1 6161 opens a map with the key a. Each 0x81 then opens a one-element array, and 01 closes
  // the innermost one, so the input is well formed at every depth and only the nesting limit can
  // refuse it.
  base::Bytes b = H("a16161");
  b.insert(b.end(), arrays, 0x81);
  b.push_back(0x01);
  return b;
}

TEST(DecodeDocument, NestingLimitIs256Levels) {
  // The map itself counts as one level: 255 arrays reach 256 and pass, and 256 arrays reach 257
  // and fail.
  EXPECT_TRUE(store::decode_cbor_value(nested_in_map(255)).ok());  // 256 levels with the map
  auto deeper = store::decode_cbor_value(nested_in_map(256));
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().kind, DocumentError::Kind::Cbor);
}

TEST(DecodeDocument, BytesAfterTheFirstItemAreIgnored) {
  // The map ends after 01, and the trailing ff is not read. Success therefore does not mean that
  // the whole input was used, and re-encoding the value may give fewer bytes than came in.
  auto r = store::decode_cbor_value(H("a1616101ff"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value(), M({{"a", I(1)}}));
}

// ---- The root of a checked envelope ------------------------------------------------------

TEST(CheckedEnvelopeRoot, RootThenPrevThenOwnHash) {
  struct Case {
    const char* name;
    Document edit;
    std::optional<base::Id32> expected;  // nullopt: the hash of the bytes
  };
  // A root of the wrong length is treated as absent, not as an error, so the lookup moves on to
  // prev. With neither field usable, the document starts its own chain and its hash is the root.
  const std::vector<Case> cases = {
      {"root wins over prev", D({{"prev", B(32, 2)}, {"root", B(32, 1)}}), Id(1)},
      {"31-byte root falls back to prev", D({{"root", B(31, 1)}, {"prev", B(32, 2)}}), Id(2)},
      {"genesis is its own root", D({{"_type", T("note")}, {"time", U(1)}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Bytes bytes = *c.edit.hashable_bytes();
    auto checked = store::CheckedEnvelope::check(store::Envelope{.data = bytes, .signed_ = std::nullopt});
    ASSERT_TRUE(checked.ok());
    // The fallback is computed from the same bytes that went into the envelope, which is what a
    // genesis document has to match.
    EXPECT_EQ(checked->root(), c.expected.value_or(base::sha256(bytes)));
  }
  // check refuses data that is not a map, with the same error kind and text as decode_cbor_value.
  auto bad = store::CheckedEnvelope::check(store::Envelope{.data = H("820102"), .signed_ = std::nullopt});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, domain::DocumentError::Kind::NotAMap);
  EXPECT_EQ(bad.error().text(), "document must be a CBOR map at the top level");
}

TEST(CheckedEnvelopeRoot, GenesisHashIsOverTheBytesAsPassedIn) {
  // Non-canonical order: the root is the hash of these bytes, not of a
  // re-encoding.
  const base::Bytes as_given = H("a2617a01616102");
  auto checked = store::CheckedEnvelope::check(store::Envelope{.data = as_given, .signed_ = std::nullopt});
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked->root(), base::sha256(as_given));
}

// ---- Store helpers and error texts -------------------------------------------------------

TEST(StoreHelpers, WithHashFieldAndFilters) {
  Document d = D({{"hash", I(0)}, {"a", I(1)}});
  // The old hash entry is replaced where it stands, even though it held an integer, and the work
  // is done on a copy.
  Document h = store::with_hash_field(d, Id(4));
  EXPECT_EQ(h.value(), M({{"hash", B(32, 4)}, {"a", I(1)}}));
  EXPECT_EQ(d.value(), M({{"hash", I(0)}, {"a", I(1)}}));  // input unchanged

  // Each builder takes a filter and returns it with one more predicate at the end, so the title
  // comes before the hash. The hash is stored as a 32-byte byte string, not as hex text.
  store::Filter f = store::Filter::hash_eq(store::Filter::eq({}, "title", T("x")), Id(9));
  ASSERT_EQ(f.predicates.size(), 2u);
  EXPECT_EQ(f.predicates[0].debug(), "Eq(\"title\", Text(\"x\"))");
  EXPECT_EQ(f.predicates[1].path, "hash");
  EXPECT_EQ(f.predicates[1].value, B(32, 9));
}

TEST(StoreHelpers, HexForms) {
  EXPECT_EQ(store::to_hex(base::Bytes{0x00, 0xAB}), "00ab");
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Uppercase digits are accepted on input although to_hex writes lowercase, so a round trip may
  // change the spelling. The last text has the right length of 64 and fails on its final
  // character.
  const std::vector<Case> cases = {
      {std::string(63, 'a'), "hex string must be 64 chars, got 63"},
      {std::string(64, 'A'), ""},
      {std::string(63, 'a') + "g", "invalid hex character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = store::hash_from_hex(c.text);
    EXPECT_EQ(r.ok(), c.error.empty());
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  EXPECT_EQ(*store::hash_from_hex(std::string(64, 'A')), Id(0xAA));
}

TEST(StoreErrorTest, Texts) {
  using store::StoreError;
  // Wrapped errors stack their prefixes, as in "document: cbor: decode: eof". A write-rule
  // violation with an empty path prints its message alone, and violations are joined with a
  // semicolon. Where there is no message to show, the text falls back to a count.
  const std::vector<std::pair<StoreError, std::string>> cases = {
      {StoreError::missing_field("uid"), "missing required field: uid"},
      {StoreError::invalid_field("x"), "invalid field shape: x"},
      {StoreError::not_found(), "document not found"},
      {StoreError::deleted(), "cannot edit a deleted document"},
      {StoreError::write_rule({{"title", "Field is immutable"}, {"", "No document provided"}}),
       "write-rule validation failed: title: Field is immutable; No document provided"},
      {StoreError::write_rule({}), "write-rule validation failed: 0 error(s)"},
      {StoreError::schema({{}, {}, {}}), "schema validation failed: 3 error(s)"},
      {StoreError::signer("no core"), "signer error: no core"},
      {StoreError(cbor::CodecError{cbor::CodecError::Kind::Decode, "bad", 0}), "cbor: decode: bad"},
      {StoreError(DocumentError::cbor_failure("decode: eof")), "document: cbor: decode: eof"},
      {StoreError(operators::OperatorError::inc_non_numeric("n")), "operator: $inc on non-numeric field 'n'"},
      {StoreError(operators::OperatorError::invalid("update must be a CBOR map")),
       "operator: invalid update shape: update must be a CBOR map"},
      {StoreError(operators::FilterError::mismatch("'a' does not match")), "filter: filter mismatch: 'a' does not match"},
      {StoreError(operators::FilterError::invalid("x")), "filter: invalid filter: x"},
      {StoreError(store::PersistenceError::not_found(Id(0))), "persistence: not found: " + std::string(64, '0')},
      {StoreError(store::PersistenceError::backend("sqlite: busy")), "persistence: backend: sqlite: busy"},
      {StoreError::already_registered("discussion"), "type 'discussion' is already registered"},
      {StoreError::render_handler("disk full"), "render handler: disk full"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
}

}  // namespace
