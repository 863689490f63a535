/*
 * Decodes an app id strictly, checking the text's form before its bytes.
 */
#include <algorithm>

#include "base/hex.hpp"
#include "app_id_text.hpp"

namespace sorv_dashboard {

std::optional<base::Id32> parse_app_id(std::string_view text) {
  // Only one line break goes: 64 digits and two breaks leave 65 characters, refused below.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.size() != 64 || !base::is_lower_hex(text)) return std::nullopt;
  auto raw = base::from_hex(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  base::Id32 id;
  std::copy(raw->begin(), raw->end(), id.begin());
  return id;
}

}  // namespace sorv_dashboard
