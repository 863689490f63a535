// The frames between page.js and the shell on the page's WebSocket.
//
// Text frames carry JSON:
//   page -> shell  {"t":"invoke","id":N,"cmd":"name","args":{...}}
//                  {"t":"invoke","id":N,"cmd":"name","headers":{...},"body":true}
//                     (the body follows as a binary frame of kind 1, id N)
//                  {"t":"event","event":"focus"|"blur"}
//                  {"t":"window","op":"close"}
//   shell -> page  {"t":"answer","id":N,"ok":true,"value":V}
//                  {"t":"answer","id":N,"ok":false,"error":"text"}
//                  {"t":"event","event":"focus-requested"}
// Binary frames: one kind byte, a big-endian 32-bit id, then the bytes:
//   kind 1 (page -> shell): the body of invocation id;
//   kind 2 (shell -> page): a message of channel id.
//
// Everything here is pure parsing and formatting of outside input; no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace webshell::detail {

inline constexpr uint8_t kBodyFrame = 1;
inline constexpr uint8_t kChannelFrame = 2;
inline constexpr size_t kBinaryHeader = 5;

struct InvokeFrame {
  uint32_t id = 0;
  std::string command;
  nlohmann::json args;                                   // object when no body
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  bool body = false;
};
struct EventFrame { std::string event; };
struct WindowOpFrame { std::string op; };

using PageFrame = std::variant<InvokeFrame, EventFrame, WindowOpFrame>;

base::Result<PageFrame> parse_text_frame(std::string_view text);

struct BinaryFrame {
  uint8_t kind = 0;
  uint32_t id = 0;
  base::ByteView payload;  // points into the parsed bytes
};
base::Result<BinaryFrame> parse_binary_frame(base::ByteView bytes);

std::string answer_ok(uint64_t id, const nlohmann::json& value);
std::string answer_fail(uint64_t id, std::string_view error);
std::string event_frame(std::string_view event);
std::string binary_frame(uint8_t kind, uint32_t id, base::ByteView payload);

}  // namespace webshell::detail
