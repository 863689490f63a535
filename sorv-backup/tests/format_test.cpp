// The format's bytes against vectors computed independently: stream key,
// header digest, one sealed chunk, record bodies, the envelope; and how a
// stream splits into chunks.
#include "sorv-testing/backup_streams.hpp"
#include "base/hex.hpp"

namespace sorv_test {
namespace {

// Twelve bytes, the fixed part of a header: version 1, chunk exponent 0x10 (16, so 65536-byte
// chunks) and a key-slot length of zero. No key-slot block follows, so the digest below covers
// just these bytes.
const Bytes kVectorHeader = H("53424B310110000000000000");

std::string sha_hex(ByteView b) { return base::to_hex(base::sha256(b)); }

// Comparing sealed output with a fixed string works because the stream draws on nothing random:
// the same master key, header and plaintext give the same bytes.
TEST(BackupFormat, StreamKeyHeaderDigestAndOneSealedChunkMatchTheVectors) {
  const MasterKey master = counting_key(0);
  EXPECT_EQ(base::to_hex(stream_key(master).view()), "5f52358bf4ca1ecdb7b46f72e1a9b37e536a87f65fc36fc825d5ca0d2fd89ec1");
  EXPECT_EQ(base::to_hex(header_digest(kVectorHeader)),
            "7fd3ad0b658610e161c82994bf45e4302e7b546315796e4419df9c48d0ddde89");

  auto sink = std::make_unique<MemorySink>();
  // Fetched before the sink moves into the writer, because `sink` is null afterwards; `out` is how
  // the test sees what was written.
  auto out = sink->bytes();
  StreamWriter w(std::move(sink), master, kVectorHeader, {});
  ASSERT_TRUE(w.write_all(base::to_bytes("hello")).ok());
  ASSERT_TRUE(w.finish().ok());
  // 21 bytes: the 5 of plaintext plus a 16-byte tag. The header is not among them; the writer
  // takes it as an argument and emits chunks alone.
  EXPECT_EQ(base::to_hex(*out), "883ea9ace8a6672b201443bf72244a9b9c76dc105f");
}

TEST(BackupFormat, MetaAndEndBodiesAndTheirChunkMatchTheVectors) {
  const Meta meta = meta_of();
  EXPECT_EQ(base::to_hex(encode_meta(meta)),
            "a4636170706651756f72696e6a637265617465645f61741b0000018bcfe5680066637572736f720066746f74616c73a462647300"
            "6864735f6279746573006566696c6573006a66696c655f627974657300");
  EXPECT_EQ(base::to_hex(encode_summary({})),
            "a46a6964656e74697469657300626473006566696c6573006a66696c655f627974657300");

  auto sink = std::make_unique<MemorySink>();
  auto out = sink->bytes();
  StreamWriter w(std::move(sink), counting_key(0), kVectorHeader, {});
  ASSERT_TRUE(w.write_meta(meta).ok());
  // Writes the End record and also seals the last chunk, so no finish() follows. The summary it
  // returns is the writer's own count, zero throughout as no Ds, identity or file was written.
  auto done = w.write_end_record();
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(done->summary, Summary{});
  // Meta's body is 81 bytes and End's 36; each has a 5-byte frame before it, and one tag closes
  // the single chunk: 5 + 81 + 5 + 36 + 16 = 143.
  EXPECT_EQ(out->size(), 143u);
  EXPECT_EQ(sha_hex(*out), "5fe64053b46fa9c0fc7e2acdfd02bb02a4c4adcea82469d46e7b292e4d1d44c7");
}

// Base entry for the envelope tests. The two times differ by 5 ms, so an encoder that swapped them
// would fail. `cbor` holds already encoded data, which the envelope carries as a byte string and
// does not nest as a map.
store::LogEntry vector_entry() {
  store::LogEntry e;
  e.hash.fill(0x11);
  e.cbor = H("a1616101");
  e.time = 1700000000000;
  e.received_at = 1700000000005;
  e.signed_ = std::vector<store::Signature>{{Bytes(32, 0x22), "ed25519", Bytes(64, 0x33), std::nullopt, std::nullopt}};
  return e;
}

TEST(BackupFormat, EnvelopeMatchesTheVectorAndPlacesOptionalSignatureKeys) {
  const Bytes encoded = encode_envelope(vector_entry());
  EXPECT_EQ(encoded.size(), 215u);
  EXPECT_EQ(sha_hex(encoded), "3f63353dd91b831261107de3f0569f4ad963a31a860c8b7b7db2e7deae01e4bb");

  // Each case replaces the signature list of vector_entry() and leaves the other fields alone.
  struct Case {
    std::string name;
    std::optional<std::vector<store::Signature>> signed_;
    CborValue expected_signed;  // null: no `signed` key
  };
  // An absent list and an empty one must stay distinct on the wire: the first omits `signed`, the
  // second writes an empty array. Within a signature, signerId is encoded between uid and algo
  // although the struct holds it after sign, and an absent optional leaves out its key instead of
  // writing null.
  const std::vector<Case> cases{
      {"no list", std::nullopt, Null()},
      {"empty list", std::vector<store::Signature>{}, A()},
      {"signerId and claim",
       std::vector<store::Signature>{{Bytes{1}, "ed25519", Bytes{2}, Bytes{3}, Bytes{4}}},
       A({M({{"uid", B({1})}, {"signerId", B({3})}, {"algo", T("ed25519")}, {"sign", B({2})}, {"claim", B({4})}})})},
      {"claim alone",
       std::vector<store::Signature>{{Bytes{1}, "x", Bytes{2}, std::nullopt, Bytes{4}}},
       A({M({{"uid", B({1})}, {"algo", T("x")}, {"sign", B({2})}, {"claim", B({4})}})})},
  };
  for (const auto& c : cases) {
    store::LogEntry e = vector_entry();
    e.signed_ = c.signed_;
    std::vector<std::pair<std::string, CborValue>> entries{{"hash", B(32, 0x11)},
                                                           {"data", B(H("a1616101"))},
                                                           {"time", U(1700000000000)},
                                                           {"receivedAt", U(1700000000005)}};
    // Null stands for "no key" here, so the empty-list case still gets its `signed` entry.
    if (!c.expected_signed.is_null()) entries.emplace_back("signed", c.expected_signed);
    EXPECT_EQ(base::to_hex(encode_envelope(e)), wire(M(entries))) << c.name;
  }
}

// Decoders find fields by name. The unknown `extra` holds an array, so skipping it has to consume
// a nested value whole, or the next key would be read from the wrong place.
TEST(BackupFormat, BodiesReadBackWhateverTheKeyOrderAndSkipUnknownKeys) {
  const FileRecord file{Id(0x77), "a.png", "image/png", 12};
  auto reordered = cbor::encode_to_vec(
      M({{"size", U(12)}, {"extra", A({U(1)})}, {"mime", T("image/png")}, {"name", T("a.png")}, {"hash", BI(Id(0x77))}}));
  EXPECT_EQ(*decode_file(reordered), file);
  EXPECT_EQ(*decode_file(encode_file(file)), file);
  // Neighbouring numbers differ, so two fields exchanged in both encoder and decoder order would
  // still show up as a mismatch in one of the pairs compared.
  const Meta meta{"Quorin", 5, 6, Totals{1, 2, 3, 4}};
  EXPECT_EQ(*decode_meta(encode_meta(meta)), meta);
  const Summary summary{1, 2, 3, 4};
  EXPECT_EQ(*decode_summary(encode_summary(summary)), summary);
}

TEST(BackupFormat, BodiesThatAreNotTheirRecordAreRefusedWithTheDecodersText) {
  struct Case {
    std::string name;
    Bytes body;
    std::string error;
  };
  // 300 one-element arrays, each inside the last, around a single 0. The item is complete, so its
  // depth is the reason for refusal and not a missing end.
  Bytes deep;
  for (int i = 0; i < 300; ++i) deep.push_back(0x81);
  deep.push_back(0x00);
  const std::vector<Case> cases{
      {"missing field", cbor::encode_to_vec(M({{"hash", BI(Id(1))}, {"name", T("a")}, {"mime", T("b")}})),
       "malformed backup: decode: missing field `size`"},
      {"duplicate field",
       cbor::encode_to_vec(M({{"hash", BI(Id(1))}, {"name", T("a")}, {"name", T("b")}, {"mime", T("b")}, {"size", U(1)}})),
       "malformed backup: decode: duplicate field `name`"},
      {"hash of 31 bytes", cbor::encode_to_vec(M({{"hash", B(31, 1)}, {"name", T("a")}, {"mime", T("b")}, {"size", U(1)}})),
       "malformed backup: decode: `hash` must be 32 bytes, got 31"},
      {"negative size", cbor::encode_to_vec(M({{"hash", BI(Id(1))}, {"name", T("a")}, {"mime", T("b")}, {"size", I(-1)}})),
       "malformed backup: decode: invalid type: negative integer, expected unsigned integer"},
      {"not a map", cbor::encode_to_vec(A()), "malformed backup: decode: invalid type: array, expected struct File"},
      {"trailing bytes", [] { auto b = encode_file({Id(1), "a", "b", 1}); b.push_back(0); return b; }(),
       "malformed backup: decode: trailing bytes after item"},
  };
  for (const auto& c : cases) {
    auto r = decode_file(c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  // Nesting deeper than 256 is refused before any field is looked at.
  Bytes nested = cbor::encode_to_vec(M({{"luid", B(1, 1)}}));
  // The encoder wrote a map of one entry (0xa1). Raising the count to two makes the `item` key and
  // the deep value appended below part of the same map.
  nested[0] = 0xa2;
  const Bytes key = cbor::encode_to_vec(T("item"));
  nested.insert(nested.end(), key.begin(), key.end());
  nested.insert(nested.end(), deep.begin(), deep.end());
  auto r = decode_ds(nested);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(BackupErrorKind::Malformed));
  // rfind with position 0 can match at the start alone, so this is a prefix test; the decoder's
  // wording after it is left open.
  EXPECT_EQ(r.error().text().rfind("malformed backup: decode: ", 0), 0u) << r.error().text();
}

TEST(BackupFormat, HeaderCarriesTheKeySlotBlockAndOpensWithTheSecret) {
  const MasterKey master = counting_key(0x60);
  const Bytes header = header_for(master);
  // Must stop the test on failure: with a shorter header the subtraction below would wrap to a
  // huge length.
  ASSERT_GT(header.size(), kFixedHeaderSize);
  const uint32_t n = static_cast<uint32_t>(header.size() - kFixedHeaderSize);
  EXPECT_EQ(Bytes(header.begin(), header.begin() + 12), fixed_header(n));

  MemorySource source(header);
  auto read = read_header(source);
  ASSERT_TRUE(read.ok()) << read.error().text();
  // The reader hands back the whole header, fixed part and key-slot block, since the stream key
  // schedule needs the exact bytes that were written.
  EXPECT_EQ(read->bytes, header);
  auto unlocked = keyslots::unlock_external(read->key_slots, secret());
  ASSERT_TRUE(unlocked.ok());
  EXPECT_TRUE(*unlocked == master);

  auto empty = encode_header(keyslots::KeySlotFile{});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "a backup needs at least one key slot");
}

// A stream of k full chunks of plaintext ends with an empty last chunk.
TEST(BackupFormat, WholeChunksOfPlaintextEndWithAnEmptyLastChunk) {
  const Bytes header = fixed_header(0);
  const MasterKey master = counting_key(9);
  struct Case {
    size_t plaintext;
    size_t sealed;
    uint64_t chunks;
  };
  // Chunks are plaintext / 65536 + 1, and sealed size is plaintext + 16 per chunk. For 65536 bytes
  // that is one full chunk and an empty one: 65536 + 2 * 16 = 65568.
  for (const Case c : {Case{0, 16, 1}, Case{65535, 65551, 1}, Case{65536, 65568, 2}, Case{65537, 65569, 2},
                       Case{131072, 131120, 3}}) {
    Bytes plain(c.plaintext);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
    auto sink = std::make_unique<MemorySink>();
    auto out = sink->bytes();
    StreamWriter w(std::move(sink), master, header, {});
    // Odd pieces, so a piece ends on each side of a chunk boundary.
    for (size_t at = 0; at < plain.size(); at += 40001) {
      // The last piece is whatever remains: 65537 bytes go in as 40001 and 25536. With no
      // plaintext the loop does not run, and finish() alone produces the 16-byte chunk.
      ASSERT_TRUE(w.write_all(ByteView(plain).subspan(at, std::min<size_t>(40001, plain.size() - at))).ok());
    }
    ASSERT_TRUE(w.finish().ok());
    EXPECT_EQ(out->size(), c.sealed) << c.plaintext;
    EXPECT_EQ(w.chunks_sealed(), c.chunks) << c.plaintext;

    StreamReader r(std::make_unique<MemorySource>(*out), master, header);
    Bytes back(c.plaintext);
    ASSERT_TRUE(r.read_exact(back).ok()) << c.plaintext;
    EXPECT_EQ(back, plain);
    auto at_end = r.at_end();
    ASSERT_TRUE(at_end.ok());
    EXPECT_TRUE(*at_end) << c.plaintext;
    uint8_t more;
    // A read that cannot be filled is an error, not a short count, even when the stream itself
    // ended properly.
    auto past = r.read_exact(std::span<uint8_t>(&more, 1));
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().text(), "backup is truncated");
  }
}

}  // namespace
}  // namespace sorv_test
