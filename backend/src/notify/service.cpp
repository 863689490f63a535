/*
 * Assembles the notification service and holds the one instance the process shares. Rendered
 * comment batches go from the worker into `notification_thread_body`; a click comes back from the
 * notifier as target bytes and leaves as a signal on the bus. `service` creates and stores the
 * instance under the slot's lock, and `existing_service` only reads it.
 */
#include "notify/service.hpp"

#include "base/env.hpp"
#include "notify/new_message.hpp"
#include "quorin-config/config.hpp"

namespace notify {

namespace {

struct Slot {
  std::mutex lock;
  std::shared_ptr<NotifyService> service;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

std::shared_ptr<notifications::Sink> session_sink() {
  return notifications::freedesktop_sink(base::env().variable("DBUS_SESSION_BUS_ADDRESS").value_or(""));
}

notifications::NotifierConfig notifier_config() {
  notifications::NotifierConfig c;
  c.app_name = std::string(quorin::config::product_name);
  c.app_id = std::string(quorin::config::identifier);
  c.icon = std::string(QUORIN_BACKEND_SOURCE_DIR) + "icons/128x128.png";
  c.flag = false;
  c.channel_id = kChannelId;
  c.channel_name = kChannelName;
  c.channel_description = kChannelDescription;
  return c;
}

// The cast truncates toward zero: 1,234,567 microseconds give 1234, while a reading 5 ms before
// the epoch gives -5 and is raised to 0.
int64_t unix_millis(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

std::shared_ptr<NotifyService> create_service(std::shared_ptr<app_base::SignalBus> bus,
                                              services::SharedServices services, services::RenderedDb rendered,
                                              std::shared_ptr<notifications::Sink> sink) {
  auto s = std::make_shared<NotifyService>();
  // The bus is held weakly: it outlives every click in the program, and a
  // strong handle would tie it to the process-wide service in tests.
  std::weak_ptr<app_base::SignalBus> weak_bus = bus;
  s->notifier = notifications::Notifier::create(
      notifier_config(),
      [weak_bus](const base::Bytes& target) {
        // A click that comes after the bus is gone is dropped.
        if (auto b = weak_bus.lock()) notify::emit_notification_open(*b, target);
      },
      std::move(sink));
  s->services = std::move(services);
  s->rendered = std::move(rendered);
  s->started_at = unix_millis(base::env().wall_now());
  // The worker must not keep the service alive: it belongs to it.
  std::weak_ptr<NotifyService> weak = s;
  // Set last, so the handler finds the other members filled in. `live` keeps the service alive for
  // the whole batch and may turn out to be its last owner; the service, and the worker with it, is
  // then destroyed on the worker's own thread.
  s->worker = std::make_shared<BatchWorker>([weak](const BatchWorker::Batch& batch) {
    if (auto live = weak.lock()) notification_thread_body(batch, *live);
  });
  return s;
}

std::shared_ptr<NotifyService> service(std::shared_ptr<app_base::SignalBus> bus, services::SharedServices services,
                                       services::RenderedDb rendered, const SinkMaker& make_sink) {
  Slot& s = slot();
  std::lock_guard lk(s.lock);
  // The lock stays held while `make_sink` and `create_service` run, so `make_sink` must not call
  // `service` or `existing_service`: the mutex is not recursive. Once an instance exists, the
  // arguments of later calls are ignored.
  if (!s.service) s.service = create_service(std::move(bus), std::move(services), std::move(rendered), make_sink());
  return s.service;
}

std::shared_ptr<NotifyService> existing_service() {
  Slot& s = slot();
  std::lock_guard lk(s.lock);
  return s.service;
}


void emit_notification_open(app_base::SignalBus& bus, const base::Bytes& target) {
  if (target.empty()) return;
  cbor::CborValue::Map m;
  m.emplace_back(cbor::CborValue::text("hash"), cbor::CborValue::bytes(target));
  bus.emit_signal("notification.open", {cbor::CborValue::map(std::move(m))});
}

}  // namespace notify
