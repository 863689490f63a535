// The core's signals inside the app.
//
// CoreSignalPump copies every signal of the core onto the signal bus, framed
// by "core.connected" false (while it (re)subscribes) and true (once the
// subscription is open); after the core's stream ends it subscribes again.
// Without a core link it emits "core.connected" false, then "core.error"
// "kernel unavailable", and stops.
//
// `core.signals` (register_core_signals) relays the core's signals to one
// caller of the page's server, framed the same way, on a thread of its own.
// The relay and its core subscription end as soon as the caller's request
// is no longer open, so none outlives its caller.
//
// Thread safety: the pump owns one thread, joined on destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sorv-sdk/core_link.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-core-services/services.hpp"

namespace app_base {

// How often a waiting pump or relay looks whether it should stop, and how
// long a failed subscription waits before the next attempt.
struct SignalTiming {
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds retry{1000};
};

class CoreSignalPump {
 public:
  CoreSignalPump(std::shared_ptr<SignalBus> bus, sdk::AppHandle link, SignalTiming timing = {});
  ~CoreSignalPump();
  CoreSignalPump(const CoreSignalPump&) = delete;
  CoreSignalPump& operator=(const CoreSignalPump&) = delete;

 private:
  void run();

  std::shared_ptr<SignalBus> bus_;
  sdk::AppHandle link_;
  SignalTiming timing_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Registers the relay under `name` ("core.signals") on the page's server.
void register_core_signals(sdk::RpcServer& server, const std::string& name, sdk::AppHandle link,
                           SignalTiming timing = {});
// Relay threads running now (for tests).
size_t live_core_signal_relays();

}  // namespace app_base

namespace app_base::boot {

// The core watch: the services' login state followed by the bus (set once
// now with the current state, then on every change, each emitting
// "core.login"), and the pump copying the core's signals onto the bus. The
// pump runs as long as the returned handle lives.
std::shared_ptr<CoreSignalPump> start_core_watch(const std::shared_ptr<SignalBus>& bus,
                                                 const services::Services& services, SignalTiming timing = {});

}  // namespace app_base::boot
