// The canonical encoder orders keys before it encodes values and can hash
// while it writes; its bytes, and so every hash ever stored, must stay those
// of the encoder that wrote entries first and moved them into order after.
// Generated documents (unsorted and duplicate keys, keys of every kind,
// floats at the narrowing edges, tags, deep lists, strings longer than the
// hash's pieces) are encoded by both and compared.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/canonical_hash.hpp"
#include "base/cbor.hpp"
#include "cbor_reference.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"

using cbor::CborValue;

namespace {

class DocumentMaker {
 public:
  explicit DocumentMaker(uint64_t seed) : rng_(seed) {}

  CborValue document() {
    CborValue::Map m;
    const size_t n = 1 + pick(12);
    for (size_t i = 0; i < n; ++i) m.emplace_back(key(0), value(0));
    // The keys a hash leaves out, sometimes present, sometimes twice.
    for (const char* k : {"_id", "signed", "hash", "luid"}) {
      if (pick(2) == 0) m.emplace_back(CborValue::text(k), value(1));
    }
    if (pick(4) == 0) m.emplace_back(CborValue::text("hash"), CborValue::bytes(base::Bytes(32, 9)));
    std::shuffle(m.begin(), m.end(), rng_);
    return CborValue::map(std::move(m));
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string text(size_t max_len) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzAB_$.-0123456789";
    std::string s(pick(max_len + 1), 'x');
    for (auto& c : s) c = kChars[pick(sizeof kChars - 1)];
    if (pick(8) == 0) s += "\xc3\xa9";  // é: bytes above 0x7f sort last
    return s;
  }

  uint64_t number() {
    // Every head width, and the edges between them.
    static const uint64_t kEdges[] = {0, 1, 23, 24, 255, 256, 65535, 65536, 0xffffffffULL, 0x100000000ULL,
                                      UINT64_MAX};
    if (pick(2) == 0) return kEdges[pick(std::size(kEdges))];
    return std::uniform_int_distribution<uint64_t>()(rng_) >> pick(64);
  }

  double floating() {
    static const double kEdges[] = {0.0, -0.0, 1.5, 65504.0, 65520.0, 5.960464477539063e-08,
                                    1.0e-40, 3.4028234663852886e38, 1.0e300, 0.1,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN(), 1.0 / 3.0};
    if (pick(2) == 0) return kEdges[pick(std::size(kEdges))];
    return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng_), static_cast<int>(pick(80)) - 40);
  }

  CborValue key(int depth) {
    switch (pick(10)) {
      case 0: return CborValue::uinteger(number());
      case 1: return CborValue::negative(number());
      case 2: return CborValue::bytes(base::to_bytes(text(6)));
      case 3: return depth < 2 ? value(depth + 2) : CborValue::text(text(3));  // a container as a key
      case 4: return CborValue::text(std::string("dup"));                     // duplicates keep their order
      default: return CborValue::text(text(pick(6) == 0 ? 40 : 8));
    }
  }

  CborValue value(int depth) {
    // Containers thin out with depth; the chains below give the depth.
    const size_t kinds = depth > 3 ? 8 : 10;
    switch (pick(kinds)) {
      case 0: return CborValue::uinteger(number());
      case 1: return CborValue::negative(number());
      case 2: return CborValue::floating(floating());
      case 3: return pick(20) == 0 ? CborValue::text(std::string(16384 + pick(40000), 'L')) : CborValue::text(text(30));
      case 4: return CborValue::bytes(base::Bytes(pick(5) == 0 ? 20000 + pick(20000) : pick(40), 0xab));
      case 5: return pick(2) == 0 ? CborValue::boolean(pick(2) == 0) : CborValue::null();
      case 6: return CborValue::integer(-static_cast<int64_t>(pick(1000)));
      case 7: return CborValue::tag(number() >> pick(64), value(depth + 1));
      case 8: {
        CborValue::Array a;
        // Deep lists: a chain of one-element lists now and then.
        if (pick(6) == 0) {
          CborValue inner = value(depth + 1);
          for (size_t i = 0; i < 40; ++i) inner = CborValue::array({std::move(inner)});
          a.push_back(std::move(inner));
        }
        const size_t n = pick(6);
        for (size_t i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return CborValue::array(std::move(a));
      }
      default: {
        CborValue::Map m;
        const size_t n = pick(depth == 0 && pick(5) == 0 ? 40 : 7);
        for (size_t i = 0; i < n; ++i) m.emplace_back(key(depth + 1), value(depth + 1));
        return CborValue::map(std::move(m));
      }
    }
  }

  std::mt19937_64 rng_;
};

// The document without its top-level hash-exempt entries, by the old route:
// a filtered copy, encoded whole.
CborValue without_exempt(const CborValue& doc) {
  CborValue::Map kept;
  for (const auto& [k, v] : *doc.as_map()) {
    const std::string* t = k.as_text();
    if (t && (*t == "_id" || *t == "signed" || *t == "hash" || *t == "luid")) continue;
    kept.emplace_back(k, v);
  }
  return CborValue::map(std::move(kept));
}

