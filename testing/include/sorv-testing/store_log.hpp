// Reading back what a store wrote, for tests that move a store's edits into
// another store: the envelopes of one root's log, and an inject outcome as
// a text for failure messages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document-store/doc_cbor.hpp"
#include "document-store/envelope.hpp"
#include "document-store/inbound.hpp"
#include "document-store/sqlite.hpp"

namespace sorv_test {

// The envelopes of every log entry of `root` in `sql`, in log order.
inline std::vector<store::Envelope> envelopes_of(sqlite::SqlitePersistence& sql, const base::Id32& root) {
  auto log = sql.log_of_root(root);
  EXPECT_TRUE(log.ok());
  std::vector<store::Envelope> out;
  if (log.ok()) {
    for (const auto& e : *log) out.push_back(store::Envelope::from_log_entry(e));
  }
  return out;
}

inline std::string outcome_text(const store::InjectOutcome& o) {
  switch (o.kind) {
    case store::InjectOutcome::Kind::Accepted: return "Accepted";
    case store::InjectOutcome::Kind::Duplicate: return "Duplicate";
    case store::InjectOutcome::Kind::Rejected: return "Rejected(" + o.reason + ")";
    case store::InjectOutcome::Kind::UnknownSigner: return "UnknownSigner(" + store::to_hex(o.uid) + ")";
  }
  return "?";
}

}  // namespace sorv_test
