// A STUN responder that answers binding requests only: a success carrying
// the request's transaction id and the sender's address as
// XOR-MAPPED-ADDRESS. A request without the magic cookie (the older form,
// which some ICE agents still send for discovery) gets the older answer: its
// 16-byte id echoed and the address as MAPPED-ADDRESS. Nothing else is
// answered (no TURN, no other methods, no attributes read, so no change of
// address or port on request). It runs its own thread over one IPv4 UDP
// socket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ice {

// The answer to one datagram from addr:port (host order); 0 when nothing is
// answered, else the answer's length in out (at least 32 bytes of room).
size_t stun_binding_answer(const uint8_t* data, size_t len, uint32_t addr, uint16_t port, uint8_t* out,
                           size_t cap);

class StunResponder {
 public:
  StunResponder() = default;
  ~StunResponder();
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  // Binds 0.0.0.0:port (0: any free port) and starts the thread; false
  // when the socket cannot be had or the thread not started.
  bool start(uint16_t port);
  // Joins the thread and closes the socket; also done by the destructor.
  void stop();
  // The bound port while running, else 0.
  uint16_t port() const { return running_ ? port_ : 0; }

 private:
  struct Thread;
  Thread* thread_ = nullptr;
  int sock_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  bool running_ = false;
};

}  // namespace ice
