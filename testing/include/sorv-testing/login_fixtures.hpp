// Fixtures for the app's side of the login: a socket pair, app credentials
// made from one repeated byte, vaults in a temporary folder that never touch
// the desktop keyring, a log of the login's status reports, and the login
// run on a thread of its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ed25519_sodium.hpp"
#include "sorv-keyslots/vault.hpp"
#include "sorv-sdk/app_frame.hpp"
#include "sorv-sdk/app_login.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace sorv_test {

inline base::Ed25519Seed seed_of(uint8_t fill) {
  base::Ed25519Seed s;
  std::fill(s.data(), s.data() + 32, fill);
  return s;
}

inline std::pair<sdk::UniqueFd, sdk::UniqueFd> socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {sdk::UniqueFd(fds[0]), sdk::UniqueFd(fds[1])};
}

// A stand-alone app credential made from one repeated byte.
inline std::shared_ptr<const keyslots::AppCredential> test_credential(uint8_t fill) {
  return std::make_shared<const keyslots::AppCredential>(keyslots::AppCredential::from_seed(seed_of(fill)));
}
inline std::shared_ptr<const keyslots::AppCredential> standalone_credential(uint8_t fill = 0x42) {
  return test_credential(fill);
}

// Opens (or creates) a vault with a key-file slot: tests never touch the
// desktop keyring.
inline std::shared_ptr<keyslots::AppSecrets> test_vault(const std::filesystem::path& dir, const std::string& app) {
  ::setenv("SORV_KEYSTORE", "off", 1);
  sorv_test::CaptureStderr quiet;  // the vault's "unlocked via" line
  auto vault = keyslots::open_or_create_vault_in(dir, app);
  EXPECT_TRUE(vault.ok()) << (vault.ok() ? "" : vault.error().text);
  return vault.ok() ? vault.value() : nullptr;
}

// Everything the status callback was told.
struct StatusLog {
  std::mutex m;
  std::vector<sdk::HandshakeStatus> seen;
  sdk::StatusCallback callback() {
    return std::make_shared<const std::function<void(const sdk::HandshakeStatus&)>>([this](const sdk::HandshakeStatus& s) {
      std::lock_guard lk(m);
      seen.push_back(s);
    });
  }
  std::vector<sdk::HandshakeStatus::Kind> kinds() {
    std::lock_guard lk(m);
    std::vector<sdk::HandshakeStatus::Kind> out;
    for (const auto& s : seen) out.push_back(s.kind);
    return out;
  }
};

// Runs the app's login on a thread of its own.
inline std::future<sdk::ClientStatus> start_login(int fd, std::string name, sdk::ConnectOptions options) {
  return std::async(std::launch::async, [fd, name = std::move(name), options = std::move(options)] {
    return sdk::app_handshake(fd, name, options);
  });
}

inline std::string outcome(const sdk::ClientStatus& s) { return s.ok() ? "ok" : s.error().display(); }

}  // namespace sorv_test