TEST(CanonicalEncoderDifferential, RandomDocumentsGiveTheOldBytesAndTheirHash) {
  DocumentMaker make(0x5eed18);
  for (int i = 0; i < 300; ++i) {
    const CborValue doc = make.document();
    const base::Bytes expected = cbor_reference::to_canonical_vec(doc);
    ASSERT_EQ(cbor::to_canonical_vec_unbounded(doc), expected) << "document " << i;
    const cbor::CanonicalDigest whole = cbor::canonical_sha256(doc);
    EXPECT_EQ(whole.digest, base::sha256(expected)) << "document " << i;
    EXPECT_EQ(whole.size, expected.size());

    const base::Bytes hashable = cbor_reference::to_canonical_vec(without_exempt(doc));
    EXPECT_EQ(cbor::to_canonical_vec_without(doc, {"_id", "signed", "hash", "luid"}), hashable) << "document " << i;
    const cbor::CanonicalDigest filtered = cbor::canonical_sha256(doc, {"_id", "signed", "hash", "luid"});
    EXPECT_EQ(filtered.digest, base::sha256(hashable)) << "document " << i;
    EXPECT_EQ(filtered.size, hashable.size());

    // The plain encoder keeps entries where they are.
    base::Bytes plain;
    cbor_reference::detail::encode_into<false>(doc, plain);
    EXPECT_EQ(cbor::encode_to_vec(doc), plain) << "document " << i;
  }
}

TEST(CanonicalEncoderDifferential, HashPiecesJoinAtEveryBoundary) {
  // Strings that end just before, on and after the hash's 16 KiB pieces,
  // written after heads of every width.
  for (size_t len : {16370u, 16374u, 16375u, 16376u, 16383u, 16384u, 16385u, 32768u, 70000u}) {
    CborValue::Array a;
    a.push_back(CborValue::text(std::string(len, 'a')));
    a.push_back(CborValue::uinteger(UINT64_MAX));
    a.push_back(CborValue::bytes(base::Bytes(len / 2, 1)));
    a.push_back(CborValue::floating(0.1));
    const CborValue v = CborValue::array(std::move(a));
    const base::Bytes expected = cbor_reference::to_canonical_vec(v);
    EXPECT_EQ(cbor::canonical_sha256(v).digest, base::sha256(expected)) << len;
    EXPECT_EQ(cbor::to_canonical_vec_unbounded(v), expected) << len;
  }
}

TEST(CanonicalEncoderDifferential, TextKeyedRecordsOfEverySize) {
  // Records keyed by texts only are ordered by length and their first eight
  // bytes before anything else: keys that tie there (same length, same
  // start, a difference after byte eight or none), empty keys, bytes above
  // 0x7f at every position, in maps on both sides of the size a record's
  // keys are sorted on the stack, nested so inner maps sort while outer
  // ones are being written.
  const std::vector<std::string> pool = {
      "", "a", "b", "aa", "ab", "\xc3\xa9", "z\xff", "\xffz", "abcdefgh", "abcdefgi", "\xff" "bcdefgh",
      "abcdefgh1", "abcdefgh2", "abcdefgh\xff", "abcdefghij0123456789", "abcdefghij0123456780",
      "abcdefgh", "dup", "dup", "0123456789abcdefXYZ", "0123456789abcdefXYY", "x"};
  std::mt19937_64 rng(0x7e47);
  for (size_t size = 0; size <= 20; ++size) {
    for (int round = 0; round < 20; ++round) {
      auto record = [&](size_t n, int depth, auto& self) -> CborValue {
        CborValue::Map m;
        for (size_t i = 0; i < n; ++i) {
          CborValue v = depth < 2 && i % 3 == 0 ? self(n / 2 + 1, depth + 1, self)
                                                : CborValue::uinteger(static_cast<uint64_t>(i));
          m.emplace_back(CborValue::text(pool[rng() % pool.size()]), std::move(v));
        }
        return CborValue::map(std::move(m));
      };
      const CborValue doc = record(size, 0, record);
      const base::Bytes expected = cbor_reference::to_canonical_vec(doc);
      ASSERT_EQ(cbor::to_canonical_vec_unbounded(doc), expected) << "size " << size << " round " << round;
      EXPECT_EQ(cbor::canonical_sha256(doc).digest, base::sha256(expected)) << "size " << size;
      EXPECT_EQ(cbor::to_canonical_vec_without(doc, {"dup"}),
                cbor_reference::to_canonical_vec([&] {
                  CborValue::Map kept;
                  for (const auto& [k, v] : *doc.as_map())
                    if (*k.as_text() != "dup") kept.emplace_back(k, v);
                  return CborValue::map(std::move(kept));
                }()))
          << "size " << size;
    }
  }
}

TEST(CanonicalEncoderDifferential, LeavingOutKeysTouchesOnlyTheTopLevel) {
  const CborValue inner = CborValue::map(cbor::cbor_map_from_pairs({{"hash", CborValue::uinteger(1)}}));
  const CborValue doc = CborValue::map(cbor::cbor_map_from_pairs({{"hash", CborValue::uinteger(2)}, {"x", inner}}));
  // {"x": {"hash": 1}}
  EXPECT_EQ(base::to_hex(cbor::to_canonical_vec_without(doc, {"hash"})), "a16178a1646861736801");
  // Skipping applies to maps only; any other value is encoded whole.
  EXPECT_EQ(base::to_hex(cbor::to_canonical_vec_without(CborValue::text("hash"), {"hash"})), "6468617368");
}

TEST(CanonicalEncoderDifferential, AppendingKeepsWhatWasThere) {
  base::Bytes out{0x01, 0x02};
  cbor::encode_append(CborValue::text("a"), out);
  cbor::encode_append(CborValue::array({CborValue::uinteger(1000)}), out);
  EXPECT_EQ(base::to_hex(out), "01026161811903e8");
}

}  // namespace
