// The application entry: builds the web-view shell (the media scheme, the
// dialogs, the set-up step that boots the backend, the command dispatcher
// and the embedded page) and runs its event loop on the calling thread.
// Returns the exit status: a failed start never comes back here (the set-up
// ends the process with status 1). `page` is the embedded page the shell
// serves; it must outlive the call.
#pragma once

#include "webshell/assets.hpp"

namespace backend {

int run_app(const webshell::AssetTable& page);

}  // namespace backend
