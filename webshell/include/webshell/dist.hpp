// The page project's build output (webui's dist folder), compiled into a
// table by the generator (library webshell-dist-assets): the page the
// program embeds. Built after the page, so it always matches the build.
#pragma once

#include "webshell/assets.hpp"

namespace webshell {
const AssetTable& dist_assets();
}
