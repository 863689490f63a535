// The forum methods of the page's server. A forum method's arguments are
// an array whose first element is a map (see arguments.hpp); a missing or
// mistyped argument answers 400 with a text that begins "expected {".
//
// `forum.key` answers at once on the delivering thread; every other method
// runs as one detached task on base::Runtime::global() and answers once.
// Store failures answer 500 with the step's prefix and the store's text.
//
// Signals on the bus: "peer.notify" (no arguments) after a follow document
// was created or at least one was deleted, and after every post, comment,
// withdrawal, card or statement written (posts.hpp, comments.hpp,
// withdraw.hpp, announce.hpp, statements/methods.hpp), before the answer; "forum.trigger_sync" [uid] after every
// successful `forum.follow`, whether it wrote or found the follow. A call
// that writes nothing emits nothing.
//
// The methods act for whatever `uid` the page names: the page's server is
// reachable only by the authenticated page.
//
// Thread safety: the handlers keep no state; two concurrent follows of one
// key may both create a follow document, and every reader takes the
// earliest.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "forums/arguments.hpp"
#include "document-store/store.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "frame/method_frame.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace forums {

// What the forum methods reach: the services (their store), the shared
// `rendered.db` and the signal bus.
struct MethodDeps {
  services::SharedServices services;
  services::RenderedDb rendered;
  std::shared_ptr<app_base::SignalBus> bus;
};

// [{title, description}] -> {key, license}: the key of the forum under the
// one licence of forum content; 400 with the text check's error.
frame::Answer forum_key_method(const Arguments& args);

// [{uid, title, description, license: 32 bytes}] -> {key}.
frame::Answer forum_follow(const MethodDeps& deps, const Arguments& args);
// [{uid, key: 32 bytes}] -> {}: deletes every follow document of the key.
frame::Answer forum_unfollow(const MethodDeps& deps, const Arguments& args);
// [{uid}] -> [{key, title, description, license, followedAt, posts,
// lastActivity}], one entry per followed key, earliest follow first.
frame::Answer forum_list(const MethodDeps& deps, const Arguments& args);

// Registers the named forum methods in the order given; a name this module
// does not serve is passed over.
void register_methods(sdk::RpcServer& server, const MethodDeps& deps, const std::vector<std::string_view>& names);

}  // namespace forums
