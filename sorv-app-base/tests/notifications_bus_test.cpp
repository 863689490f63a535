// The notifier's delivery to a notification server over D-Bus: a private
// bus daemon started by the test (never the session's own bus) with a fake
// org.freedesktop.Notifications server on it that records every call and
// sends the server's signals when the test says so.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "sorv-app-base/notifications.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/session_bus.hpp"

namespace notifications {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using FakeServer = sorv_test::NotificationServer;
using sorv_test::PrivateBus;

// Waits up to a minute for `done`.
template <typename F>
bool eventually(F done) {
  // 6000 rounds of 10 ms make up the minute. The condition is tried before the first sleep, so one
  // that already holds costs no delay, and once more after the last sleep.
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Another program on the bus: it sends the server's click signal straight
// to every other connection, as anyone on a session bus can.
void spoof_click(const std::string& address, const std::string& server, uint32_t id) {
  // The message-bus flag makes GDBus say hello to the daemon, which gives this connection a unique
  // name of its own. That name differs from the server's, and it is the only thing that tells this
  // sender's signal from a real one.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  GVariant* names = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(names, nullptr);
  GVariantIter* it = nullptr;
  const char* name = nullptr;
  g_variant_get(names, "(as)", &it);
  // With "&s" the name is borrowed from `names`, so `names` may be released only after the loop.
  while (g_variant_iter_loop(it, "&s", &name)) {
    const std::string n = name;
    // Well-known names are skipped because they would reach a connection a second time under its
    // unique name. The server and this connection itself are left out too.
    if (n[0] != ':' || n == server || n == g_dbus_connection_get_unique_name(c)) continue;
    // Naming a destination makes this a unicast signal, which the bus delivers without asking
    // whether the receiver has a match rule for this sender. The floating variant is consumed by
    // the call.
    g_dbus_connection_emit_signal(c, name, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
  }
  g_variant_iter_free(it);
  g_variant_unref(names);
  // Emitting only queues the message, and closing does not flush, so without this the signals
  // might never leave.
  g_dbus_connection_flush_sync(c, nullptr, nullptr);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

// The notifiers made here call back into the fixture, so a test keeps its notifier as a local,
// which is gone before `m_` and `opened_` are destroyed.
class NotificationBusTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a usable
  // address.
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
  }
  // The callback takes the lock because it may run on a thread other than the test's, while
  // `opened()` is polling.
  std::shared_ptr<Notifier> notifier() {
    NotifierConfig config;
    config.app_name = "Quorin";
    return Notifier::create(config, [this](const Bytes& tag) {
      std::lock_guard lk(m_);
      opened_.push_back(tag);
    }, freedesktop_sink(bus_.address()));
  }
  // Draining before returning lets a test look at the server's calls and the entry's toast id
  // straight away.
  void notify(Notifier& n, const Bytes& tag, const std::string& body = "hi") {
    // The fold text is the bare count, so a second notification of a tag with the body "again" is
    // sent as "again\n2".
    n.notify(tag, Notification{"New message", body, [](uint32_t c) { return std::to_string(c); }, 5});
    n.delivery().drain();
  }
  size_t opened() {
    std::lock_guard lk(m_);
    return opened_.size();
  }

  PrivateBus bus_;
  std::mutex m_;
  std::vector<Bytes> opened_;
};

const Bytes kBusTag(32, 0x42);

TEST_F(NotificationBusTest, ToastsOfOneTagReplaceTheServersEarlierNotification) {
  sorv_test::CaptureStderr quiet;
  FakeServer server(bus_.address());
  ASSERT_TRUE(server.ready());
  auto n = notifier();
  notify(*n, kBusTag, "a < b & \"c\" it's");
  notify(*n, kBusTag, "again");
  // `answered` is the id the server returned for a call, and the second call must name it in
  // `replaces_id`. The first has nothing to replace and sends 0.
  auto calls = server.notifies();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].app_name, "Quorin");
  EXPECT_EQ(calls[0].replaces_id, 0u);
  EXPECT_EQ(calls[0].summary, "New message");
  EXPECT_EQ(calls[0].body, "a &lt; b &amp; &quot;c&quot; it's");
  // In the notification protocol -1 leaves the timeout to the server, and the action key "default"
  // is the one invoked by clicking the notification itself.
  EXPECT_EQ(calls[0].timeout, -1);
  ASSERT_FALSE(calls[0].actions.empty());
  EXPECT_EQ(calls[0].actions[0], "default");
  EXPECT_EQ(calls[1].replaces_id, calls[0].answered);
  EXPECT_EQ(calls[1].body, "again\n2");
  // Toast ids are the notifier's own count of shows, separate from the server's ids: the second
  // show is toast 2 although it replaces the first on the server.
  EXPECT_EQ(n->entry(kBusTag)->toast_id, 2u);
}

