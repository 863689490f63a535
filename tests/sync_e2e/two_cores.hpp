// Alice's `quorin` on one core and Bob's on another, the cores contacts of
// each other's user and linked over loopback TCP, as the checks of both
// users' programs on two cores need them.
//
// Thread safety: the test thread only.
#pragma once

#include <memory>

#include "sync_world.hpp"

namespace sync_e2e {

struct TwoCoreWorld {
  CoreSide one, two;
  User alice{"Alice", {}, {}, {}};
  User bob{"Bob", {}, {}, {}};
  // The programs' session bus addresses, set before set_up(); empty: none.
  std::string alice_bus, bob_bus;
  // Whether set_up() opens each program's page; without, a browser takes
  // the start URLs (a start token signs in once) and `pair` drives nothing.
  bool open_pages = true;
  // Whether set_up() makes each user a contact of the other by the cores'
  // admin calls and links the cores. Without, the users start as strangers
  // whose identity documents name their cores' loopback addresses, so they
  // can become contacts as people do; link() once they are.
  bool make_contacts = true;
  std::unique_ptr<Pair> pair;
  bool ready = false;

  // Each core's identity and the other's as a contact, both programs
  // registered and started, and Alice's core connected to Bob; `ready`
  // once all went well (a failed step fails the test that called it).
  void set_up();
  ~TwoCoreWorld();  // both programs stopped

  // Connects Alice's core to Bob's; false (and a failure) when it could not.
  bool link();

  // Reads what the cores wrote so far, so neither blocks on a full pipe.
  void drain();
};

}  // namespace sync_e2e
