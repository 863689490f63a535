// Reading a peer's envelope-list answer: the shapes it accepts (any key
// order, unknown keys, tags, bignum times, null as absent) and the one text
// of the first fault, which leaves nothing of the answer.
#include "sorv-sync/protocol_decode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sorv-testing/cbor_builders.hpp"

namespace sorv_sync::protocol {
namespace {

using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::F;
using sorv_test::H;
using sorv_test::I;
using sorv_test::M;
using sorv_test::MK;
using sorv_test::Null;
using sorv_test::T;
using sorv_test::U;

CborValue Tag(uint64_t tag, CborValue v) { return CborValue::tag(tag, std::move(v)); }

// A copy of `map` with the first entry named `key` given `value` (or added).
CborValue with(CborValue map, const std::string& key, CborValue value) {
  map.set(key, std::move(value));
  return map;
}
// Takes out the first entry whose key is the text `key`; a map that lacks it comes back unchanged.
// The map is passed and returned by value, so calls can be nested to remove several fields, as the
// case without uid and algo does.
CborValue without(CborValue map, const std::string& key) {
  auto& entries = *map.as_map();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // A key may be any CBOR value, so it has to be known as text before it is compared.
    if (it->first.as_text() && *it->first.as_text() == key) {
      entries.erase(it);
      // Erasing invalidates the iterator, so the walk must stop here rather than step on.
      break;
    }
  }
  return map;
}
// Turns round the order of the entries at this level only; a nested map such as a signature has to
// be reversed separately.
CborValue reversed(CborValue map) {
  auto& entries = *map.as_map();
  std::reverse(entries.begin(), entries.end());
  return map;
}
// Adds an entry at the end without looking for an equal key, which is how the cases get
// duplicates: appending receivedAt 3000 to envelope() leaves both 2000 and 3000 in the map, where
// with() would leave one. The key is a CborValue, so it can also be an integer or a byte string.
CborValue appended(CborValue map, CborValue key, CborValue value) {
  map.as_map()->emplace_back(std::move(key), std::move(value));
  return map;
}

// A signature and an envelope as the peer writes them.
CborValue signature() {
  return M({{"uid", B(32, 0x21)}, {"signerId", B(32, 0x22)}, {"algo", T("ed25519")}, {"sign", B(64, 0x33)},
            {"claim", B(H("c1"))}});
}
// The hash is a plain fill of 0x11 and not the digest of the data. The cases still decode, because
// decoding checks only that the hash has 32 bytes; comparing it with the data is the work of
// check_received.
CborValue envelope() {
  return M({{"hash", B(32, 0x11)}, {"data", B(H("a1616101"))}, {"time", U(1000)}, {"receivedAt", U(2000)},
            {"signed", A({signature()})}});
}

// The initializer is positional and follows the struct's order (uid, algo, sign, signer_id,
// claim), which differs from the order of the keys in signature().
store::Signature decoded_signature() {
  return store::Signature{base::Bytes(32, 0x21), "ed25519", base::Bytes(64, 0x33), base::Bytes(32, 0x22), H("c1")};
}
// What envelope() decodes to, with the times and signature list given.
ReceivedEnvelope decoded(uint64_t time = 1000, std::optional<uint64_t> received_at = 2000,
                         std::optional<std::vector<store::Signature>> signed_ = std::vector{decoded_signature()}) {
  // The result carries each time twice: as a signed field inside the store's envelope and as the
  // unsigned value read from the peer. Both copies take part in the comparison, so both are filled
  // in.
  ReceivedEnvelope r;
  r.envelope.hash.fill(0x11);
  r.envelope.data = H("a1616101");
  // The cast wraps above the signed range: for 2^64-1 the envelope's own time is -1, while r.time
  // below keeps the full value.
  r.envelope.time = static_cast<int64_t>(time);
  // An absent receivedAt becomes 0 in the envelope; only r.received_at can tell it from a peer
  // that really sent 0.
  r.envelope.received_at = static_cast<int64_t>(received_at.value_or(0));
  r.envelope.signed_ = std::move(signed_);
  r.time = time;
  r.received_at = received_at;
  return r;
}

// Wraps one envelope in the array that an answer has to be, so that a case can vary a single
// field.
CborValue one(CborValue e) { return A({std::move(e)}); }
// An answer of one envelope whose one signature is `sig`.
CborValue with_signature(CborValue sig) { return one(with(envelope(), "signed", A({std::move(sig)}))); }

// A plain null counts as absent for receivedAt, signed, signerId and claim, but the key still
// counts as seen: receivedAt null followed by receivedAt 1 is a duplicate. A null under a tag is
// no longer absent and fails as a value of the wrong type. An empty signed list stays a list and
// is kept apart from no list at all.
TEST(DecodeEnvelopesTest, AnswersAndTheirFaults) {
  struct Case {
    std::string name;
    CborValue answer;
    // The text is compared whole, so it also fixes which fault is named when there are several: a
    // signature lacking both uid and algo reports uid, and an envelope with no fields reports
    // hash, then data, then time as the earlier ones are supplied.
    std::string error;                 // empty: decodes
    // Looked at only when the answer decodes, so the failing cases leave it empty. One bad element
    // fails the whole answer, even after two good envelopes.
    std::vector<ReceivedEnvelope> want;
  };
  // Used inside a reversed envelope, so that one case has both levels of map out of the usual
  // order.
  const CborValue sig_reversed = reversed(signature());
  // Times may be integers or tag 2 bignums, whose leading zero bytes do not count: 0100 is 256,
  // and ten bytes starting with two zeros leave eight, giving 2^64-1. Nine significant bytes
  // starting with 01 make 2^64, too large for u64; sixteen bytes give the same error, and
  // seventeen get a text of their own. Tags around arrays, maps, keys, byte strings and texts are
  // stepped over, even tag 2 around the data, but a time under tag 1 is refused.
  const std::vector<Case> cases = {
      {"empty answer", A(), "", {}},
      {"null answer", Null(), "invalid type: null, expected array", {}},
      {"map answer", M(), "invalid type: map, expected array", {}},
      {"integer answer", U(3), "invalid type: integer, expected array", {}},
      {"peer order", one(envelope()), "", {decoded()}},
      {"two envelopes in answer order", A({envelope(), with(envelope(), "time", U(7))}), "",
       {decoded(), decoded(7)}},
      {"any order, extra keys",
       one(appended(appended(reversed(with(envelope(), "signed", A({sig_reversed}))), T("_id"), B(12, 0x01)),
                    T("foo"), M({{"hash", A({Null(), M({{"x", B(1, 1)}})})}}))),
       "",
       {decoded()}},
      {"extra keys in a signature", with_signature(appended(signature(), T("note"), A({U(1)}))), "",
       {decoded()}},
      {"receivedAt null", one(with(envelope(), "receivedAt", Null())), "", {decoded(1000, std::nullopt)}},
      {"receivedAt missing", one(without(envelope(), "receivedAt")), "", {decoded(1000, std::nullopt)}},
      {"receivedAt twice", one(appended(envelope(), T("receivedAt"), U(3000))), "duplicate field `receivedAt`", {}},
      {"receivedAt twice, first null", one(appended(with(envelope(), "receivedAt", Null()), T("receivedAt"), U(1))),
       "duplicate field `receivedAt`", {}},
      {"signed empty", one(with(envelope(), "signed", A())), "", {decoded(1000, 2000, std::vector<store::Signature>{})}},
      {"signed null", one(with(envelope(), "signed", Null())), "", {decoded(1000, 2000, std::nullopt)}},
      {"signed missing", one(without(envelope(), "signed")), "", {decoded(1000, 2000, std::nullopt)}},
      {"signed a map", one(with(envelope(), "signed", signature())), "invalid type: map, expected array", {}},
      {"hash of 31 bytes", one(with(envelope(), "hash", B(31, 0x11))), "Hash must be 32 bytes, got 31", {}},
      {"hash of 33 bytes", one(with(envelope(), "hash", B(33, 0x11))), "Hash must be 32 bytes, got 33", {}},
      {"hash as hex text", one(with(envelope(), "hash", T(std::string(64, 'a')))),
       "invalid type: string, expected bytes", {}},
      {"data as text", one(with(envelope(), "data", T("a1616101"))), "invalid type: string, expected bytes", {}},
      {"time 2^64-1", one(with(envelope(), "time", U(UINT64_MAX))), "", {decoded(UINT64_MAX)}},
      {"time -1", one(with(envelope(), "time", I(-1))), "invalid type: negative integer, expected u64", {}},
      {"time 1.0", one(with(envelope(), "time", F(1.0))), "invalid type: floating point, expected (big)int", {}},
      {"time as text", one(with(envelope(), "time", T("1000"))), "invalid type: string, expected (big)int", {}},
      {"time under another tag", one(with(envelope(), "time", Tag(1, U(1000)))), "invalid type: tag, expected (big)int",
       {}},
      {"time as a bignum", one(with(envelope(), "time", Tag(2, B(H("0100"))))), "", {decoded(256)}},
      {"bignum of 8 bytes after zeros", one(with(envelope(), "time", Tag(2, B(H("0000ffffffffffffffff"))))), "",
       {decoded(UINT64_MAX)}},
      {"empty bignum", one(with(envelope(), "time", Tag(2, B(base::Bytes{})))), "", {decoded(0)}},
      {"bignum of 9 bytes", one(with(envelope(), "time", Tag(2, B(H("010000000000000000"))))),
       "invalid type: large integer, expected u64", {}},
      {"bignum of 16 bytes", one(with(envelope(), "time", Tag(2, B(16, 0xff)))),
       "invalid type: large integer, expected u64", {}},
      {"bignum of 17 bytes", one(with(envelope(), "time", Tag(2, B(17, 0x01)))), "bigint too large", {}},
      {"bignum around a text", one(with(envelope(), "time", Tag(2, T("1")))), "invalid type: tag, expected (big)int",
       {}},
      {"receivedAt read like time", one(with(envelope(), "receivedAt", I(-5))),
       "invalid type: negative integer, expected u64", {}},
      {"receivedAt as a bignum", one(with(envelope(), "receivedAt", Tag(2, B(H("01"))))), "", {decoded(1000, 1)}},
      {"signature without algo", with_signature(without(signature(), "algo")), "missing field `algo`", {}},
      {"signature without uid and algo", with_signature(without(without(signature(), "algo"), "uid")),
       "missing field `uid`", {}},
      {"signature without sign", with_signature(without(signature(), "sign")), "missing field `sign`", {}},
      {"signature without the optional fields", with_signature(without(without(signature(), "claim"), "signerId")),
       "",
       {decoded(1000, 2000,
                std::vector{store::Signature{base::Bytes(32, 0x21), "ed25519", base::Bytes(64, 0x33), {}, {}}})}},
      {"signature with null optional fields",
       with_signature(with(with(signature(), "claim", Null()), "signerId", Null())), "",
       {decoded(1000, 2000,
                std::vector{store::Signature{base::Bytes(32, 0x21), "ed25519", base::Bytes(64, 0x33), {}, {}}})}},
      {"claim as text", with_signature(with(signature(), "claim", T("c1"))), "invalid type: string, expected bytes",
       {}},
      {"algo as bytes", with_signature(with(signature(), "algo", B(1, 1))), "invalid type: byte string, expected str",
       {}},
      {"signature twice the same key", with_signature(appended(signature(), T("uid"), B(1, 1))),
       "duplicate field `uid`", {}},
      {"signature not a map", with_signature(A()), "invalid type: sequence, expected map", {}},
      {"envelope not a map", A({envelope(), A()}), "invalid type: sequence, expected map", {}},
      {"bad third element", A({envelope(), envelope(), with(envelope(), "time", Null())}),
       "invalid type: null, expected (big)int", {}},
      {"integer key", one(appended(envelope(), U(1), U(1))), "invalid type: integer, expected str", {}},
      {"byte-string key", one(appended(envelope(), B(H("68617368")), U(1))), "invalid type: byte string, expected str",
       {}},
      {"no fields", one(M()), "missing field `hash`", {}},
      {"hash only", one(M({{"hash", B(32, 0x11)}})), "missing field `data`", {}},
      {"hash and data only", one(M({{"hash", B(32, 0x11)}, {"data", B(1, 0)}})), "missing field `time`", {}},
      {"tags stepped over",
       Tag(55799, A({Tag(9, MK({{Tag(7, T("hash")), Tag(24, B(32, 0x11))},
                                {T("data"), Tag(1, Tag(2, B(H("a1616101"))))},
                                {T("time"), U(1000)},
                                {T("receivedAt"), U(2000)},
                                {T("signed"), Tag(4, A({Tag(5, MK({{T("uid"), Tag(6, B(32, 0x21))},
                                                                   {T("signerId"), B(32, 0x22)},
                                                                   {Tag(8, T("algo")), Tag(3, T("ed25519"))},
                                                                   {T("sign"), B(64, 0x33)},
                                                                   {T("claim"), B(H("c1"))}}))}))}}))})),
       "",
       {decoded()}},
      {"a tagged null receivedAt is a value", one(with(envelope(), "receivedAt", Tag(1, Null()))),
       "invalid type: tag, expected (big)int", {}},
      {"a tagged null signed is a value", one(with(envelope(), "signed", Tag(1, Null()))),
       "invalid type: null, expected array", {}},
      {"a tagged null signerId is a value", with_signature(with(signature(), "signerId", Tag(1, Null()))),
       "invalid type: null, expected bytes", {}},
  };
  for (const auto& c : cases) {
    // Each case is decoded on its own and checked with EXPECT, so one failure does not hide the
    // cases after it.
    auto got = decode_envelopes(c.answer);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error();
      // A failed result has no value to read, so the comparison is made only after a success; the
      // error branch below guards its text in the same way.
      if (got.ok()) {
        EXPECT_EQ(*got, c.want) << c.name;
      }
    } else {
      EXPECT_FALSE(got.ok()) << c.name;
      if (!got.ok()) {
        EXPECT_EQ(got.error(), c.error) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace sorv_sync::protocol
