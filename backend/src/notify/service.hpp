// The process's one desktop-notification service: the app base's notifier
// with this application's notification defaults and a click handler that
// tells the page which item to open ("notification.open" on the signal
// bus), together with what the new-message notifications need: the
// services, `rendered.db`, the time the service was made (earlier messages
// raise nothing) and a lock-guarded record for their bookkeeping.
//
// The service is made once, on first request, and never replaced; a
// request made while another makes it waits and gets the same service.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/bytes.hpp"
#include "notify/worker.hpp"
#include "sorv-app-base/notifications.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-core-services/services.hpp"

namespace notify {

inline constexpr const char* kChannelId = "messages";
inline constexpr const char* kChannelName = "Messages";
inline constexpr const char* kChannelDescription = "New messages in discussions";

// What the core said of its identities, and when (monotonic clock).
struct IdentityCache {
  std::chrono::steady_clock::time_point fetched_at;
  std::unordered_set<std::string> own;                  // raw uid bytes
  std::unordered_map<std::string, std::string> names;  // raw uid bytes -> name
};

// The new-message path's bookkeeping; empty when the service is made.
struct NotifyState {
  std::mutex lock;
  std::optional<IdentityCache> identities;  // behind `lock`
};

struct NotifyService {
  std::shared_ptr<notifications::Notifier> notifier;
  services::SharedServices services;
  services::RenderedDb rendered;
  int64_t started_at = 0;  // Unix milliseconds
  std::shared_ptr<NotifyState> state = std::make_shared<NotifyState>();
  // Runs the new-message handling of each batch handed to it, in order.
  std::shared_ptr<BatchWorker> worker;
};

using SinkMaker = std::function<std::shared_ptr<notifications::Sink>()>;

// The notification server of the session bus named by the environment's
// DBUS_SESSION_BUS_ADDRESS (none: every toast fails with its line).
std::shared_ptr<notifications::Sink> session_sink();

// The application's notification defaults.
notifications::NotifierConfig notifier_config();

// Unix milliseconds of a wall-clock reading, the remainder dropped; 0 for a
// reading before 1970.
int64_t unix_millis(std::chrono::system_clock::time_point t);

// A new service over `sink` (the defaults, the click handler around the
// bus, `started_at` now, a worker running the new-message handling while
// the service lives). Never fails.
std::shared_ptr<NotifyService> create_service(std::shared_ptr<app_base::SignalBus> bus,
                                              services::SharedServices services, services::RenderedDb rendered,
                                              std::shared_ptr<notifications::Sink> sink);

// The process's service, made with `make_sink` on the first request.
std::shared_ptr<NotifyService> service(std::shared_ptr<app_base::SignalBus> bus, services::SharedServices services,
                                       services::RenderedDb rendered, const SinkMaker& make_sink = session_sink);
// The process's service when it was made; null before.
std::shared_ptr<NotifyService> existing_service();


// Emits "notification.open" with [{hash: target}]; the click handler.
void emit_notification_open(app_base::SignalBus& bus, const base::Bytes& target);

}  // namespace notify
