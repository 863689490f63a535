// The forum document types and the two small builders every forum handler
// uses. `forumFollow` is one user's follow of one forum (private to that
// user's devices); `forumPost` and `forumComment` are the forum's public
// contributions. Each builder returns a fresh declaration: the set-up
// registers it with the store, and the handlers that create documents
// render its write rules into the new document's own `write` field
// (store::write_rules_to_value). Every rule lets only the document's author
// (its `uid`) write; the forum's key, licence and links never change.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/cbor.hpp"
#include "document-store/schema_decl.hpp"

namespace forums {

schema::SchemaDecl forum_follow_schema();
schema::SchemaDecl forum_post_schema();
schema::SchemaDecl forum_comment_schema();

// {"public": {}}: the share of posts, comments and public statements.
cbor::CborValue public_share();

// A document hash or forum key as the byte string it is stored as.
inline cbor::CborValue id_value(const base::Id32& id) { return cbor::CborValue::bytes(base::ByteView(id)); }

// The entries of a map with the texts as keys, in the order given,
// duplicates kept.
cbor::CborValue::Map map_from_pairs(std::vector<std::pair<std::string, cbor::CborValue>> pairs);

}  // namespace forums
