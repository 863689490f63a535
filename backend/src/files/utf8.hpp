// Paths as text: a file-system path is bytes, the page wants UTF-8.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace files {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one per
// maximal ill-formed subpart; well-formed text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

}  // namespace files
