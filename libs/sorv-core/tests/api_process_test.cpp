// App login end to end against the sorv-core binary: started in a temporary
// folder with -n -b -l and a unix socket, driven by the test's app client.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>

#include <functional>
#include <thread>

#include "api_fixture.h"
#include "sorv-testing/core_process.hpp"
#include "peer/rpc.h"

using namespace sorvtest;

namespace {

// The binary on a unix socket in the test's folder.
class CoreProcess : public sorv_test::CoreProcess {
 public:
  CoreProcess(const TempDir& dir, const std::vector<std::string>& extra, const std::vector<std::string>& env = {})
      : sorv_test::CoreProcess(options(dir, extra, env)), sock(dir.file("core.sock")) {}
  bool ready() { return wait_for_output("ICE off (-n)\n"); }

  std::string sock;

 private:
  static sorv_test::CoreProcessOptions options(const TempDir& dir, const std::vector<std::string>& extra,
                                               const std::vector<std::string>& env) {
    sorv_test::CoreProcessOptions o;
    o.args = {"-b", "-l", "-n", "-p", "0", "-t", "unix:" + dir.file("core.sock")};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.dir = dir.path();
    o.unix_socket = false;
    o.env = env;
    return o;
  }
};


}  // namespace

TEST(CoreLogin, ApproveAllAdmitsAtOnce) {
  TempDir dir;
  CoreProcess core(dir, {"-Q"});
  ASSERT_TRUE(core.ready()) << core.output();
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
  EXPECT_TRUE(core.wait_for_output("app auth: tool approved: approve-all (-Q)\n")) << core.output();
}

TEST(CoreLogin, QuarantineApprovalDenialAndRefusals) {
  TempDir dir;
  CoreProcess core(dir, {});
  ASSERT_TRUE(core.ready()) << core.output();
  ApiApp admin(idle, core.sock, "dashboard");
  ASSERT_EQ(admin.login({"quorin"}, true), "approved");
  ASSERT_TRUE(core.wait_for_output("app auth: dashboard approved: first admin app claims the core (admin)\n")) << core.output();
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
    EXPECT_TRUE(core.wait_for_output(k.log)) << core.output();
  }

  // The admin's approval was remembered: the app logs in at once next time.
  // Until the core has seen the old link end, the key still counts as
  // connected; that refusal is the only one waited out.
  chat.disconnect();
  std::string again;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    ApiApp chat_again(idle, core.sock, "chat");
    memcpy(chat_again.app.pk, chat.app.pk, 32);
    memcpy(chat_again.app.sk, chat.app.sk, 64);
    again = chat_again.login({"chat"});
    reason.clear();
    if (again == "denied") find_text(chat_again.last_auth, "auth.reason", &reason);
    if (reason != "this app is already connected" || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(again, "approved") << reason;
}

namespace {

// A raw link to the core's unix socket that sends what it is given and
// nothing else.
int raw_link(const std::string& path, const Bytes& first_bytes) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      send(s, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first_bytes.size())) {
    close(s);
    return -1;
  }
  return s;
}

}  // namespace

// Links that never finish their hello fill every slot but the admin's; once
// the login deadline has passed they are gone and a new app logs in.
TEST(CoreLogin, HalfHelloLinksEndAtTheDeadlineAndANewAppLogsIn) {
  TempDir dir;
  CoreProcess core(dir, {}, {"SORV_LOGIN_DEADLINE_MS=1500"});
  ASSERT_TRUE(core.ready()) << core.output();
  ApiApp admin(idle, core.sock, "dashboard");
  ASSERT_EQ(admin.login({"quorin"}, true), "approved");
  admin.subscribe();

  // The preamble and half a frame header, then silence.
  Bytes half = kPreamble;
  half.insert(half.end(), {0x20, 0x00});
  std::vector<int> links;
  for (int i = 0; i < SORV_APP_SLOTS - 1; i++) {
    int s = raw_link(core.sock, half);
    ASSERT_GE(s, 0) << i;
    links.push_back(s);
  }
  // One more finds every slot taken, and the line says by what.
  int extra = raw_link(core.sock, half);
  ASSERT_TRUE(core.wait_for_output("No vacant app connection found! (all 20 taken: 1 logged in, 0 waiting for an admin "
                            "app's approval, 19 not logged in)\n"))
      << core.output();

  ASSERT_TRUE(core.wait_for_output("App slot 19 did not log in within 1500 ms — closing it\n")) << core.output();
  ApiApp newcomer(idle, core.sock, "newcomer");
  ASSERT_EQ(newcomer.login({"chat"}), "pending");
  ASSERT_TRUE(admin.wait_signal("app.pending"));
  Bytes id = newcomer.app.app_id();
  EXPECT_EQ(admin.call("app.approve", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, id.data(), 32); }).boolean(""), 1);
  ASSERT_EQ(newcomer.wait_auth(), "approved");
  ASSERT_TRUE(newcomer.finish_ready());
  EXPECT_TRUE(newcomer.call("version").ok());
  for (int s : links) close(s);
  if (extra >= 0) close(extra);
}

