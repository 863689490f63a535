/*
 * Turns signing and verifying requests into `identity.*` calls over the core link and translates
 * the CBOR answers into store types. Signing yields either a complete signature or an error text
 * that begins with the method's name. Verifying yields one of three outcomes: a failed call is
 * logged and counts as Invalid, while a null answer to an ordinary verification is kept apart as
 * an unknown signer.
 */
#include "sorv-sync/core_signer.hpp"

#include <algorithm>
#include <optional>

#include "base/cbor.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "sorv-sdk/core_link.hpp"

namespace sorv_sync {

namespace {

using cbor::CborValue;

CborValue bytes(base::ByteView b) { return CborValue::bytes(b); }

}  // namespace

base::Expected<store::Signature, std::string> CoreSigner::sign(base::ByteView uid, const base::Id32& hash,
                                                               base::ByteView claim) {
  CborValue::Array args{bytes(uid), bytes(hash), bytes(claim)};
  auto answer = sdk::call_core(link_, "identity.sign", CborValue::array(std::move(args)));
  if (!answer.ok()) return std::string("identity.sign: ") + answer.error().text;
  const auto* m = answer->as_map();
  if (!m) return std::string("identity.sign returned non-map: ") + answer->debug();
  std::optional<base::Bytes> got_uid, signer_id, sign;
  for (const auto& [k, v] : *m) {
    const auto* key = k.as_text();
    const auto* b = v.as_bytes();
    // Entries with a non-text key or a non-bytes value are passed over, so a null `signerId`
    // leaves signer_id empty instead of failing the call.
    if (!key || !b) continue;
    if (*key == "uid") got_uid = *b;
    else if (*key == "signerId") signer_id = *b;
    else if (*key == "sign") sign = *b;
  }
  if (!sign) return std::string("identity.sign: missing `sign`");
  // A signature made for another identity than the one asked for would be
  // stored as if the asked identity had given it.
  if (got_uid && !std::equal(got_uid->begin(), got_uid->end(), uid.begin(), uid.end()))
    return std::string("identity.sign: signed for another identity than asked");
  store::Signature s;
  s.uid = base::Bytes(uid.begin(), uid.end());
  s.algo = "ed25519";
  s.sign = std::move(*sign);
  s.signer_id = std::move(signer_id);
  s.claim = base::Bytes(claim.begin(), claim.end());
  return s;
}

store::VerifyOutcome CoreVerifier::verify(const base::Id32& hash, const store::Signature& signature,
                                          base::ByteView claim, base::ByteView data) {
  // A genesis signature is one whose uid equals the hash being verified. The size is tested first
  // because std::equal reads as many bytes of the hash as the uid has.
  const bool genesis =
      signature.uid.size() == 32 && std::equal(signature.uid.begin(), signature.uid.end(), hash.begin());
  base::Result<CborValue> answer = base::err("");
  std::string method = genesis ? "identity.verifyGenesis" : "identity.verify";
  if (genesis) {
    answer = sdk::call_core(link_, method, CborValue::array({bytes(data), bytes(signature.sign), bytes(claim)}));
  } else {
    answer = sdk::call_core(link_, method,
                              CborValue::array({bytes(signature.uid), bytes(hash), bytes(signature.sign),
                                                signature.signer_id ? bytes(*signature.signer_id) : CborValue::null(),
                                                bytes(claim)}));
  }
  if (!answer.ok()) {
    base::log_line("[sorv-verifier] verify failed: " + method + ": " + answer.error().text);
    return store::VerifyOutcome::Invalid;
  }
  const auto* b = answer->as_bool();
  if (b && *b) return store::VerifyOutcome::Valid;
  // Null means an unknown signer only for identity.verify. From identity.verifyGenesis it falls
  // through to Invalid, as does an answer that is neither boolean nor null.
  if (!genesis && answer->is_null()) return store::VerifyOutcome::UnknownSigner;
  return store::VerifyOutcome::Invalid;
}

}  // namespace sorv_sync
