// A workspace's public face: who may publish it, the values it takes from
// the workspace and from the page's options, and the publish step itself,
// which keeps one `workspacePublic` document per workspace and publisher.
//
// The pickers read CBOR values the page or a peer wrote and never fail:
// anything of the wrong shape reads as absent. The publish step runs its
// store calls on the calling thread and blocks it while the store answers.
//
// Thread safety: pure functions, apart from ensure_public, which may be
// called from any thread at once (the store has its own locks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/expected.hpp"
#include "document-store/store.hpp"

namespace workspaces {

using cbor::CborValue;

inline constexpr const char* kNotPublisher = "only the workspace owner or an admin may publish its public face";
inline constexpr const char* kDefaultName = "Workspace";
inline constexpr const char* kPublicStandard = "workspacePublic@1";

// Allowed when the workspace's first `uid` is the caller's uid, or when one
// map of its first `members` array has a byte-string `userId` equal to the
// caller's uid and a `role` that is exactly "owner" or "admin"; otherwise
// the error kNotPublisher.
base::Expected<void, std::string> check_publish_rights(const CborValue& workspace, base::ByteView uid);

// `text` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// The first entry under `key` of a map whose value is a text that is not
// blank, trimmed; absent otherwise (also when `map` is no map).
std::optional<std::string> trimmed_text_field(const CborValue& map, std::string_view key);
// trimmed_text_field, an empty result counting as absent.
std::optional<std::string> non_empty_text_field(const CborValue& map, std::string_view key);
// A copy of the first entry under `key` when it is a map that holds the
// keys `hash`, `name` and `type` (values of any kind); absent otherwise.
std::optional<CborValue> file_ref_field(const CborValue& map, std::string_view key);
// The publishable members of the first `publicMembers` array of `options`:
// {userId, title?, profileHash?} for each map with a 32-byte `userId` (the
// public document's schema takes no other length, and one refused entry
// would refuse the whole document); `title` the first text under that key,
// `profileHash` the first 32-byte byte string under that key. Absent when
// no element yields a member.
std::optional<CborValue> public_members(const CborValue& options);
// `name`, or kDefaultName.
std::string default_name(std::optional<std::string> name);

// The public document for `workspace` as `uid` publishes it, fields in
// their order: uid, org, name, description?, logo?, publicMembers?,
// standard, share, write. Options that are not a map count as empty.
store::Document public_document(base::ByteView uid, const base::Id32& org, const CborValue& workspace,
                                const CborValue& options);

struct Published {
  bool created = false;  // false: the caller's existing public document was replaced
  base::Id32 hash{};
};

// Loads the workspace `org`, checks the caller may publish it, and creates
// the caller's public document of it or replaces the one the caller
// already has. Public documents of the same workspace by other publishers
// arrive from peers too; only the caller's own may be replaced, since the
// write rules of any other refuse the caller. Failures are the texts the
// page is answered with.
base::Expected<Published, std::string> ensure_public(store::Store& store, base::ByteView uid,
                                                     const base::Id32& org, const CborValue& options);

}  // namespace workspaces
