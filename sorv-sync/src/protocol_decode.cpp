/*
 * Decodes a peer's CBOR answer into received envelopes with their signatures. One EnvelopeReader
 * goes through the list, filling a scratch `current_` for each map and moving it out; the
 * SignatureReader inside it does the same for each signature. The field readers write into that
 * scratch value by reference, so neither class may be copied. The result is the full list or one
 * error text, not a partial list.
 */
#include "sorv-sync/protocol_decode.hpp"

#include <cstring>
#include <utility>

#include "base/cbor_reader.hpp"

namespace sorv_sync::protocol {

namespace {

using cbor::CborValue;
using cbor::ReadError;
using cbor::ReadResult;
using cbor::Reader;

// The tag of a positive bignum: a byte string holding the value big-endian.
constexpr uint64_t kPositiveBignum = 2;
// A bignum longer than this, after its leading zero bytes, is refused
// outright rather than read as an integer too large for the field.
constexpr size_t kMaxBignumBytes = 16;

// What an error says was expected: the first for a negative integer, the second for a value that
// is neither an integer nor a tag 2 byte string.
constexpr const char* kExpectedU64 = "u64";
constexpr const char* kExpectedInt = "(big)int";

Reader::Options answer_options() {
  Reader::Options o;
  o.names = cbor::KindNames::long_names();
  o.names.bytes = "bytes";
  o.names.text = "str";
  o.names.array = "array";
  o.names.key = "str";
  // A peer may send fields this side does not know without having its answer refused.
  o.unknown = Reader::UnknownKeys::Ignore;
  o.other_keys = Reader::OtherKeys::Refuse;
  o.untag = true;
  return o;
}

ReadError wrong_kind(const CborValue& found, std::string_view expected) {
  return ReadError::invalid_type(found, expected, cbor::KindNames::Found::Long);
}

// A time field: an unsigned integer, or tag 2 around the big-endian bytes
// of one that fits 64 bits. No other tag is looked through.
ReadResult<uint64_t> read_time(const CborValue& v) {
  if (const auto* i = v.as_integer()) {
    if (i->negative) return wrong_kind(v, kExpectedU64);
    return i->arg;
  }
  const auto* tagged = v.as_tag();
  const base::Bytes* digits = tagged && tagged->tag == kPositiveBignum ? tagged->value->as_bytes() : nullptr;
  if (!digits) return wrong_kind(v, kExpectedInt);
  // Leading zero bytes carry no value and do not count towards the limits. Up to 8 significant
  // bytes are read, 9 to 16 are refused as a large integer and more as too large; an empty string
  // gives 0.
  size_t start = 0;
  while (start < digits->size() && (*digits)[start] == 0) ++start;
  const size_t significant = digits->size() - start;
  if (significant > kMaxBignumBytes) return ReadError::invalid("bigint too large");
  if (significant > sizeof(uint64_t)) return ReadError::invalid("invalid type: large integer, expected u64");
  uint64_t out = 0;
  // At most 8 bytes are left here, so the shifts lose nothing: the bytes 01 00 give 1 and then
  // 256.
  for (size_t i = start; i < digits->size(); ++i) out = (out << 8) | (*digits)[i];
  return out;
}

// An optional byte string: null as it stands is none; anything else must be
// a byte string under its tags.
Reader::FieldReader optional_bytes(const Reader& r, std::optional<base::Bytes>& out) {
  // The lambda holds references to the reader and to the target, so both must outlive it; as
  // members of the same object they do.
  return [&r, &out](const CborValue& raw) -> ReadResult<void> {
    if (raw.is_null()) return {};
    const CborValue& v = r.look_through(raw);
    const auto* b = v.as_bytes();
    if (!b) return wrong_kind(v, "bytes");
    out = *b;
    return {};
  };
}

// Reads signature maps into `current`, one at a time.
class SignatureReader {
 public:
  SignatureReader() : reader_(answer_options()) {
    reader_.bytes("uid", current_.uid)
        .field("signerId", optional_bytes(reader_, current_.signer_id), Reader::Need::Optional)
        .text("algo", current_.algo)
        .bytes("sign", current_.sign)
        .field("claim", optional_bytes(reader_, current_.claim), Reader::Need::Optional);
  }
  SignatureReader(const SignatureReader&) = delete;
  SignatureReader& operator=(const SignatureReader&) = delete;

