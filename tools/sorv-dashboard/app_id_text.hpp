#pragma once

#include <optional>
#include <string_view>

#include "base/bytes.hpp"

namespace sorv_dashboard {

// The app id in the text of `quorin`'s app-id file: 64 lowercase hex digits,
// optionally followed by one line break; none for anything else.
std::optional<base::Id32> parse_app_id(std::string_view text);

}  // namespace sorv_dashboard
