// The page's reads of cards and invitations: `card.list` pages through the
// cards (the published summaries of documents), most recently updated
// first; `invite.list` lists every invitation, newest first; `card.open`
// resolves a card to the document it presents and, when no type table holds
// that document, adds it to the user's pull roots so sync fetches it, with
// the parents it needs that are not here either, as the cards name them.
//
// Every statement runs on the handler task's own worker holding the
// `rendered.db` lock, which is let go before anything else happens; `card.open`
// takes it once per lookup (the card, the type tables, each parent's card) and
// never holds it while it writes a pull root.
//
// Thread safety: the bodies run on the runtime's workers, any number at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shared_state/shared_state.hpp"
#include "frame/page_arguments.hpp"
#include "frame/method_frame.hpp"
#include "sorv-app-base/signal_bus.hpp"

namespace cards {

inline constexpr const char* kOpenArgs = "expected [uid, cardHash]";
inline constexpr const char* kOpenArgTypes = "expected [uid: bytes, cardHash: bytes]";
inline constexpr const char* kCardNotFound = "card not found";
inline constexpr const char* kRefNotHash = "card.ref is not a hash";

// [options?: {limit, skip, refType}]; never refuses its arguments. The type
// is the first `refType` entry that is a text.
struct ListOptions {
  frame::Paging paging;
  std::optional<std::string> ref_type;
};
page::Shape<page::Options<ListOptions>> list_shape();
frame::Answer card_list(const services::RenderedDb& rendered, const ListOptions& options);
// Ignores its arguments.
frame::Answer invite_list(const services::RenderedDb& rendered);

struct OpenHandles {
  services::RenderedDb rendered;
  services::SharedServices services;
  std::shared_ptr<backend::SharedState> shared;
  std::shared_ptr<app_base::SignalBus> bus;
};

// [uid, cardHash]: 400 kOpenArgs when the arguments are no array, else
// kOpenArgTypes.
page::Shape<page::Bytes, page::Bytes> open_shape();
// → {ref, present}.
frame::Answer card_open(const OpenHandles& handles, const base::Bytes& uid, const base::Bytes& card);

}  // namespace cards
