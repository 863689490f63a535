// Lowercase hexadecimal, the one textual form of byte strings (identifiers
// are shown as 64 lowercase hex characters).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace base {

std::string to_hex(ByteView bytes);
// Accepts upper and lower case; nullopt on odd length or a non-hex digit.
std::optional<Bytes> from_hex(std::string_view text);
// True when `text` is non-empty-or-empty lowercase hex of even length.
bool is_lower_hex(std::string_view text);

}  // namespace base
