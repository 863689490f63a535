// Admitting accepted invitees on the devices that hold the inviter's
// identity. An acceptance changes only the invitation; when it has reached
// such a device by sync, that device adds the invitee to the `members` of
// the context document as an edit signed by the inviter, and makes the
// profiles of the members of every context document pull roots of the
// document's local user.
//
// The new member's profile hash comes from the edit of the invitation's own
// log that accepted it, not from the invitation's current content, and only
// an edit written and signed by the invitee the invitation names counts as
// one. Who may change a context's `members` is the context type's write
// rules' business, enforced by the store.
//
// Nothing is remembered between runs: each one rereads every accepted
// invitation, replays the log of each not yet admitted and rescans the
// context tables. Every statement runs on the calling worker holding the
// `rendered.db` lock, which is let go before any edit, pull root or signal.
//
// Thread safety: runs may overlap; `$addToSet` keeps a member entry that two
// runs build at once from being added twice.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shared_state/shared_state.hpp"
#include "base/result.hpp"
#include "invites/invite_row.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-core-services/services.hpp"

namespace invites {

// The context types an invitation may name; each is also the name of its
// rendered table, scanned in this order for member profiles.
inline constexpr const char* kContextTypes[] = {"discussion", "playlist", "album", "presentation", "channel",
                                                "workspace"};

// Every rendered invitation whose content's `status` is "accepted", with its
// hash; rows with a hash of another length or content that is not JSON are
// left out. "read accepted: …" when a statement fails.
base::Result<std::vector<InviteRow>> read_accepted(const services::RenderedDb& rendered);

// The `userId` of each member of the context document `hash` in the table
// `type`; empty when its `members` is missing or not an array.
base::Result<std::vector<base::Bytes>> member_ids(const services::RenderedDb& rendered, const std::string& type,
                                                  base::ByteView hash);

// Adds every accepted invitee who is not yet a member to the context's
// `members`, signed as the inviter; "peer.notify" after each edit. Failures
// of the read and of an edit are written to standard error.
void admit_accepted_invitees(const services::SharedServices& services, const services::RenderedDb& rendered,
                             app_base::SignalBus& bus);

// Makes each `members[].profileHash` of the context tables a pull root of
// its row's local user; failures are dropped.
void pull_member_profiles(const services::RenderedDb& rendered, backend::SharedState& shared,
                          app_base::SignalBus& bus);

}  // namespace invites
