// Reading a forum's statements and reducing them to the ones that stand.
//
// A forum's statements are the `forumStatement` rows of `rendered.db` that
// name the forum and are about a person or about a post or comment that the
// forum's consistent item selection keeps (forums::load_forum_items), so a
// statement about something this host does not show is never counted.
// Of the loaded statements, per author, kind, subject and slot only the
// most recently updated one stands, and only while it is not withdrawn.
//
// Nothing is cached; every load reads afresh.
//
// Thread safety: load_forum_statements takes the `rendered.db` lock on the
// calling thread for its SELECT alone (after load_forum_items has taken and
// released it for its own); the other functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/expected.hpp"
#include "document-store/store.hpp"
#include "forums/keys.hpp"
#include "forums/reads.hpp"
#include "forums/statements/fields.hpp"
#include "sorv-core-services/services.hpp"

namespace statements {

// The statement of the load, as its text must stay for the engine to keep
// it prepared.
extern const char* const kLoadStatementsSql;

// Posts (kind Post) and comments (kind Comment) of a forum by hash.
using SubjectIndex = std::unordered_map<base::Id32, forums::ItemKind, forums::KeyedIdHash>;

struct LoadedStatement {
  cbor::CborValue document;  // the stored content, a map, byte strings restored
  StatementFields fields;
  int64_t created_at = 0;    // `createdAt`, Unix ms
  int64_t updated_at = 0;    // `updatedAt`, else `createdAt`
};

// The statements of `forum` whose subject is a person or an item that the
// reader (following under `license`) is shown, in row order. Rows whose
// hash is not 32 bytes or whose content is no JSON object are skipped. The
// error of load_forum_items comes back unchanged; a failure of the
// statement read is "forumStatement: " and the engine's text.
base::Expected<std::vector<LoadedStatement>, std::string> load_forum_statements(const store::Store& store,
                                                                               const services::RenderedDb& rendered,
                                                                               const forums::ForumKey& forum,
                                                                               const base::Id32& license);

// True when the statement names `forum` and has a subject that is a person
// ("identity"), or a post or comment of the index under the right type.
bool subject_in_forum(const StatementFields& fields, const forums::ForumKey& forum, const SubjectIndex& index);

// The index of the items of `links` that `keep` holds (a later entry of a
// hash replaces an earlier one).
SubjectIndex subject_index(const std::vector<forums::ItemLinks>& links, const forums::HashSet& keep);

// The standing statements of `loaded`: the unwithdrawn ones without a key,
// in list order, then per key the one with the greatest `updatedAt` (the
// first met on a tie) unless it is withdrawn, ordered by statement hash.
// The references point into `loaded`, which must outlive them.
std::vector<std::reference_wrapper<const LoadedStatement>> latest_statements(
    const std::vector<LoadedStatement>& loaded);

// `hash`, then the stored content's entries in their order, with
// `withdrawn` set in place to the statement's flag (appended when absent).
cbor::CborValue statement_entry(const LoadedStatement& statement);

// {uid, note} of a statement that has a note; none otherwise.
std::optional<cbor::CborValue> note_entry(const LoadedStatement& statement);

}  // namespace statements
