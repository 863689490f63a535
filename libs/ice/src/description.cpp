/*
 * Turns the text form of an ICE description into a Description and back. Parsing walks the buffer
 * line by line, keeps the lines it knows and skips the rest; formatting writes the fields in a
 * fixed order, each line ended by CR LF.
 */
#include "ice/description.hpp"

#include <cstring>

namespace ice {

namespace {

bool starts_with(const std::string& line, const char* prefix) {
  return line.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

// On false, out may still hold what was read before the refusal.
bool parse_description(const char* text, size_t len, Description* out) {
  *out = Description{};
  if (!text || len > kMaxDescription) return false;
  if (memchr(text, '\0', len)) return false;
  size_t pos = 0;
  while (pos < len) {
    const char* nl = static_cast<const char*>(memchr(text + pos, '\n', len - pos));
    size_t end = nl ? static_cast<size_t>(nl - text) : len;
    std::string line(text + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = nl ? end + 1 : len;
    if (starts_with(line, "a=ice-ufrag:")) {
      out->ufrag = line.substr(12);
    } else if (starts_with(line, "a=ice-pwd:")) {
      out->pwd = line.substr(10);
    } else if (starts_with(line, "a=candidate:")) {
      // Tested before the push, so kMaxCandidates lines pass and one more refuses the whole text.
      if (out->candidates.size() == kMaxCandidates) return false;
      // Kept with its prefix, since format_description writes candidates back verbatim.
      out->candidates.push_back(std::move(line));
    } else if (line == "a=end-of-candidates") {
      out->end_of_candidates = true;
    }
  }
  return !out->ufrag.empty() && !out->pwd.empty();
}

std::string format_description(const Description& d) {
  std::string s;
  s += "a=ice-ufrag:" + d.ufrag + "\r\n";
  s += "a=ice-pwd:" + d.pwd + "\r\n";
  for (const std::string& c : d.candidates) s += c + "\r\n";
  if (d.end_of_candidates) s += "a=end-of-candidates\r\n";
  s += "a=ice-options:ice2\r\n";
  return s;
}

}  // namespace ice
