// What the invitation code reads of peers' documents: an invitation's
// rendered content and a context row's content (JSON text, byte strings as
// {"__buf": hex}), and the encoded edit records of an invitation's log.
// The first byte chooses: 'c' reads the rest as an edit record, anything
// else reads it as JSON text. Readers never fail on a shape; what they give
// back must be what the input holds.
#include <cctype>
#include <cstdint>
#include <string>

#include "base/hex.hpp"
#include "invites/invite_row.hpp"

namespace {

// Whether `bytes` is what the JSON holds under `key` (either letter case).
bool matches_buf(const invites::Json& object, const char* key, const base::Bytes& bytes) {
  const std::string& text = object.at(key).at("__buf").get_ref<const std::string&>();
  if (text.size() != bytes.size() * 2) return false;
  const std::string lower = base::to_hex(bytes);
  for (size_t i = 0; i < text.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  return true;
}

void read_json(std::string_view text) {
  auto parsed = schema_validator::parse_json_text(text);
  if (!parsed.ok()) return;
  const invites::Json& value = parsed.value();
  const invites::InviteRow row = invites::parse_invite(value, base::Bytes(32, 1));
  if (!row.hash || row.hash->size() != 32) __builtin_trap();
  if (!value.is_object() && (row.uid || row.invitee || row.context || row.status || row.profile_hash)) __builtin_trap();
  if (row.uid && !matches_buf(value, "uid", *row.uid)) __builtin_trap();
  if (row.context && !matches_buf(value, "context", *row.context)) __builtin_trap();
  if (row.status && *row.status != value.at("status").get_ref<const std::string&>()) __builtin_trap();

  const auto uids = invites::member_uids(value);
  const auto profiles = invites::member_profile_hashes(value);
  const size_t listed = value.is_object() && value.contains("members") && value.at("members").is_array()
                            ? value.at("members").size()
                            : 0;
  if (uids.size() > listed || profiles.size() > listed) __builtin_trap();
}

void read_edit(base::ByteView encoded) {
  store::LogEntry entry;
  entry.cbor.assign(encoded.begin(), encoded.end());
  entry.time = 7;
  entry.hash.fill(3);
  const base::Bytes who(32, 0xb0);
  entry.signed_ = std::vector<store::Signature>{{who, "ed25519", base::Bytes(64, 1), {}, {}}};
  const auto accepted = invites::accepted_profile_hash(entry);
  if (accepted && (accepted->time != 7 || accepted->hash != entry.hash)) __builtin_trap();
  const bool by = invites::written_by(entry, who);
  const auto earliest = invites::earliest_acceptance({entry}, who);
  if (earliest.has_value() != (accepted.has_value() && by)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const base::ByteView rest(data + 1, size - 1);
  if (data[0] == 'c')
    read_edit(rest);
  else
    read_json(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  return 0;
}
