// The app side of the login as it ships (sorv-sdk's app_handshake) against
// the sorv-core binary: an admin app claims the core, and the admin's
// approval or denial of a quarantined app reaches that app's login.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/crypto.hpp"
#include "sorv-sdk/app.hpp"
#include "sorv-sdk/app_frame.hpp"
#include "sorv-sdk/app_login.hpp"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/frames.hpp"
#include "sorv-testing/login_fixtures.hpp"
#include "sorv-testing/deadlines.hpp"

namespace {

using sorv_test::A;
using sorv_test::CoreProcess;
using sorv_test::I;
using sorv_test::M;
using sorv_test::T;
using sorv_test::test_credential;

// A new connection to the core's socket (-1 when it cannot be made).
int connect_app(const CoreProcess& core) {
  auto fd = sdk::connect_local(core.socket_path());
  return fd.ok() ? std::move(fd).value().release() : -1;
}

// One RPC call over the admin's logged-in link: the answer's frame, once
// one with "ack" or "err" arrives among the next 20.
std::optional<cbor::CborValue> call(int fd, const char* op, const base::Id32& id_arg, int id) {
  auto request = M({{"op", T(op)}, {"args", A({cbor::CborValue::bytes(base::ByteView(id_arg))})}, {"id", I(id)}});
  if (!sdk::write_frame(fd, request).ok()) return std::nullopt;
  for (int i = 0; i < 20; i++) {
    auto f = sdk::read_frame(fd);
    if (!f.ok()) return std::nullopt;
    if (f->get("ack") || f->get("err")) return std::move(f).value();
  }
  return std::nullopt;
}

}  // namespace

TEST(SdkLogin, AdminDecidesQuarantinedApps) {
  ASSERT_GE(sodium_init(), 0);
  CoreProcess core;
  ASSERT_TRUE(core.wait_for_output("ICE off (-n)\n")) << core.output();
  int admin_fd = connect_app(core);
  ASSERT_GE(admin_fd, 0);
  sdk::ConnectOptions admin_opts;
  admin_opts.credential = test_credential(0x01);
  admin_opts.protocols = {"quorin"};
  admin_opts.admin = true;
  sdk::ClientStatus admin = sdk::app_handshake(admin_fd, "dashboard", admin_opts);
  ASSERT_TRUE(admin.ok()) << admin.error().display();
  ASSERT_TRUE(core.wait_for_output("first admin app claims the core (admin)")) << core.output();

  struct Case {
    const char* op;
    uint8_t fill;
    bool ok;
    std::string display;
  };
  for (const Case& k : {Case{"app.approve", 0x02, true, ""},
                        Case{"app.deny", 0x03, false, "sorv-core refused this app: denied by the user"}}) {
    auto cred = test_credential(k.fill);
    int fd = connect_app(core);
    ASSERT_GE(fd, 0);
    std::atomic<bool> pending{false};
    sdk::ConnectOptions opts;
    opts.credential = cred;
    opts.protocols = {"chat"};
    opts.on_status = std::make_shared<const std::function<void(const sdk::HandshakeStatus&)>>(
        [&](const sdk::HandshakeStatus& s) {
          if (s.kind == sdk::HandshakeStatus::Kind::Pending) pending = true;
        });
    std::string result = "running";
    std::thread login([&] {
      sdk::ClientStatus st = sdk::app_handshake(fd, "chat", opts);
      result = st.ok() ? "" : st.error().display();
    });
    for (const auto until = std::chrono::steady_clock::now() + sorv_test::scaled(std::chrono::seconds(30));
         !pending && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(pending.load()) << core.output();
    auto answer = call(admin_fd, k.op, base::sha256(cred->public_key()), k.fill);
    login.join();
    EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(result, k.display) << k.op;
    close(fd);
  }
  close(admin_fd);
}
