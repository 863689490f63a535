// An ICE description from a peer's offer or answer.
#include <cstddef>
#include <cstdint>

#include "ice/description.hpp"

// Parses the input and, if accepted, formats it and traps when the result no longer parses, unless
// that text has outgrown kMaxDescription.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ice::Description d;
  if (ice::parse_description(reinterpret_cast<const char*>(data), size, &d)) {
    std::string text = ice::format_description(d);
    ice::Description again;
    if (!ice::parse_description(text.data(), text.size(), &again) && text.size() <= ice::kMaxDescription)
      __builtin_trap();
  }
  return 0;
}
