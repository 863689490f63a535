// What the inject fuzz target and its seed program share: a signer that signs
// for any uid with one fixed test key, a verifier that accepts exactly that
// key, and the document types the store is given. Compiled only into fuzz
// programs: a verifier that never checks the signature bytes lets fuzzed
// records (whose hash changes with every mutation) reach validation,
// permissions, edit records and the operators instead of stopping at the
// signature check, while records signed by any other key still stop there.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/ed25519_sodium.hpp"
#include "document-store/schema_decl.hpp"
#include "document-store/store.hpp"

namespace inject_fuzz {

inline base::Ed25519Seed test_seed() {
  base::Bytes s(32, 0x7e);
  return base::Ed25519Seed(s.data());
}
inline base::Bytes test_public_key() {
  auto pub = base::ed25519_public_from_seed(test_seed());
  return base::Bytes(pub.begin(), pub.end());
}

class FixedKeySigner final : public store::Signer {
 public:
  base::Expected<store::Signature, std::string> sign(base::ByteView uid, const base::Id32& hash,
                                                     base::ByteView claim) override {
    base::Bytes message(hash.begin(), hash.end());
    message.insert(message.end(), claim.begin(), claim.end());
    auto sig = base::ed25519_sign(test_seed(), message);
    store::Signature s;
    s.uid = base::Bytes(uid.begin(), uid.end());
    s.algo = "ed25519";
    s.sign = base::Bytes(sig.begin(), sig.end());
    s.signer_id = test_public_key();
    return s;
  }
};

// Valid for a signature naming the test key, UnknownSigner for one naming no
// key, Invalid for any other.
class FixedKeyVerifier final : public store::Verifier {
 public:
  store::VerifyOutcome verify(const base::Id32&, const store::Signature& sig, base::ByteView,
                              base::ByteView) override {
    if (!sig.signer_id || sig.signer_id->empty()) return store::VerifyOutcome::UnknownSigner;
    return *sig.signer_id == key_ && sig.sign.size() == 64 ? store::VerifyOutcome::Valid
                                                           : store::VerifyOutcome::Invalid;
  }

 private:
  base::Bytes key_ = test_public_key();
};

// The types both sides know: "card" with a schema (a bounded title, a
// number, tags), "log" whose entries live in a temporal table, "group" a
// membership type, and "note" the children of cards.
inline void register_types(store::Store& st) {
  schema::SchemaDecl card;
  card.type = "card";
  card.label = {{"en", "Card"}};
  schema::FieldDecl title;
  title.kind = schema::FieldKind::String;
  title.max_length = 64;
  card.fields["title"] = title;
  schema::FieldDecl n;
  n.kind = schema::FieldKind::Number;
  n.minimum = -1000;
  n.maximum = 1000;
  card.fields["n"] = n;
  bool ok = st.register_schema(card, {}).ok();
  ok = ok && st.register_type("log", store::TypeDef{{}, {store::TemporalField{"entries", "log_entries", "id"}}, {}}).ok();
  store::TypeDef group;
  group.share = store::ShareDecl{"members", "id", {"owner", "admin", "member"}, std::string("role")};
  ok = ok && st.register_type("group", group).ok();
  if (!ok) {
    std::fprintf(stderr, "cannot register the fuzz types\n");
    std::abort();
  }
}

// An input of the inject target: envelopes, each after its length in two
// bytes (big-endian).
constexpr size_t kMaxEnvelopes = 16;
inline void append_record(base::Bytes& input, const base::Bytes& envelope) {
  input.push_back(static_cast<uint8_t>(envelope.size() >> 8));
  input.push_back(static_cast<uint8_t>(envelope.size() & 0xff));
  input.insert(input.end(), envelope.begin(), envelope.end());
}

}  // namespace inject_fuzz
