// Unicode white space (the White_Space property) over UTF-8 text, for input
// people type: recovery phrases and pasted keys.
#pragma once

#include <string_view>
#include <vector>

namespace kek::text_util {

// Removes White_Space characters at both ends.
std::string_view trim_white_space(std::string_view s);
// Splits at runs of White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace kek::text_util
