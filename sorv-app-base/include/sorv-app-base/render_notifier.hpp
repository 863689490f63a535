// RenderNotifier: the document store's render handler. It passes every batch
// of rendered rows to the wrapped handler (the backend's read tables) and
// turns bursts of successful renders into few "document.changed" signals:
// the first render of a burst signals at once, before its call returns;
// later ones are gathered and signalled at the end of each following 250 ms
// window in which at least one render completed. After a window without a
// render the trailing timer stops, and the next render signals at once
// again. Empty or failed renders signal nothing and change nothing.
//
// The notifier does not keep the bus: the bus's listeners keep what keeps
// the store (the sync runner), and the store keeps the notifier. Once the
// bus is gone, renders signal nothing.
//
// Thread safety: render may be called from any number of threads at once;
// the state lock lets exactly one of them signal and arm the trail. No lock
// is held while signalling.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "base/result.hpp"
#include "document-store/store.hpp"
#include "sorv-app-base/signal_bus.hpp"

namespace app_base {

inline constexpr std::chrono::milliseconds kRenderSignalWindow{250};

// Runs a callback once after a delay, off the caller's thread.
class TrailTimer {
 public:
  virtual ~TrailTimer() = default;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
};
// The process runtime's timers; the callback runs as a task of its pool.
std::shared_ptr<TrailTimer> runtime_trail_timer();

class RenderNotifier {
 public:
  RenderNotifier(store::RenderHandler inner, std::shared_ptr<SignalBus> bus,
                 std::shared_ptr<TrailTimer> timer = runtime_trail_timer());

  // The wrapped handler's result, unchanged.
  base::Status render(std::span<const store::RenderRow> rows);

  struct State {
    std::mutex lock;
    bool running = false;  // a trail is armed
    bool dirty = false;    // a render completed since the last signal
  };

 private:
  store::RenderHandler inner_;
  std::weak_ptr<SignalBus> bus_;
  std::shared_ptr<TrailTimer> timer_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The store's render handler over a shared notifier.
store::RenderHandler notifier_handler(std::shared_ptr<RenderNotifier> notifier);

}  // namespace app_base
