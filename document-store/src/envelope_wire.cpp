#include "envelope_wire.hpp"

#include <set>

namespace store {

using cbor::CborValue;

namespace {

const char* kind_text(const CborValue& v) {
  switch (v.kind()) {
    case CborValue::Kind::Integer: return v.as_integer()->negative ? "negative integer" : "integer";
    case CborValue::Kind::Bytes: return "byte string";
    case CborValue::Kind::Float: return "floating point";
    case CborValue::Kind::Text: return "string";
    case CborValue::Kind::Bool: return "boolean";
    case CborValue::Kind::Null: return "null";
    case CborValue::Kind::Tag: return "tag";
    case CborValue::Kind::Array: return "sequence";
    case CborValue::Kind::Map: return "map";
  }
  return "value";
}

std::string invalid_type(const CborValue& v, const char* expected) {
  return std::string("invalid type: ") + kind_text(v) + ", expected " + expected;
}

base::Expected<base::Bytes, std::string> bytes_of(const CborValue& v) {
  if (!v.is_bytes()) return invalid_type(v, "byte string");
  return *v.as_bytes();
}

base::Expected<uint64_t, std::string> u64_of(const CborValue& v) {
  auto u = v.is_integer() ? v.as_u64() : std::nullopt;
  if (!u) return invalid_type(v, "u64");
  return *u;
}

base::Expected<std::optional<base::Bytes>, std::string> optional_bytes(const CborValue& v) {
  if (v.is_null()) return std::optional<base::Bytes>();
  auto b = bytes_of(v);
  if (!b.ok()) return std::move(b).error();
  return std::optional<base::Bytes>(std::move(b).value());
}

base::Expected<Signature, std::string> signature_from_value(const CborValue& v) {
  const auto* map = v.as_map();
  if (!map) return invalid_type(v, "struct Signature");
  Signature s;
  std::set<std::string> seen;
  for (const auto& [k, value] : *map) {
    const std::string* key = k.as_text();
    if (!key) continue;
    if (*key != "uid" && *key != "algo" && *key != "sign" && *key != "signerId" && *key != "claim") continue;
    if (!seen.insert(*key).second) return "duplicate field `" + *key + "`";
    if (*key == "uid" || *key == "sign") {
      auto b = bytes_of(value);
      if (!b.ok()) return std::move(b).error();
      (*key == "uid" ? s.uid : s.sign) = std::move(b).value();
    } else if (*key == "algo") {
      if (!value.is_text()) return invalid_type(value, "a string");
      s.algo = *value.as_text();
    } else {
      auto b = optional_bytes(value);
      if (!b.ok()) return std::move(b).error();
      (*key == "signerId" ? s.signer_id : s.claim) = std::move(b).value();
    }
  }
  for (const char* required : {"uid", "algo", "sign"}) {
    if (!seen.count(required)) return std::string("missing field `") + required + "`";
  }
  return s;
}

}  // namespace

CborValue envelope_to_value(const Envelope& e) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("hash"), CborValue::bytes(base::ByteView(e.hash)));
  m.emplace_back(CborValue::text("data"), CborValue::bytes(base::ByteView(e.data)));
  m.emplace_back(CborValue::text("time"), CborValue::integer(e.time));
  m.emplace_back(CborValue::text("receivedAt"), CborValue::integer(e.received_at));
  if (e.signed_) {
    CborValue::Array list;
    for (const auto& s : *e.signed_) {
      CborValue::Map sig;
      sig.emplace_back(CborValue::text("uid"), CborValue::bytes(base::ByteView(s.uid)));
      sig.emplace_back(CborValue::text("algo"), CborValue::text(s.algo));
      sig.emplace_back(CborValue::text("sign"), CborValue::bytes(base::ByteView(s.sign)));
      if (s.signer_id) sig.emplace_back(CborValue::text("signerId"), CborValue::bytes(base::ByteView(*s.signer_id)));
      if (s.claim) sig.emplace_back(CborValue::text("claim"), CborValue::bytes(base::ByteView(*s.claim)));
      list.push_back(CborValue::map(std::move(sig)));
    }
    m.emplace_back(CborValue::text("signed"), CborValue::array(std::move(list)));
  }
  return CborValue::map(std::move(m));
}

base::Bytes encode_envelope(const Envelope& envelope) { return cbor::encode_to_vec(envelope_to_value(envelope)); }

base::Expected<Envelope, std::string> envelope_from_value(const CborValue& value) {
  const auto* map = value.as_map();
  if (!map) return invalid_type(value, "struct Envelope");
  Envelope e;
  std::set<std::string> seen;
  for (const auto& [k, v] : *map) {
    const std::string* key = k.as_text();
    if (!key) continue;
    if (*key != "hash" && *key != "data" && *key != "time" && *key != "receivedAt" && *key != "signed") continue;
    if (!seen.insert(*key).second) return "duplicate field `" + *key + "`";
    if (*key == "hash") {
      auto b = bytes_of(v);
      if (!b.ok()) return std::move(b).error();
      if (b->size() != 32) return "Hash must be 32 bytes, got " + std::to_string(b->size());
      std::copy(b->begin(), b->end(), e.hash.begin());
    } else if (*key == "data") {
      auto b = bytes_of(v);
      if (!b.ok()) return std::move(b).error();
      e.data = std::move(b).value();
    } else if (*key == "time" || *key == "receivedAt") {
      if (*key == "receivedAt" && v.is_null()) continue;
      auto u = u64_of(v);
      if (!u.ok()) return std::move(u).error();
      // Times beyond the signed range cannot be stored; they read as absent.
      const int64_t t = *u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(*u);
      (*key == "time" ? e.time : e.received_at) = t;
    } else {
      if (v.is_null()) continue;
      const auto* items = v.as_array();
      if (!items) return invalid_type(v, "a sequence");
      std::vector<Signature> list;
      list.reserve(items->size());
      for (const auto& item : *items) {
        auto s = signature_from_value(item);
        if (!s.ok()) return std::move(s).error();
        list.push_back(std::move(s).value());
      }
      e.signed_ = std::move(list);
    }
  }
  for (const char* required : {"hash", "data", "time"}) {
    if (!seen.count(required)) return std::string("missing field `") + required + "`";
  }
  return e;
}

base::Expected<Envelope, std::string> decode_envelope(base::ByteView bytes) {
  auto v = cbor::decode(bytes);
  if (!v.ok()) return v.error().text;
  return envelope_from_value(*v);
}

}  // namespace store
