// The document store's signer and verifier over the core link: the app
// holds no identity keys, so the core signs and verifies for the store.
//
// Each call goes through the AppHandle's lock ("app mutex") for the whole
// core call (up to 15 seconds), like every other core call; any thread.
#pragma once

#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/expected.hpp"
#include "document-store/store.hpp"
#include "sorv-sdk/app.hpp"

namespace sorv_sync {

// The store's signer: the core signs with identity.sign.
class CoreSigner : public store::Signer {
 public:
  explicit CoreSigner(sdk::AppHandle link) : link_(std::move(link)) {}
  base::Expected<store::Signature, std::string> sign(base::ByteView uid, const base::Id32& hash,
                                                     base::ByteView claim) override;

 private:
  sdk::AppHandle link_;
};

// The store's verifier: identity.verifyGenesis for a signature whose uid is
// the record's hash (an identity's genesis), identity.verify otherwise.
// Every failure is Invalid after "[sorv-verifier] verify failed: …" on
// standard error; a null answer means the core could not decide.
class CoreVerifier : public store::Verifier {
 public:
  explicit CoreVerifier(sdk::AppHandle link) : link_(std::move(link)) {}
  store::VerifyOutcome verify(const base::Id32& hash, const store::Signature& signature, base::ByteView claim,
                              base::ByteView data) override;

 private:
  sdk::AppHandle link_;
};

}  // namespace sorv_sync
