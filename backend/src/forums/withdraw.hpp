// Taking back a forum post, comment or statement. Nothing is deleted: the
// author's signed edit sets `withdrawn` to true, it travels to peers like
// any other edit, and readers keep the item and act on the flag. Only the
// author may withdraw, and a withdrawal is not undone here.
//
// Thread safety: keeps no state; runs on the runtime's workers.
#pragma once

#include "forums/arguments.hpp"
#include "base/cbor.hpp"
#include "forums/methods.hpp"
#include "frame/method_frame.hpp"

namespace forums {

// [{uid, hash: 32 bytes}] -> {}. Checks, in this order: arguments, the
// stored document (404 "not found"), its type (400 "not a forum post,
// comment or statement"), its author (403 "only the author may
// withdraw"). An item already withdrawn answers {} without an edit or a
// signal; otherwise "peer.notify" follows the edit.
frame::Answer forum_withdraw(const MethodDeps& deps, const Arguments& args);

}  // namespace forums
