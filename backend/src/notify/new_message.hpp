// New-message notifications: a comment a contact wrote in one of the
// user's discussions, once rendered, becomes a desktop notification titled
// with the discussion's name and showing the author and the start of the
// message, in the user's language. The notifier folds those of one
// discussion into one, and drops them while the discussion is on screen.
//
// Which identities are the user's own, and the names the core knows, come
// from `identity.list` and are kept for 10 seconds (on the monotonic clock)
// in the service's state; a failed answer is kept as well, as "nobody is
// the user's own", so an unreachable core is asked at most that often.
//
// Nothing here reports a failure: a comment that cannot be placed is
// passed over, a name that cannot be found falls back to a default.
//
// Thread safety: `notification_thread_body` may run on any thread but a
// task worker (it waits for the core and for the connection's lock); the
// identity cache lock, the connection's lock and the notifier's lock are
// never held together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "notify/service.hpp"

struct sqlite3;

namespace notify {

inline constexpr const char* kDiscussionName = "SELECT json_extract(content, '$.name') FROM discussion WHERE hash = ?";
inline constexpr const char* kParentOfComment =
    "SELECT json_extract(content, '$.parent.__buf') FROM comment WHERE hash = ?";
inline constexpr const char* kProfileName =
    "SELECT COALESCE(json_extract(content, '$.alias'),\n"
    "                         TRIM(COALESCE(json_extract(content, '$.firstname'), '') || ' ' ||\n"
    "                              COALESCE(json_extract(content, '$.lastname'), '')))\n"
    "           FROM profile WHERE json_extract(content, '$.uid.__buf') = ? LIMIT 1";

inline constexpr size_t kMaxBodyChars = 160;

// A discussion found by its hash; `name` is none when it has no text name.
struct Discussion {
  std::optional<std::string> name;
};

// The discussion whose hash is `hash`; none when there is no row or the
// statement failed. The caller holds the connection.
std::optional<Discussion> discussion_name(sqlite3* db, base::ByteView hash);

// Hexadecimal in either case; none on an odd length or a non-hex pair.
std::optional<base::Bytes> hex_decode(std::string_view text);

// The last line of a notification that folds `count` messages.
std::string fold_line(uint32_t count);

// The start of a message as the notification shows it: whole up to
// kMaxBodyChars code points, else the first one fewer and "…".
std::string message_start(std::string_view text);

// Handles one rendered batch's comment documents (flat renderings), in
// order, each on its own; returns when the last is handled.
void notification_thread_body(const std::vector<cbor::CborValue>& comments, NotifyService& service);

}  // namespace notify
