// The `webui_log` command's reading of the page's payload: JSON text parsed
// as the shell parses it, made into the one line written to standard error.
// Whatever the page sends, the result is exactly one line: no line break, no
// carriage return and no NUL (which would end the write early and glue the
// next line to it).
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_dispatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const auto payload = nlohmann::json::parse(data, data + size, nullptr, false);
  if (payload.is_discarded()) return 0;
  const std::string line = backend::webui_log_line(payload);
  if (line.rfind("[webui:", 0) != 0) __builtin_trap();
  if (line.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) __builtin_trap();
  return 0;
}
