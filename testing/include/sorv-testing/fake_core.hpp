// A scripted stand-in for the core's end of the login, over one end of a
// socket pair: it speaks the raw frames one message at a time as the test
// scripts them, so tests can send answers a real core never sends.
//
// Thread safety: driven by one test thread; the app runs on another.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/crypto.hpp"
#include "base/ed25519_sodium.hpp"
#include "sorv-sdk/app_frame.hpp"
#include "sorv-sdk/app_login.hpp"
#include "sorv-testing/frames.hpp"
#include "sorv-testing/login_fixtures.hpp"

namespace sorv_test {

class FakeCore;
inline bool send_all_for_test(FakeCore& c, const base::Bytes& bytes);

// The core's end, one message at a time, as the test scripts it.
class FakeCore {
 public:
  FakeCore(sdk::UniqueFd fd, uint8_t seed_fill = 0x77)
      : fd_(std::move(fd)), seed_(seed_of(seed_fill)) {
    key_ = base::ed25519_public_from_seed(seed_);
    base::random_fill(nonce_.data(), nonce_.size());
  }

  // The preamble and the app's hello.
  void read_hello() {
    uint8_t pre[3];
    ASSERT_TRUE(sdk::recv_exact(fd_.get(), pre, 3).ok());
    ASSERT_EQ(base::Bytes(pre, pre + 3), base::Bytes({0x53, 0x2E, 0x2A}));
    auto hello = sdk::read_frame(fd_.get());
    ASSERT_TRUE(hello.ok());
    const auto* body = hello->get("hello");
    ASSERT_NE(body, nullptr);
    app_key_ = sdk::frame_bytes32(*body, "pubkey").value();
    app_nonce_ = sdk::frame_bytes32(*body, "nonce").value();
    name_ = *body->get("name")->as_text();
  }
  void send_hello() { send(M({{"hello", M({{"pubkey", sdk::CborValue::bytes(key_)}, {"nonce", sdk::CborValue::bytes(nonce_)}})}})); }
  // The app's auth message; checks its signature.
  sdk::CborValue read_auth() {
    auto auth = sdk::read_frame(fd_.get());
    EXPECT_TRUE(auth.ok());
    if (!auth.ok()) return sdk::CborValue();
    auto sig = sdk::frame_sig64(*auth->get("auth"));
    EXPECT_TRUE(sig.ok());
    auto digest = sdk::handshake::transcript_digest(sdk::handshake::kAppContext, nonce_, app_nonce_, key_, app_key_, name_);
    EXPECT_TRUE(base::ed25519_verify(app_key_, digest, *sig));
    return std::move(auth.value());
  }
  sdk::CborValue answer(const char* status, std::optional<std::string> reason = std::nullopt, bool signed_ = true) {
    sdk::CborValue::Map body;
    body.emplace_back(T("status"), T(status));
    body.emplace_back(T("appId"), sdk::CborValue::bytes(base::sha256(app_key_)));
    if (signed_) body.emplace_back(T("sig"), sdk::CborValue::bytes(core_signature()));
    if (reason) body.emplace_back(T("reason"), sdk::CborValue::text(*reason));
    return M({{"auth", sdk::CborValue::map(std::move(body))}});
  }
  base::Ed25519Signature core_signature() const {
    auto digest = sdk::handshake::transcript_digest(sdk::handshake::kCoreContext, nonce_, app_nonce_, key_, app_key_, name_);
    return base::ed25519_sign(seed_, digest);
  }
  static sdk::CborValue ready() { return M({{"type", T("signal")}, {"signal", T("ready")}}); }
  void send(const sdk::CborValue& frame) { ASSERT_TRUE(sdk::write_frame(fd_.get(), frame).ok()); }
  std::optional<sdk::CborValue> read() {
    auto f = sdk::read_frame(fd_.get());
    if (!f.ok()) return std::nullopt;
    return std::move(f.value());
  }
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

  base::Id32 key_{};
  base::Id32 nonce_{};
  base::Id32 app_key_{};
  base::Id32 app_nonce_{};
  std::string name_;

 private:
  sdk::UniqueFd fd_;
  base::Ed25519Seed seed_;
};

inline bool send_all_for_test(FakeCore& c, const base::Bytes& bytes) { return sdk::send_all(c.fd(), bytes).ok(); }

}  // namespace sorv_test
