// The freedesktop notification server over GDBus. Calls are synchronous on
// the delivery's worker; the server's signals are read by a connection
// filter, which GDBus runs on its own I/O thread, so no main loop is needed.
#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <string>

#include "sorv-app-base/notification_sink.hpp"

namespace notifications {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// 25 seconds. The calls block the delivery's worker, so a server that doesn't answer holds up the
// jobs behind it for up to that long.
constexpr int kCallTimeoutMs = 25000;

// Takes over the error and frees it, so the text is copied out first. A null error gives "unknown
// error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// What the filter reaches; it may run after the sink is gone.
struct Listener {
  // The worker writes events and server while GDBus's thread reads them, so both go through this
  // lock.
  std::mutex lock;
  SinkEvents events;
  // The unique bus name of the server that took our last notification: only
  // its signals count, since any program on the bus may send us one.
  std::string server;
};

// Hands the message back on every path, since returning null would make GDBus drop it. It sees all
// traffic on the connection, replies and outgoing calls included, so anything but a signal of the
// notification interface leaves early.
GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer user_data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
  const char* iface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  if (!iface || !member || std::string(iface) != kInterface) return message;
  GVariant* body = g_dbus_message_get_body(message);
  auto* listener = static_cast<std::shared_ptr<Listener>*>(user_data)->get();
  const char* sender = g_dbus_message_get_sender(message);
  SinkEvents events;
  {
    std::lock_guard lk(listener->lock);
    // The sender of a signal is a unique bus name, which is why the owner's unique name is stored
    // and not the well-known one. Until a server is known, no signal counts.
    if (!sender || listener->server.empty() || listener->server != sender) return message;
    // Copied so that the callbacks run without this lock; they go on to take the gate and queue
    // locks of the delivery.
    events = listener->events;
  }
  // The type is checked before unpacking, because g_variant_get requires a format that fits the
  // value.
  if (std::string(member) == "ActionInvoked" && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const char* action = nullptr;
    // With "&s" the string is borrowed from the message body and must not be freed.
    g_variant_get(body, "(u&s)", &id, &action);
    // "default" is the one action that notify offers, so other action keys are ignored.
    if (action && std::string(action) == "default" && events.activated) events.activated(id);
  } else if (std::string(member) == "NotificationClosed" && body) {
    if (g_variant_is_of_type(body, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(body, "(uu)", &id, &reason);
      if (events.closed) events.closed(id, reason);
    } else if (g_variant_n_children(body) >= 1) {
      // A body of another shape still counts if its first value is a uint32 id. The reason is then
      // unknown, which ToastDelivery::on_closed logs without treating it as a dismissal. The child
      // is a new reference and has to be released.
      GVariant* first = g_variant_get_child_value(body, 0);
      if (g_variant_is_of_type(first, G_VARIANT_TYPE_UINT32) && events.closed)
        events.closed(g_variant_get_uint32(first), std::nullopt);
      g_variant_unref(first);
    }
  }
  return message;
}

// GDBus calls this when it no longer needs the filter. It frees the filter's own shared pointer,
// so the Listener stays alive for a filter call still running while the sink goes.
void drop_listener(gpointer user_data) { delete static_cast<std::shared_ptr<Listener>*>(user_data); }

class FreedesktopSink final : public Sink {
 public:
  explicit FreedesktopSink(std::string address) : address_(std::move(address)) {}
  // The filter is removed explicitly because dropping our reference need not end the connection if
  // something else still holds one.
  ~FreedesktopSink() override {
    if (connection_) {
      g_dbus_connection_remove_filter(connection_, filter_id_);
      g_object_unref(connection_);
    }
  }

  // Just stores the callbacks and calls none of them, as ToastDelivery::queue requires. The bus is
  // first contacted by a later call that needs it.
  void listen(SinkEvents events) override {
    std::lock_guard lk(listener_->lock);
    listener_->events = std::move(events);
  }

