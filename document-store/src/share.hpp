// Share visibility: may this requester see this document?
//
// The answer comes, in this order, from the document's own `share` policy
// (author, own hash, `public`, `users`, `tokens`), from the document's group
// keys computed by a share resolver, from its ancestors' policies while the
// policy says {ref: "parent"}, and last from an optional application hook.
// A missing or malformed piece counts as a rule that admits nothing; the
// test never fails.
//
// "Await" in this tree is a blocking call: fetching a parent and asking the
// hook run on the caller's task and block it.
//
// Thread safety: pure functions, except that the default resolver reads the
// store's types registry under its read lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "document-store/domain.hpp"
#include "document-store/type_def.hpp"
#include "document-store/visibility.hpp"
#include "document-store/visible.hpp"

namespace share {

using base::ByteView;
using base::Id32;
using cbor::CborValue;
using domain::Document;

// The test of one document without inheritance and without the hook.
bool share_admits(ByteView peer, const Id32& hash, const Document& doc, const VisibilityContext& ctx);
// The tests on the author, the document hash and the policy alone. The
// one-byte peer "*" is admitted everywhere.
bool admits_peer_directly(ByteView peer, const Id32& hash, const Document& doc);
// True when a principal is listed in the policy's `tokens`.
bool tokens_match(const std::vector<std::string>& principals, const Document& doc);
// True when a text of `a` equals a text of `b`.
bool ids_intersect(const std::vector<std::string>& a, const std::vector<std::string>& b);
// True when the policy's first `ref` entry is the text "parent".
bool refers_to_parent(const Document& doc);

}  // namespace share

namespace domain {

// The members of a membership document, or nothing when it lists none.
std::optional<std::vector<store::ShareMember>> hex_id_list(const Document& doc, const store::ShareDecl& decl);
// The group keys "{type}_{hash hex}:{role}" per role, or "{type}_{hash hex}"
// without roles; empty when not enabled.
std::vector<std::string> scope_keys(bool enabled, std::string_view type_name, const Id32& hash,
                                    const std::vector<std::string>& roles);
store::ShareDecl clone_share_decl(const store::ShareDecl& decl);

}  // namespace domain

namespace store {

class Store;

// The store's default share resolver, holding its own copy of the store
// handle. Without a registered declaration for the document's type, the
// registered types are searched in ascending name order for one whose
// members field holds an array in the document, so the same document gives
// the same keys on every device.
share::ShareResolver default_share_resolver(Store store);

}  // namespace store
