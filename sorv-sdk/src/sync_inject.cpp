/*
 * Checks an incoming envelope's hash, passes it to the store and turns the store's outcome into a
 * verdict for the caller. Failures and rejections are logged to stderr and all end as dropped.
 */
#include "sorv-sdk/sync_inject.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/crypto.hpp"
#include "base/hex.hpp"

namespace sdk::sync {

namespace {

// Enough of a hash to find it in a log.
constexpr size_t kHashDigitsShown = 12;

void write_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

EnvelopeVerdict inject_envelope(const std::shared_ptr<store::Store>& store, base::ByteView luid,
                                store::Envelope envelope) {
  const auto computed = base::sha256(envelope.data);
  // Hashing comes first so that data not matching its claimed hash never reaches the store.
  if (std::memcmp(computed.data(), envelope.hash.data(), envelope.hash.size()) != 0) {
    write_line("[sync] envelope hash mismatch for " + base::to_hex(envelope.hash).substr(0, kHashDigitsShown) +
               " \xe2\x80\x94 dropped");
    return EnvelopeVerdict::dropped();
  }
  auto outcome = store->inject(std::move(envelope), base::Bytes(luid.begin(), luid.end()));
  if (!outcome.ok()) {
    write_line("[sync] inject failed: " + outcome.error().text());
    return EnvelopeVerdict::dropped();
  }
  switch (outcome->kind) {
    case store::InjectOutcome::Kind::Accepted: return EnvelopeVerdict::accepted();
    case store::InjectOutcome::Kind::Duplicate: return EnvelopeVerdict::duplicate();
    case store::InjectOutcome::Kind::Rejected:
      write_line("[sync] inject rejected: " + outcome->reason);
      return EnvelopeVerdict::dropped();
    // This case is kept apart from dropped and hands the uid and signer id back, so the caller can
    // tell which signer was unknown.
    case store::InjectOutcome::Kind::UnknownSigner:
      return EnvelopeVerdict::unknown_signer(std::move(outcome->uid), std::move(outcome->signer_id));
  }
  // Reached only if kind holds none of the values above.
  return EnvelopeVerdict::dropped();
}

}  // namespace sdk::sync
