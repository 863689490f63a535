// Where a file dialog points: a file-system path, or a URL. The dialogs of
// this platform give paths; a URL is usable only when it is a "file" URL
// that names a local path (RFC 8089: "file:/p", "file:///p" or
// "file://localhost/p", percent-escapes decoded, no query or fragment).
//
// Thread safety: plain values and pure functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace files {

struct PickedPath {
  std::filesystem::path path;      // when `url` is none
  std::optional<std::string> url;  // a location the platform gave as a URL

  static PickedPath from_path(std::filesystem::path p) { return PickedPath{std::move(p), std::nullopt}; }
  static PickedPath from_url(std::string u) { return PickedPath{{}, std::move(u)}; }
};

// The local path a "file" URL names; none for another scheme, another
// host, a relative or empty path, a bad escape, an escaped NUL, a query or
// a fragment.
std::optional<std::filesystem::path> file_url_to_path(std::string_view url);

// The local path of a location: a path as it is, a URL through
// file_url_to_path.
std::optional<std::filesystem::path> local_path(const PickedPath& picked);

// The text the page is answered with: a path with every ill-formed UTF-8
// sequence replaced by U+FFFD, a URL as it is.
std::string location_text(const PickedPath& picked);


// The text of a backup file's location: a path (or a "file" URL's path)
// as location_text gives it; another URL fails with "backups to " + URL +
// " are not supported yet on this platform".
base::Result<std::string> picked_path_text(const files::PickedPath& picked);

}  // namespace files
