// How the backend reads what peers wrote about invitations: the stored
// content of an invitation (the `content` JSON text of its rendered row,
// byte strings written as {"__buf": hex}), the `members` of a context
// document, and the edits of an invitation's log that accepted it.
//
// Every reader takes outside input (documents of peers) and never fails on a
// shape: a field of the wrong kind counts as absent.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "document-store/json_bridge.hpp"
#include "document-store/records.hpp"

namespace invites {

using Json = schema_validator::Json;

// One invitation's content as the backend reads it. `hash` is the rendered
// row's key, set only where the row was read with it.
struct InviteRow {
  std::optional<base::Bytes> uid;
  std::optional<base::Bytes> invitee;
  std::optional<base::Bytes> context;
  std::optional<std::string> context_type;
  std::optional<std::string> status;
  std::optional<base::Bytes> profile_hash;
  std::optional<base::Bytes> hash;
};

// The bytes of `object[key]` when that is an object whose `__buf` is a
// hexadecimal string (either case); none for anything else.
std::optional<base::Bytes> json_bytes_field(const Json& object, std::string_view key);

// The invitation fields of `value`; a value that is no object gives a row
// with only `hash`.
InviteRow parse_invite(const Json& value, std::optional<base::Bytes> hash);

// The `userId` bytes of each element of `members`, in order; elements
// without one are passed over. Empty when `content` is no object or has no
// `members` array.
std::vector<base::Bytes> member_uids(const Json& content);
// The `profileHash` bytes of each element of `members`, in order, likewise.
std::vector<base::Bytes> member_profile_hashes(const Json& content);

// A log entry that set the invitation's `status` to "accepted".
struct AcceptanceEdit {
  uint64_t time = 0;
  base::Id32 hash{};
  std::optional<base::Bytes> profile_hash;
};

// The acceptance `entry` records, or none when its `update` sets no
// `status` "accepted" (or the entry does not decode).
std::optional<AcceptanceEdit> accepted_profile_hash(const store::LogEntry& entry);

// Whether `entry` was written and signed by `who`: the edit record's `uid`
// and at least one of its signatures name that identity. An acceptance
// counts only from the invitee it names.
bool written_by(const store::LogEntry& entry, base::ByteView who);

// The earliest acceptance (smallest time, then smallest hash) among `edits`
// (an invitation's log without its genesis, in any order) that `who`
// wrote; none when there is no such entry.
std::optional<AcceptanceEdit> earliest_acceptance(const std::vector<store::LogEntry>& edits, base::ByteView who);

}  // namespace invites
