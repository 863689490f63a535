/*
 * Decides whether a peer may see a document, and derives the group keys a shared document grants.
 * is_visible_to tries share_admits on the document, then on its ancestors while they defer to
 * their parent, and finally the context's hook. share_admits combines the direct checks, the
 * policy's tokens and the keys from the context's resolver. default_share_resolver builds such a
 * resolver from a store's type declarations, using hex_id_list and scope_keys.
 */
#include "share.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/hex.hpp"
#include "document-store/store.hpp"

namespace share {

namespace {

const CborValue::Map* share_map(const Document& doc) {
  const CborValue* s = doc.get("share");
  return s ? s->as_map() : nullptr;
}

}  // namespace

bool admits_peer_directly(ByteView peer, const Id32& hash, const Document& doc) {
  // A peer consisting of the single byte '*' is admitted to every document, whatever its policy.
  if (peer.size() == 1 && peer[0] == '*') return true;
  if (auto uid = doc.uid()) {
    // Sizes are compared first because this form of std::equal reads as many bytes from `peer` as
    // the uid has.
    if (uid->size() == peer.size() && std::equal(uid->begin(), uid->end(), peer.begin())) return true;
  }
  // A peer whose id is the document's own hash is admitted to it.
  if (peer.size() == 32 && std::equal(hash.begin(), hash.end(), peer.begin())) return true;
  const CborValue::Map* policy = share_map(doc);
  if (!policy || policy->empty()) return false;
  for (const auto& [k, v] : *policy) {
    const std::string* t = k.as_text();
    if (t && *t == "public") return true;
  }
  // The "share" field cannot be null here, since share_map has just found it to be a map.
  const CborValue* users = doc.get("share")->get("users");
  if (!users || !users->is_map()) return false;
  // The users map is keyed by hex text, so the binary peer id is converted once before the loop.
  const std::string peer_hex = base::to_hex(peer);
  for (const auto& [k, v] : *users->as_map()) {
    const std::string* t = k.as_text();
    if (t && *t == peer_hex) return true;
  }
  return false;
}

// Matches when one policy token equals one of the principals; tokens that are not text are
// skipped, and an empty list on either side matches nothing.
bool tokens_match(const std::vector<std::string>& principals, const Document& doc) {
  if (principals.empty()) return false;
  const CborValue* s = doc.get("share");
  if (!s || !s->is_map()) return false;
  const CborValue* tokens = s->get("tokens");
  if (!tokens || !tokens->is_array()) return false;
  const std::unordered_set<std::string> set(principals.begin(), principals.end());
  for (const auto& t : *tokens->as_array()) {
    const std::string* text = t.as_text();
    if (text && set.count(*text)) return true;
  }
  return false;
}

bool ids_intersect(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return false;
  const std::unordered_set<std::string> set(b.begin(), b.end());
  for (const auto& x : a) {
    if (set.count(x)) return true;
  }
  return false;
}

bool refers_to_parent(const Document& doc) {
  const CborValue* s = doc.get("share");
  if (!s || !s->is_map()) return false;
  const CborValue* ref = s->get("ref");
  return ref && ref->is_text() && *ref->as_text() == "parent";
}

bool share_admits(ByteView peer, const Id32& hash, const Document& doc, const VisibilityContext& ctx) {
  if (admits_peer_directly(peer, hash, doc)) return true;
  if (tokens_match(ctx.principals, doc)) return true;
  // The resolver comes last and is not called for a viewer without principals, as its keys could
  // match nothing.
  if (!ctx.principals.empty() && ctx.share_resolver) {
    std::optional<std::string_view> type_name = doc.doc_type();
    if (ids_intersect(ctx.share_resolver(doc, hash, type_name), ctx.principals)) return true;
  }
  return false;
}

bool is_visible_to(ByteView peer, const Id32& hash, const Document& doc, const VisibilityContext& ctx) {
  if (share_admits(peer, hash, doc, ctx)) return true;

  if (refers_to_parent(doc)) {
    // Seeded with the starting hash, so a document that names itself as parent ends the climb at
    // once.
    std::set<Id32> visited{hash};
    const Document* current = &doc;
    std::optional<Document> held;  // owns the ancestor `current` points at
    while (true) {
      auto parent_hash = current->parent();
      if (!parent_hash) break;
      if (!visited.insert(*parent_hash).second) break;  // a cycle
      if (!ctx.fetch_parent) break;
      std::optional<Document> parent = ctx.fetch_parent(*parent_hash);
      if (!parent) break;
      if (share_admits(peer, *parent_hash, *parent, ctx)) return true;
      // The climb goes on only while each ancestor defers in turn. If A defers to B and B does not
      // defer to C, then C's policy is never consulted for A.
      if (!refers_to_parent(*parent)) break;
      // `parent` dies with this iteration, so it is moved into `held` before `current` is pointed
      // there. The assignment replaces the previous ancestor, which must not be used afterwards.
      held = std::move(parent);
      current = &*held;
    }
  }

  // The hook judges the original document, not the last ancestor reached, and its answer is final.
  // Its first argument is null when there is no "share" field.
  if (ctx.share_hook) return ctx.share_hook(doc.get("share"), peer, hash, doc);
  return false;
}

}  // namespace share

