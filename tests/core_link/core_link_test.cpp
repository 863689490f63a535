// The app's link against a real sorv-core run by the test: login, loss and
// reconnection with back-off, a changed core key, signals, and the document
// store signing and verifying through the core.
#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <future>
#include <cstdio>
#include <vector>
#include <mutex>
#include <condition_variable>
#include <set>
#include <thread>

#include "sorv-testing/admin_client.hpp"
#include "document-store/operators.hpp"
#include "edit_record.hpp"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/deadlines.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/document_builders.hpp"
#include "sorv-testing/store_log.hpp"
#include "sorv-testing/test_env.hpp"
#include "sorv-sdk/secrets.hpp"
#include "sorv-sync/core_signer.hpp"

namespace sdk {
namespace {

using namespace std::chrono_literals;
using sorv_test::AdminClient;
using sorv_test::CoreProcess;
using sorv_test::test_credential;

// Takes the next event, waiting at most `limit`.
std::optional<AppEvent> next_event(App& app, std::chrono::milliseconds limit = 10s) {
  auto r = app.events().recv_for(limit);
  if (r.status != base::RecvStatus::ok) return std::nullopt;
  return std::move(*r.value);
}

const char* kind_text(AppEvent::Kind k) {
  switch (k) {
    case AppEvent::Kind::PeerOnline: return "PeerOnline";
    case AppEvent::Kind::PeerOffline: return "PeerOffline";
    case AppEvent::Kind::Frame: return "Frame";
    case AppEvent::Kind::Disconnected: return "Disconnected";
    case AppEvent::Kind::Reconnected: return "Reconnected";
    case AppEvent::Kind::Writable: return "Writable";
  }
  return "?";
}

// Connects an app on a thread of its own, so an admin can approve it while
// its login waits in quarantine.
std::future<ClientResult<std::unique_ptr<App>>> connect_async(const std::string& path, std::string name,
                                                              ConnectOptions options, bool reconnect,
                                                              Backoff backoff = {}) {
  return std::async(std::launch::async, [=]() -> ClientResult<std::unique_ptr<App>> {
    auto fd = connect_local(path);
    if (!fd.ok()) return fd.error();
    std::optional<ReconnectInfo> info;
    if (reconnect) info = ReconnectInfo{options, path, name};
    return App::connect(std::move(fd).value(), name, options, std::move(info), backoff);
  });
}

ConnectOptions app_options(Credential credential) {
  ConnectOptions o;
  o.credential = std::move(credential);
  o.protocols = {"quorin"};
  return o;
}

// Accepts on `path`, closing each link at once, and records when.
class CountingListener {
 public:
  // `clock`: the times are also taken on it (the clock the app's back-off
  // waits on).
  explicit CountingListener(const std::string& path, base::Env* clock = nullptr) : clock_(clock) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    path_ = path;
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        {
          std::lock_guard lk(m_);
          times_.push_back(std::chrono::steady_clock::now());
          if (clock_) clock_times_.push_back(clock_->monotonic_now());
        }
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    ::unlink(path_.c_str());
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lk(m_);
    return times_;
  }
  std::vector<std::chrono::steady_clock::time_point> clock_times() {
    std::lock_guard lk(m_);
    return clock_times_;
  }

