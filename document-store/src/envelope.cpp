/*
 * Builds an envelope from a log entry, and wraps an envelope together with its decoded document, a
 * hash computed from its bytes and the root it belongs to.
 */
#include "document-store/envelope.hpp"

#include "base/crypto.hpp"
#include "document-store/doc_cbor.hpp"
#include "document-store/inbound.hpp"

namespace store {

Envelope Envelope::from_log_entry(const LogEntry& entry) {
  Envelope e;
  e.hash = entry.hash;
  e.data = base::Bytes(entry.cbor.begin(), entry.cbor.end());
  e.time = entry.time;
  e.received_at = entry.received_at;
  if (entry.signed_) {
    std::vector<Signature> copies;
    copies.reserve(entry.signed_->size());
    for (const auto& s : *entry.signed_) copies.push_back(s);
    e.signed_ = std::move(copies);
  }
  return e;
}

base::Expected<CheckedEnvelope, domain::DocumentError> CheckedEnvelope::check(Envelope envelope) {
  auto decoded = decode_cbor_value(envelope.data);
  if (!decoded.ok()) return std::move(decoded).error();
  CheckedEnvelope out;
  // Computed from the data bytes; the envelope's own `hash` field is not consulted here.
  out.hash_ = base::sha256(envelope.data);
  out.document_ = std::move(decoded).value();
  // Falls from root to prev to the record's own hash, so a record naming neither is its own root.
  if (auto r = out.document_.root()) {
    out.root_ = *r;
  } else if (auto p = out.document_.prev()) {
    out.root_ = *p;
  } else {
    out.root_ = out.hash_;
  }
  out.envelope_ = std::move(envelope);
  return out;
}

}  // namespace store
