// The boot against a running core that approves every app: the page's
// methods in their order and the core's status as the page asks for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "app/registrations.hpp"
#include "backend/boot.hpp"
#include "shared_state/shared_state.hpp"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace backend {
namespace {

using namespace std::chrono_literals;
using cbor::CborValue;

TEST(BootCoreTest, RegistersThePageMethodsInOrderAndReportsTheLink) {
  ::setenv("SORV_KEYSTORE", "off", 1);
  sorv_test::CoreProcess core(true);
  sorv_test::TempDir dir;
  services::CoreAccess core_access{services::CoreAccess::Socket{core.socket_path(), {"quorin"}, false}};
  auto booted = boot_backend(dir.path() / "state", core_access, "Quorin");
  ASSERT_TRUE(booted.ok()) << booted.error().text << "\n" << core.output();
  auto& h = booted.value();

  // The app base's methods, the set-up's built places in their order, then
  // the transfer family.
  std::vector<std::string> expected{"core.signals", "signals", "core.status", "document.add", "document.edit",
                                    "document.save", "document.delete", "document.get", "document.purge",
                                    "trash.list", "trash.restore", "sync.stopped", "schema.list", "schema.get",
                                    "schema.capabilities", "schema.writeRules", "schema.allCapabilities",
                                    "debug.ds.export_plain", "debug.ds.get", "debug.ds.list",
                                    "debug.document.inspect", "debug.document.edits", "debug.document.verify"};
  for (const auto& place : registrations())
    if (place.add) expected.insert(expected.end(), place.methods.begin(), place.methods.end());
  for (const auto& place : page_methods())
    if (place.when == Registration::When::AfterTransfer && place.add)
      expected.insert(expected.end(), place.methods.begin(), place.methods.end());
  EXPECT_EQ(h.bridge->server().method_names(), expected);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "state" / "ds.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "state" / "rendered.db"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "state" / "files"));
  EXPECT_EQ(h.shared_state->services.get(), std::optional(h.services));

  // The page's view: core.status until the core's signal stream is open.
  std::mutex m;
  std::condition_variable cv;
  std::vector<CborValue> answers;
  h.bridge->set_channel(std::make_shared<const app_base::PageChannelFn>([&](base::ByteView bytes) {
    auto v = cbor::decode(bytes);
    std::lock_guard lk(m);
    if (v.ok()) answers.push_back(v.value());
    cv.notify_all();
    return true;
  }));
  CborValue want = CborValue::map({{CborValue::text("connected"), CborValue::boolean(true)},
                                   {CborValue::text("login"), CborValue::text("normal")}});
  auto deadline = std::chrono::steady_clock::now() + 20s;
  bool reached = false;
  for (uint64_t id = 1; !reached && std::chrono::steady_clock::now() < deadline; ++id) {
    CborValue::Map call{{CborValue::text("op"), CborValue::text("core.status")},
                        {CborValue::text("id"), CborValue::uinteger(id)}};
    ASSERT_TRUE(h.bridge->send(cbor::encode_to_vec(CborValue::map(call))).ok());
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !answers.empty(); }));
    const CborValue* data = answers.back().get("data");
    reached = data && *data == want;
    answers.clear();
    if (!reached) cv.wait_for(lk, 50ms);
  }
  EXPECT_TRUE(reached);
}

// Every method of the page's server in the order the start registers them;
// methods whose families are not built yet are simply absent.
const std::vector<std::string> kPageInventory = {
    "core.signals", "signals", "core.status", "document.add", "document.edit", "document.save",
    "document.delete", "document.get", "document.purge", "trash.list", "trash.restore", "sync.stopped",
    "schema.list", "schema.get", "schema.capabilities", "schema.writeRules", "schema.allCapabilities",
    "debug.ds.export_plain", "debug.ds.get", "debug.ds.list", "debug.document.inspect", "debug.document.edits",
    "debug.document.verify", "notify.viewing", "notify.clicked", "notify.test", "background.stayConnected",
    "background.status", "locale.set", "admin.request", "identity.list", "identity.get", "host.get", "profile.get",
    "profile.list", "discussion.list", "discussion.get", "discussion.getByParent", "comment.tree", "search",
    "channel.list", "channel.update", "card.ensure", "card.list", "card.open", "forum.key", "forum.announce", "forum.follow",
    "forum.unfollow", "forum.list", "forum.posts", "forum.post", "forum.comments", "forum.comment", "forum.react",
    "forum.statements", "forum.notes", "forum.withdraw", "workspace.list", "workspace.get",
    "workspacePublic.ensure", "videoPost.list", "album.list", "playlist.list", "presentation.list", "invite.list",
    "invite.accept", "appState.hosts", "subscription.list", "subscription.check", "readCursor.list",
    "readCursor.get", "readCursor.mark", "video.progress.get", "video.progress.set", "video.progress.list",
    "schema.temporal", "discussion.members", "backup.status", "backup.setup", "backup.confirm", "backup.words",
    "backup.export", "backup.restore", "file.ingest", "file", "transfer.add", "files.heldBy", "peer.self",
    "peers.online", "transfer.list", "transfer.retry", "transfer.cancel", "lending.list", "lending.set",
    "lending.remove", "storage.lenders", "backup.exportTo", "backup.list", "backup.restoreFrom"};

