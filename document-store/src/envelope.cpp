#include "document-store/envelope.hpp"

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

}  // namespace store
