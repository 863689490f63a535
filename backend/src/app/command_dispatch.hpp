// The desktop commands' dispatcher as the backend's own tests and fuzz
// targets reach it: which names it answers, and the page's console lines
// it writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/commands.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "sorv-app-base/bridge.hpp"

namespace backend {

// True for the names this dispatcher answers.
bool claims(std::string_view command);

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
