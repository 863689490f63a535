#include "envelope_wire.hpp"

#include "base/cbor_reader.hpp"

namespace store {

using cbor::CborValue;

namespace {

// Envelopes name kinds the long way ("string", "sequence"); peers and
// backups have always seen these texts. Backups written elsewhere may spell
// a field name as a byte string; peers never do, so only backups read them.
cbor::Reader::Options envelope_options(KeyForms keys) {
  cbor::Reader::Options o;
  o.byte_keys = keys == KeyForms::TextOrBytes;
  o.names = cbor::KindNames::long_names();
  o.names.u64 = "u64";
  o.names.text = "a string";
  o.names.array = "a sequence";
  o.other_keys = cbor::Reader::OtherKeys::Skip;
  return o;
}

// Times beyond the signed range cannot be stored, and no writer of ours
// makes one: such an entry is refused rather than kept with a time that was
// never written.
cbor::Reader::FieldReader time_into(const cbor::Reader& r, int64_t& out) {
  return [&r, &out](const CborValue& v) -> cbor::ReadResult<void> {
    auto u = v.is_integer() ? v.as_u64() : std::nullopt;
    if (!u) return cbor::ReadError::invalid_type(v, r.options().names.u64, r.options().names.found);
    if (*u > static_cast<uint64_t>(INT64_MAX)) {
      return cbor::ReadError::invalid("invalid value: integer `" + std::to_string(*u) + "`, expected i64");
    }
    out = static_cast<int64_t>(*u);
    return {};
  };
}

cbor::ReadResult<Signature> signature_from_value(const CborValue& v, KeyForms keys) {
  Signature s;
  cbor::Reader r(envelope_options(keys));
  r.bytes("uid", s.uid).text("algo", s.algo).bytes("sign", s.sign).bytes("signerId", s.signer_id).bytes("claim", s.claim);
  if (auto st = r.read(v, "struct Signature"); !st.ok()) return std::move(st).error();
  return s;
}

}  // namespace

CborValue envelope_to_value(const Envelope& e) {
  cbor::MapBuilder m;
  m.bytes("hash", base::ByteView(e.hash))
      .bytes("data", base::ByteView(e.data))
      .i64("time", e.time)
      .i64("receivedAt", e.received_at);
  if (e.signed_) {
    CborValue::Array list;
    for (const auto& s : *e.signed_) {
      cbor::MapBuilder sig;
      sig.bytes("uid", base::ByteView(s.uid)).text("algo", s.algo).bytes("sign", base::ByteView(s.sign));
      if (s.signer_id) sig.bytes("signerId", base::ByteView(*s.signer_id));
      if (s.claim) sig.bytes("claim", base::ByteView(*s.claim));
      list.push_back(sig.build());
    }
    m.add("signed", CborValue::array(std::move(list)));
  }
  return m.build();
}

base::Bytes encode_envelope(const Envelope& envelope) { return cbor::encode_to_vec(envelope_to_value(envelope)); }

base::Expected<Envelope, std::string> envelope_from_value(const CborValue& value, KeyForms keys) {
  Envelope e;
  cbor::Reader r(envelope_options(keys));
  r.exact_bytes("hash", e.hash, cbor::Reader::Need::Required,
                [](size_t got) { return "Hash must be 32 bytes, got " + std::to_string(got); })
      .bytes("data", e.data)
      .field("time", time_into(r, e.time))
      .field("receivedAt", time_into(r, e.received_at), cbor::Reader::Need::OptionalOrNull)
      .list<Signature>("signed", e.signed_, [keys](const CborValue& v) { return signature_from_value(v, keys); });
  if (auto st = r.read(value, "struct Envelope"); !st.ok()) return std::move(st).error().message;
  return e;
}

base::Expected<Envelope, std::string> decode_envelope(base::ByteView bytes, KeyForms keys) {
  auto v = cbor::decode(bytes);
  if (!v.ok()) return v.error().text;
  return envelope_from_value(*v, keys);
}

}  // namespace store
