// The app's login against the core's own end of the login, over a socket
// pair: both halves as they ship, nothing faked but the sockets' far side.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "sorv-core/app_auth.h"
#include "base/hex.hpp"
#include "sorv-testing/login_fixtures.hpp"
#include "sorv-testing/deadlines.hpp"
#include "sorv-sdk/secrets.hpp"

namespace sdk {
namespace {

using namespace sorv_test;
using cbor::CborValue;

// A file that is missing or cannot be opened reads as empty bytes, so the tests notice it by a
// size or content comparison, not by an error here.
base::Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs the core's end of one app link on a thread of its own: bytes from the
// socket go into the core, the core's output goes back out. `rewrite`, when
// set, may change each frame the core sends before the app sees it.
class CoreEnd {
 public:
  // The core object is made and given its host id on the caller's thread; the pump thread starts
  // last, so it never finds auth_ half set up. From then until the join in the destructor, only
  // the pump thread uses auth_.
  CoreEnd(UniqueFd fd, uint8_t seed_fill, unsigned flags,
          std::function<void(CborValue&)> rewrite = nullptr)
      : fd_(std::move(fd)), rewrite_(std::move(rewrite)) {
    auto seed = seed_of(seed_fill);
    auth_ = sorv_app_auth_new(seed.data(), flags);
    EXPECT_NE(auth_, nullptr);
    sorv_app_auth_host_id(auth_, host_id_.data());
    thread_ = std::thread([this] { pump(); });
  }
  // The order matters: pump() uses auth_ until it returns, so the thread is joined before the core
  // object is freed. An idle pump notices stop_ within about 10 ms, the length of its poll.
  ~CoreEnd() {
    stop_ = true;
    thread_.join();
    sorv_app_auth_free(auth_);
  }

