// The state documents of a booted backend against a running core: the
// host id comes from the core, and the documents are signed by the core as
// the user an admin app created and granted.
#include <gtest/gtest.h>

#include <cstdlib>

#include "page_server.hpp"
#include "app_state/genesis.hpp"
#include "app_state/settings.hpp"
#include "backend/boot.hpp"
#include "base/hex.hpp"
#include "shared_state/ensure.hpp"
#include "sorv-testing/admin_client.hpp"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace backend {
namespace {

using namespace sorv_test;
using testing::PageAnswer;

// The fixture gives each test its own core, state directory and booted backend. The user is
// created only after the boot, so the backend starts without knowing her, and the grant then lets
// the backend's app use her identity.
class StateDocumentsCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SORV_KEYSTORE", "off", 1);
    auto admin = sorv_test::AdminClient::login(core_.socket_path());
    ASSERT_TRUE(admin.ok()) << admin.error().display() << "\n" << core_.output();
    admin_ = std::move(admin).value();
    services::CoreAccess core_access{services::CoreAccess::Socket{core_.socket_path(), {"quorin"}, false}};
    auto booted = boot_backend(dir_.path() / "state", core_access, "Quorin");
    ASSERT_TRUE(booted.ok()) << booted.error().text << "\n" << core_.output();
    handles_ = std::move(booted).value();
    page_.emplace(handles_->bridge->server());

    auto created = admin_->create_identity("Ann");
    ASSERT_TRUE(created.ok()) << created.error().display();
    uid_ = created.value().uid;
    // The grant needs the app's id, which exists only once the backend has logged in, so it comes
    // last. The slot's lock is held from here until SetUp returns.
    sdk::AppSlot& link = *handles_->services->app;
    std::lock_guard lk(link.lock);
    ASSERT_TRUE(admin_->grant(link.app->app_id(), uid_).ok());
  }

  // Counts the creation as a version: a document never edited gives 1, one edited once gives 2. A
  // missing document records a failure and gives 0, a count no existing document can have.
  size_t versions(const base::Id32& hash) {
    auto v = handles_->services->store->replay_versions(hash, 100, 0);
    EXPECT_TRUE(v.ok() && v.value());
    return v.ok() && v.value() ? 1 + v.value()->edit_count : 0;
  }

  // Approves every app by itself, so the login inside boot_backend does not wait for the admin.
  sorv_test::CoreProcess core_{true};
  sorv_test::TempDir dir_;
  std::unique_ptr<sorv_test::AdminClient> admin_;
  std::optional<BackendHandles> handles_;
  // Built on the server inside `handles_` and declared after it, so it is destroyed first.
  std::optional<testing::PageServer> page_;
  base::Bytes uid_;
};

TEST_F(StateDocumentsCoreTest, FirstUseCreatesSignedStateDocumentsAndFacts) {
  auto host = handles_->services->call_core("host.get", A());
  ASSERT_TRUE(host.ok());
  const base::Bytes hid = *host.value().get("hid")->as_bytes();
  // Points into `host`, which therefore has to live until the facts are compared. It may be null.
  const CborValue* core_name = host.value().get("name");

  auto states = shared_state::ensure_states(*handles_->shared_state, uid_);
  ASSERT_TRUE(states.ok()) << states.error().text << "\n" << core_.output();
  EXPECT_EQ(states->hid, hid);
  // Both hashes can be computed without the store: the first from the name and the user, the
  // second from the first plus the user and the host id.
  EXPECT_EQ(states->app_state_hash, app_state::app_state_hash("Quorin", uid_));
  EXPECT_EQ(states->host_state_hash, app_state::host_state_hash(states->app_state_hash, uid_, hid));

  store::Store& store = *handles_->services->store;
  auto app = store.get(states->app_state_hash);
  ASSERT_TRUE(app.ok() && app.value());
  // The time is a constant 0 and not the clock, in keeping with a hash computed from name and user
  // alone.
  EXPECT_EQ(app.value()->get("time")->debug(), U(0).debug());
  auto signatures = store.verify_signatures(states->app_state_hash);
  ASSERT_TRUE(signatures.ok() && signatures.value());
  EXPECT_EQ(*signatures.value(), std::vector<bool>{true}) << "signed by the core as the user";

  auto host_doc = store.get(states->host_state_hash);
  ASSERT_TRUE(host_doc.ok() && host_doc.value());
  EXPECT_EQ(host_doc.value()->get("parent")->debug(), BI(states->app_state_hash).debug());
  std::vector<std::pair<std::string, CborValue>> facts{
      {"os", T("linux")}, {"type", T("desktop")}, {"version", T("0.1.22")}};
  // A name is expected only if the core reported one as text.
  if (core_name && core_name->is_text()) facts.insert(facts.begin(), {"name", *core_name});
  EXPECT_EQ(host_doc.value()->get("facts")->debug(), M(facts).debug());
  EXPECT_EQ(versions(states->host_state_hash), 2u);

  // Later calls write nothing.
  ASSERT_TRUE(shared_state::ensure_states(*handles_->shared_state, uid_).ok());
  EXPECT_EQ(versions(states->app_state_hash), 1u);
  EXPECT_EQ(versions(states->host_state_hash), 2u);

  // The page's list of the user's devices.
  PageAnswer hosts = page_->call("appState.hosts", A({B(uid_)}));
  ASSERT_TRUE(hosts.ok() && hosts.value->as_array()) << hosts.describe();
  const auto& entries = *hosts.value->as_array();
  ASSERT_EQ(entries.size(), 1u) << hosts.describe();
  EXPECT_EQ(entries[0].get("self")->debug(), Bool(true).debug());
  EXPECT_EQ(entries[0].get("hid")->debug(), B(hid).debug());
  EXPECT_EQ(entries[0].get("settings")->debug(), M({{"lending", M()}, {"pullRoots", M()}}).debug());

  // A lending grant is one signed entry of this device's hostState.
  const base::Bytes borrower(32, 0xBE);
  ASSERT_TRUE(app_state::set_host_setting(*handles_->shared_state, uid_, "lending", base::to_hex(borrower), U(2048)).ok());
  auto granted = store.get(states->host_state_hash);
  ASSERT_TRUE(granted.ok() && granted.value());
  // The document stores just what was set. The page's answer above showed an empty `pullRoots`
  // too, but no such key is in the stored settings.
  EXPECT_EQ(granted.value()->get("settings")->debug(), M({{"lending", M({{base::to_hex(borrower), U(2048)}})}}).debug());
}

}  // namespace
}  // namespace backend