  base::Result<uint32_t> notify(const ToastRequest& r) override {
    if (auto c = connect(); !c.ok()) return std::move(c).error();
    // Done before each Notify, so a signal sent right after the reply is already recognised, and a
    // restarted server with a new unique name is picked up.
    remember_server();
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions are a flat list of key and label pairs; the key "default" stands for a click on the
    // notification itself.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // g_variant_new consumes both builders, and the call takes over the floating args, so none of
    // them is freed here. The final -1 leaves the display time to the server.
    GVariant* args = g_variant_new("(susssasa{sv}i)", r.app_name.c_str(), r.replaces_id, "", r.title.c_str(),
                                   r.body.c_str(), &actions, &hints, -1);
    GError* error = nullptr;
    // Without auto-start, a bus that has no notification server running returns an error instead
    // of launching one. GDBus checks the reply against "(u)", so it can be unpacked directly.
    GVariant* reply = g_dbus_connection_call_sync(connection_, kName, kPath, kInterface, "Notify", args,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kCallTimeoutMs, nullptr, &error);
    if (!reply) return base::err(take_error(error));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return static_cast<uint32_t>(id);
  }

  // Success means the server accepted the call; the NotificationClosed signal arrives separately
  // through the filter.
  base::Status close(uint32_t server_id) override {
    if (auto c = connect(); !c.ok()) return std::move(c).error();
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, kName, kPath, kInterface, "CloseNotification",
                                                  g_variant_new("(u)", server_id), nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    if (!reply) return base::err(take_error(error));
    g_variant_unref(reply);
    return {};
  }

  // Asks the server once and keeps its answer, yes or no. A failed connection or call returns
  // false without storing it, so the body goes out unescaped that time and the question is put
  // again for the next toast.
  bool body_markup() override {
    if (markup_) return *markup_;
    if (!connect().ok()) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, kName, kPath, kInterface, "GetCapabilities", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      // Asked again next time: the server may start later.
      g_clear_error(&error);
      return false;
    }
    bool found = false;
    GVariantIter* caps = nullptr;
    const char* cap = nullptr;
    g_variant_get(reply, "(as)", &caps);
    // "&s" borrows each string from the reply, so the loop leaves nothing to free except the
    // iterator.
    while (g_variant_iter_loop(caps, "&s", &cap))
      if (std::string(cap) == "body-markup") found = true;
    g_variant_iter_free(caps);
    g_variant_unref(reply);
    markup_ = found;
    return found;
  }

 private:
  // Who owns the server's name now; a failure keeps the last one known.
  void remember_server() {
    // The question goes to the bus itself, not to the notification server. No error is collected,
    // because a failure just leaves the stored name as it was.
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kName),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, nullptr);
    if (!reply) return;
    const char* owner = nullptr;
    // The name points into the reply, so it is copied into the listener before the reply is
    // released.
    g_variant_get(reply, "(&s)", &owner);
    {
      std::lock_guard lk(listener_->lock);
      listener_->server = owner ? owner : "";
    }
    g_variant_unref(reply);
  }

  // Opens the connection on first use. connection_ is set as the last step, so a failure anywhere
  // leaves it null and the next call tries again from the start.
  base::Status connect() {
    if (connection_) return {};
    if (address_.empty()) return base::err("no session bus address");
    GError* error = nullptr;
    // The message bus flag makes GDBus register with the bus and get a unique name, which a bus
    // requires before other calls.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!c) return base::err(take_error(error));
    // The program goes on when the bus goes away.
    g_dbus_connection_set_exit_on_close(c, FALSE);
    // The filter gets its own heap copy of the shared pointer, released by drop_listener. It is
    // installed before AddMatch, so no matched signal can arrive without a filter to read it.
    filter_id_ = g_dbus_connection_add_filter(c, filter, new std::shared_ptr<Listener>(listener_), drop_listener);
    // The bus delivers broadcast signals only to connections with a matching rule. A signal
    // addressed directly to us needs no rule, so the filter still compares the sender.
    std::string rule = std::string("type='signal',sender='") + kName + "',path='" + kPath + "',interface='" +
                       kInterface + "'";
    GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", rule.c_str()),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      // Removing the filter also releases its Listener reference; the connection is dropped so
      // that a retry doesn't add a second one.
      g_dbus_connection_remove_filter(c, filter_id_);
      g_object_unref(c);
      return base::err(take_error(error));
    }
    g_variant_unref(reply);
    connection_ = c;
    return {};
  }

  const std::string address_;
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  GDBusConnection* connection_ = nullptr;
  // Has meaning only while connection_ is set.
  guint filter_id_ = 0;
  // Empty until a server has answered GetCapabilities.
  std::optional<bool> markup_;
};

}  // namespace

// Nothing is opened here, so a bad address shows up later as an error from notify or close.
std::shared_ptr<Sink> freedesktop_sink(std::string address) {
  return std::make_shared<FreedesktopSink>(std::move(address));
}

}  // namespace notifications