namespace domain {

namespace {

// A member identity: the hex of a byte string, or a text of exactly 64
// lowercase hexadecimal characters.
std::optional<std::string> member_id(const CborValue& v) {
  // Byte strings are accepted at any length, whereas text must have the 64 characters that spell
  // 32 bytes.
  if (const Bytes* b = v.as_bytes()) return base::to_hex(*b);
  if (const std::string* t = v.as_text()) {
    if (t->size() != 64) return std::nullopt;
    for (char c : *t) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return *t;
  }
  return std::nullopt;
}

}  // namespace

// Entries may be bare ids or maps holding an id and an optional role. Unusable entries are dropped
// one by one, and a list with none left gives nullopt, just like a missing list.
std::optional<std::vector<store::ShareMember>> hex_id_list(const Document& doc, const store::ShareDecl& decl) {
  const CborValue* list = doc.get(decl.members_field);
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<store::ShareMember> members;
  for (const auto& e : *list->as_array()) {
    if (e.is_bytes() || e.is_text()) {
      if (auto id = member_id(e)) members.push_back({std::move(*id), std::nullopt});
    } else if (e.is_map()) {
      const CborValue* idv = e.get(decl.id_key);
      if (!idv) continue;
      auto id = member_id(*idv);
      if (!id) continue;
      std::optional<std::string> role;
      if (decl.role_key) {
        const CborValue* r = e.get(*decl.role_key);
        if (r && r->is_text()) role = *r->as_text();
      }
      members.push_back({std::move(*id), std::move(role)});
    }
  }
  if (members.empty()) return std::nullopt;
  return members;
}

std::vector<std::string> scope_keys(bool enabled, std::string_view type_name, const Id32& hash,
                                    const std::vector<std::string>& roles) {
  if (!enabled) return {};
  // For type "team" and a hash starting ab, the key is "team_ab…". With roles "admin" and "view"
  // the result is "team_ab…:admin" and "team_ab…:view", without the bare key.
  const std::string base_key = std::string(type_name) + "_" + base::to_hex(hash);
  if (roles.empty()) return {base_key};
  std::vector<std::string> keys;
  keys.reserve(roles.size());
  for (const auto& r : roles) keys.push_back(base_key + ":" + r);
  return keys;
}

store::ShareDecl clone_share_decl(const store::ShareDecl& decl) { return decl; }

}  // namespace domain

namespace store {

// The returned function captures its own copy of `store`, so it does not depend on the caller's
// variable staying alive.
share::ShareResolver default_share_resolver(Store store) {
  return [store](const Document& doc, const Id32& hash, std::optional<std::string_view> given) {
    std::optional<std::string> type_name;
    if (given) {
      type_name = std::string(*given);
    } else if (auto t = doc.doc_type()) {
      type_name = std::string(*t);
    }

    std::optional<ShareDecl> decl;
    std::string decl_type;
    if (type_name) {
      if (auto def = store.type_def(*type_name); def && def->share) {
        // Copied because `def` goes out of scope with this if, while the declaration is needed
        // further down.
        decl = domain::clone_share_decl(*def->share);
        decl_type = *type_name;
      }
    }
    // Reached when the type is unknown or declares no sharing. A type whose members field is an
    // array in this document then supplies the declaration, and its name, not the document's,
    // prefixes the keys.
    if (!decl) {
      store.for_each_type([&](const std::string& name, const TypeDef& def) {
        if (!def.share) return false;
        const CborValue* field = doc.get(def.share->members_field);
        if (!field || !field->is_array()) return false;
        decl = domain::clone_share_decl(*def.share);
        decl_type = name;
        return true;
      });
    }

    if (const auto& hook = store.share_groups_hook()) {
      std::optional<std::string_view> asked;
      if (type_name) asked = *type_name;
      auto keys = hook->group_keys(doc, hash, asked, decl ? decl->roles : std::vector<std::string>{});
      // Keys from the hook replace the declared ones; an empty answer falls through to the
      // declaration.
      if (!keys.empty()) return keys;
    }

    if (!decl) return std::vector<std::string>{};
    auto members = domain::hex_id_list(doc, *decl);
    // The member ids do not enter the keys; the list must merely hold one usable member for the
    // document to grant its scope keys.
    if (!members) return std::vector<std::string>{};
    return domain::scope_keys(true, decl_type, hash, decl->roles);
  };
}

}  // namespace store
