/*
 * Runs the steps that follow an invitation signal as far as the handles allow: a null bus skips
 * admission and the profile pull, while the scan still runs if the transfer slot holds a service.
 */
#include "invites/follow_up.hpp"

#include "invites/admission.hpp"
#include "transfer/attachments.hpp"

namespace invites {

void follow_up_with_scan(FollowUpHandles handles, const MissingScan& scan) {
  if (handles.bus) {
    admit_accepted_invitees(handles.services, handles.rendered, *handles.bus);
    if (handles.shared) pull_member_profiles(handles.rendered, *handles.shared, *handles.bus);
  }
  auto transfer = handles.transfer ? handles.transfer->get() : std::nullopt;
  if (transfer && scan) scan(handles.rendered, *transfer);
}

void on_invite_signal(FollowUpHandles handles) {
  follow_up_with_scan(std::move(handles), &transfer::auto_enqueue_missing);
}

}  // namespace invites