  const base::Id32& host_id() const { return host_id_; }
  // Runs on the core's thread (the core is single-threaded).
  void post(std::function<void(sorv_app_auth*)> f) {
    // Only queues the job, so any thread may call this, the app's status callback included. The
    // pump runs it on its next turn, and a job still queued when stop_ ends the loop is dropped.
    std::lock_guard lk(m_);
    posted_.push_back(std::move(f));
  }
  // Waits until the core has seen the app's {ready: true}.
  bool wait_ready() {
    // The app can return from its login before the pump has read its last frame, so the count is
    // polled every 10 ms. It gives up at the scaled 30 second deadline and returns false.
    for (const auto until = std::chrono::steady_clock::now() + sorv_test::scaled(std::chrono::seconds(30));
         ready_count_ == 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ready_count_ > 0;
  }
  // Hands out a copy of what the pump last stored, so the caller never reads the core object from
  // the wrong thread.
  std::string log() {
    std::lock_guard lk(m_);
    return log_;
  }

 private:
  // Each turn runs the posted jobs, sends what the core has to say, then waits briefly for bytes
  // and feeds them in. Output caused by a feed goes out at the start of the next turn, unless the
  // core asks to close.
  void pump() {
    bool closed = false;
    while (!stop_) {
      std::deque<std::function<void(sorv_app_auth*)>> jobs;
      {
        // The queue is swapped out under the lock and run after it is released, so a job may
        // itself call post() or log() without deadlocking on m_.
        std::lock_guard lk(m_);
        jobs.swap(posted_);
      }
      // Jobs come before the flush so that the frames an approval or denial produces leave in the
      // same turn.
      for (auto& job : jobs) job(auth_);
      flush();
      // Once the link is closed the loop goes on serving posted jobs until stop_, but skips the
      // socket: poll would report a hung-up socket at once each time and spin the thread. The
      // short sleep paces it instead.
      if (closed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      // The 10 ms limit bounds how long a posted job or stop_ waits while the app is silent. A
      // timeout and a failed poll are both just tried again.
      if (::poll(&p, 1, 10) <= 0) continue;
      uint8_t buf[4096];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        continue;
      }
      const bool closing = sorv_app_auth_feed(auth_, buf, static_cast<size_t>(n)) == 1;
      {
        // The log is copied before the shutdown below. A test whose login fails because the link
        // closed can therefore read log() straight away and find the core's reason in it.
        std::lock_guard lk(m_);
        log_ = sorv_app_auth_log(auth_);
      }
      ready_count_ = sorv_app_auth_ready_count(auth_);
      if (closing) {
        // Whatever the core said last must be sent before the shutdown, or the app would see only
        // a closed link.
        flush();
        ::shutdown(fd_.get(), SHUT_RDWR);  // the core closes the link
        closed = true;
      }
    }
  }

  // Sizes the buffer from the core's count and trims it to what was really taken. With nothing to
  // send it returns early, so rewrite_ is not run.
  void flush() {
    base::Bytes out(sorv_app_auth_output_size(auth_));
    if (out.empty()) return;
    out.resize(sorv_app_auth_take_output(auth_, out.data(), out.size()));
    if (rewrite_) out = rewrite_frames(out);
    (void)send_all(fd_.get(), out);
  }

  // Output need not end on a frame boundary, so bytes collect in pending_ and only whole frames
  // are decoded, changed and passed on. Each is encoded anew, which gives a frame whose size
  // changed, such as one with a shortened signature, a matching length.
  base::Bytes rewrite_frames(const base::Bytes& bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    base::Bytes out;
    while (pending_.size() >= 5) {
      // The header is 5 bytes, the last four a big-endian length: 00 00 01 02 means 258, so the
      // frame is whole at 263 bytes. The casts to size_t come before the shifts because a byte of
      // 0x80 or more shifted by 24 would overflow int.
      size_t len = (size_t{pending_[1]} << 24) | (size_t{pending_[2]} << 16) | (size_t{pending_[3]} << 8) | pending_[4];
      if (pending_.size() < 5 + len) break;
      auto value = cbor::decode(base::ByteView(pending_).subspan(5, len));
      EXPECT_TRUE(value.ok());
      rewrite_(value.value());
      auto frame = encode_app_frame(value.value());
      out.insert(out.end(), frame->begin(), frame->end());
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(5 + len));
    }
    return out;
  }

  UniqueFd fd_;
  std::function<void(CborValue&)> rewrite_;
  sorv_app_auth* auth_ = nullptr;
  base::Id32 host_id_{};
  std::atomic<bool> stop_{false};
  // Written by the pump and read by wait_ready() on the test's thread, without m_.
  std::atomic<unsigned> ready_count_{0};
  // Guards posted_ and log_, the two members that both threads use and that are not atomic.
  std::mutex m_;
  std::deque<std::function<void(sorv_app_auth*)>> posted_;
  std::string log_;
  // The start of a frame whose rest has not come yet; touched only on the pump thread, so it needs
  // no lock.
  base::Bytes pending_;
  std::thread thread_;
};

struct Login {
  ClientStatus result;
  std::vector<HandshakeStatus> statuses;
};

// One login of `credential` against a core made from `seed_fill`.
Login login_once(Credential credential, uint8_t seed_fill, unsigned flags = SORV_APP_AUTH_APPROVE_ALL,
                 std::function<void(CborValue&)> rewrite = nullptr, std::string name = "quorin") {
  auto [app, core_fd] = socket_pair();
  CoreEnd core(std::move(core_fd), seed_fill, flags, std::move(rewrite));
  StatusLog log;
  ConnectOptions options;
  options.credential = std::move(credential);
  options.protocols = {"quorin"};
  options.on_status = log.callback();
  ClientStatus result = app_handshake(app.get(), name, options);
  // Waits only after a success, since a failed login may never send ready. Without the wait, the
  // core's end could be torn down before it had read the app's last frame.
  if (result.ok()) {
    EXPECT_TRUE(core.wait_ready());
  }
  std::lock_guard lk(log.m);
  return Login{std::move(result), log.seen};
}

class CoreLogin : public ::testing::Test {
 protected:
  // Each test gets its own directory and vault, so no pin carries over from one test to another.
  // Within a test, logins with the same vault share the pin file.
  void SetUp() override { vault = test_vault(dir.path(), "quorin"); }
  std::filesystem::path pin_file() const { return dir.path() / "core-pin.cbor"; }

