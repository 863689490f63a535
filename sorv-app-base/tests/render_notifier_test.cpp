// The render notifier on a virtual clock: when "document.changed" is sent
// for bursts of renders, and that empty or failed renders send nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "sorv-app-base/render_notifier.hpp"

namespace app_base {
namespace {

using namespace std::chrono_literals;

// Timers on a clock the test moves by hand; due callbacks run on the
// test's thread in deadline order.
class FakeTimer : public TrailTimer {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> callback) override {
    pending_.emplace(now_ + delay, std::move(callback));
  }
  void advance_to(std::chrono::milliseconds t) {
    while (!pending_.empty() && pending_.begin()->first <= t) {
      auto node = pending_.extract(pending_.begin());
      now_ = node.key();
      node.mapped()();
    }
    now_ = t;
  }
  std::chrono::milliseconds now() const { return now_; }
  size_t pending() const { return pending_.size(); }

 private:
  std::chrono::milliseconds now_{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> pending_;
};

store::RenderRow a_row() { return store::RenderRow{store::RenderRow::Delete{"note", {}}}; }

struct Rig {
  std::shared_ptr<SignalBus> bus = std::make_shared<SignalBus>();
  std::shared_ptr<FakeTimer> timer = std::make_shared<FakeTimer>();
  base::Status inner_result;
  int inner_calls = 0;
  std::vector<std::chrono::milliseconds> signals;
  bool in_render = false;
  bool signalled_inside_render = true;
  RenderNotifier notifier{[this](std::span<const store::RenderRow>) {
                            ++inner_calls;
                            return inner_result;
                          },
                          bus, timer};

  Rig() {
    bus->add_listener([this](const std::string& name, const CborValue::Array&) {
      if (name != "document.changed") return;
      signals.push_back(timer->now());
      if (signals.size() == 1) signalled_inside_render = in_render;
    });
  }
  // Pending trails hold the timer; running them out ends that cycle.
  ~Rig() { timer->advance_to(std::chrono::hours(1)); }
  base::Status render_at(std::chrono::milliseconds t, size_t rows = 1) {
    timer->advance_to(t);
    std::vector<store::RenderRow> batch(rows, a_row());
    in_render = true;
    auto s = notifier.render(batch);
    in_render = false;
    return s;
  }
};

using Times = std::vector<std::chrono::milliseconds>;

// The bus's listeners keep what keeps the store, and the store keeps the
// notifier: the notifier must not keep the bus, or none of them would ever
// go. A notifier whose bus is gone signals nothing and still renders.
TEST(RenderNotifierTest, TheNotifierDoesNotKeepTheBusThatKeepsIt) {
  std::weak_ptr<SignalBus> bus_gone;
  std::shared_ptr<RenderNotifier> kept;
  auto timer = std::make_shared<FakeTimer>();
  {
    auto bus = std::make_shared<SignalBus>();
    bus_gone = bus;
    auto notifier = std::make_shared<RenderNotifier>(nullptr, bus, timer);
    // What a listener of the bus holds, down to the store's render handler.
    bus->add_listener([handler = notifier_handler(notifier)](const std::string&, const CborValue::Array&) {});
    kept = notifier;
  }
  EXPECT_TRUE(bus_gone.expired()) << "the bus and the notifier keep each other alive";
  const std::vector<store::RenderRow> rows{a_row()};
  EXPECT_TRUE(kept->render(rows).ok());
  // Pending trails hold the timer; running them out ends that cycle.
  timer->advance_to(std::chrono::hours(1));
}

TEST(RenderNotifierTest, BurstsAreCoalescedIntoWindows) {
  struct Case {
    const char* name;
    Times renders;
    Times want;
  };
  const std::vector<Case> cases = {
      {"one render", {0ms}, {0ms}},
      {"ten within 100 ms", {0ms, 10ms, 20ms, 30ms, 40ms, 50ms, 60ms, 70ms, 80ms, 90ms}, {0ms, 250ms}},
      {"one every 100 ms for a second",
       {0ms, 100ms, 200ms, 300ms, 400ms, 500ms, 600ms, 700ms, 800ms, 900ms},
       {0ms, 250ms, 500ms, 750ms, 1000ms}},
      {"a quiet window ends the trail; the next render signals at once", {0ms, 600ms}, {0ms, 600ms}},
  };
  for (const auto& c : cases) {
    Rig rig;
    for (auto t : c.renders) EXPECT_TRUE(rig.render_at(t).ok());
    rig.timer->advance_to(5000ms);
    EXPECT_EQ(rig.signals, c.want) << c.name;
    EXPECT_EQ(rig.timer->pending(), 0u) << c.name;
    EXPECT_TRUE(rig.signalled_inside_render) << c.name << ": the first signal came after the render returned";
  }
}

TEST(RenderNotifierTest, EmptyOrFailedRendersSignalNothingAndKeepTheState) {
  Rig rig;
  EXPECT_TRUE(rig.render_at(0ms, 0).ok());
  rig.inner_result = base::err("disk full");
  auto failed = rig.render_at(10ms);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "disk full");
  EXPECT_EQ(rig.inner_calls, 2);
  rig.timer->advance_to(1000ms);
  EXPECT_TRUE(rig.signals.empty());
  EXPECT_EQ(rig.timer->pending(), 0u);
  // Still idle: the next good render signals at once.
  rig.inner_result = {};
  EXPECT_TRUE(rig.render_at(1100ms).ok());
  EXPECT_EQ(rig.signals, Times{1100ms});
}

TEST(RenderNotifierTest, RuntimeTimerSendsTheTrailingSignal) {
  auto bus = std::make_shared<SignalBus>();
  std::mutex m;
  std::condition_variable cv;
  int seen = 0;
  bus->add_listener([&](const std::string& name, const CborValue::Array&) {
    if (name != "document.changed") return;
    std::lock_guard lk(m);
    ++seen;
    cv.notify_all();
  });
  auto notifier = std::make_shared<RenderNotifier>([](std::span<const store::RenderRow>) { return base::Status{}; }, bus);
  std::vector<store::RenderRow> rows(1, a_row());
  ASSERT_TRUE(notifier->render(rows).ok());
  ASSERT_TRUE(notifier->render(rows).ok());
  std::unique_lock lk(m);
  EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return seen == 2; })) << seen;
}

}  // namespace
}  // namespace app_base