// One app that opens 256 subscriptions holds only its share of the core's
// request table: it is refused past that, and another app is still served.
TEST(CoreApi, ManySubscriptionsFromOneAppLeaveOthersServed) {
  TempDir dir;
  CoreProcess core(dir, {"-Q"});
  ASSERT_TRUE(core.ready()) << core.output();
  ApiApp greedy(idle, core.sock, "greedy");
  ASSERT_EQ(greedy.login(), "approved");
  ApiApp other(idle, core.sock, "other");
  ASSERT_EQ(other.login(), "approved");

  std::vector<int> ids;
  for (int i = 0; i < 256; i++) ids.push_back(greedy.send_request("signals"));
  int refused = 0, open = 0;
  for (int id : ids) {
    Bytes f;
    ASSERT_TRUE(greedy.wait_frame([id](const Bytes& p) { return ApiApp::reply_to(p, id, true); }, &f)) << id;
    Reply r{f};
    if (r.has("sig")) {
      open++;
    } else {
      EXPECT_EQ(r.code(), 63);
      refused++;
    }
  }
  EXPECT_EQ(open, RPC_SERVER_MAX_PER_CALLER);
  EXPECT_EQ(refused, 256 - RPC_SERVER_MAX_PER_CALLER);

  for (int i = 0; i < 3; i++) {
    Reply v = other.call("version");
    EXPECT_TRUE(v.ok()) << v.code() << " " << v.msg();
  }
}

namespace {

// The answer's kind ("ack", "err", ...) when it carries exactly this id.
std::string answer_kind(const Bytes& p, const WireId& id) {
  for (const char* k : {"ack", "err", "fin", "sig"}) {
    WireId got{};
    if (wire_id_at(p, k, &got) && got == id) return k;
  }
  return "";
}

}  // namespace

// Every request with a readable id other than 0 is answered with that very
// id, whatever is wrong with it.
TEST(CoreApi, EveryRequestWithAnIdGetsAnAnswerWithThatId) {
  TempDir dir;
  CoreProcess core(dir, {"-Q"});
  ASSERT_TRUE(core.ready()) << core.output();
  ApiApp app(idle, core.sock, "asker");
  ASSERT_EQ(app.login(), "approved");

  auto text = [](std::string s) { return [s](CborEncoder* e) { cbor_encode_text_stringz(e, s.c_str()); }; };
  struct Case {
    const char* name;
    std::function<void(CborEncoder*)> op;
    WireId id;
    const char* kind;
    int code;
  };
  const Case cases[] = {
      {"op of 48 bytes", text(std::string(48, 'o')), {21, false}, "err", 63},
      {"op of 49 bytes", text(std::string(49, 'o')), {22, false}, "err", 63},
      {"op of 1000 bytes", text(std::string(1000, 'o')), {23, false}, "err", 63},
      {"id 2^63", text("version"), {1ull << 63, false}, "ack", 0},
      {"id 2^64-1", text("version"), {UINT64_MAX, false}, "ack", 0},
      {"id 2^32+5", text("version"), {(1ull << 32) + 5, false}, "ack", 0},
      {"id 2^31", text("version"), {1ull << 31, false}, "ack", 0},
      {"id -2^40", text("version"), {(1ull << 40) - 1, true}, "ack", 0},
      {"op as bytes", [](CborEncoder* e) { cbor_encode_byte_string(e, reinterpret_cast<const uint8_t*>("version"), 7); },
       {24, false}, "err", 8},
      {"op tagged", [](CborEncoder* e) { cbor_encode_tag(e, 32); cbor_encode_text_stringz(e, "version"); },
       {25, false}, "err", 8},
      {"op tagged, id 2^63", [](CborEncoder* e) { cbor_encode_tag(e, 0); cbor_encode_text_stringz(e, "version"); },
       {1ull << 63, false}, "err", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app.send_frame(request_with_op(c.op, &c.id)));
    Bytes f;
    ASSERT_TRUE(app.wait_frame([&](const Bytes& p) { return !answer_kind(p, c.id).empty(); }, &f)) << core.output();
    EXPECT_EQ(answer_kind(f, c.id), c.kind);
    if (c.code) {
      EXPECT_EQ(Reply{f}.code(), c.code);
    }
  }
  // The link is still in order.
  EXPECT_TRUE(app.call("version").ok());
}