TEST_F(NotificationBusTest, TheServersEventsOpenOrForgetTheNotification) {
  sorv_test::CaptureStderr err;
  FakeServer server(bus_.address());
  ASSERT_TRUE(server.ready());
  auto n = notifier();

  // A click opens it once; the same signal from another program does not.
  notify(*n, kBusTag);
  const uint32_t id = server.notifies().back().answered;
  // The id is the real one, so nothing but the sender can make the notifier ignore this signal.
  spoof_click(bus_.address(), server.unique_name(), id);
  // That nothing happens cannot be polled for, so the signal gets a fixed time to arrive.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(opened(), 0u);
  server.action_invoked(id, "default");
  server.action_invoked(id, "default");
  server.action_invoked(id + 50, "default");  // another program's
  // This returns at the first opening. The count is checked again further down, after another
  // pause, which would show a late second opening from the repeated click.
  ASSERT_TRUE(eventually([&] { return opened() == 1; }));
  EXPECT_FALSE(n->entry(kBusTag).has_value());
  // Withdrawing the opened toast asks nothing of the server and says nothing.
  n->delivery().remove_toast(1);
  n->delivery().drain();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(opened(), 1u);
  EXPECT_TRUE(server.closes().empty());
  EXPECT_EQ(err.text().find("[notify] closed "), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find(" failed: "), std::string::npos) << err.text();

  // The user's dismissal forgets the entry.
  notify(*n, kBusTag);
  const uint32_t second = server.notifies().back().answered;
  // Close reason 2 is the protocol's dismissal by the user, and 1 is an expiry.
  server.closed(second, 2);
  ASSERT_TRUE(eventually([&] { return !n->entry(kBusTag).has_value(); }));

  // An expiry is no close: the entry stays, and a later close withdraws it.
  notify(*n, kBusTag);
  const uint32_t third = server.notifies().back().answered;
  server.closed(third, 1);
  // An expiry changes nothing in the entry, so the log line is the sign that the signal has been
  // handled. Checking the entry earlier could pass before the signal arrived.
  ASSERT_TRUE(eventually([&] { return err.text().find("(kind Some(1)) \xe2\x80\x94 not a close\n") != std::string::npos; }))
      << err.text();
  EXPECT_TRUE(n->entry(kBusTag).has_value());
  n->close(kBusTag);
  // The close can name the server's id only because the expiry left the toast's record in place.
  ASSERT_TRUE(server.wait([&](const FakeServer::Calls& c) { return c.closes == std::vector<uint32_t>{third}; }, 60s));
}

TEST_F(NotificationBusTest, WithoutAServerTheToastFailsWithItsLine) {
  sorv_test::CaptureStderr err;
  auto n = notifier();
  notify(*n, kBusTag);
  // The entry is made even though the show fails; it just has no toast id, and the registry holds
  // no record.
  auto e = n->entry(kBusTag);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->toast_id.has_value());
  EXPECT_EQ(n->delivery().registered(), 0u);
  const std::string text = err.text();
  EXPECT_NE(text.find("[notify] show 42424242 (replaces None): New message\n"), std::string::npos) << text;
  // The reason in the parentheses comes from the bus and may vary, so the line is matched by its
  // start and then by its end, searched for from there on.
  const auto failed = text.find("[notify] toast failed (");
  ASSERT_NE(failed, std::string::npos) << text;
  EXPECT_NE(text.find(") \xe2\x80\x94 no notification service on the session bus\n", failed), std::string::npos) << text;
}

TEST_F(NotificationBusTest, WithoutABusTheToastFailsToo) {
  sorv_test::CaptureStderr err;
  NotifierConfig config;
  config.app_name = "Quorin";
  // An empty address still gives a sink, and the failure comes out at the first show. The
  // fixture's own bus is not used here.
  auto n = Notifier::create(config, {}, freedesktop_sink(""));
  notify(*n, kBusTag);
  EXPECT_FALSE(n->entry(kBusTag)->toast_id.has_value());
  EXPECT_NE(err.text().find("[notify] toast failed (no session bus address) \xe2\x80\x94 no notification service on the "
                            "session bus\n"),
            std::string::npos)
      << err.text();
}

}  // namespace
}  // namespace notifications
