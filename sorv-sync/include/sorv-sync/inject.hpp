// The one step every envelope received from a peer's sync answer goes
// through before the pull looks at the next: the envelope is checked once
// (store::CheckedEnvelope: hashed, decoded, its root found), its stated
// hash compared with its data's here, then the store's inbound path decides (per-root
// turn, duplicates, banned roots, signatures, genesis and write-rule checks,
// apply), and its answer is reduced to what the pull acts on.
//
// A hash that does not match never reaches the store, so a peer cannot
// have the store record data under a hash it does not have. Every refusal
// and failure is Dropped after one line on standard error, written whatever
// the sync log switch says:
//   "[sync] envelope hash mismatch for <12 hex of the stated hash> — dropped"
//   "[sync] inject rejected: <the store's reason>"
//   "[sync] inject failed: <the store's error>"
// An unknown signer is no failure: the pull stops that tree for that peer
// and reports it itself.
//
// Thread safety: runs on the pull's thread and may block there (the store's
// turn on the root, its SQL and the core's signature checks); pulls of
// several peers may inject into one tree at once, the store serialises them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/expected.hpp"
#include "document-store/envelope.hpp"
#include "document-store/inbound.hpp"
#include "document-store/store.hpp"

namespace sorv_sync {

// What a pull learns about one envelope.
struct EnvelopeVerdict {
  enum class Kind : uint8_t { Accepted, Duplicate, Dropped, UnknownSigner };
  Kind kind = Kind::Accepted;
  // UnknownSigner: the signature that could not be checked.
  base::Bytes uid;
  std::optional<base::Bytes> signer_id;

  static EnvelopeVerdict accepted() { return {}; }
  static EnvelopeVerdict duplicate() { return {Kind::Duplicate, {}, {}}; }
  static EnvelopeVerdict dropped() { return {Kind::Dropped, {}, {}}; }
  static EnvelopeVerdict unknown_signer(base::Bytes uid, std::optional<base::Bytes> signer_id) {
    return {Kind::UnknownSigner, std::move(uid), std::move(signer_id)};
  }
  bool operator==(const EnvelopeVerdict&) const = default;
};

// The check every record a peer sends in a pull's answer passes before a
// store sees it, the same for every puller (documents and forums): its
// data decodes into a document and the hash the peer stated is that of its
// data. The checked envelope, or the refusal as the line the puller writes
// after its own prefix ("[sync] ", "[forums] "):
//   "envelope hash mismatch for <12 hex of the stated hash> — dropped"
//   "inject failed: <the store's error>"   (data that does not decode)
base::Expected<store::CheckedEnvelope, std::string> check_received(store::Envelope envelope);
// The stated-hash half of that check, for an envelope already decoded.
std::optional<std::string> stated_hash_refusal(const store::CheckedEnvelope& envelope);

// Checks `envelope` (check_received) and injects it into `store` for the
// local identity `luid`. Never fails: every failure is Dropped.
EnvelopeVerdict inject_envelope(const std::shared_ptr<store::Store>& store, base::ByteView luid,
                                store::Envelope envelope);
// The same for an envelope already checked (hashed, decoded, its root
// found), which is then handed to the store as it is.
EnvelopeVerdict inject_envelope(const std::shared_ptr<store::Store>& store, base::ByteView luid,
                                const store::CheckedEnvelope& envelope);

// A walk's page unit (PageWalk::page) over `store`: a page's envelopes
// injected as one transaction of its persistence, each envelope a part of
// it that is undone alone, so the page costs one commit (one set of disk
// syncs) instead of one per write, and an envelope refused or failed
// midway leaves the others. Without a persistence the takes just run.
// The unit holds the storage while it runs, so nothing in it may wait for
// a thread that needs the storage: a root's turn another thread holds is
// waited for outside the unit, what it did so far kept (Store::lock_root),
// and the signature checks wait only for the core link, whose reader never
// touches the store.
std::function<base::Status(const std::function<void()>& take_all)> store_page(std::shared_ptr<store::Store> store);

}  // namespace sorv_sync
