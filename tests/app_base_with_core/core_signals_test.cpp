// The signal pump and the `core.signals` relay against a real sorv-core.
#include <gtest/gtest.h>

#include <thread>

#include "sorv-testing/admin_client.hpp"
#include "sorv-testing/core_process.hpp"
#include "sorv-app-base/core_signals.hpp"
#include "signal_lines.hpp"
#include "sorv-testing/frames.hpp"

namespace app_base {
namespace {

using namespace std::chrono_literals;
using namespace sorv_test;

// Waits until `pred` holds, at most 10 seconds.
template <typename P>
bool eventually(P pred) {
  // A thousand polls 10 ms apart make the ten seconds; the time `pred` itself takes comes on top.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the final sleep, so that a state reached during it still counts.
  return pred();
}

TEST(CoreSignalsTest, BusSeesConnectedOkAndIdentityAndRelayEndsWithItsCaller) {
  sorv_test::CoreProcess core(/*approve_all=*/true);
  auto admin = sorv_test::AdminClient::login(core.socket_path());
  ASSERT_TRUE(admin.ok()) << admin.error().display() << core.output();

  auto fd = sdk::connect_local(core.socket_path());
  ASSERT_TRUE(fd.ok());
  sdk::ConnectOptions options;
  options.credential = sorv_test::test_credential(0x31);
  options.protocols = {"quorin"};
  auto app = sdk::App::connect(std::move(fd).value(), "quorin", options, std::nullopt);
  ASSERT_TRUE(app.ok()) << app.error().display();
  const base::Id32 app_id = app.value()->app_id();
  auto link = std::make_shared<sdk::AppSlot>();
  link->app = std::move(app).value();
  // The core tells an app of a grant on one of its subscriptions only, so
  // the relay runs over a second app of its own.
  auto fd2 = sdk::connect_local(core.socket_path());
  ASSERT_TRUE(fd2.ok());
  options.credential = sorv_test::test_credential(0x32);
  auto app2 = sdk::App::connect(std::move(fd2).value(), "quorin-page", options, std::nullopt);
  ASSERT_TRUE(app2.ok()) << app2.error().display();
  const base::Id32 app2_id = app2.value()->app_id();
  auto link2 = std::make_shared<sdk::AppSlot>();
  link2->app = std::move(app2).value();

  // The recorder is set on the bus before the pump is built, because the first line expected below
  // is the pump's report of being not yet connected.
  auto bus = std::make_shared<SignalBus>();
  SignalLines seen(*bus);
  auto seen_now = [&] { return seen.lines(); };
  CoreSignalPump pump(bus, link, SignalTiming{20ms, 1000ms});
  // Three lines, two of `core.connected` and the "ok", are awaited before anything is granted, so
  // that the "identity" line can only be the fourth.
  ASSERT_TRUE(eventually([&] { return seen_now().size() >= 3; }));
  EXPECT_TRUE(bus->connected());

  // A page caller of `core.signals` gets the same, framed as arrays.
  sdk::RpcServer page;
  register_core_signals(page, "core.signals", link2, SignalTiming{20ms, 1000ms});
  sorv_test::RecordingSink out;
  // The call below is made under this session; closing the session is what ends the relay at the
  // end of the test.
  const uint64_t session = page.open_session();
  page.handle(sorv_test::M({{"op", T("core.signals")}, {"id", U(1)}}), out.sink(), nullptr, session);
  ASSERT_TRUE(eventually([&] { return out.frames().size() >= 3; }));

  // The identity is granted to both apps, the pump's and the relay's, since each hears of its own
  // grants only.
  auto id = (*admin)->create_identity("bob");
  ASSERT_TRUE(id.ok()) << id.error().display();
  ASSERT_TRUE((*admin)->grant(app_id, id->uid).ok());
  ASSERT_TRUE((*admin)->grant(app2_id, id->uid).ok());
  ASSERT_TRUE(eventually([&] { return seen_now().size() >= 4; }));
  auto got = seen_now();
  // Only the first four lines are compared, in order, so further signals after "identity" do not
  // fail the test.
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{"core.connected Bool(false)", "core.connected Bool(true)", "ok", "identity"}));

  bool four = eventually([&] { return out.frames().size() >= 4; });
  auto frames = out.frames();
  std::string shown;
  for (const auto& f : frames) shown += f.debug() + "\n";
  // A failed ASSERT_TRUE returns from the test at once, so after a timeout the session is closed
  // first and the relay does not outlive its caller.
  if (!four) page.close_session(session);
  ASSERT_TRUE(four) << shown;
  const std::vector<CborValue> want = {A({T("core.connected"), CborValue::boolean(false)}),
                                       A({T("core.connected"), CborValue::boolean(true)}), A({T("ok")}),
                                       A({T("identity")})};
  for (size_t i = 0; i < want.size(); ++i) {
    const CborValue* sig = payload(frames[i], "sig");
    ASSERT_NE(sig, nullptr) << frames[i].debug();
    EXPECT_EQ(wire(*sig), wire(want[i])) << i;
  }

  // The caller goes: its relay thread and core subscription end with it.
  EXPECT_EQ(live_core_signal_relays(), 1u);
  page.close_session(session);
  // The relay ends some time after the session closes, so its end is polled for and not expected
  // at once.
  EXPECT_TRUE(eventually([] { return live_core_signal_relays() == 0; }));
  EXPECT_TRUE(eventually([&] { return link2->app->client().pending_count() == 0; }))
      << "the relay's core subscription ended";
  // The pump's subscription counts as one pending request of its own app, which closing the page's
  // session must not touch.
  EXPECT_EQ(link->app->client().pending_count(), 1u) << "the pump's subscription stays";
}

}  // namespace
}  // namespace app_base
