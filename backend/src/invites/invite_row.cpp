/*
 * Turns peer-written invitation data into plain values from two encodings: rendered JSON, where
 * bytes sit in a __buf hex string, and the CBOR of log entries. The JSON side reads the fields of
 * one row and the ids in a members array. The CBOR side walks update, $set and status to recognise
 * an acceptance, and earliest_acceptance combines that with written_by to choose one edit.
 */
#include "invites/invite_row.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "document-store/doc_cbor.hpp"

namespace invites {

using base::Bytes;
using cbor::CborValue;

namespace {

std::optional<std::string> json_text_field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The bytes under `field` of each object element of `members`.
std::vector<Bytes> member_bytes(const Json& content, std::string_view field) {
  std::vector<Bytes> out;
  if (!content.is_object()) return out;
  auto members = content.find("members");
  if (members == content.end() || !members->is_array()) return out;
  for (const Json& m : *members) {
    if (!m.is_object()) continue;
    if (auto b = json_bytes_field(m, field)) out.push_back(std::move(*b));
  }
  return out;
}

// The first entry of `map` under the text key `key`.
const CborValue* first_entry(const CborValue& map, std::string_view key) {
  // Null stands both for a value that is no map and for a missing key, so lookups can be chained
  // with one null test per level. Should a key occur twice, the first one wins.
  const auto* entries = map.as_map();
  if (!entries) return nullptr;
  for (const auto& [k, v] : *entries) {
    const std::string* t = k.as_text();
    if (t && *t == key) return &v;
  }
  return nullptr;
}

}  // namespace

std::optional<Bytes> json_bytes_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_object()) return std::nullopt;
  auto buf = it->find("__buf");
  if (buf == it->end() || !buf->is_string()) return std::nullopt;
  return base::from_hex(buf->get_ref<const std::string&>());
}

InviteRow parse_invite(const Json& value, std::optional<Bytes> hash) {
  InviteRow row;
  row.hash = std::move(hash);
  if (!value.is_object()) return row;
  row.uid = json_bytes_field(value, "uid");
  row.invitee = json_bytes_field(value, "invitee");
  row.context = json_bytes_field(value, "context");
  row.context_type = json_text_field(value, "contextType");
  row.status = json_text_field(value, "status");
  row.profile_hash = json_bytes_field(value, "profileHash");
  return row;
}

std::vector<Bytes> member_uids(const Json& content) { return member_bytes(content, "userId"); }

std::vector<Bytes> member_profile_hashes(const Json& content) { return member_bytes(content, "profileHash"); }

std::optional<AcceptanceEdit> accepted_profile_hash(const store::LogEntry& entry) {
  auto record = store::decode_cbor_value(entry.cbor);
  if (!record.ok()) return std::nullopt;
  const CborValue* update = first_entry(record->value(), "update");
  const CborValue* set = update ? first_entry(*update, "$set") : nullptr;
  const CborValue* status = set ? first_entry(*set, "status") : nullptr;
  const std::string* text = status ? status->as_text() : nullptr;
  if (!text || *text != "accepted") return std::nullopt;
  AcceptanceEdit out;
  out.time = static_cast<uint64_t>(entry.time);
  out.hash = entry.hash;
  // The profile hash is optional: an acceptance without one, or with a value that is not bytes,
  // still counts and leaves profile_hash empty. set cannot be null here, as status was found
  // through it.
  const CborValue* profile = first_entry(*set, "profileHash");
  if (profile && profile->as_bytes()) out.profile_hash = *profile->as_bytes();
  return out;
}

bool written_by(const store::LogEntry& entry, base::ByteView who) {
  // The four-iterator form of std::equal compares lengths too, so an id that is only a prefix of
  // the other does not match.
  auto same = [&](const Bytes& b) { return std::equal(b.begin(), b.end(), who.begin(), who.end()); };
  auto record = store::decode_cbor_value(entry.cbor);
  if (!record.ok()) return false;
  const CborValue* uid = first_entry(record->value(), "uid");
  if (!uid || !uid->as_bytes() || !same(*uid->as_bytes())) return false;
  // The uid in the record is not enough by itself; a signature must name the same identity. An
  // entry with an empty signature list gives false.
  if (!entry.signed_) return false;
  return std::any_of(entry.signed_->begin(), entry.signed_->end(),
                     [&](const store::Signature& s) { return same(s.uid); });
}

std::optional<AcceptanceEdit> earliest_acceptance(const std::vector<store::LogEntry>& edits, base::ByteView who) {
  std::optional<AcceptanceEdit> best;
  for (const auto& entry : edits) {
    auto acceptance = accepted_profile_hash(entry);
    if (!acceptance || !written_by(entry, who)) continue;
    // The hash breaks ties so that the order of edits cannot change the result: of (time 7, hash
    // a), (5, c) and (5, b), the last is chosen whichever comes first.
    if (!best || acceptance->time < best->time || (acceptance->time == best->time && acceptance->hash < best->hash))
      best = std::move(acceptance);
  }
  return best;
}

}  // namespace invites
