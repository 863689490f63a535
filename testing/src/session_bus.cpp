/*
 * Acts as the desktop's notification service on a given bus and records the calls it gets. A
 * thread runs a GLib main loop on its own context; there serve() connects, registers the object
 * and requests the name, and method_call() later answers callers. The constructor returns once
 * that setup has ended, well or badly, so ready() tells which. Other threads read the records
 * under the mutex, wait on the condition variable for new ones, and send signals back over the
 * same connection.
 */
#include "sorv-testing/session_bus.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "sorv-testing/temp_dir.hpp"

namespace sorv_test {

namespace {

// GDBus checks the arguments of incoming calls against this description before method_call() sees
// them, so the types here must agree with the g_variant_get formats there.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "</interface></node>";

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// RequestName's flag that fails rather than waits in the queue, and its
// answer for the name's owner.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;

}  // namespace

struct NotificationServer::Impl {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  // Written before the promise is fulfilled and read after the constructor's wait, so it needs no
  // lock; the same goes for the connection pointer.
  bool ready = false;
  std::thread thread;

  // Guards calls and last_id, which the server thread changes while others read the records.
  mutable std::mutex m;
  mutable std::condition_variable arrived;
  Calls calls;
  uint32_t last_id = 100;

  void serve(const std::string& address, std::promise<void>& started) {
    // Has to come before the registration: GDBus delivers method calls to the context that is the
    // thread's default at that moment.
    g_main_context_push_thread_default(context);
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&Impl::method_call, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so whoever sees the name appear
      // finds the object in place. A result of 0 means that the registration failed.
      const guint registered =
          g_dbus_connection_register_object(connection, kPath, info->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", kInterface, kDoNotQueue), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) {
        guint32 reply = 0;
        g_variant_get(r, "(u)", &reply);
        ready = registered != 0 && reply == kPrimaryOwner;
        g_variant_unref(r);
      }
    }
    // Reached on every path, a failed connection included, as the constructor would otherwise wait
    // forever. The loop runs in that case too, and the destructor ends it in the same way.
    started.set_value();
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  }

  void record(const std::function<void(Calls&)>& add) {
    {
      std::lock_guard lk(m);
      add(calls);
    }
    arrived.notify_all();
  }

  void emit(const char* name, GVariant* args) {
    if (!connection) return;
    g_dbus_connection_emit_signal(connection, nullptr, kPath, kInterface, name, args, nullptr);
    // Returns only after the queued signal has been written out, not when a receiver has handled
    // it.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const std::string m = method;
    if (m == "GetCapabilities") {
      const char* caps[] = {"body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "Notify") {
      const char *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      GVariantIter* hints;
      gint32 timeout;
      // The strings are borrowed from params and must not be freed, whereas the two iterators are
      // allocated here and are released below.
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      Notify n{app, replaces, summary, body, {}, timeout, 0};
      const char* a;
      while (g_variant_iter_loop(actions, "&s", &a)) n.actions.push_back(a);
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      {
        std::lock_guard lk(self->m);
        // A nonzero replaces keeps its id, and otherwise a new one is counted up: the first Notify
        // gets 101, and a second that replaces 101 is answered with 101 again. The lock ends with
        // this block because record() takes the same mutex, which is not recursive.
        n.answered = replaces != 0 ? replaces : ++self->last_id;
      }
      const uint32_t answered = n.answered;
      // Recorded before the answer: a caller that has its answer finds the
      // call among the records.
      self->record([&](Calls& c) { c.notifies.push_back(std::move(n)); });
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", answered));
    } else if (m == "CloseNotification") {
      guint32 id;
      g_variant_get(params, "(u)", &id);
      self->record([&](Calls& c) { c.closes.push_back(id); });
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
};

NotificationServer::NotificationServer(const std::string& address) : impl_(std::make_unique<Impl>()) {
  std::promise<void> started;
  auto served = started.get_future();
  // The promise is captured by reference, which works because the constructor stays in wait()
  // until the thread has fulfilled it.
  impl_->thread = std::thread([this, address, &started] { impl_->serve(address, started); });
  served.wait();
}

NotificationServer::~NotificationServer() {
  // The quit is queued on the server's context, so it also ends a loop
  // that had not started running yet.
  g_main_context_invoke(
      impl_->context,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  // The thread must be gone before the connection, loop and context it uses are released.
  impl_->thread.join();
  if (impl_->connection) {
    g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
  }
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

bool NotificationServer::ready() const { return impl_->ready; }

std::string NotificationServer::unique_name() const {
  return impl_->connection ? g_dbus_connection_get_unique_name(impl_->connection) : "";
}

NotificationServer::Calls NotificationServer::calls() const {
  std::lock_guard lk(impl_->m);
  return impl_->calls;
}

// done runs with the mutex held, so it must look only at its argument; calling calls() or wait()
// on this server from it would lock the mutex twice. It is asked before any waiting, so earlier
// records count, and at the limit its last answer is returned.
bool NotificationServer::wait(const std::function<bool(const Calls&)>& done, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->m);
  return impl_->arrived.wait_for(lk, limit, [&] { return done(impl_->calls); });
}

void NotificationServer::action_invoked(uint32_t id, const std::string& action) {
  impl_->emit("ActionInvoked", g_variant_new("(us)", id, action.c_str()));
}

void NotificationServer::closed(uint32_t id, uint32_t reason) {
  impl_->emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

}  // namespace sorv_test
