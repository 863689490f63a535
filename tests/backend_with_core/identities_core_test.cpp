// The identity, host, admin and peer methods of a booted backend against a
// running core that approves every app, with a test admin app answering the
// admin requests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "page_server.hpp"
#include "backend/boot.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-testing/admin_client.hpp"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace backend {
namespace {

using namespace std::chrono_literals;
using namespace sorv_test;
using testing::PageAnswer;

// Boots a backend against a real core and compares what the page receives with what the core
// answers directly. SetUp logs the admin app in, boots the backend and then attaches a page to its
// bridge, and each later step needs the one before it. Requests travel from the page through the
// bridge to the core, while signals come back as frames on the stream the page opened with
// `signals`. Members are destroyed in reverse order, so the page goes before the backend handles
// it was built from, and the core goes last.
class IdentitiesCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SORV_KEYSTORE", "off", 1);
    // The admin app logs in first and so holds the admin right.
    auto admin = sorv_test::AdminClient::login(core_.socket_path());
    ASSERT_TRUE(admin.ok()) << admin.error().display() << "\n" << core_.output();
    admin_ = std::move(admin).value();
    services::CoreAccess core_access{services::CoreAccess::Socket{core_.socket_path(), {"quorin"}, false}};
    auto booted = boot_backend(dir_.path() / "state", core_access, "Quorin");
    ASSERT_TRUE(booted.ok()) << booted.error().text << "\n" << core_.output();
    handles_ = std::move(booted).value();
    page_.emplace(handles_->bridge->server());
  }

  sorv_test::CoreProcess core_{true};
  sorv_test::TempDir dir_;
  std::unique_ptr<sorv_test::AdminClient> admin_;
  std::optional<BackendHandles> handles_;
  std::optional<testing::PageServer> page_;
};

TEST_F(IdentitiesCoreTest, ForwardsToTheCoreAndPassesItsAnswersOn) {
  auto created = admin_->create_identity("Ann");
  ASSERT_TRUE(created.ok()) << created.error().display();
  const base::Bytes uid = created.value().uid;
  sdk::AppSlot& link = *handles_->services->app;
  {
    // The lock covers the read of `link.app` and ends with the block, so it is not held during the
    // calls that follow.
    std::lock_guard lk(link.lock);
    ASSERT_TRUE(admin_->grant(link.app->app_id(), uid).ok());
  }

  // Wraps the core's direct result as a page answer with no error, so that both sides are compared
  // through the same describe().
  PageAnswer direct_one = PageAnswer{handles_->services->call_core("identity.get", A({B(uid)})).value(), 0, ""};
  // Only the uid goes on.
  EXPECT_EQ(page_->call("identity.get", A({B(uid), T("x")})).describe(), direct_one.describe());
  auto listed = handles_->services->call_core("identity.list", A());
  ASSERT_TRUE(listed.ok());
  // The page passes an empty map here and nothing at all for host.get below, while the core is
  // asked with an empty array; the answers must still match.
  EXPECT_EQ(page_->call("identity.list", M()).describe(), listed.value().debug());
  auto host = handles_->services->call_core("host.get", A());
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(page_->call("host.get", std::nullopt).describe(), host.value().debug());

  // The core's refusal, after the method's name.
  PageAnswer unknown = page_->call("identity.get", A({B(IdBytes(0x42))}));
  EXPECT_EQ(unknown.code, 500);
  // rfind with position 0 matches only at the start, so this is a prefix test; the size check
  // after it requires some text behind the prefix.
  EXPECT_EQ(unknown.message.rfind("identity.get: ", 0), 0u) << unknown.message;
  EXPECT_GT(unknown.message.size(), std::string("identity.get: ").size());
}

