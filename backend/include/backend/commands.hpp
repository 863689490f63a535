// The page's desktop commands: `rpc_init` and `rpc_send` carry the RPC
// traffic of a window through its bridge, `webui_log` mirrors the page's
// console on standard error, `dashboard_close` is accepted and does nothing.
// `files_ingest` and `files_ingest_bytes` put a dropped or pasted file into
// the blob store, `files_pick` and `files_export` move files through the
// open and save dialogs, `backup_pick_save` and `backup_pick_open` choose a
// backup file's path. Names are matched exactly, case included; any other
// name is left to the shell.
//
// `rpc_init`, `dashboard_close`, `files_ingest` and `files_ingest_bytes`
// run to their end on the calling thread; the others run as tasks of the
// process runtime, so two `rpc_send` calls may reach the server in either order
// (the page matches answers by request id).
#pragma once

#include "webshell/shell.hpp"

namespace backend {

// The shell's command handler: false for a name it does not answer.
bool invoke_handler(webshell::Invocation& inv);

}  // namespace backend
