/*
 * Picks the core's socket path and the app's data folder from environment variables, and ends the
 * process without cleanup. Both lookups try their sources in a fixed order and return the first
 * that qualifies, so they always yield a path. They differ in strictness: the data folder needs
 * absolute values, the socket path does not.
 */
#include "sorv-core-services/core_location.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace app_base {

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    // These bounds apply to the first continuation byte only; some lead bytes narrow them below.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its bytes are read: E2 82 leaves
    // 2 bytes with extra = 2.
    if (s.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      // E0 80 80 fails here, since 0x80 is below the 0xA0 that E0 requires.
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += extra + 1;
  }
  return true;
}

// An absolute folder from the environment, or none.
std::optional<std::filesystem::path> absolute_dir(base::Env& env, const char* name) {
  auto value = env.variable(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

}  // namespace

std::filesystem::path core_socket_path(base::Env& env) {
  // A value that is not UTF-8 falls through to the home folder.
  if (auto socket = env.variable("SORV_SOCKET"); socket && valid_utf8(*socket)) return *socket;
  auto home = env.variable("HOME");
  if (!home) home = env.variable("USERPROFILE");
  if (home) return std::filesystem::path(*home) / ".sorv" / "core.sock";
  return "/tmp/sorv-core.sock";
}

std::filesystem::path state_dir(base::Env& env) {
  if (auto data = absolute_dir(env, "XDG_DATA_HOME")) return *data / kAppIdentifier;
  if (auto home = absolute_dir(env, "HOME")) return *home / ".local" / "share" / kAppIdentifier;
  const auto temp = absolute_dir(env, "TMPDIR").value_or("/tmp");
  return temp / "sorv-app-base";
}

void exit_after_flush(int status) {
  // _Exit need not flush stdio buffers, so this has to come first.
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace app_base
