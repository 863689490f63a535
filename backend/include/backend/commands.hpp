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

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "sorv-app-base/bridge.hpp"
#include "webshell/shell.hpp"

namespace backend {

// True for the names this dispatcher answers.
bool claims(std::string_view command);

// The shell's command handler.
bool invoke_handler(webshell::Invocation& inv);

// The RPC commands live beside the bridge they feed.
using app_base::rpc_init;
using app_base::rpc_send;

// "[webui:<level>] <msg>[ <args...>]": level "log" unless a text, msg
// empty unless a text, each argument a string as it is or compact JSON.
std::string webui_log_line(const nlohmann::json& payload);
// Writes the line (and a line break) to standard error; a raw body is
// refused with "webui_log expects JSON payload, got raw bytes".
base::Status webui_log(const std::optional<base::Bytes>& body, const nlohmann::json& payload);

}  // namespace backend
