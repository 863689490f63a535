// What the forum pass fuzz target and its seed program share: the store's
// preparation (the forum types, the fixed test key's signer and verifier),
// the identities and forums, and the follows, posts and comments written as
// the forum methods write them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../../document-store/fuzz/fixed_key.hpp"
#include "document-store/doc_cbor.hpp"
#include "document-store/schema_answers.hpp"
#include "document-store/store.hpp"
#include "forums/statements/schema.hpp"
#include "forums/types.hpp"

namespace forum_pass {

using cbor::CborValue;

// Identities are given as one fill byte, which uid() expands; this one becomes 32 bytes of 0x01.
inline constexpr uint8_t kLocal = 0x01;  // the identity that pulls
inline constexpr uint8_t kPeer = 0x20;   // the peer's identity, which serves

inline base::Bytes uid(uint8_t fill) { return base::Bytes(32, fill); }
// Repeats one byte over the whole id: forum(0) is all 0xf0 and forum(2) all 0xf2. Keep `i` within
// 0 to 15, because the cast wraps after 0xff: forum(17) would be all 0x01, the same bytes as
// uid(kLocal).
inline base::Id32 forum(int i) {
  base::Id32 f{};
  f.fill(static_cast<uint8_t>(0xf0 + i));
  return f;
}

// Call this on a store before any of the writers below, since create() looks up the schemas
// registered here.
inline void prepare(store::Store& st) {
  st.with_verifier(std::make_shared<inject_fuzz::FixedKeyVerifier>());
  st.with_signer(std::make_shared<inject_fuzz::FixedKeySigner>());
  // A refused schema ends the program at once, so no input runs against a store that lacks one of
  // the four types.
  for (auto decl : {forums::forum_post_schema(), forums::forum_comment_schema(), forums::forum_follow_schema(),
                    statements::forum_statement_schema()})
    if (!st.register_schema(decl, {}).ok()) std::abort();
}

// The common path of all the writers below: they pass only the fields particular to their type,
// and this adds `uid`, `share` and `write`. A refusal by the store comes back in the result, so
// callers have to check it.
inline store::StoreResult<base::Id32> create(store::Store& st, const std::string& type, uint8_t author,
                                             std::vector<std::pair<std::string, CborValue>> fields, CborValue share) {
  // The same fill byte gives this field and the author passed to st.create, so the two cannot
  // disagree.
  fields.insert(fields.begin(), {"uid", CborValue::bytes(uid(author))});
  fields.emplace_back("share", std::move(share));
  // The write rules come from the registered schema, not from the caller. The lookup is
  // dereferenced unchecked, so `type` must be one that prepare() registered.
  fields.emplace_back("write", store::write_rules_to_value(*st.schema(type)));
  return st.create(type, domain::Document(cbor::cbor_map_from_pairs(std::move(fields))), uid(author));
}

inline store::StoreResult<base::Id32> follow(store::Store& st, uint8_t author, const base::Id32& f) {
  // Unlike the other writers, which use the public share, a follow is shared with `self` only.
  return create(st, "forumFollow", author,
                {{"forum", CborValue::bytes(base::ByteView(f))},
                 {"title", CborValue::text("Forum")},
                 {"license", CborValue::bytes(base::ByteView(store::license_v1()))}},
                CborValue::map({{CborValue::text("self"), CborValue::boolean(true)}}));
}

inline store::StoreResult<base::Id32> post(store::Store& st, uint8_t author, const base::Id32& f,
                                           const std::string& title) {
  return create(st, "forumPost", author,
                {{"forum", CborValue::bytes(base::ByteView(f))},
                 {"license", CborValue::bytes(base::ByteView(store::license_v1()))},
                 {"title", CborValue::text(title)}},
                forums::public_share());
}

inline store::StoreResult<base::Id32> comment(store::Store& st, uint8_t author, const base::Id32& f,
                                              const base::Id32& on, const std::string& body,
                                              const base::Id32* reply_to = nullptr) {
  // Held in a named vector, not passed inline as in the other writers, so that an optional field
  // can still be appended.
  std::vector<std::pair<std::string, CborValue>> fields{
      {"forum", CborValue::bytes(base::ByteView(f))},
      {"license", CborValue::bytes(base::ByteView(store::license_v1()))},
      {"post", CborValue::bytes(base::ByteView(on))},
      {"body", CborValue::text(body)}};
  // Without a parent comment the key is left out altogether, not written as null. A reply still
  // carries the post's hash in `post`.
  if (reply_to) fields.emplace_back("replyTo", CborValue::bytes(base::ByteView(*reply_to)));
  return create(st, "forumComment", author, std::move(fields), forums::public_share());
}

// A post carried over from another: `of` names the original.
inline store::StoreResult<base::Id32> cross_post(store::Store& st, uint8_t author, const base::Id32& f,
                                                 const base::Id32& of, const std::string& title) {
  // `f` is the forum the new post goes into; the forum of the original is not recorded.
  return create(st, "forumPost", author,
                {{"forum", CborValue::bytes(base::ByteView(f))},
                 {"license", CborValue::bytes(base::ByteView(store::license_v1()))},
                 {"title", CborValue::text(title)},
                 {"crossOf", CborValue::bytes(base::ByteView(of))}},
                forums::public_share());
}

// A reader's mark on a post, a comment or a person (`subject_type`).
inline store::StoreResult<base::Id32> statement(store::Store& st, uint8_t author, const base::Id32& f,
                                                const std::string& subject_type, base::ByteView subject) {
  // The subject is a view of any length, so a 32-byte document hash and a uid() both fit; nothing
  // here checks that it matches `subject_type`.
  return create(st, "forumStatement", author,
                {{"forum", CborValue::bytes(base::ByteView(f))},
                 {"kind", CborValue::text("mark")},
                 {"subjectType", CborValue::text(subject_type)},
                 {"subject", CborValue::bytes(subject)},
                 {"label", CborValue::text("worth_reading")}},
                forums::public_share());
}

}  // namespace forum_pass