 private:
  int fd_ = -1;
  std::string path_;
  std::mutex m_;
  base::Env* clock_ = nullptr;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<std::chrono::steady_clock::time_point> clock_times_;
  std::thread thread_;
};

// One core through its whole life seen by an app: approval by the admin,
// peers reported, the core killed (loss), back-off while nothing listens,
// the core back (reconnect), then the core reset (changed key: one line,
// no further attempt).
TEST(CoreLinkTest, LoginLossBackoffReconnectAndChangedCoreKey) {
  ::setenv("SORV_KEYSTORE", "off", 1);
  CoreProcess core;
  auto admin = AdminClient::login(core.socket_path());
  ASSERT_TRUE(admin.ok()) << admin.error().display() << core.output();

  sorv_test::TempDir state;
  auto vault = secrets::open_app_secrets(state / "quorin", "quorin-test");
  ASSERT_TRUE(vault.ok()) << vault.error().text;
  const Backoff fast{50ms, 200ms, 10ms};
  // The clock the back-off waits on while the core is away: it moves only by
  // the sleeps the app asks for, each of which also passes for real, so the
  // waits it shows are exactly the ones asked for however busy the machine.
  // It outlives the app, whose reader may still be inside a wait on it.
  sorv_test::TestEnv backoff_clock;
  backoff_clock.on_sleep = [step = fast.step] { std::this_thread::sleep_for(step); };
  auto pending_a = connect_async(core.socket_path(), "quorin-test", app_options(vault.value()), true, fast);
  ASSERT_TRUE((*admin)->approve_when_pending().ok());
  auto a = pending_a.get();
  ASSERT_TRUE(a.ok()) << a.error().display();
  App& app = *a.value();
  EXPECT_EQ(app.app_id(), app_credential::public_key_digest(*vault.value()));

  auto pending_b = connect_async(core.socket_path(), "quorin-peer", app_options(test_credential(0x22)), false);
  ASSERT_TRUE((*admin)->approve_when_pending().ok());
  auto b = pending_b.get();
  ASSERT_TRUE(b.ok()) << b.error().display();

  auto id = (*admin)->create_identity("alice");
  ASSERT_TRUE(id.ok()) << id.error().display();
  // The core reports the services that may use an identity to the app
  // granted it last.
  ASSERT_TRUE((*admin)->grant(b.value()->app_id(), id->uid).ok());
  ASSERT_TRUE((*admin)->grant(app.app_id(), id->uid).ok());

  // The other app's service on this core is a peer of ours.
  std::vector<Peer> online;
  while (auto e = next_event(app, online.empty() ? 5000ms : 500ms)) {
    ASSERT_EQ(e->kind, AppEvent::Kind::PeerOnline) << kind_text(e->kind);
    EXPECT_TRUE(e->peer.online);
    online.push_back(e->peer);
  }
  ASSERT_FALSE(online.empty()) << core.output();

  auto host = app.host_get();
  ASSERT_TRUE(host.ok()) << host.error().display();
  EXPECT_EQ(host->hid.size(), 32u);
  auto cached = app.cached_identity(id->uid);
  ASSERT_TRUE(cached.ok()) << cached.error().display();
  ASSERT_NE(cached.value(), nullptr);
  EXPECT_EQ(cached.value()->name, "alice");
  EXPECT_TRUE(cached.value()->privkey);

  // Loss: Disconnected, then each reported peer offline.
  core.kill();
  backoff_clock.use_fake_clock(base::system_env().monotonic_now().time_since_epoch());
  std::optional<sorv_test::UseEnv> on_backoff_clock(std::in_place, backoff_clock);
  std::optional<CountingListener> listener(std::in_place, core.socket_path(), &backoff_clock);
  auto lost = next_event(app);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->kind, AppEvent::Kind::Disconnected);
  std::set<std::string> offline;
  for (size_t i = 0; i < online.size(); ++i) {
    auto off = next_event(app);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->kind, AppEvent::Kind::PeerOffline) << kind_text(off->kind);
    EXPECT_FALSE(off->peer.online);
    offline.insert(peer_key(off->peer));
  }
  std::set<std::string> expected;
  for (const auto& p : online) expected.insert(peer_key(p));
  EXPECT_EQ(offline, expected);
  EXPECT_FALSE(app.client().one_shot("host.get", CborValue::array()).ok());

  // Back-off while nothing answers: waits of 50, 100, 200, then 200 ms for
  // good. A loaded machine only ever adds to a real gap, so each is held to
  // its least; the cap is read on the back-off's own clock, where a gap is
  // exactly the wait asked for (doubling on would ask 400, 800, 1600 ms).
  // An attempt made before the listener was up only shifts the series to
  // longer waits.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (listener->times().size() < 7 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  auto times = listener->times();
  auto asked = listener->clock_times();
  ASSERT_GE(times.size(), 7u);
  ASSERT_EQ(asked.size(), times.size());
  const std::chrono::milliseconds waits[] = {50ms, 100ms, 200ms, 200ms, 200ms, 200ms};
  for (size_t i = 0; i < 6; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]);
    EXPECT_GE(gap, waits[i] - 5ms) << "attempt " << i + 1;
    auto asked_gap = std::chrono::duration_cast<std::chrono::milliseconds>(asked[i + 1] - asked[i]);
    EXPECT_GE(asked_gap, waits[i]) << "attempt " << i + 1;
    if (i >= 2) {
      EXPECT_EQ(asked_gap, 200ms) << "attempt " << i + 1;
    }
  }
  on_backoff_clock.reset();

  // The core back at the same place: logged in again.
  listener.reset();
  core.start();
  auto back = next_event(app);
  ASSERT_TRUE(back) << core.output();
  EXPECT_EQ(back->kind, AppEvent::Kind::Reconnected);
  auto again = app.host_get();
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(again->hid, host->hid);

  // The core reset: its key differs from the pinned one.
  sorv_test::CaptureStderr err;
  core.kill();
  std::filesystem::remove(core.dir() / "sorv.conf");
  core.start();
  ASSERT_EQ(next_event(app)->kind, AppEvent::Kind::Disconnected);
  // The reader ends after the line: the channel closes, nothing more comes.
  auto r = app.events().recv_for(5s);
  while (r.status == base::RecvStatus::ok) r = app.events().recv_for(5s);
  EXPECT_EQ(r.status, base::RecvStatus::closed);
  std::this_thread::sleep_for(300ms);
  int lines = 0;
  for (const auto& line : err.lines()) {
    if (line.rfind("[sorv-sdk] quorin-test: sorv-core's host key changed (pinned ", 0) == 0) {
      ++lines;
      EXPECT_NE(line.find("; not reconnecting"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(lines, 1) << err.text();
}

}  // namespace
}  // namespace sdk

namespace sdk {
namespace {

using namespace sorv_test;
using base::Bytes;
using store::VerifyOutcome;

struct LinkedApp {
  AppHandle link = std::make_shared<AppSlot>();
  base::Id32 id{};
};

LinkedApp connect_approved(const std::string& path, const std::string& name, uint8_t fill) {
  LinkedApp out;
  auto fd = connect_local(path);
  EXPECT_TRUE(fd.ok());
  if (!fd.ok()) return out;
  auto app = App::connect(std::move(fd).value(), name, app_options(test_credential(fill)), std::nullopt);
  EXPECT_TRUE(app.ok()) << app.error().display();
  if (!app.ok()) return out;
  out.id = app.value()->app_id();
  out.link->app = std::move(app).value();
  return out;
}

std::shared_ptr<sqlite::SqlitePersistence> open_db(const std::filesystem::path& path) {
  auto key = Bytes(32, 0x5e);
  auto opened = sqlite::SqlitePersistence::open_encrypted(path, base::SecretBytes<32>(key.data()));
  EXPECT_TRUE(opened.ok()) << opened.error().text();
  return opened.ok() ? std::move(opened).value() : nullptr;
}

// Two apps on one core, each with its own encrypted store: the writer's
// store signs through its core, the reader's store verifies through its.
TEST(CoreSigningTest, StoresSignAndVerifyThroughTheCore) {
  ::setenv("SORV_KEYSTORE", "off", 1);
  CoreProcess core(/*approve_all=*/true);
  auto admin = AdminClient::login(core.socket_path());
  ASSERT_TRUE(admin.ok()) << admin.error().display() << core.output();
  auto writer = connect_approved(core.socket_path(), "quorin-writer", 0x41);
  auto reader = connect_approved(core.socket_path(), "quorin-reader", 0x42);
  ASSERT_TRUE(writer.link->app && reader.link->app);
  auto id = (*admin)->create_identity("carol");
  ASSERT_TRUE(id.ok()) << id.error().display();
  ASSERT_TRUE((*admin)->grant(writer.id, id->uid).ok());
  const Bytes uid = id->uid;

  sorv_test::TempDir dir;
  auto sql_a = open_db(dir / "a.db");
  auto sql_b = open_db(dir / "b.db");
  ASSERT_TRUE(sql_a && sql_b);
  store::Store a(sql_a);
  a.with_signer(std::make_shared<sorv_sync::CoreSigner>(writer.link));
  auto verifier = std::make_shared<sorv_sync::CoreVerifier>(reader.link);
  store::Store b(sql_b);
  b.with_verifier(verifier);

  auto rules = M({{"*", T("any")}, {"$delete", T("any")}});
  auto root = a.create("card", D({{"uid", B(uid)}, {"time", U(1000)}, {"write", rules}, {"title", T("one")}}), uid);
  ASSERT_TRUE(root.ok()) << root.error().text();
  auto edit = a.apply_local_edit(uid, store::Filter::hash_eq({}, *root),
                                 *operators::parse_update(M({{"$set", M({{"title", T("two")}})}})), 2000);
  ASSERT_TRUE(edit.ok()) << edit.error().text();

  auto envelopes = sorv_test::envelopes_of(*sql_a, *root);
  ASSERT_EQ(envelopes.size(), 2u);
  for (const auto& e : envelopes) {
    ASSERT_TRUE(e.signed_ && e.signed_->size() == 1);
    const auto& s = e.signed_->front();
    EXPECT_EQ(s.uid, uid);
    EXPECT_EQ(s.algo, "ed25519");
    EXPECT_EQ(s.sign.size(), 64u);
    EXPECT_TRUE(s.signer_id && s.signer_id->size() == 32);
    auto r = b.inject(e, uid);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->kind, store::InjectOutcome::Kind::Accepted) << sorv_test::outcome_text(*r);
  }
  auto got = sql_b->get_document(*root);
  ASSERT_TRUE(got.ok() && got->has_value());

  // The identity's genesis: its uid is its hash, so the core checks it
  // against the key the genesis carries.
  const auto& gsig = id->signed_.as_array()->front();
  const base::Id32 genesis_hash = base::sha256(id->data);
  ASSERT_EQ(Bytes(genesis_hash.begin(), genesis_hash.end()), uid);
  const Bytes claim = *gsig.get("claim")->as_bytes();
  store::Signature genesis{uid, "ed25519", *gsig.get("sign")->as_bytes(), std::nullopt, claim};
  Bytes tampered = id->data;
  tampered.back() ^= 1;
  const Bytes short_uid(uid.begin(), uid.end() - 1);
  Bytes other_uid = uid;
  other_uid[0] ^= 1;
  const auto& first = envelopes[0];
  const auto& fsig = first.signed_->front();
  auto intent = store::intent_bytes(store::Intent::create("card", 1000));
  ASSERT_TRUE(intent.ok());

  struct Case {
    const char* name;
    base::Id32 hash;
    store::Signature sig;
    Bytes claim;
    Bytes data;
    VerifyOutcome want;
    std::string line;  // the verifier's line on standard error, if any
  };
  const std::vector<Case> cases = {
      {"genesis", genesis_hash, genesis, claim, id->data, VerifyOutcome::Valid, ""},
      {"genesis, other bytes", genesis_hash, genesis, claim, tampered, VerifyOutcome::Invalid, ""},
      {"document", first.hash, fsig, *intent, {}, VerifyOutcome::Valid, ""},
      {"document, other claim", first.hash, fsig, claim, {}, VerifyOutcome::Invalid, ""},
      {"no signerId", first.hash, store::Signature{uid, "ed25519", fsig.sign, std::nullopt, std::nullopt}, *intent,
       {}, VerifyOutcome::Invalid,
       "[sorv-verifier] verify failed: identity.verify: rpc error 345: Invalid signerId: expected Buffer(32)."},
      // 31 bytes, or 32 bytes other than the hash: not a genesis, so
      // identity.verify is asked (and refuses the short uid).
      {"uid of 31 bytes", genesis_hash, store::Signature{short_uid, "ed25519", genesis.sign, fsig.signer_id, {}},
       claim, id->data, VerifyOutcome::Invalid,
       "[sorv-verifier] verify failed: identity.verify: rpc error 345: Invalid uid."},
      {"uid one byte off the hash", genesis_hash,
       store::Signature{other_uid, "ed25519", genesis.sign, fsig.signer_id, {}}, claim, id->data,
       VerifyOutcome::UnknownSigner, ""},
  };
  for (const auto& c : cases) {
    sorv_test::CaptureStderr err;
    EXPECT_EQ(verifier->verify(c.hash, c.sig, c.claim, c.data), c.want) << c.name;
    if (c.line.empty()) {
      EXPECT_EQ(err.text().find("[sorv-verifier]"), std::string::npos) << c.name << ": " << err.text();
    } else {
      EXPECT_EQ(err.lines(), std::vector<std::string>{c.line}) << c.name;
    }
  }

  // Signing for an identity not granted to the app fails with the core's word.
  sorv_sync::CoreSigner reader_signer(reader.link);
  auto refused = reader_signer.sign(uid, first.hash, *intent);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("identity.sign: rpc error ", 0), 0u) << refused.error();
}

}  // namespace
}  // namespace sdk

