// A notification server on a session bus of the test's own (PrivateBus),
// for tests of the notifier's delivery over D-Bus, in one process or
// through a program started with the bus's address in
// DBUS_SESSION_BUS_ADDRESS.
//
// NotificationServer owns
// org.freedesktop.Notifications on such a bus, lists "body" and
// "body-markup" among its capabilities, records every Notify and
// CloseNotification call, numbers notifications from 101 on (a replaced
// one keeps its id) and sends the server's signals when the test says so.
// A test waits for a recorded call with wait(), which returns when the
// call's record arrives, not on a clock.
//
// Thread safety: the server serves on a thread of its own; every function
// may be called from any thread. GIO stays inside the library.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sorv-testing/private_bus.hpp"

namespace sorv_test {

class NotificationServer {
 public:
  struct Notify {
    std::string app_name;
    uint32_t replaces_id = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    int32_t timeout = 0;
    uint32_t answered = 0;  // the id the server gave back
  };
  // Everything the server was asked so far, in order of arrival.
  struct Calls {
    std::vector<Notify> notifies;
    std::vector<uint32_t> closes;
  };

  // Connects to the bus at `address` and takes the server's name; returns
  // once it is served or failed (see ready()).
  explicit NotificationServer(const std::string& address);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // The name is the server's and its object answers.
  bool ready() const;
  // The server connection's unique bus name ("" without a connection).
  std::string unique_name() const;

  Calls calls() const;
  std::vector<Notify> notifies() const { return calls().notifies; }
  std::vector<uint32_t> closes() const { return calls().closes; }
  // Returns as soon as `done` holds for the recorded calls (checked now and
  // after each new call), or false once `limit` passed without it.
  bool wait(const std::function<bool(const Calls&)>& done, std::chrono::milliseconds limit) const;

  // The server's signals: a click on an action, and the end of a
  // notification with the server's reason code.
  void action_invoked(uint32_t id, const std::string& action);
  void closed(uint32_t id, uint32_t reason);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorv_test
