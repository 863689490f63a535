// Two core processes behind a hub of network namespaces (the direct-path
// tests' lab) whose relayed connection has moved onto the direct uTP path:
// the swap alone takes seconds, so a benchmark makes the pair once.
// `why` is empty once the pair is on uTP, else it says why there is none
// (no namespaces without root, a core that did not start, no swap). A pair
// made with a delay has its datagrams between the namespaces pass the lab's
// forwarder with that delay each way from the start, so the path's delay is
// its own from the first packet, not a queue that grew on it.
//
// Thread safety: the benchmark's thread only.
#pragma once

#include <chrono>
#include <string>

#include "ice_hub_lab.h"

namespace sorvtest {

struct SwappedPair {
  IceHubLab lab;
  std::string why;

  explicit SwappedPair(int delay_ms = 0) {
    if (delay_ms > 0 && !lab.lab.impair_udp(delay_ms, 0)) {
      why = "no forwarder";
      return;
    }
    why = lab.start(true);
    if (!why.empty()) return;
    if (!lab.ca->wait_frame([](const Bytes& f) { return peer_notice(f, true); }, nullptr, 200000)) {
      why = "no peer notice";
      return;
    }
    for (Node* n : {lab.a.get(), lab.b.get()})
      if (!wait_ice(*n, "READY", "complete", std::chrono::seconds(60))) why = "no direct path: " + n->proc->output();
    if (why.empty() && !on_utp()) why = "not on uTP";
  }

  // Whether A's link to B still runs over the direct path.
  bool on_utp() { return lab.a->list().text("0.transport") == "utp"; }
};

}  // namespace sorvtest