  sorv_test::TempDir dir;
  std::shared_ptr<keyslots::AppSecrets> vault;
};

TEST_F(CoreLogin, BothDigestsMatchTheCoresOwn) {
  // The core checks the app's signature over its "sorv-app-auth-v1" digest
  // and the app checks the core's over "sorv-core-auth-v1": a login that
  // completes proves both transcripts agree byte for byte.
  Login l = login_once(standalone_credential(), 0x10);
  EXPECT_EQ(outcome(l.result), "ok");
  EXPECT_TRUE(l.statuses.empty());  // approved at once: no callback
}

TEST_F(CoreLogin, FirstVaultLoginPinsTheCoreAndAChangedKeyIsRefused) {
  Login first = login_once(vault, 0x10);
  ASSERT_EQ(outcome(first.result), "ok");
  base::Bytes pin = read_file(pin_file());
  // The 91 bytes are the 19 compared on the next line plus 72 more. Those 72 are not compared
  // here; load_core_pin() below checks them by reading the key back.
  ASSERT_EQ(pin.size(), 91u);
  EXPECT_EQ(base::to_hex(base::ByteView(pin).first(19)), "a26776657273696f6e01667365616c65645848");
  auto pinned = secrets::load_core_pin(*vault);
  ASSERT_TRUE(pinned.ok());
  base::Id32 host_a = base::ed25519_public_from_seed(seed_of(0x10));
  EXPECT_EQ(pinned->value(), host_a);

  Login again = login_once(vault, 0x10);
  EXPECT_EQ(outcome(again.result), "ok");
  // A login to the core already pinned leaves the file as it was, byte for byte.
  EXPECT_EQ(read_file(pin_file()), pin);

  base::Id32 host_b = base::ed25519_public_from_seed(seed_of(0x20));
  // The same vault now meets a core made from another seed, so its key differs from the pinned
  // one.
  Login changed = login_once(vault, 0x20);
  ASSERT_FALSE(changed.result.ok());
  EXPECT_EQ(changed.result.error().kind, ClientError::Kind::HostKeyChanged);
  EXPECT_EQ(changed.result.error().display(),
            "sorv-core's host key changed (pinned " + handshake::short_fingerprint(host_a) + "\xE2\x80\xA6, now " +
                handshake::short_fingerprint(host_b) +
                "\xE2\x80\xA6); if Sorv was reset or replaced on purpose, forget the pinned core and reconnect");
  ASSERT_EQ(changed.statuses.size(), 1u);
  EXPECT_EQ(changed.statuses[0].kind, HandshakeStatus::Kind::CoreKeyChanged);
  // The refusal keeps the old pin; were the new key written here, the next login to the changed
  // core would pass.
  EXPECT_EQ(read_file(pin_file()), pin);
}

TEST_F(CoreLogin, PinThatCannotBeReadOrWrittenFailsTheLogin) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string expected_prefix;
  };
  std::vector<Case> cases = {
      {"pin file is not CBOR",
       [&] { std::ofstream(pin_file(), std::ios::binary) << "\xff"; },
       "app credential: app credential file is not valid: "},
      {"pin sealed value too short",
       [&] {
         // Well-formed CBOR with both expected keys, but a sealed value of a single byte. The
         // login gets past the decoding that stops the first case and fails on opening the seal.
         base::Bytes b = {0xa2, 0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0x01, 0x66, 's', 'e', 'a', 'l', 'e', 'd', 0x41, 0x00};
         std::ofstream(pin_file(), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
       },
       "app credential: key-slot file is not valid: sealed blob too short"},
      // The pin's temporary file cannot be made: the first pin fails.
      {"pin cannot be written", [&] { std::filesystem::create_directory(dir.path() / "core-pin.tmp"); },
       "app credential: "},
  };
  // The cases share one vault, so each must clear away its damage before the next. remove_all is
  // used because it accepts a path that does not exist and can also remove the directory made by
  // the last case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    Login l = login_once(vault, 0x10);
    ASSERT_FALSE(l.result.ok());
    EXPECT_EQ(l.result.error().kind, ClientError::Kind::AppCredential);
    // rfind with position 0 matches only at the start, so this is a prefix test; the text after
    // the prefix is left open.
    EXPECT_EQ(l.result.error().display().rfind(c.expected_prefix, 0), 0u) << l.result.error().display();
    std::filesystem::remove_all(pin_file());
    std::filesystem::remove_all(dir.path() / "core-pin.tmp");
  }
  // Once the obstacle is gone the next login pins as a first login does.
  EXPECT_EQ(outcome(login_once(vault, 0x10).result), "ok");
  EXPECT_EQ(read_file(pin_file()).size(), 91u);
}