// The one registration table names the inventory, built or not, in its
// order, so the page's server can take its order from nowhere else.
TEST(BootCoreTest, TheRegistrationTableListsTheMethodInventory) {
  std::vector<std::string> listed;
  for (const auto& place : page_methods()) listed.insert(listed.end(), place.methods.begin(), place.methods.end());
  EXPECT_EQ(listed, kPageInventory);
}

// What the started program's page server holds, in its order, is the
// inventory with the methods not built yet left out: nothing unknown,
// nothing twice, nothing out of place, and the first requests of the page
// all there.
TEST(BootCoreTest, ThePageServerFollowsTheMethodInventory) {
  ASSERT_EQ(kPageInventory.size(), 100u);
  ::setenv("SORV_KEYSTORE", "off", 1);
  sorv_test::CoreProcess core(true);
  sorv_test::TempDir dir;
  services::CoreAccess core_access{services::CoreAccess::Socket{core.socket_path(), {"quorin"}, false}};
  auto booted = boot_backend(dir.path() / "state", core_access, "Quorin");
  ASSERT_TRUE(booted.ok()) << booted.error().text << "\n" << core.output();
  const std::vector<std::string> names = booted.value().bridge->server().method_names();

  std::vector<std::string> unknown;
  for (const auto& n : names)
    if (std::find(kPageInventory.begin(), kPageInventory.end(), n) == kPageInventory.end()) unknown.push_back(n);
  EXPECT_TRUE(unknown.empty()) << "not in the inventory: " << testing::PrintToString(unknown);
  std::vector<std::string> built;
  for (const auto& n : kPageInventory)
    if (std::find(names.begin(), names.end(), n) != names.end()) built.push_back(n);
  EXPECT_EQ(names, built) << "the registration order differs from the inventory's";
  for (const char* first : {"locale.set", "signals", "core.status", "identity.list", "host.get", "peer.self",
                            "sync.stopped", "document.add", "document.get"})
    EXPECT_NE(std::find(names.begin(), names.end(), first), names.end()) << first;
}

// Three backends in one process, the core stopping under them: each owner
// ends the sync runner, the core watch's resubscribe loop and the core
// link's reconnect loop, and joins them, before its objects go; and go
// they do, none keeping another in a cycle.
TEST(BootCoreTest, ThreeBackendsStopTheirLoopsBeforeTheirObjectsGo) {
  ::setenv("SORV_KEYSTORE", "off", 1);
  sorv_test::CoreProcess core(true);
  services::CoreAccess core_access{services::CoreAccess::Socket{core.socket_path(), {"quorin"}, false}};
  std::vector<sorv_test::TempDir> dirs(3);
  struct Watch {
    std::mutex m;
    std::condition_variable cv;
    bool up = false;
    bool down_after_up = false;
  };
  std::vector<std::shared_ptr<BackendOwner>> owners;
  std::vector<std::shared_ptr<Watch>> watches;
  for (size_t i = 0; i < dirs.size(); ++i) {
    auto booted = boot_backend(dirs[i].path() / "state", core_access, "Quorin" + std::to_string(i));
    ASSERT_TRUE(booted.ok()) << booted.error().text << "\n" << core.output();
    auto watch = std::make_shared<Watch>();
    booted.value().bus->add_listener([watch](const std::string& name, const CborValue::Array& args) {
      if (name != "core.connected" || args.empty() || !args[0].as_bool()) return;
      std::lock_guard lk(watch->m);
      if (*args[0].as_bool()) watch->up = true;
      else if (watch->up) watch->down_after_up = true;
      watch->cv.notify_all();
    });
    if (booted.value().bus->connected()) {
      std::lock_guard lk(watch->m);
      watch->up = true;
    }
    watches.push_back(watch);
    owners.push_back(std::make_shared<BackendOwner>(std::move(booted).value()));
  }
  for (auto& w : watches) {
    std::unique_lock lk(w->m);
    ASSERT_TRUE(w->cv.wait_for(lk, 30s, [&] { return w->up; }));
  }
  core.kill();
  for (auto& w : watches) {
    std::unique_lock lk(w->m);
    ASSERT_TRUE(w->cv.wait_for(lk, 30s, [&] { return w->down_after_up; }));
  }
  // Every loop is now waiting to try again.
  for (auto& owner : owners) {
    std::weak_ptr<sdk::AppSlot> link = owner->handles().services->app;
    owner->stop();
    ASSERT_FALSE(link.expired());
    std::lock_guard lk(link.lock()->lock);
    EXPECT_TRUE(link.lock()->app == nullptr) << "the core link is still open";
  }
  // Their objects keep one another only one way: once the owners go, the
  // buses every part signals on go too (the page's server, the sync runner,
  // the store's render notifier and the peer methods all reach them).
  std::vector<std::weak_ptr<app_base::SignalBus>> buses;
  for (auto& owner : owners) buses.push_back(owner->handles().bus);
  owners.clear();
  for (size_t i = 0; i < buses.size(); ++i) EXPECT_TRUE(buses[i].expired()) << "backend " << i << " keeps itself";
}

}  // namespace
}  // namespace backend
