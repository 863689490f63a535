/*
 * Plays the app's side of the login against the core and checks the answers, the log lines and the
 * resulting states. A login runs in a fixed order: preamble and hello, the core's hello, the app's
 * auth, then an answer of approved, pending or denied. Link runs one core end in memory, MultiLink
 * runs several slots of one core over fake sockets to test what is remembered between logins, and
 * the last test uses a real socket pair with the core on its own thread. Answers are checked by
 * position, with the core's hello at index 0.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "app/api.h"
#include "sorv-core/app_auth.h"
#include "store/host_key.h"
#include "app/login.h"
#include "test_util.h"

using sorvtest::Bytes;
using sorvtest::TestApp;

namespace {

// Drives one core end (sorv_app_auth) with a libsodium app.
struct Link {
  sorv_app_auth* auth;
  TestApp app;
  std::vector<Bytes> received;  // payloads from the core, in order

  explicit Link(unsigned flags = 0, const uint8_t* seed = nullptr) : auth(sorv_app_auth_new(seed, flags)) {}
  ~Link() { sorv_app_auth_free(auth); }
  // The destructor frees auth, so a copied Link would free it twice.
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Feeds the core, then drains all it has to say and appends each payload to received. The output
  // buffer is local, so nothing is carried over to the next call. The result is the feed's own: 0
  // while the link is open, 1 once it is closed. Empty input is useful too, to collect output that
  // an approve or deny call produced.
  int send(const Bytes& bytes) {
    int r = sorv_app_auth_feed(auth, bytes.data(), bytes.size());
    Bytes out(sorv_app_auth_output_size(auth));
    sorv_app_auth_take_output(auth, out.data(), out.size());
    for (auto& p : sorvtest::split_frames(out)) received.push_back(p);
    return r;
  }
  int send_frame(const Bytes& payload) { return send(sorvtest::frame(payload)); }

  // Preamble and hello; reads the core's hello.
  bool hello() {
    // Preamble and hello go in as one buffer, so the core has to find the frame behind the
    // preamble within a single feed. The answer becomes received[0], and answers to auth therefore
    // start at index 1.
    Bytes b = sorvtest::kPreamble;
    Bytes f = sorvtest::frame(app.hello());
    b.insert(b.end(), f.begin(), f.end());
    if (send(b) != 0 || received.empty()) return false;
    return app.read_core_hello(received.back());
  }

  std::string status_of(size_t i) const {
    // at() throws on a missing answer, so a test that got fewer frames than expected fails and
    // does not read past the end.
    std::string s;
    sorvtest::find_text(received.at(i), "auth.status", &s);
    return s;
  }
  bool is_ready_signal(size_t i) const {
    std::string type, sig;
    return sorvtest::find_text(received.at(i), "type", &type) && type == "signal" &&
           sorvtest::find_text(received.at(i), "signal", &sig) && sig == "ready";
  }
  std::string log() const { return sorv_app_auth_log(auth); }
};

}  // namespace

TEST(Login, ApprovedAppGetsSignedAnswerReadyAndThenRpc) {
  Link l(SORV_APP_AUTH_APPROVE_ALL);
  ASSERT_NE(l.auth, nullptr);
  ASSERT_TRUE(l.hello());
  uint8_t host_id[32];
  sorv_app_auth_host_id(l.auth, host_id);
  // The key the app read from the hello must be the host identity the core reports for itself.
  EXPECT_EQ(l.app.core_key, Bytes(host_id, host_id + 32));
  EXPECT_EQ(sorv_app_auth_state(l.auth), SORV_APP_AUTH_AWAIT_AUTH);

  ASSERT_EQ(l.send_frame(l.app.auth()), 0);
  // The core's hello, the signed answer and the ready signal: approval sends the last two within
  // the same feed.
  ASSERT_EQ(l.received.size(), 3u);
  EXPECT_EQ(l.status_of(1), "approved");
  EXPECT_TRUE(l.app.core_sig_valid(l.received[1]));
  Bytes app_id;
  ASSERT_TRUE(sorvtest::find_bytes(l.received[1], "auth.appId", &app_id));
  EXPECT_EQ(app_id, l.app.app_id());
  EXPECT_TRUE(l.is_ready_signal(2));
  EXPECT_EQ(sorv_app_auth_state(l.auth), SORV_APP_AUTH_READY);
  EXPECT_EQ(l.log(), "app auth: testapp approved: approve-all (-Q)\n");

  // The app's own ready frame is counted but gets no answer, which is why the RPC answer below is
  // the fourth payload.
  ASSERT_EQ(l.send_frame(sorvtest::ready_frame_payload()), 0);
  EXPECT_EQ(sorv_app_auth_ready_count(l.auth), 1u);

  // After login, frames are RPC: a signals subscription answers ["ok"].
  ASSERT_EQ(l.send_frame(sorvtest::cbor_map([](sorv_cbor_writer& w) {
              sorv_cbor_writer_put_text(&w, "op", "signals");
              sorv_cbor_writer_put_int(&w, "id", 4);
            })),
            0);
  ASSERT_EQ(l.received.size(), 4u);
  // CBOR with open-ended containers: 0xBF opens the map, 0x9F the array, and each 0xFF closes the
  // innermost one. The 0x04 after "sig" equals the id sent in the request.
  EXPECT_EQ(l.received[3], (Bytes{0xBF, 0x64, 'd', 'a', 't', 'a', 0x9F, 0x62, 'o', 'k', 0xFF, 0x63, 's', 'i', 'g', 0x04, 0xFF}));
}

TEST(Login, InProcessNoteAndApproveAllWins) {
  {
    Link l(SORV_APP_AUTH_INPROC);
    ASSERT_TRUE(l.hello());
    l.send_frame(l.app.auth());
    EXPECT_EQ(l.log(), "app auth: testapp approved: in-process host\n");
  }
  {
    // Either flag alone would approve, so the log line shows which one is looked at first. The
    // "(admin)" ending comes from the permission asked for in auth, not from the flags.
    Link l(SORV_APP_AUTH_INPROC | SORV_APP_AUTH_APPROVE_ALL);
    ASSERT_TRUE(l.hello());
    l.send_frame(l.app.auth({"quorin"}, true));
    EXPECT_EQ(l.log(), "app auth: testapp approved: approve-all (-Q) (admin)\n");
  }
}

TEST(Login, PendingThenAdminDecides) {
  for (bool approve : {true, false}) {
    Link l;
    ASSERT_TRUE(l.hello());
    ASSERT_EQ(l.send_frame(l.app.auth()), 0);
    ASSERT_EQ(l.received.size(), 2u);
    EXPECT_EQ(l.status_of(1), "pending");
    EXPECT_TRUE(l.app.core_sig_valid(l.received[1]));  // verified before waiting
    EXPECT_EQ(sorv_app_auth_state(l.auth), SORV_APP_AUTH_PENDING);
    EXPECT_EQ(l.log(), "app auth: testapp is quarantined until an admin app approves it\n");
    // Frames while pending are ignored.
    EXPECT_EQ(l.send_frame(sorvtest::ready_frame_payload()), 0);
    EXPECT_EQ(l.received.size(), 2u);

    if (approve) {
      ASSERT_EQ(sorv_app_auth_approve(l.auth), 0);
    } else {
      ASSERT_EQ(sorv_app_auth_deny(l.auth), 0);
    }
    // The decision was made outside a feed, so an empty one is needed to fetch the answer it left
    // in the output.
    l.send({});
    if (approve) {
      // Hello, pending, approved, ready. A denial ends one earlier, because no ready signal
      // follows it.
      ASSERT_EQ(l.received.size(), 4u);
      EXPECT_EQ(l.status_of(2), "approved");
      Bytes sig;
      // The signature already went out with the pending answer; the later verdict carries none.
      EXPECT_FALSE(sorvtest::find_bytes(l.received[2], "auth.sig", &sig));
      EXPECT_TRUE(l.is_ready_signal(3));
      EXPECT_EQ(sorv_app_auth_state(l.auth), SORV_APP_AUTH_READY);
    } else {
      ASSERT_EQ(l.received.size(), 3u);
      EXPECT_EQ(l.status_of(2), "denied");
      std::string reason;
      sorvtest::find_text(l.received[2], "auth.reason", &reason);
      EXPECT_EQ(reason, "denied by the user");
      EXPECT_EQ(sorv_app_auth_state(l.auth), SORV_APP_AUTH_DENIED);
    }
    // A decision is taken once: approving again fails after an approval just as it does after a
    // denial.
    EXPECT_EQ(sorv_app_auth_approve(l.auth), -1);
  }
}

TEST(Login, FirstAdminAppClaimsTheCore) {
  Link l;
  ASSERT_TRUE(l.hello());
  // No flag is set here, and without the admin permission the same app would be left pending.
  l.send_frame(l.app.auth({"quorin", "extra"}, true));
  ASSERT_GE(l.received.size(), 2u);
  EXPECT_EQ(l.status_of(1), "approved");
  EXPECT_EQ(l.log(), "app auth: testapp approved: first admin app claims the core (admin)\n");
}

TEST(Login, MalformedLoginsCloseTheLink) {
  // Each case spoils one step. With auth null the hello itself must be refused; otherwise the
  // hello must pass and the auth be refused.
  struct Case {
    const char* name;
    std::function<Bytes(TestApp&)> hello;  // null: the valid hello
    std::function<Bytes(TestApp&)> auth;   // null: not sent
    std::string log;
  };
  // The name is captured by value because the returned function runs long after this call's
  // parameter is gone. It is set on the app before the hello is built. The limit is 31 bytes, so
  // 32 is the shortest name that is too long.
  auto hello_named = [](std::string name) {
    return [name](TestApp& a) {
      a.name = name;
      return a.hello();
    };
  };
  const std::vector<Case> cases = {
      {"name 32", hello_named(std::string(32, 'n')), nullptr, "app auth: slot 0: app name must be 1..31 bytes\n"},
      {"name empty", hello_named(""), nullptr, "app auth: slot 0: app name must be 1..31 bytes\n"},
      {"no hello",
       [](TestApp&) { return sorvtest::cbor_map([](sorv_cbor_writer& w) { sorv_cbor_writer_put_int(&w, "hi", 1); }); }, nullptr,
       "app auth: slot 0: expected hello { pubkey, nonce, name }\n"},
      {"short key",
       [](TestApp& a) {
         // All three fields are present, but the key has 31 bytes where 32 are needed. A field of
         // the wrong size gets the same log line as a missing one.
         return sorvtest::cbor_map([&](sorv_cbor_writer& w) {
           sorv_cbor_writer_begin_map(&w, "hello");
           sorv_cbor_writer_put_bytes(&w, "pubkey", a.pk, 31);
           sorv_cbor_writer_put_bytes(&w, "nonce", a.nonce, 32);
           sorv_cbor_writer_put_text(&w, "name", "x");
           sorv_cbor_writer_end(&w);
         });
       },
       nullptr, "app auth: slot 0: expected hello { pubkey, nonce, name }\n"},
      {"three protocols", nullptr, [](TestApp& a) { return a.auth({"a", "b", "c"}); },
       "app auth: testapp: at most 2 protocols of 1..10 bytes\n"},
      {"protocol 11", nullptr, [](TestApp& a) { return a.auth({std::string(11, 'p')}); },
       "app auth: testapp: at most 2 protocols of 1..10 bytes\n"},
      {"empty protocol", nullptr, [](TestApp& a) { return a.auth({""}); },
       "app auth: testapp: at most 2 protocols of 1..10 bytes\n"},
      {"bad signature", nullptr, [](TestApp& a) { return a.auth({"quorin"}, false, true); },
       "app auth: slot 0 (testapp): bad signature\n"},
      {"no sig",
       [](TestApp& a) { return a.hello(); },
       [](TestApp&) {
         // An auth map without a signature is refused for its form, with a different line from the
         // one for a signature that does not verify.
         return sorvtest::cbor_map([](sorv_cbor_writer& w) {
           sorv_cbor_writer_begin_map(&w, "auth");
           sorv_cbor_writer_end(&w);
         });
       },
       "app auth: slot 0: expected auth { sig }\n"},
  };
  for (const auto& c : cases) {
    Link l;
    Bytes b = sorvtest::kPreamble;
    Bytes f = sorvtest::frame(c.hello ? c.hello(l.app) : l.app.hello());
    b.insert(b.end(), f.begin(), f.end());
    int r = l.send(b);
    // Without an auth step, r still holds the result of the hello, so the checks below serve both
    // kinds of case.
    if (c.auth) {
      ASSERT_EQ(r, 0) << c.name;
      ASSERT_TRUE(l.app.read_core_hello(l.received.back())) << c.name;
      r = l.send_frame(c.auth(l.app));
    }
    EXPECT_EQ(r, 1) << c.name;
    EXPECT_EQ(sorv_app_auth_state(l.auth), SORV_APP_AUTH_CLOSED) << c.name;
    EXPECT_EQ(l.log(), c.log) << c.name;
    // Closed is final: one more byte is refused too and does not start a new login.
    EXPECT_EQ(l.send({0x00}), 1) << c.name;
  }
}

TEST(Login, ProtocolsNotAnArrayCountAsNone) {
  Link l(SORV_APP_AUTH_APPROVE_ALL);
  ASSERT_TRUE(l.hello());
  // The auth frame is built by hand because TestApp's auth takes a list of protocols, and here the
  // field must be plain text. The signature has to be good, or the login would fail before showing
  // how the odd fields are treated.
  Bytes d = l.app.digest("sorv-app-auth-v1");
  uint8_t sig[64];
  crypto_sign_detached(sig, nullptr, d.data(), d.size(), l.app.sk);
  ASSERT_EQ(l.send_frame(sorvtest::cbor_map([&](sorv_cbor_writer& w) {
              sorv_cbor_writer_begin_map(&w, "auth");
              sorv_cbor_writer_put_bytes(&w, "sig", sig, 64);
              sorv_cbor_writer_end(&w);
              sorv_cbor_writer_put_text(&w, "protocols", "quorin");
              sorv_cbor_writer_put_text(&w, "permissions", "admin");
            })),
            0);
  EXPECT_EQ(l.status_of(1), "approved");
  // The log has no "(admin)" ending: permissions given as text grant nothing, and like the
  // protocols they do not spoil the login.
  EXPECT_EQ(l.log(), "app auth: testapp approved: approve-all (-Q)\n");
}

namespace {
// Takes the place of the socket calls. Reads report EAGAIN, so input reaches the core only through
// sorv_app_frame_parse; writes accept everything and are kept per socket number, so no answer is
// ever cut short.
struct Sink {
  static inline std::map<int, Bytes> out;
  static ssize_t read(sorv_core_ctx*, int, void*, size_t) {
    errno = EAGAIN;
    return -1;
  }
  static ssize_t write(sorv_core_ctx*, int sock, const void* d, size_t n) {
    auto* p = static_cast<const uint8_t*>(d);
    out[sock].insert(out[sock].end(), p, p + n);
    return static_cast<ssize_t>(n);
  }
  static void close(sorv_core_ctx*, int) {}
};

// Several links into one core, each slot a fake socket number.
struct MultiLink : ::testing::Test {
  sorvtest::TestCore t;
  static inline const sorv_app_transport_ops ops = {SORV_TRANSPORT_CUSTOM, nullptr, nullptr, Sink::read, Sink::write,
                                                    Sink::close, nullptr};
  void SetUp() override {
    // The map is static and outlives a single test, so frames from an earlier one have to go
    // first.
    Sink::out.clear();
    uint8_t seed[32] = {5};
    sorv_core_set_host_seed(t.core, seed);
    sorv_api_init(t.core);
    ASSERT_EQ(sorv_app_transport_add_ops(t.core, &ops, ""), 0);
  }
  // Connects on `slot` and logs in; returns the core's auth answer.
  Bytes login(int slot, TestApp& app, const std::vector<std::string>& protocols = {"quorin"}, bool admin = false) {
    EXPECT_EQ(sorv_app_slot_take(t.core, 100 + slot, 0), slot);
    Sink::out[100 + slot].clear();
    Bytes b = sorvtest::kPreamble;
    Bytes f = sorvtest::frame(app.hello());
    b.insert(b.end(), f.begin(), f.end());
    sorv_app_frame_parse(t.core, slot, b.data(), static_cast<uint32_t>(b.size()));
    auto frames = sorvtest::split_frames(Sink::out[100 + slot]);
    if (frames.empty() || !app.read_core_hello(frames.back())) return {};
    Bytes a = sorvtest::frame(app.auth(protocols, admin));
    sorv_app_frame_parse(t.core, slot, a.data(), static_cast<uint32_t>(a.size()));
    // Output piles up in the sink, so the whole of it is split again and the hello is still in
    // front.
    frames = sorvtest::split_frames(Sink::out[100 + slot]);
    return frames.size() >= 2 ? frames[1] : Bytes{};
  }
  static std::string text(const Bytes& doc, const char* path) {
    std::string s;
    sorvtest::find_text(doc, path, &s);
    return s;
  }
};

}  // namespace

TEST_F(MultiLink, SameAppTwiceIsDeniedAndLeavingRemovesTheService) {
  // With everything approved, the denial below can only come from the app being connected already.
  t.core->approve_all_apps = 1;
  TestApp app;
  EXPECT_EQ(text(login(0, app), "auth.status"), "approved");
  // The same TestApp has the same key and so the same app id, which is how the core recognises it
  // on another slot.
  Bytes second = login(1, app);
  EXPECT_EQ(text(second, "auth.status"), "denied");
  EXPECT_EQ(text(second, "auth.reason"), "this app is already connected");
  EXPECT_TRUE(app.core_sig_valid(second));
  EXPECT_EQ(t.core->app->logins[1].state, SORV_LOGIN_DENIED);

  // The first app's link closes: its service is removed.
  ASSERT_NE(sorv_service_find(t.core, app.app_id().data()), nullptr);
  sorv_app_slot_close(t.core, 0);
  EXPECT_EQ(sorv_service_find(t.core, app.app_id().data()), nullptr);
  // The slot is back at the start of the login, ready for the next app.
  EXPECT_EQ(t.core->app->logins[0].state, SORV_LOGIN_AWAIT_HELLO);
}

TEST_F(MultiLink, RememberedDecisions) {
  TestApp admin, known, denied;
  // The admin stays on slot 0 for the whole test. The core is claimed from here on, so a later
  // request for admin rights has to wait for a decision.
  EXPECT_EQ(text(login(0, admin, {"quorin"}, true), "auth.status"), "approved");  // first admin

  // An approved app comes back: admitted at once, with no log line.
  EXPECT_EQ(text(login(1, known), "auth.status"), "pending");
  ASSERT_EQ(sorv_service_approve(t.core, known.app_id().data()), 0);
  sorv_app_slot_close(t.core, 1);
  // Drops what was printed so far, so the empty-output check covers only the returning app's
  // login.
  t.take();
  EXPECT_EQ(text(login(1, known), "auth.status"), "approved");
  EXPECT_EQ(t.out, "");
  sorv_app_slot_close(t.core, 1);

  struct Case {
    const char* name;
    std::vector<std::string> protocols;
    bool admin;
    const char* status;
  };
  // The request must match what was approved: asking for fewer protocols waits just as asking for
  // others does. The matching case comes last on purpose, since it shows that three pending logins
  // did not overwrite the remembered approval.
  const std::vector<Case> cases = {
      {"other protocol", {"other"}, false, "pending"},
      {"fewer protocols", {}, false, "pending"},
      {"admin not granted", {"quorin"}, true, "pending"},
      {"same as approved", {"quorin"}, false, "approved"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(login(1, known, c.protocols, c.admin), "auth.status"), c.status) << c.name;
    sorv_app_slot_close(t.core, 1);
  }

  // A denied app stays denied at every later login.
  EXPECT_EQ(text(login(1, denied), "auth.status"), "pending");
  ASSERT_EQ(sorv_service_deny(t.core, denied.app_id().data()), 0);
  sorv_app_slot_close(t.core, 1);
  // Two rounds, because the first refused login must not use up the remembered denial.
  for (int i = 0; i < 2; i++) {
    Bytes again = login(1, denied);
    EXPECT_EQ(text(again, "auth.status"), "denied");
    EXPECT_EQ(text(again, "auth.reason"), "denied by the user");
    EXPECT_TRUE(denied.core_sig_valid(again));
    sorv_app_slot_close(t.core, 1);
  }
  // A remembered denial is not turned round by a later approve, which reports -1.
  EXPECT_EQ(sorv_service_approve(t.core, denied.app_id().data()), -1);
}

// The blocking helper over a real socket pair, as an app-side test uses it.
TEST(Login, ServeFdOverASocketPair) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  sorv_app_auth* auth = sorv_app_auth_new(nullptr, 0);
  ASSERT_NE(auth, nullptr);
  // -2 is neither of the results checked at the end, so a serve call that did not run can be told
  // apart.
  int first = -2, second = -2;
  // The first serve returns as soon as the login is pending, which lets this thread approve it;
  // the second goes on with the same auth and socket. Only this thread touches auth until the
  // join.
  std::thread core([&] {
    first = sorv_app_auth_serve_fd(auth, sv[1]);
    if (first == SORV_APP_AUTH_PENDING) {
      sorv_app_auth_approve(auth);
      second = sorv_app_auth_serve_fd(auth, sv[1]);
    }
  });
  TestApp app;
  // MSG_NOSIGNAL turns a closed peer into a failed send, where SIGPIPE would end the whole test
  // program.
  auto write_all = [&](const Bytes& b) { ASSERT_EQ(send(sv[0], b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); };
  // A stream may deliver a frame in pieces, so head and payload are each read in a loop. Returns
  // empty bytes when the core closes the socket or the read fails.
  auto read_frame = [&]() {
    Bytes head(5);
    size_t got = 0;
    while (got < 5) {
      ssize_t n = recv(sv[0], head.data() + got, 5 - got, 0);
      if (n <= 0) return Bytes{};
      got += static_cast<size_t>(n);
    }
    // Byte 0 is the frame's first byte and is not looked at; bytes 1 to 4 are the length, high
    // byte first. For example 00 00 01 2C gives 256 + 44 = 300.
    uint32_t len = static_cast<uint32_t>(head[1]) << 24 | head[2] << 16 | head[3] << 8 | head[4];
    Bytes p(len);
    got = 0;
    while (got < len) {
      ssize_t n = recv(sv[0], p.data() + got, len - got, 0);
      if (n <= 0) return Bytes{};
      got += static_cast<size_t>(n);
    }
    return p;
  };
  write_all(sorvtest::kPreamble);
  write_all(sorvtest::frame(app.hello()));
  ASSERT_TRUE(app.read_core_hello(read_frame()));
  write_all(sorvtest::frame(app.auth()));
  std::string status;
  Bytes a1 = read_frame();
  sorvtest::find_text(a1, "auth.status", &status);
  EXPECT_EQ(status, "pending");
  EXPECT_TRUE(app.core_sig_valid(a1));
  Bytes a2 = read_frame();
  sorvtest::find_text(a2, "auth.status", &status);
  EXPECT_EQ(status, "approved");
  Bytes ready = read_frame();
  std::string signal;
  sorvtest::find_text(ready, "signal", &signal);
  EXPECT_EQ(signal, "ready");
  write_all(sorvtest::frame(sorvtest::ready_frame_payload()));
  // The join has to come before first and second are read, because the thread writes them, and
  // before auth and the sockets are released.
  core.join();
  EXPECT_EQ(first, SORV_APP_AUTH_PENDING);
  EXPECT_EQ(second, SORV_APP_AUTH_READY);
  sorv_app_auth_free(auth);
  close(sv[0]);
  close(sv[1]);
}
