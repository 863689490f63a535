#include "invites/follow_up.hpp"

#include "transfer/attachments.hpp"

namespace invites {

void on_invite_signal(FollowUpHandles handles) {
  // Attachments of the documents this pull brought in, once the transfer
  // service runs to fetch them.
  auto transfer = handles.transfer ? handles.transfer->get() : std::nullopt;
  if (transfer) transfer::auto_enqueue_missing(handles.rendered, *transfer);
}

}  // namespace invites
