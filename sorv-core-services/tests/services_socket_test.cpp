// services::start in the socket mode against the real core binary: a core
// that is missing, one that holds the login until the admin client decides,
// and the store it opens, which signs and verifies through the core.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "sorv-testing/admin_client.hpp"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/document_builders.hpp"
#include "sorv-testing/store_log.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/login_fixtures.hpp"
#include "sorv-core-services/services.hpp"

namespace services {
namespace {

using namespace std::chrono_literals;
using namespace sorv_test;
using base::Bytes;
using core_services::AttachHooks;
using sorv_test::AdminClient;
using sorv_test::CoreProcess;

// The whole error text of a denied start: the prefixes of the layers it passed through, then the
// core's refusal with its reason. It is compared in full, so a prefix lost or added on the way up
// shows as a failure.
constexpr const char* kRefused =
    "services init (unix): services: connect to kernel via unix socket: sorv-core refused this app: denied by the user";

CoreAccess socket_core(const std::string& path) { return CoreAccess{CoreAccess::Socket{path, {"quorin"}, false}}; }

// Only a denied state carries its reason, giving "denied:denied by the user"; other kinds give
// their bare name, such as "pending".
std::string describe_state(const LoginState& s) {
  std::string out(login_state_name(s.kind));
  if (s.kind == LoginState::Kind::Denied) out += ":" + s.reason;
  return out;
}

// Every state the cell moved through, recorded by a watcher added as soon
// as the cell exists.
struct CellLog {
  // Guards `seen`: start_async runs the start on another thread, while the test thread reads the
  // list through states().
  std::mutex lock;
  std::vector<std::string> seen;
  // The returned hooks hold a pointer to this log, so it must outlive the start and the cell being
  // watched. The tests declare it before the future and the services for that reason.
  AttachHooks hooks() {
    AttachHooks h;
    // The watcher has to be added here and not after start returns, because by then "pending" has
    // already given way to the final state.
    h.on_cell = [this](LoginStateCell& cell) {
      cell.add_watcher([this](const LoginState& s) {
        std::lock_guard g(lock);
        seen.push_back(describe_state(s));
      });
    };
    return h;
  }
  std::vector<std::string> states() {
    std::lock_guard g(lock);
    return seen;
  }
};

// One app's state folder with its vault.
struct AppState {
  // Members are built in this order and each needs the one before: `state` lies under `dir`, and
  // the vault is made for `state`. Reordering them would read a member not yet built.
  sorv_test::TempDir dir;
  std::filesystem::path state = dir / "state";
  std::shared_ptr<keyslots::AppSecrets> vault = sorv_test::test_vault(state, "Quorin");
};

// A start whose login is held does not return until someone decides, so it gets its own thread and
// the test thread is free to approve or deny. `path` and `hooks` are copied, but `app` is held by
// reference and must outlive the future.
std::future<base::Result<SharedServices>> start_async(const std::string& path, AppState& app,
                                                      AttachHooks hooks = {}) {
  // The async policy is required: a deferred start would run only at get(), and the test would
  // wait before that for a login that was never made.
  return std::async(std::launch::async, [path, &app, hooks] {
    return start(socket_core(path), app.state, "Quorin", app.vault, {}, hooks);
  });
}

TEST(ServicesSocketTest, NoCoreAtThePathFailsWithTheSystemsText) {
  AppState app;
  const std::string path = (app.dir / "no-core.sock").string();
  sorv_test::CaptureStderr err;
  auto started = start(socket_core(path), app.state, "Quorin", app.vault, {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text,
            "services init (unix): services: connect to kernel via unix socket: io: No such file or directory");
  auto lines = err.lines();
  // An assertion, since the two lines below are indexed; further lines are allowed.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "sorv-app-base: state dir = " + app.state.string());
  EXPECT_EQ(lines[1], "sorv-app-base: connecting to kernel at " + path + " (admin=false)");
  // A start that fails to connect must leave no database behind.
  EXPECT_FALSE(std::filesystem::exists(app.state / "ds.db"));
}

TEST(ServicesSocketTest, AHeldLoginWaitsVisiblyAndTheApprovedStoreSignsThroughTheCore) {
  // Without approve_all the core holds each app's login until the admin client decides it.
  CoreProcess core;
  auto admin = AdminClient::login(core.socket_path());
  ASSERT_TRUE(admin.ok()) << admin.error().display() << core.output();
  AppState writer_state;
  CellLog cell;
  sorv_test::CaptureStderr err;
  auto pending = start_async(core.socket_path(), writer_state, cell.hooks());
  auto approved = (*admin)->approve_when_pending();
  // The count must be 1: the writer's login is the only one waiting.
  ASSERT_TRUE(approved.ok() && approved.value() == 1);
  // Waits for the start to end, so the captured lines and the recorded states are complete before
  // they are checked.
  auto writer = pending.get();
  ASSERT_TRUE(writer.ok()) << writer.error().text;
  auto lines = err.lines();
  const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("[sorv] Quorin: waiting for approval in the Sorv dashboard")) << err.text();
  EXPECT_EQ(lines.back(), "sorv-app-base: services initialised (socket-client)");
  // The full sequence is compared, so a skipped or repeated state fails as well as a wrong one.
  EXPECT_EQ(cell.states(), (std::vector<std::string>{"pending", "normal"}));
  const Services& w = *writer.value();
  EXPECT_EQ(w.login->get(), LoginState::normal());
  EXPECT_EQ(w.state_dir, writer_state.state);
  ASSERT_TRUE(w.app && w.app->app && w.secrets && w.persistence && w.store);
  EXPECT_TRUE(std::filesystem::exists(writer_state.state / "ds.db"));

  // A second app attaches the same way; its store checks the first one's
  // signatures through the core.
  AppState reader_state;
  // This login is held too and needs its own approval. The approval must come before get(), which
  // would otherwise wait on a start that nobody lets through.
  auto reader_pending = start_async(core.socket_path(), reader_state);
  ASSERT_TRUE((*admin)->approve_when_pending().ok());
  auto reader = reader_pending.get();
  ASSERT_TRUE(reader.ok()) << reader.error().text;

  auto id = (*admin)->create_identity("alice");
  ASSERT_TRUE(id.ok()) << id.error().display();
  // Only the writer's app is granted the identity. The reader gets no grant here and must still
  // accept the envelope signed under it.
  ASSERT_TRUE((*admin)->grant(w.app->app->app_id(), id->uid).ok());
  const Bytes uid = id->uid;
  auto rules = M({{"*", T("any")}, {"$delete", T("any")}});
  auto root = w.store->create("card", D({{"uid", B(uid)}, {"time", U(1000)}, {"write", rules}, {"title", T("one")}}), uid);
  ASSERT_TRUE(root.ok()) << root.error().text();
  auto envelopes = sorv_test::envelopes_of(*w.persistence, *root);
  ASSERT_EQ(envelopes.size(), 1u);
  auto injected = reader.value()->store->inject(envelopes[0], uid);
  ASSERT_TRUE(injected.ok()) << injected.error().text();
  // An ok result is not enough, because the outcome has a kind of its own that must be Accepted.
  EXPECT_EQ(injected->kind, store::InjectOutcome::Kind::Accepted) << sorv_test::outcome_text(*injected);

  // The same link answers plain calls.
  auto host = w.call_core("host.get", cbor::CborValue::array());
  EXPECT_TRUE(host.ok()) << host.error().text;
}

TEST(ServicesSocketTest, ADeniedLoginFailsTheStartWithTheCoresWord) {
  CoreProcess core;
  auto admin = AdminClient::login(core.socket_path());
  ASSERT_TRUE(admin.ok()) << admin.error().display();
  AppState app;
  CellLog cell;
  sorv_test::CaptureStderr err;
  auto pending = start_async(core.socket_path(), app, cell.hooks());
  auto denied = (*admin)->deny_when_pending();
  ASSERT_TRUE(denied.ok() && denied.value() == 1);
  auto started = pending.get();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text, kRefused);
  // "normal" must not appear: the cell goes straight from pending to denied.
  EXPECT_EQ(cell.states(), (std::vector<std::string>{"pending", "denied:denied by the user"}));
  EXPECT_FALSE(std::filesystem::exists(app.state / "ds.db"));
}

// The `ds.db` key is wiped once the store was opened, and when it could not be.
TEST(ServicesSocketTest, TheDocumentKeyIsZerosAfterTheAttach) {
  // With every login approved by the core, start can run on this thread without an admin client.
  CoreProcess core(/*approve_all=*/true);
  struct Case {
    const char* name;
    bool spoil_ds_db;
    std::string error;  // empty: the start succeeds
  } cases[] = {
      {"store opened", false, ""},
      {"ds.db not readable with the key", true,
       std::string("services init (unix): services: open ds: ") + sqlite::kNotReadableMessage},
  };
  for (const auto& c : cases) {
    AppState app;
    // Puts 4096 bytes that are no database under this key where the store will look, so the start
    // gets past the login and fails at opening ds.db.
    if (c.spoil_ds_db) app.dir.write("state/ds.db", Bytes(4096, 0x5a));
    // Stays empty if the hook never runs, which tells a missing wipe report from a key that was
    // reported as zeros.
    std::optional<Bytes> seen;
    AttachHooks hooks;
    hooks.on_key_wiped = [&](const base::SecretBytes<32>& key) { seen = Bytes(key.data(), key.data() + key.size()); };
    sorv_test::CaptureStderr quiet;
    auto started = start(socket_core(core.socket_path()), app.state, "Quorin", app.vault, {}, hooks);
    if (c.error.empty()) {
      EXPECT_TRUE(started.ok()) << c.name << ": " << started.error().text;
    } else {
      ASSERT_FALSE(started.ok()) << c.name;
      EXPECT_EQ(started.error().text, c.error) << c.name;
    }
    // Must come before the dereference below, which is undefined on an empty optional.
    ASSERT_TRUE(seen) << c.name;
    EXPECT_EQ(*seen, Bytes(32, 0)) << c.name;
  }
}

}  // namespace
}  // namespace services