  ReadResult<store::Signature> read(const CborValue& v) {
    // Cleared first, so that a signerId or claim missing from this map does not keep the value of
    // the signature before it. Assigning leaves the object in place, and the field readers'
    // references stay valid.
    current_ = store::Signature{};
    if (auto st = reader_.read(v, "map"); !st.ok()) return std::move(st).error();
    return std::move(current_);
  }

 private:
  store::Signature current_;
  Reader reader_;
};

// Reads envelope maps into `current`, one at a time.
class EnvelopeReader {
 public:
  EnvelopeReader() : reader_(answer_options()) {
    reader_
        .exact_bytes("hash", current_.envelope.hash, Reader::Need::Required,
                     [](size_t got) { return "Hash must be 32 bytes, got " + std::to_string(got); })
        .bytes("data", current_.envelope.data)
        .field("time",
               [this](const CborValue& raw) -> ReadResult<void> {
                 // read_time gets the value with its tags still on, because tag 2 is what tells a
                 // bignum from a plain byte string.
                 auto t = read_time(raw);
                 if (!t.ok()) return std::move(t).error();
                 current_.time = *t;
                 return {};
               })
        .field("receivedAt",
               [this](const CborValue& raw) -> ReadResult<void> {
                 // Null counts like a missing field: received_at stays empty, and read() then puts
                 // 0 into the envelope.
                 if (raw.is_null()) return {};
                 auto t = read_time(raw);
                 if (!t.ok()) return std::move(t).error();
                 current_.received_at = *t;
                 return {};
               },
               Reader::Need::Optional)
        .field("signed",
               [this](const CborValue& raw) -> ReadResult<void> {
                 // Null leaves the signature list empty, while an error within the list refuses
                 // the whole envelope.
                 if (raw.is_null()) return {};
                 auto list = reader_.read_list<store::Signature>(
                     raw, [this](const CborValue& v) { return signatures_.read(v); });
                 if (!list.ok()) return std::move(list).error();
                 current_.envelope.signed_ = std::move(list).value();
                 return {};
               },
               Reader::Need::Optional);
  }
  EnvelopeReader(const EnvelopeReader&) = delete;
  EnvelopeReader& operator=(const EnvelopeReader&) = delete;

  ReadResult<ReceivedEnvelope> read(const CborValue& v) {
    current_ = ReceivedEnvelope{};
    if (auto st = reader_.read(v, "map"); !st.ok()) return std::move(st).error();
    // The times reach the envelope only after its map was read without error. The optional
    // received_at beside it still tells a missing time from a sent 0.
    current_.envelope.time = static_cast<int64_t>(current_.time);
    current_.envelope.received_at = static_cast<int64_t>(current_.received_at.value_or(0));
    return std::move(current_);
  }

 private:
  ReceivedEnvelope current_;
  SignatureReader signatures_;
  Reader reader_;
};

}  // namespace

base::Expected<std::vector<ReceivedEnvelope>, std::string> decode_envelopes(const CborValue& data) {
  // One reader serves the whole list: its fields are set up once, and read() clears the scratch
  // value for each map.
  EnvelopeReader envelopes;
  Reader outer(answer_options());
  auto list = outer.read_list<ReceivedEnvelope>(data, [&](const CborValue& v) { return envelopes.read(v); });
  if (!list.ok()) return std::move(list).error().message;
  return std::move(list).value();
}

}  // namespace sorv_sync::protocol
