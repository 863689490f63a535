/*
 * Takes envelopes received from a peer into the store and reduces the result to a verdict the
 * pulls can act on. A raw envelope is checked first, then its stated hash is compared, and only
 * then does the store see it. A refusal at one of these steps is logged and becomes Dropped,
 * whereas an unknown signer is passed up without a log line, for the caller to report. store_page
 * supplies the transaction in which a whole page is injected.
 */
#include "sorv-sync/inject.hpp"

#include <string>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "document-store/persistence.hpp"

namespace sorv_sync {

namespace {

// Enough of a hash to find it in a log.
constexpr size_t kHashDigitsShown = 12;

constexpr const char* kPrefix = "[sync] ";

}  // namespace

std::optional<std::string> stated_hash_refusal(const store::CheckedEnvelope& envelope) {
  if (envelope.stated_hash_matches()) return std::nullopt;
  return "envelope hash mismatch for " + base::to_hex(envelope.envelope().hash).substr(0, kHashDigitsShown) +
         " \xe2\x80\x94 dropped";
}

base::Expected<store::CheckedEnvelope, std::string> check_received(store::Envelope envelope) {
  auto checked = store::CheckedEnvelope::check(std::move(envelope));
  if (!checked.ok()) return "inject failed: " + store::StoreError(std::move(checked).error()).text();
  if (auto refused = stated_hash_refusal(*checked)) return std::move(*refused);
  return std::move(checked).value();
}

EnvelopeVerdict inject_envelope(const std::shared_ptr<store::Store>& store, base::ByteView luid,
                                store::Envelope envelope) {
  auto checked = check_received(std::move(envelope));
  if (!checked.ok()) {
    base::log_line(kPrefix + checked.error());
    return EnvelopeVerdict::dropped();
  }
  return inject_envelope(store, luid, *checked);
}

EnvelopeVerdict inject_envelope(const std::shared_ptr<store::Store>& store, base::ByteView luid,
                                const store::CheckedEnvelope& envelope) {
  // For a raw envelope this repeats the test in check_received. Callers that enter with a
  // CheckedEnvelope need it, since one can exist whose stated hash does not match.
  if (auto refused = stated_hash_refusal(envelope)) {
    base::log_line(kPrefix + *refused);
    return EnvelopeVerdict::dropped();
  }
  auto outcome = store->inject(envelope, base::Bytes(luid.begin(), luid.end()));
  if (!outcome.ok()) {
    base::log_line("[sync] inject failed: " + outcome.error().text());
    return EnvelopeVerdict::dropped();
  }
  switch (outcome->kind) {
    case store::InjectOutcome::Kind::Accepted: return EnvelopeVerdict::accepted();
    case store::InjectOutcome::Kind::Duplicate: return EnvelopeVerdict::duplicate();
    case store::InjectOutcome::Kind::Rejected:
      base::log_line("[sync] inject rejected: " + outcome->reason);
      return EnvelopeVerdict::dropped();
    case store::InjectOutcome::Kind::UnknownSigner:
      return EnvelopeVerdict::unknown_signer(std::move(outcome->uid), std::move(outcome->signer_id));
  }
  // Reached only by a kind the switch does not name; such an outcome counts as dropped.
  return EnvelopeVerdict::dropped();
}

std::function<base::Status(const std::function<void()>& take_all)> store_page(std::shared_ptr<store::Store> store) {
  return [store = std::move(store)](const std::function<void()>& take_all) -> base::Status {
    const auto& persistence = store ? store->persistence() : nullptr;
    // Without a store or persistence there is no transaction to open, but the page still has to be
    // taken.
    if (!persistence) {
      take_all();
      return {};
    }
    // The body always reports success, so an envelope dropped within the page does not undo the
    // others. An error in `kept` comes from the transaction itself.
    auto kept = persistence->in_transaction([&]() -> store::PersistenceResult<void> {
      take_all();
      return {};
    });
    if (!kept.ok()) return base::Error(store::StoreError(std::move(kept).error()).text());
    return {};
  };
}

}  // namespace sorv_sync