namespace sdk {
namespace {

// A unix socket in front of the core for an app's reconnect attempts: it
// takes none until opened, then carries each attempt's bytes to the core and
// back, and counts the attempts that have ended. The test so orders the
// attempts against its own steps by events, however slow the machine.
class AttemptGate {
 public:
  AttemptGate(std::string core_path, std::string path) : core_path_(std::move(core_path)), path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    ready_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
             ::listen(listener_, 16) == 0 && ::pipe2(stop_, O_CLOEXEC) == 0;
  }
  ~AttemptGate() {
    if (thread_.joinable()) {
      char b = 0;
      (void)!::write(stop_[1], &b, 1);
      thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  bool ready() const { return ready_; }
  const std::string& path() const { return path_; }

  // From now on attempts, queued ones first, reach the core.
  void open() {
    thread_ = std::thread([this] { run(); });
  }
  // True once `n` attempts have been answered by the core and closed.
  bool wait_ended(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_ >= n; });
  }
  int ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  struct Pair {
    int app;
    int core;
  };

  void run() {
    std::vector<Pair> pairs;
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.app, POLLIN, 0});
        fds.push_back({p.core, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) break;
      const size_t polled = pairs.size();
      if (fds[1].revents & POLLIN) {
        int app = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        auto core = connect_local(core_path_);
        if (app >= 0 && core.ok()) pairs.push_back({app, std::move(core).value().release()});
        else if (app >= 0) ::close(app);
      }
      for (size_t i = 0; i < polled; i++) {
        const pollfd& a = fds[2 + 2 * i];
        const pollfd& c = fds[3 + 2 * i];
        bool done = (a.revents && !carry(pairs[i].app, pairs[i].core)) ||
                    (c.revents && !carry(pairs[i].core, pairs[i].app));
        if (!done) continue;
        ::close(pairs[i].app);
        ::close(pairs[i].core);
        pairs[i].app = pairs[i].core = -1;
        std::lock_guard lock(mu_);
        ended_++;
        cv_.notify_all();
      }
      std::erase_if(pairs, [](const Pair& p) { return p.app < 0; });
    }
    for (const Pair& p : pairs) {
      ::close(p.app);
      ::close(p.core);
    }
  }

  // Moves what `from` has to `to`; false once either side has ended.
  static bool carry(int from, int to) {
    char buf[4096];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(to, buf + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }

  std::string core_path_;
  std::string path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  bool ready_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
};