TEST_F(CoreLogin, StandaloneCredentialWritesNoPin) {
  // Copies the vault's key pair into a plain credential. The key is the same, but the login is not
  // given the vault, so no pin may appear beside it.
  auto credential = std::make_shared<const keyslots::AppCredential>(vault->credential());
  Login l = login_once(credential, 0x10);
  EXPECT_EQ(outcome(l.result), "ok");
  EXPECT_FALSE(std::filesystem::exists(pin_file()));
}

TEST_F(CoreLogin, TamperedAnswersAreRefusedByTheApp) {
  struct Case {
    const char* name;
    std::function<void(CborValue&)> rewrite;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"signature with one bit flipped",
       [](CborValue& f) {
         // The rewrite runs on every frame the core sends, so each case looks for its own key
         // first and lets the other frames through unchanged.
         if (auto* auth = f.get("auth")) {
           if (auto* sig = auth->get("sig")) (*sig->as_bytes())[7] ^= 0x01;
         }
       },
       "handshake with sorv-core failed: the core's signature does not verify"},
      {"signature of another transcript",
       [](CborValue& f) {
         if (auto* auth = f.get("auth")) {
           if (auto* sig = auth->get("sig")) {
             base::Id32 other{};
             // Signed with the key of the very core that login_once starts below (seed 0x10), so
             // the only thing wrong is the digest that was signed.
             auto forged = base::ed25519_sign(seed_of(0x10), other);
             *sig = CborValue::bytes(forged);
           }
         }
       },
       "handshake with sorv-core failed: the core's signature does not verify"},
      {"signature cut short",
       [](CborValue& f) {
         if (auto* auth = f.get("auth")) {
           // Leaves 63 bytes, which the app refuses for the length, with a different message from
           // that of a signature that fails to verify.
           if (auto* sig = auth->get("sig")) sig->as_bytes()->pop_back();
         }
       },
       "handshake with sorv-core failed: `sig` missing or not 64 bytes"},
      // The hello names a key other than the one the core holds: the app
      // signs a transcript over that key, the core refuses the app's
      // signature and closes the link, and the app pins nothing. (The app's
      // own refusal of such a key is in the scripted-core tests.)
      {"hello with another core's key",
       [](CborValue& f) {
         if (auto* hello = f.get("hello")) {
           if (auto* key = hello->get("pubkey")) *key = CborValue::bytes(base::ed25519_public_from_seed(seed_of(0x99)));
         }
       },
       "io: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases can share the vault because none leaves a pin: each starts as a first login again.
    Login l = login_once(vault, 0x10, SORV_APP_AUTH_APPROVE_ALL, c.rewrite);
    EXPECT_EQ(outcome(l.result), c.expected);
    EXPECT_FALSE(std::filesystem::exists(pin_file()));  // nothing pinned from an unverified core
  }
}

