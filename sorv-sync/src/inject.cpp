#include "sorv-sync/inject.hpp"

#include <string>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "document-store/persistence.hpp"

namespace sdk::sync {

namespace {

// Enough of a hash to find it in a log.
constexpr size_t kHashDigitsShown = 12;

EnvelopeVerdict hash_mismatch(const base::Id32& stated) {
  base::log_line("[sync] envelope hash mismatch for " + base::to_hex(stated).substr(0, kHashDigitsShown) +
                 " \xe2\x80\x94 dropped");
  return EnvelopeVerdict::dropped();
}

}  // namespace

EnvelopeVerdict inject_envelope(const std::shared_ptr<store::Store>& store, base::ByteView luid,
                                store::Envelope envelope) {
  auto checked = store::CheckedEnvelope::check(std::move(envelope));
  if (!checked.ok()) {
    base::log_line("[sync] inject failed: " + store::StoreError(std::move(checked).error()).text());
    return EnvelopeVerdict::dropped();
  }
  return inject_envelope(store, luid, *checked);
}

EnvelopeVerdict inject_envelope(const std::shared_ptr<store::Store>& store, base::ByteView luid,
                                const store::CheckedEnvelope& envelope) {
  if (!envelope.stated_hash_matches()) return hash_mismatch(envelope.envelope().hash);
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
  return EnvelopeVerdict::dropped();
}

std::function<base::Status(const std::function<void()>& take_all)> store_page(std::shared_ptr<store::Store> store) {
  return [store = std::move(store)](const std::function<void()>& take_all) -> base::Status {
    const auto& persistence = store ? store->persistence() : nullptr;
    if (!persistence) {
      take_all();
      return {};
    }
    auto kept = persistence->in_transaction([&]() -> store::PersistenceResult<void> {
      take_all();
      return {};
    });
    if (!kept.ok()) return base::Error(store::StoreError(std::move(kept).error()).text());
    return {};
  };
}

}  // namespace sdk::sync
