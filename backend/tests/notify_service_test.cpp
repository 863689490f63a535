// The process's notification service: made once, the notifier's methods on
// the page's server through the set-up, and a click reaching the page as
// "notification.open". The session's notification server is replaced by a
// recording sink.
#include <gtest/gtest.h>

#include "notify/service.hpp"
#include "page_server.hpp"
#include "sorv-testing/recording_sink.hpp"

namespace backend {
namespace {

using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::M;
using sorv_test::T;
using sorv_test::wire;

// Needs a process in which no service has been made yet, since service() keeps one for the whole
// process and the first expectation is that existing_service() is null.
TEST(NotifyServiceTest, TheServiceIsMadeOnceWithTheDefaults) {
  sorv_test::CaptureStderr quiet;
  auto bus = std::make_shared<app_base::SignalBus>();
  int made = 0;
  auto sink = std::make_shared<sorv_test::RecordingToastSink>();
  auto maker = [&] {
    ++made;
    return sink;
  };
  EXPECT_EQ(notify::existing_service(), nullptr);
  auto first = notify::service(bus, nullptr, nullptr, maker);
  // The second call hands back the first pointer without running maker again, so made stays at 1.
  auto second = notify::service(bus, nullptr, nullptr, maker);
  EXPECT_EQ(first, second);
  EXPECT_EQ(notify::existing_service(), first);
  EXPECT_EQ(made, 1);
  // The bound is in milliseconds: a start time kept in seconds would be about a thousand times
  // smaller and fail.
  EXPECT_GT(first->started_at, 1700000000000);

  const auto& c = first->notifier->config();
  EXPECT_EQ(c.app_name, "Quorin");
  EXPECT_FALSE(c.app_id.empty());
  EXPECT_EQ(c.icon.substr(c.icon.size() - std::string("backend/icons/128x128.png").size()), "backend/icons/128x128.png");
  EXPECT_EQ((std::vector<std::string>{c.channel_id, c.channel_name, c.channel_description}),
            (std::vector<std::string>{"messages", "Messages", "New messages in discussions"}));
  EXPECT_FALSE(c.flag);
}

TEST(NotifyServiceTest, MillisecondsOfTheWallClockAreZeroBefore1970) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    int64_t want;
  };
  // Finer ticks are cut, not rounded: 1500999 microseconds give 1500, not 1501. Five seconds
  // before the epoch would be -5000 and is held at 0.
  const std::vector<Case> cases = {
      {system_clock::time_point{}, 0},
      {system_clock::time_point{} + microseconds(1500999), 1500},
      {system_clock::time_point{} - seconds(5), 0},
      {system_clock::time_point{} + milliseconds(1700000000123), 1700000000123},
  };
  for (const auto& c : cases) EXPECT_EQ(notify::unix_millis(c.t), c.want);
}

TEST(NotifyServiceTest, AClickTellsThePageWhichItemToOpen) {
  sorv_test::CaptureStderr quiet;
  auto bus = std::make_shared<app_base::SignalBus>();
  testing::PageServer page;
  bus->attach_rpc(page.server(), "signals");
  const uint64_t sub = page.send("signals", A());
  // The subscription's first frame is awaited before anything is opened, since a signal emitted
  // before the page has subscribed could be missed.
  ASSERT_TRUE(page.box().wait(sub));

  auto sink = std::make_shared<sorv_test::RecordingToastSink>();
  auto service = notify::create_service(bus, nullptr, nullptr, sink);
  const base::Bytes tag(32, 0x7e), short_tag{1, 2, 3};
  service->notifier->open({});
  service->notifier->open(tag);
  service->notifier->open(short_tag);

  // Compares the whole encoded payload, the name and then a map with the tag under "hash". It
  // searches the frames already collected as well as new ones, so the two openings may arrive in
  // either order.
  auto opened = [&](const base::Bytes& t) {
    const std::string want = wire(A({T("notification.open"), M({{"hash", B(t)}})}));
    return page.box().wait_for(
        sub, [&](const CborValue& f) { return f.get("sig") && f.get("data") && wire(*f.get("data")) == want; },
        std::chrono::seconds(60));
  };
  EXPECT_TRUE(opened(tag));
  EXPECT_TRUE(opened(short_tag));
  // ["ok"] and the two openings; the empty tag emitted nothing.
  EXPECT_EQ(page.frame_count(sub), 3u);
}

TEST(NotifyServiceTest, TheSetUpRegistersTheNotifiersMethods) {
  sorv_test::CaptureStderr quiet;
  auto sink = std::make_shared<sorv_test::RecordingToastSink>();
  auto bus = std::make_shared<app_base::SignalBus>();
  // Made before BackendPage, whose constructor runs the set-up: the first service made is the one
  // kept, so a later call could not bring in this sink.
  auto service = notify::service(bus, nullptr, nullptr, [&] { return sink; });
  testing::BackendPage backend;
  EXPECT_TRUE(backend.page.call("notify.test", A()).value->is_null());
  EXPECT_TRUE(backend.page.call("notify.viewing", A({B(base::Bytes(32, 1))})).value->is_null());
  EXPECT_TRUE(*backend.page.call("notify.clicked", A({T("7")})).value->as_bool());
  // Drained before the sink is read, so that the toast from notify.test has been delivered; the
  // other two calls add none.
  service->notifier->delivery().drain();
  auto shown = sink->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].request.toast_tag, "test-1");
  EXPECT_EQ(shown[0].request.title, "Quorin");
  EXPECT_EQ(shown[0].request.body, "Test notification");
}

}  // namespace
}  // namespace backend
