// The reading of `quorin`'s app-id file, which any program of the user could
// have written: whatever it holds, an id comes out only for the exact text
// `quorin` writes (with or without its line break).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/hex.hpp"
#include "app_id_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto id = sorv_dashboard::parse_app_id(text);
  if (!id) return 0;
  const std::string written = base::to_hex(base::ByteView(*id));
  if (text != written && text != written + "\n") std::abort();
  return 0;
}