TEST_F(CoreLogin, QuarantinedAppWaitsForTheAdmin) {
  struct Case {
    const char* name;
    int (*decide)(sorv_app_auth*);
    std::string expected;
    std::vector<HandshakeStatus::Kind> statuses;
  };
  using K = HandshakeStatus::Kind;
  std::vector<Case> cases = {
      {"approved", sorv_app_auth_approve, "ok", {K::Pending, K::Approved}},
      {"denied", sorv_app_auth_deny, "sorv-core refused this app: denied by the user", {K::Pending, K::Denied}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pin left by the case before would make the check for a pin during the wait pass by
    // itself, so each case starts without one.
    std::filesystem::remove(pin_file());
    auto [app, core_fd] = socket_pair();
    // Without the approve-all flag the core holds the app back until the posted job decides.
    CoreEnd core(std::move(core_fd), 0x10, 0);
    std::atomic<bool> pinned_while_pending{false};
    ConnectOptions options;
    options.credential = vault;
    options.protocols = {"quorin"};
    std::vector<HandshakeStatus> seen;
    options.on_status = std::make_shared<const std::function<void(const HandshakeStatus&)>>(
        [&](const HandshakeStatus& s) {
          seen.push_back(s);
          if (s.kind == K::Pending) {
            // The core's answer was verified and its key pinned before the wait.
            pinned_while_pending = std::filesystem::exists(pin_file());
            // Posting from inside the callback means the decision cannot come before the app has
            // reported Pending, which makes the order of statuses certain. The job runs on the
            // core's thread, not the app's.
            core.post([decide = c.decide](sorv_app_auth* a) { EXPECT_EQ(decide(a), 0); });
          }
        });
    EXPECT_EQ(outcome(app_handshake(app.get(), "quorin", options)), c.expected);
    std::vector<K> kinds;
    for (const auto& s : seen) kinds.push_back(s.kind);
    EXPECT_EQ(kinds, c.statuses);
    EXPECT_TRUE(pinned_while_pending);
    ASSERT_FALSE(seen.empty());
    // The app is known by the SHA-256 of its public key, the id an admin would name to decide on
    // it.
    EXPECT_EQ(seen[0].app_id, base::sha256(vault->credential().public_key()));
    if (c.statuses.back() == K::Denied) {
      EXPECT_EQ(seen.back().reason, "denied by the user");
    }
  }
}

TEST_F(CoreLogin, TheCoreClosesTheLinkOnLoginsItRefusesToRead) {
  struct Case {
    const char* name;
    std::string app_name;
    std::vector<std::string> protocols;
    std::string log_line;
  };
  // Each case is one step past a limit: 32 and 0 bytes against 1 to 31 for the name, three
  // protocols against two, 11 bytes against 10.
  std::vector<Case> cases = {
      {"name of 32 bytes", std::string(32, 'n'), {"quorin"}, "app name must be 1..31 bytes"},
      {"empty name", "", {"quorin"}, "app name must be 1..31 bytes"},
      {"three protocols", "quorin", {"a", "b", "c"}, "at most 2 protocols of 1..10 bytes"},
      {"protocol of 11 bytes", "quorin", {"abcdefghijk"}, "at most 2 protocols of 1..10 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [app, core_fd] = socket_pair();
    CoreEnd core(std::move(core_fd), 0x10, SORV_APP_AUTH_APPROVE_ALL);
    ConnectOptions options;
    options.credential = standalone_credential();
    options.protocols = c.protocols;
    auto r = app_handshake(app.get(), c.app_name, options);
    ASSERT_FALSE(r.ok());
    // The app learns only that the link closed; the reason is found in the core's log alone, which
    // the next check reads while the core's end is still alive.
    EXPECT_EQ(r.error().kind, ClientError::Kind::Io);
    EXPECT_NE(core.log().find(c.log_line), std::string::npos) << core.log();
  }
}

}  // namespace
}  // namespace sdk
