// The page files of webui/placeholder/, compiled into a table (library
// webshell-placeholder-assets): what the program embeds until the page
// project's build output takes its place.
#pragma once

#include "webshell/assets.hpp"

namespace webshell {
const AssetTable& placeholder_assets();
}