// A reconnect that finds the app's previous link still held at the core is
// refused with "this app is already connected"; that passes once the core
// lets the link go, so the app tries again instead of giving up.
TEST(CoreLinkTest, AlreadyConnectedDuringReconnectIsRetried) {
  CoreProcess core(/*approve_all=*/true);
  const auto credential = test_credential(0x61);
  sorv_test::TempDir dir;
  // The app reconnects through the gate, which holds its attempts back until
  // someone else has taken its place at the core.
  AttemptGate gate(core.socket_path(), (dir / "gate.sock").string());
  ASSERT_TRUE(gate.ready());
  auto fd = connect_local(core.socket_path());
  ASSERT_TRUE(fd.ok());
  const Backoff quick{50ms, 200ms, 10ms};
  auto opened = App::connect(std::move(fd).value(), "quorin-twice", app_options(credential),
                             ReconnectInfo{app_options(credential), gate.path(), "quorin-twice"}, quick);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  App& app = *opened.value();

  sorv_test::CaptureStderr err;
  core.kill();
  ASSERT_EQ(next_event(app)->kind, AppEvent::Kind::Disconnected);
  core.start();
  // Someone with the same credential takes the app's place first.
  auto other = connect_local(core.socket_path());
  ASSERT_TRUE(other.ok());
  UniqueFd holder = std::move(other).value();
  ASSERT_TRUE(app_handshake(holder.get(), "quorin-twice", app_options(credential)).ok());
  gate.open();
  // Two attempts refused while the place is held, and the app still trying.
  ASSERT_TRUE(gate.wait_ended(2, sorv_test::scaled(20s))) << gate.ended() << core.output();
  EXPECT_TRUE(app.events().try_recv().status == base::RecvStatus::empty) << "refused, still trying";
  holder.reset();  // the holder goes
  auto back = next_event(app, sorv_test::scaled(10s));
  ASSERT_TRUE(back) << core.output();
  EXPECT_EQ(back->kind, AppEvent::Kind::Reconnected);
  EXPECT_TRUE(app.host_get().ok());
  EXPECT_EQ(err.text().find("not reconnecting"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace sdk
