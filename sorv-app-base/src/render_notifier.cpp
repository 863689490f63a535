#include "sorv-app-base/render_notifier.hpp"

#include "base/runtime.hpp"

namespace app_base {

namespace {

class RuntimeTrailTimer : public TrailTimer {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> callback) override {
    // The timer thread only hands over: signalling runs listeners and
    // writes to pages, which is no work for the timers' one thread.
    base::Runtime::global()
        .timers()
        .after(delay, [callback = std::move(callback)] { (void)base::Runtime::global().spawn(callback); })
        .detach();
  }
};

// One step of the trail: at the end of a window, signal when a render came
// in during it and arm the next window; otherwise stop.
void arm_trail(std::shared_ptr<RenderNotifier::State> state, std::weak_ptr<SignalBus> bus,
               std::shared_ptr<TrailTimer> timer) {
  TrailTimer& t = *timer;
  t.after(kRenderSignalWindow, [state = std::move(state), bus = std::move(bus), timer = std::move(timer)]() mutable {
    bool dirty;
    {
      std::lock_guard lk(state->lock);
      dirty = std::exchange(state->dirty, false);
      if (!dirty) state->running = false;
    }
    if (!dirty) return;
    if (auto alive = bus.lock()) alive->emit_signal("document.changed", {});
    arm_trail(std::move(state), std::move(bus), std::move(timer));
  });
}

}  // namespace

std::shared_ptr<TrailTimer> runtime_trail_timer() { return std::make_shared<RuntimeTrailTimer>(); }

RenderNotifier::RenderNotifier(store::RenderHandler inner, std::shared_ptr<SignalBus> bus,
                               std::shared_ptr<TrailTimer> timer)
    : inner_(std::move(inner)), bus_(std::move(bus)), timer_(std::move(timer)) {}

base::Status RenderNotifier::render(std::span<const store::RenderRow> rows) {
  base::Status result = inner_ ? inner_(rows) : base::Status{};
  if (!result.ok() || rows.empty()) return result;
  {
    std::lock_guard lk(state_->lock);
    if (state_->running) {
      state_->dirty = true;
      return result;
    }
    state_->running = true;
  }
  if (auto bus = bus_.lock()) bus->emit_signal("document.changed", {});
  arm_trail(state_, bus_, timer_);
  return result;
}

store::RenderHandler notifier_handler(std::shared_ptr<RenderNotifier> notifier) {
  return [notifier = std::move(notifier)](std::span<const store::RenderRow> rows) { return notifier->render(rows); };
}

}  // namespace app_base
