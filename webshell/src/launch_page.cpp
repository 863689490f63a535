/*
 * Prepares what the browser is started with and holds no state between calls. Server::open_browser
 * stops when has_display says no, then has write_launch_page put a page into the folder
 * launch_folder picks, and passes that page's file_url as the --app argument. The caller owns the
 * page and deletes it once the token is used or the browser ends.
 */
#include "launch_page.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/hex.hpp"

namespace webshell::detail {

base::Status write_private_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  base::FileFailure failure;
  if (!base::replace_file(path, tmp, base::to_bytes(text), failure))
    return base::Error("cannot write " + failure.path.string() + ": " + failure.ec.message());
  return {};
}

std::string file_url(const std::filesystem::path& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "file://";
  // Bytes are read unsigned so that c >> 4 stays within 0 to 15; a space (0x20) becomes %20, and a
  // two-byte UTF-8 letter becomes two escapes.
  for (unsigned char c : path.native()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::filesystem::path launch_folder(const std::filesystem::path& state_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value falls through to state_dir, as does a folder that cannot be
  // examined.
  if (runtime && *runtime == '/') {
    std::error_code ec;
    if (std::filesystem::is_directory(runtime, ec)) return runtime;
  }
  return state_dir;
}

base::Result<std::filesystem::path> write_launch_page(const std::filesystem::path& folder,
                                                      const std::string& start_url) {
  // start_url enters the script literal unescaped, so it must hold no quote or backslash.
  const std::string text = "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
                           "<script>location.replace(\"" + start_url + "\")</script>\n";
  // Twelve random bytes give 24 hex digits, a fresh name for each launch.
  base::Bytes name_bytes = base::random_bytes(12);
  const std::filesystem::path path = folder / ("webshell-start-" + base::to_hex(name_bytes) + ".html");
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  base::FileFailure failure;
  if (!base::create_file_once(path, tmp, base::to_bytes(text), failure))
    return base::Error("cannot write " + failure.path.string() + ": " + failure.ec.message());
  return path;
}

bool has_display() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* d = std::getenv(v);
    if (d && *d) return true;
  }
  return false;
}

}  // namespace webshell::detail
