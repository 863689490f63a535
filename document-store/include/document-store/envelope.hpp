// Envelopes: a logged genesis document or edit as it leaves the device (to
// peers, into backups, into forum sync answers). Every sender builds them
// here, so one log entry gives the same envelope wherever it is produced.
//
// Thread safety: plain values; from_log_entry is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "document-store/records.hpp"

namespace store {

struct Envelope {
  base::Id32 hash{};        // SHA-256 of `data`
  base::Bytes data;         // the stored canonical bytes, byte for byte
  int64_t time = 0;         // Unix ms
  int64_t received_at = 0;  // `receivedAt`: when this device stored the entry
  // `signed`: absent when the entry has no list; an empty list stays empty.
  std::optional<std::vector<Signature>> signed_;

  // A new envelope owning copies of everything the entry holds.
  static Envelope from_log_entry(const LogEntry& entry);
  bool operator==(const Envelope&) const = default;
};

}  // namespace store
