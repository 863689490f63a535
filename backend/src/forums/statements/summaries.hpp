// What a forum's followers say about its subjects: the body of
// `forum.statements`.
//
// For each requested subject (a post, comment or person, by its 32-byte
// hash) one summary, in request order: the standing +1 and -1 scores and
// the user's own score; per label of a standing decision how many authors
// gave it, whether the user did, which of the user's contacts did, and
// their notes; per fallacy of a standing annotation its authors and notes;
// and the user's own standing statements. Only standing statements count
// (see loading.hpp), so every author counts at most once per subject, kind
// and slot.
//
// Thread safety: any thread; waits on the calling thread for the store, the
// `rendered.db` lock and, when any statement stands, the core.
#pragma once

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/expected.hpp"
#include "forums/keys.hpp"
#include "forums/statements/loading.hpp"
#include "sorv-core-services/services.hpp"

namespace statements {

// The summaries of `subjects` over the standing statements of `standing`
// for the user `uid`, with `contacts` the uids (raw bytes) of the user's
// contacts.
cbor::CborValue summaries_of(const std::vector<std::reference_wrapper<const LoadedStatement>>& standing,
                             base::ByteView uid, const std::unordered_set<std::string>& contacts,
                             const std::vector<base::Id32>& subjects);

// One summary per subject. A user who follows no forum of `key` gets zero
// summaries; a failed contact lookup only leaves `byContacts` empty. The
// error is the load's.
base::Expected<cbor::CborValue, std::string> summarize(const services::SharedServices& services,
                                                       const services::RenderedDb& rendered, base::ByteView uid,
                                                       const forums::ForumKey& key,
                                                       const std::vector<base::Id32>& subjects);

}  // namespace statements