TEST_F(IdentitiesCoreTest, PeerSelfIsTheHostAndThisAppsServiceId) {
  PageAnswer self = page_->call("peer.self", A({I(1)}));
  ASSERT_TRUE(self.ok()) << self.describe();
  // The entries are read by index, so the test also fixes their order: hid first, then sid.
  const auto& m = *self.value->as_map();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(*m[0].first.as_text(), "hid");
  EXPECT_EQ(*m[1].first.as_text(), "sid");
  auto host = handles_->services->call_core("host.get", A());
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(m[0].second.debug(), host.value().get("hid")->debug());
  ASSERT_TRUE(m[1].second.is_bytes());
  sdk::AppSlot& link = *handles_->services->app;
  // `sid` is a reference into the app in the slot, so the lock stays held until the comparison at
  // the end of the test.
  std::lock_guard lk(link.lock);
  const base::Id32& sid = link.app->app_id();
  EXPECT_EQ(*m[1].second.as_bytes(), base::Bytes(sid.begin(), sid.end()));
}

TEST_F(IdentitiesCoreTest, AdminRequestsAndTheirResponseReachThePage) {
  // The page listens on `signals` first.
  const uint64_t signals = page_->send("signals", A());

  // Arguments of the wrong shape give 400 with the expected form, while an empty kind has the
  // right shape and fails later as a 500 that starts with the method's name.
  EXPECT_EQ(page_->call("admin.request", A({I(5)})).describe(), "400 expected [kind: string, access?]");
  PageAnswer empty_kind = page_->call("admin.request", A({T("")}));
  EXPECT_EQ(empty_kind.code, 500);
  EXPECT_EQ(empty_kind.message.rfind("admin.request: ", 0), 0u) << empty_kind.message;

  // The backend subscribes to the core's signals from a thread of its own
  // once it has booted; a response the core sends before that subscription
  // exists reaches no one. It is there once the bus says so, or once the page
  // hears it come up.
  if (!handles_->bus->connected()) {
    auto up = page_->box().wait_for(
        signals,
        [](const CborValue& frame) {
          // Accepts only a frame whose data begins "core.connected", true; one carrying false is
          // passed over and the wait goes on.
          const CborValue* data = frame.get("data");
          const auto* a = data ? data->as_array() : nullptr;
          return frame.get("sig") && a && a->size() >= 2 && a->front().as_text() &&
                 *a->front().as_text() == "core.connected" && a->at(1).as_bool() && *a->at(1).as_bool();
        },
        30s);
    // Asking the bus again covers a connection that came up between the first check and the wait.
    ASSERT_TRUE(up.has_value() || handles_->bus->connected()) << core_.output();
  }

  PageAnswer asked = page_->call("admin.request", A({T("identity"), M({{"contacts", T("all")}}), I(3)}));
  ASSERT_TRUE(asked.ok()) << asked.describe();
  const CborValue* id = asked.value->get("id");
  ASSERT_NE(id, nullptr) << asked.describe();
  EXPECT_TRUE(page_->call("admin.request", A({T("identity.manage")})).ok()) << "no access value is needed";

  // The admin app answers straight to the core with id, success and message in that order; the
  // signal below carries them under names.
  auto answered = admin_->app().client().one_shot("admin.response", A({*id, Bool(true), T("done")}));
  ASSERT_TRUE(answered.ok()) << answered.error().display();

  auto signal = page_->box().wait_for(
      signals,
      [](const CborValue& frame) {
        const CborValue* data = frame.get("data");
        const auto* a = data ? data->as_array() : nullptr;
        return frame.get("sig") && a && !a->empty() && a->front().as_text() &&
               *a->front().as_text() == "admin.response";
      },
      30s);
  ASSERT_TRUE(signal.has_value()) << core_.output();
  // Element 0 of the data is the signal's name and element 1 its body.
  const CborValue& body = signal->get("data")->as_array()->at(1);
  EXPECT_EQ(body.get("id")->debug(), id->debug());
  // The response never named a type, so "identity" must come from the request with this id, even
  // though an "identity.manage" request was made after it.
  EXPECT_EQ(body.get("requestType")->debug(), T("identity").debug());
  EXPECT_EQ(body.get("success")->debug(), Bool(true).debug());
  EXPECT_EQ(body.get("message")->debug(), T("done").debug());
}

}  // namespace
}  // namespace backend
