// The embedded page files: a table built when the program is built, one
// brotli stream (22-bit window) per file, looked up by exact path and
// decompressed only when a page asks for the file.
//
// The generator (webshell-assetgen, see webshell_add_asset_table in this
// folder's CMakeLists.txt) compiles a folder into a function that returns
// the table; the table's entries are sorted by path.
//
// Thread safety: a table is immutable; every function here may be called
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace webshell {

struct AssetEntry {
  std::string_view path;                 // begins with "/"
  std::span<const uint8_t> compressed;   // one brotli stream
};

struct AssetTable {
  std::span<const AssetEntry> entries;   // sorted by path

  // The entry of exactly this path, or null.
  const AssetEntry* find(std::string_view path) const;
};

// The serving rule: an empty path or "/" means "/index.html"; a path that
// is not in the table is tried with ".html" appended, then with
// "/index.html" appended, then "/index.html" itself. Null only when even the
// page document is missing.
const AssetEntry* resolve_asset(const AssetTable& table, std::string_view path);

// The content type chosen from the path's extension (html, js, css, json,
// svg, png, woff2, woff; anything else is "application/octet-stream").
std::string_view content_type_for(std::string_view path);

// The entry's decompressed bytes; an error when the stream is damaged.
base::Result<std::string> decompress_asset(const AssetEntry& entry);

// Compresses bytes as the generator does (quality 11, window 22): one
// brotli stream. For the generator, tests and benchmarks.
base::Result<std::string> compress_asset(std::string_view bytes);

}  // namespace webshell
