// What the file fixtures share: where temporary files go, and how a fixture
// that cannot be set up stops the test.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace sorv_test {

// $TMPDIR, or /tmp when it is unset or empty.
inline std::filesystem::path temp_root() {
  const char* env = std::getenv("TMPDIR");
  return (env != nullptr && *env != '\0') ? std::filesystem::path(env) : std::filesystem::path("/tmp");
}

// Throws with the system's text for errno: gtest reports it as the test's failure.
[[noreturn]] inline void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::error_code(errno, std::generic_category()).message());
}

}  // namespace sorv_test
