// A relay server of our own for tests. It speaks the relay's side of the
// protocol the core's relay clients speak:
//  - a control hello ("S." 0x16, uid, host id; 67 bytes) gets a fresh
//    10-byte session id, then '.' at the keep-alive interval;
//  - a connection that opens with a 131-byte peer hello ("S." 0x12 or 0x13,
//    destination uid, destination host id, ...) is parked, and ':' goes to
//    the control connection of that uid (and host id, when not zero); with
//    no such control connection it is closed;
//  - a join ("S." 0x17, session id; 13 bytes) receives the oldest hello
//    parked for that session and is then spliced with it both ways;
//  - any other opening closes that connection.
//
// It runs on a thread of its own, in a network namespace when one is given
// (see netns.hpp), listening on every address of it. stop() ends it as a
// crash would: every connection is closed at once. start() again listens on
// the same port.
//
// Thread safety: start, stop and the setters from the test's thread; the
// counters may be read from any thread, cpu_seconds from the test's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

namespace sorv_test {

// What the first bytes of a connection to the relay are.
enum class RelayOpening { need_more, control, peer_hello, join, bad };
constexpr size_t kRelayHelloBytes = 67;
constexpr size_t kRelayJoinBytes = 13;
constexpr size_t kPeerHelloBytes = 131;
constexpr size_t kSessionIdBytes = 10;
// Reads the opening bytes; *length is the opening's size once it is known.
RelayOpening read_relay_opening(const uint8_t* data, size_t len, size_t* length);

class TestRelay {
 public:
  // `netns` empty: the test's own namespace. `port` 0: one the system picks.
  explicit TestRelay(std::string netns = "", uint16_t port = 0);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // Listens and serves; false (and error()) when it could not listen.
  bool start();
  void stop();
  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }

  // Interval of the '.' keep-alives (from the next one on).
  void set_keepalive(std::chrono::milliseconds every) { keepalive_ms_ = every.count(); }

  // Counters since construction.
  int control_hellos() const { return control_hellos_; }
  int joins() const { return joins_; }
  int splices() const { return splices_; }
  int refused() const { return refused_; }
  // CPU time (user and system) the relay's thread has used so far, in
  // seconds; -1 when it is not running.
  double cpu_seconds() const;

 private:
  void serve(int listener);

  std::string netns_;
  uint16_t port_;
  std::string error_;
  std::thread thread_;
  // The serving thread's CPU clock, set before start() returns.
  clockid_t cpu_clock_{};
  bool has_cpu_clock_ = false;
  int wake_[2] = {-1, -1};
  std::atomic<long long> keepalive_ms_{5000};
  std::atomic<int> control_hellos_{0}, joins_{0}, splices_{0}, refused_{0};
};

}  // namespace sorv_test
