// Announcing a forum: a public `card` that presents the forum, once per
// author and forum, so that others can find it. The forum's key comes from
// the title, the description and the one licence of forum content;
// announcing neither needs nor makes a follow.
//
// Thread safety: announcements of one forum by one author run one after the
// other (a process-wide lock per author and key), so overlapping calls find
// the card the first one made instead of making a second; others run at
// once on the runtime's workers.
#pragma once

#include "forums/arguments.hpp"
#include "base/cbor.hpp"
#include "forums/methods.hpp"
#include "frame/method_frame.hpp"

namespace forums {

// [{uid, title, description}] -> {key, card}: the author's existing card of
// the forum, unchanged and without a signal, or a new one followed by
// "peer.notify". 400 with the text check's error.
frame::Answer forum_announce(const MethodDeps& deps, const Arguments& args);

}  // namespace forums
