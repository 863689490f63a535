// How the browser reaches the page without the start URL on any command
// line: the start URL goes into a file of the user's alone, and the browser
// is given the address of a launch page (mode 0600) that moves on to it.
//
// Thread safety: every function may be called from any thread; files are
// replaced whole.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace webshell::detail {

// Replaces `path` with `text` through a temporary beside it; the error
// names the file that could not be written.
base::Status write_private_file(const std::filesystem::path& path, const std::string& text);

// The file:// URL of `path`: letters, digits, "-._~" and "/" as they are;
// every other byte as %XX.
std::string file_url(const std::filesystem::path& path);

// The folder of the browser's launch page: the user's runtime folder when
// there is one, else the shell's state folder.
std::filesystem::path launch_folder(const std::filesystem::path& state_dir);

// Writes a new page, mode 0600, that moves on to `start_url` as soon as it
// is opened; the browser gets its address, never the URL itself, so the
// token stays out of every process's command line.
base::Result<std::filesystem::path> write_launch_page(const std::filesystem::path& folder,
                                                      const std::string& start_url);

// Whether a display (X11 or Wayland) is there to show a browser on.
bool has_display();

}  // namespace webshell::detail
