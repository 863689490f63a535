// A session bus of the test's own: a dbus-daemon (never the session's bus)
// that ends with the object, for tests of what talks over D-Bus, in one
// process or through a program started with the bus's address in
// DBUS_SESSION_BUS_ADDRESS.
//
// Thread safety: one owner; address() may be read from any thread.
#pragma once

#include <memory>
#include <string>

namespace sorv_test {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();  // SIGTERM to the daemon, then waits for it
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The daemon's address; empty when it did not start.
  const std::string& address() const { return address_; }

 private:
  struct Dir;
  std::unique_ptr<Dir> dir_;
  int pid_ = -1;
  std::string address_;
};

}  // namespace sorv_test
