/*
 * Converts a location from a file dialog into a local path or into text for the page. A URL, when
 * present, takes precedence over the path field. file_url_to_path does the strict parsing, and
 * lossy_utf8 makes native path bytes fit for text.
 */
#include "files/picked_path.hpp"

#include "files/utf8.hpp"

namespace files {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `prefix` must be lowercase, since only the letters of `text` are folded.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> file_url_to_path(std::string_view url) {
  if (!starts_with_ignoring_case(url, "file:")) return std::nullopt;
  std::string_view rest = url.substr(5);
  // Checked before decoding, so an escaped "%3F" still yields a "?" in the path.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !starts_with_ignoring_case(host, "localhost")) return std::nullopt;
    // The test above matches only a prefix; requiring the 9 letters of "localhost" refuses
    // "localhost2" and "localhost:80".
    if (!host.empty() && host.size() != 9) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::string path;
  path.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\0') return std::nullopt;
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    // Both digits must lie inside the text, so a trailing "%4" is refused.
    if (i + 2 >= rest.size()) return std::nullopt;
    const int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%41" this is 4 * 16 + 1 = 65, the letter "A".
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    path += c;
    // Skips the two digits; the loop's own step passes the "%".
    i += 2;
  }
  return std::filesystem::path(path);
}

std::optional<std::filesystem::path> local_path(const PickedPath& picked) {
  if (picked.url) return file_url_to_path(*picked.url);
  return picked.path;
}

std::string location_text(const PickedPath& picked) {
  if (picked.url) return *picked.url;
  return lossy_utf8(picked.path.native());
}


base::Result<std::string> picked_path_text(const files::PickedPath& picked) {
  auto path = files::local_path(picked);
  // local_path gives none only for a URL, so the message has one to show.
  if (!path) return base::err("backups to " + picked.url.value_or("") + " are not supported yet on this platform");
  return files::lossy_utf8(path->native());
}

}  // namespace files
