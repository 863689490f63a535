// Keeping the card of one of the user's channels or video posts in line with
// it: `card.ensure` [uid, hash] creates the card when the document is public
// and has a title, saves the new fields over the existing card otherwise,
// and deletes it when the document is gone, no longer public or has lost its
// title; a document that is gone also takes the user's cards that name it as
// their parent. Every change is followed by "peer.notify" so the peers that
// follow the user pull it.
//
// Answer: {outcome: "created" | "updated" | "retired" | "none", card: the
// card's hash (created and updated only)}; failures are 400 for the
// arguments and 500 with the failing step's prefix otherwise. A failure
// undoes nothing an earlier step stored and emits nothing.
//
// Thread safety: ensure_card runs on the runtime's workers, any number at
// once. Calls for the same (uid, document) take turns on a process-wide
// lock, so two first calls never make two cards; other calls run in
// parallel. The field builders are pure.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "document-store/domain.hpp"
#include "frame/method_frame.hpp"
#include "sorv-app-base/signal_bus.hpp"

namespace cards {

inline constexpr const char* kEnsureArgs = "expected [uid, hash]";
inline constexpr const char* kEnsureArgTypes = "expected [uid: bytes, hash: bytes]";
inline constexpr const char* kEnsureHashLength = "hash must be 32 bytes";
inline constexpr const char* kNotOwner = "card.ensure: only the document's owner may card it";
inline constexpr const char* kCardStandard = "card@1";

// How a card is drawn from one document type. A path is a field name, or
// several joined by "." reaching into nested maps.
struct CardSpec {
  std::string_view title;
  std::optional<std::string_view> summary;
  std::optional<std::string_view> poster;
  std::optional<std::string_view> tags;
  std::optional<std::string_view> duration;
  // In characters (Unicode scalar values).
  size_t summary_limit = 0;
};

// How cards are drawn from `type` ("channel", "videoPost"); none for any other type.
std::optional<CardSpec> card_spec(std::string_view type);

// The card's fields in their order (uid, ref, refType, parentRef, title,
// summary, tags, poster, duration, standard, share, write), drawn from
// `source` (whose hash is `hash`) under `public_entry`; none when there is
// no public entry, the source has no byte-string uid, or its title is
// missing or blank. Fields of an unexpected kind are left out.
std::optional<domain::Document> card_fields(const CardSpec& spec, const base::Id32& hash,
                                            const domain::Document& source,
                                            const std::optional<cbor::CborValue>& public_entry);

// `text` when it has at most `limit` characters; else its first limit − 1
// characters and "…" (only "…" for a limit of 0).
std::string summarize(std::string_view text, size_t limit);

// The value `path` reaches in `doc`, or null; it points into `doc`.
const cbor::CborValue* value_at_path(const domain::Document& doc, std::string_view path);

// Whether the document's first `share` is a map with an entry `ref` →
// "parent".
bool inherits_parent_share(const domain::Document& doc);

// Reads a parent by its hash: the document, none when it is not stored, or
// the store's failure text.
using ParentLookup = std::function<base::Expected<std::optional<domain::Document>, std::string>(const base::Id32&)>;

// The public entry that makes `source` public: the `public` entry of its own
// first `share` when that is a map, else the first one found walking up
// parents while each document's share points to its parent, with at most 32
// lookups; none when the walk ends without one. A failed lookup answers
// "parent lookup: " and its text.
base::Expected<std::optional<cbor::CborValue>, std::string> find_public_entry(const domain::Document& source,
                                                                             const ParentLookup& lookup);

struct EnsureHandles {
  services::SharedServices services;
  std::shared_ptr<app_base::SignalBus> bus;
};

// The shape of [uid: bytes, hash: 32 bytes] and its refusals.
page::Shape<page::Bytes, page::Hash> ensure_shape();

// Calls waiting for their turn on (uid, hash) behind the one that holds it.
size_t ensure_waiters(const base::Bytes& uid, const base::Id32& hash);

// The method's body, for the acting user `uid` and the document `hash`.
frame::Answer ensure_card(const EnsureHandles& handles, const base::Bytes& uid, const base::Id32& hash);

}  // namespace cards
