// Writing a statement: the body of `forum.react`.
//
// A request names its author (`uid`), the forum (`key`), the kind, the
// subject and its type, and the kind's own values. It is checked in a fixed
// order, each failure refused with its own text; then the author must
// follow the forum and a post or comment subject must be one of the
// forum's own under the author's licence. Only then is a statement written:
// a new one, or an edit of the author's statement with the same key, which
// a repeat switches off (withdraws) and on again, and a different score
// changes. A refused request has written nothing.
//
// The share of a new statement is the one asked for ("self", "contacts",
// "public"), else the default of its kind: marks stay with the author,
// annotations and decisions about people go to the author's contacts, the
// rest is public.
//
// Thread safety: any thread. No lock serialises one author's requests: two
// at once with one key may both create, and readers keep the latest.
#pragma once

#include <optional>
#include <string>

#include "forums/arguments.hpp"
#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/result.hpp"
#include "forums/keys.hpp"
#include "sorv-core-services/services.hpp"

namespace statements {

inline constexpr const char* kExpectReact =
    "expected {uid, key, kind, subjectType, subject: 32 bytes, score?, label?, fallacy?, note?, share?}";

// A request that passed every check that needs nothing but itself.
struct ReactRequest {
  base::Bytes uid;
  forums::ForumKey key{};
  std::string kind;
  std::string subject_type;
  base::Id32 subject{};
  std::optional<int64_t> score;
  std::optional<std::string> label;
  std::optional<std::string> fallacy;
  std::optional<std::string> note;   // trimmed; none when empty
  std::optional<std::string> share;  // as given, when a text
};

// The request of the argument array, or its refusal (code 400): the shape,
// the vocabulary, what each kind needs and allows, and the note's length.
base::Result<ReactRequest> read_request(const forums::Arguments& args);

struct ReactOutcome {
  base::Id32 hash{};
  bool withdrawn = false;
};

// Checks, then creates or edits the author's statement. Refusals carry the
// RPC code: 400, 404 for a subject not stored here, 500 for failures of the
// store, the update or the contact lookup.
base::Result<ReactOutcome> react(const services::SharedServices& services, const forums::Arguments& args);

}  // namespace statements
