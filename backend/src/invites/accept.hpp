// Accepting an invitation from the page: `invite.accept` [uid, inviteHash]
// marks the invitation "accepted" as the accepting user, records in it the
// hash of that user's own profile (so the inviter can pull it), makes the
// shared context one of the user's pull roots and tells the peers. The
// invitee joins the context's `members` later, on the inviter's devices
// (see admission.hpp).
//
// Who may set `status` and `profileHash` is the `invite` type's write rules'
// business, enforced by the store when the edit is applied; nothing here
// compares the caller with the invitation's invitee.
//
// Each call is one task on the shared runtime. The two lookups hold the
// `rendered.db` lock on the task's own worker for their statement alone;
// the pull root, the edit and the signal run without it. Nothing stored by
// an earlier step is undone when a later one fails.
//
// Thread safety: any number of calls at once; nothing serialises two calls
// for the same invitation (both may edit it).
#pragma once

#include <memory>
#include <optional>

#include "shared_state/shared_state.hpp"
#include "frame/rendered_rows.hpp"
#include "frame/method_frame.hpp"
#include "invites/invite_row.hpp"
#include "sorv-app-base/signal_bus.hpp"

namespace invites {

inline constexpr const char* kAcceptShape = "expected [uid: bytes, inviteHash: bytes]";
inline constexpr const char* kInviteNotFound = "invite not found";
inline constexpr const char* kContextMissing = "invite.context is missing";

// What accepting holds on to.
struct AcceptHandles {
  services::SharedServices services;
  services::RenderedDb rendered;
  std::shared_ptr<app_base::SignalBus> bus;
  std::shared_ptr<backend::SharedState> shared;
};

// The invitation row (hash, content text) under `hash`, or none.
sqlite::EngineResult<std::optional<frame::HashContentRow>> load_invite(const services::RenderedDb& rendered,
                                                                     base::ByteView hash);

// The hash of the `profile` row whose content's `uid` is `uid`; none when
// there is none or the lookup fails.
std::optional<base::Bytes> own_profile_hash(const services::RenderedDb& rendered, base::ByteView uid);

// The body of `invite.accept` once its two byte strings are read: answers
// {accepted: true, context}.
frame::Answer accept_invite(const AcceptHandles& handles, const base::Bytes& uid, const base::Bytes& invite_hash);

// [uid, inviteHash]: 400 kAcceptShape when either is missing or no bytes.
page::Shape<page::Bytes, page::Bytes> accept_shape();

}  // namespace invites
