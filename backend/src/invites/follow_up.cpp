#include "invites/follow_up.hpp"

namespace invites {

void on_invite_signal(FollowUpHandles handles) { (void)handles; }

}  // namespace invites
