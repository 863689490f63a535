// App login end to end against the sorv-core binary: started in a temporary
// folder with -n -b -l and a unix socket, driven by the test's app client.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>

#include <thread>

#include "api_fixture.h"
#include "core_binary.h"

using namespace sorvtest;

namespace {

// The binary on a unix socket in the test's folder.
class CoreProcess : public CoreBinary {
 public:
  CoreProcess(const TempDir& dir, const std::vector<std::string>& extra)
      : CoreBinary(with(extra, dir.file("core.sock")), dir.path()), sock(dir.file("core.sock")) {}
  bool ready() { return wait_for("ICE off (-n)\n"); }

  std::string sock;

 private:
  static std::vector<std::string> with(const std::vector<std::string>& extra, const std::string& sock) {
    std::vector<std::string> args = {"-b", "-l", "-n", "-p", "0", "-t", "unix:" + sock};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

// The app waits on its socket while the core runs in its own process.
void idle() {
  pollfd none{-1, 0, 0};
  poll(&none, 0, 2);
}

}  // namespace

TEST(CoreLogin, ApproveAllAdmitsAtOnce) {
  TempDir dir;
  CoreProcess core(dir, {"-Q"});
  ASSERT_TRUE(core.ready()) << core.text;
  ApiApp app(idle, core.sock, "tool");
  ASSERT_EQ(app.login({"quorin"}, false), "approved");
  EXPECT_TRUE(app.app.core_sig_valid(app.last_auth));
  Reply v = app.call("version");
  Bytes want = {0x6F};
  for (char ch : std::string("v0.2.0-45-g1556")) want.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(v.data(), want);
  Reply m = app.call("methods");
  EXPECT_EQ(m.code(), 403);
  EXPECT_EQ(m.msg(), "Admin permission required");
  EXPECT_TRUE(core.wait_for("app auth: tool approved: approve-all (-Q)\n")) << core.text;
}

TEST(CoreLogin, QuarantineApprovalDenialAndRefusals) {
  TempDir dir;
  CoreProcess core(dir, {});
  ASSERT_TRUE(core.ready()) << core.text;
  ApiApp admin(idle, core.sock, "dashboard");
  ASSERT_EQ(admin.login({"quorin"}, true), "approved");
  ASSERT_TRUE(core.wait_for("app auth: dashboard approved: first admin app claims the core (admin)\n")) << core.text;
  admin.subscribe();

  // Approved by the admin app.
  ApiApp chat(idle, core.sock, "chat");
  ASSERT_EQ(chat.login({"chat"}), "pending");
  EXPECT_TRUE(chat.app.core_sig_valid(chat.last_auth));
  ASSERT_TRUE(admin.wait_signal("app.pending"));
  Bytes chat_id = chat.app.app_id();
  EXPECT_EQ(admin.call("app.approve", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, chat_id.data(), 32); }).boolean(""), 1);
  ASSERT_EQ(chat.wait_auth(), "approved");
  ASSERT_TRUE(chat.finish_ready());
  EXPECT_TRUE(chat.call("version").ok());

  // The same key again while it is connected.
  ApiApp twin(idle, core.sock, "chat");
  memcpy(twin.app.pk, chat.app.pk, 32);
  memcpy(twin.app.sk, chat.app.sk, 64);
  ASSERT_EQ(twin.login({"chat"}), "denied");
  std::string reason;
  find_text(twin.last_auth, "auth.reason", &reason);
  EXPECT_EQ(reason, "this app is already connected");

  // Denied by the admin app, and at every later login.
  ApiApp rogue(idle, core.sock, "rogue");
  ASSERT_EQ(rogue.login({"chat"}), "pending");
  ASSERT_TRUE(admin.wait_signal("app.pending"));
  Bytes rogue_id = rogue.app.app_id();
  EXPECT_EQ(admin.call("app.deny", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, rogue_id.data(), 32); }).boolean(""), 1);
  ASSERT_EQ(rogue.wait_auth(), "denied");
  find_text(rogue.last_auth, "auth.reason", &reason);
  EXPECT_EQ(reason, "denied by the user");
  rogue.disconnect();
  ApiApp rogue_again(idle, core.sock, "rogue");
  memcpy(rogue_again.app.pk, rogue.app.pk, 32);
  memcpy(rogue_again.app.sk, rogue.app.sk, 64);
  ASSERT_EQ(rogue_again.login({"chat"}), "denied");
  find_text(rogue_again.last_auth, "auth.reason", &reason);
  EXPECT_EQ(reason, "denied by the user");

  // Malformed logins: the core closes the link without an answer.
  struct Case {
    std::string name;
    std::vector<std::string> protocols;
    std::string log;
  };
  const std::vector<Case> refusals = {
      {std::string(32, 'n'), {"chat"}, "app name must be 1..31 bytes"},
      {"three", {"a", "b", "c"}, "app auth: three: at most 2 protocols of 1..10 bytes\n"},
      {"longproto", {"elevenbytes"}, "app auth: longproto: at most 2 protocols of 1..10 bytes\n"},
  };
  for (const auto& k : refusals) {
    ApiApp bad(idle, core.sock, k.name);
    EXPECT_EQ(bad.login(k.protocols), "") << k.log;
    EXPECT_TRUE(bad.wait_closed()) << k.log;
    EXPECT_TRUE(core.wait_for(k.log)) << core.text;
  }

  // The admin's approval was remembered: the app logs in at once next time.
  chat.disconnect();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ApiApp chat_again(idle, core.sock, "chat");
  memcpy(chat_again.app.pk, chat.app.pk, 32);
  memcpy(chat_again.app.sk, chat.app.sk, 64);
  EXPECT_EQ(chat_again.login({"chat"}), "approved");
}
