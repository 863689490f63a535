// A stand-in ICE library for tests of the slots and the swap: agents of every
// core in the test's thread live in one world; a description names its
// agent, two agents that hold each other's descriptions connect, and their
// datagrams reach the other agent on its core's next pass. Gathering can be
// held back and connectivity made to fail, per world.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ice/agent.hpp"

namespace sorvtest {

// Runs all ICE agents out of one static world, so the core's slot code gets working callbacks and
// datagrams without sockets. The core calls through library(); gather and set_remote_description
// record what an agent wants, and the process entry of its context later finishes gathering,
// raises the state and hands out queued datagrams. Agents sit in one vector that shrinks only in
// reset(), because a handle is the agent's index plus one and a description carries the same
// index. Freeing therefore just clears alive, and look-ups treat such an entry as absent.
struct FakeIce {
  struct Agent {
    int id;
    int ctx;
    ice::AgentConfig cfg;
    bool alive = true;
    bool gathering = false;
    bool gathered = false;
    // Index into agents, unchecked when stored; go through peer_of() to use it. It stays -1 until
    // a remote description is accepted.
    int peer = -1;  // from the remote description
    // 0 when new, 1 from gather, then 2, 3, 4 on connecting or 2, 5 on failing. Sending needs at
    // least 3.
    int state = 0;
    std::deque<std::string> inbox;
  };
  struct Ctx {
    int id;
  };

  std::vector<Agent> agents;
  int contexts = 0;
  bool hold_gathering = false;  // no agent finishes gathering
  // Has an effect only together with hold_gathering; -1 holds every context. Context ids count
  // from 1 after reset().
  int hold_gathering_ctx = -1;  // only this context's agents are held
  bool fail_checks = false;     // agents that could connect fail instead
  bool fail_create = false;
  bool fail_set_remote = false;

  static FakeIce& world() {
    static FakeIce w;
    return w;
  }
  // Call it before the cores of a test make contexts: ids start over, so a handle kept from
  // earlier would resolve to a new agent with the same index.
  static void reset() {
    FakeIce& w = world();
    w.agents.clear();
    w.contexts = 0;
    w.hold_gathering = w.fail_checks = w.fail_create = w.fail_set_remote = false;
    w.hold_gathering_ctx = -1;
  }

  // Handle 1 is index 0, and a null handle becomes -1 and yields null. The result points into the
  // vector, so it must not be kept across agent_new, which may move the entries.
  static Agent* of(ice::Agent* a) {
    auto i = static_cast<int>(reinterpret_cast<intptr_t>(a)) - 1;
    FakeIce& w = world();
    return i >= 0 && i < static_cast<int>(w.agents.size()) && w.agents[i].alive ? &w.agents[i] : nullptr;
  }
  // The agent a description named, while it lives; a description can name
  // one that never existed (any text reaches set_remote_description).
  static Agent* peer_of(const Agent& a) {
    FakeIce& w = world();
    return a.peer >= 0 && a.peer < static_cast<int>(w.agents.size()) && w.agents[a.peer].alive ? &w.agents[a.peer]
                                                                                               : nullptr;
  }
  // The plus one keeps agent 0 from having a null handle, which would read as a failed creation.
  static ice::Agent* handle(const Agent& a) { return reinterpret_cast<ice::Agent*>(static_cast<intptr_t>(a.id + 1)); }
  static int ctx_id(ice::Context* c) { return static_cast<int>(reinterpret_cast<intptr_t>(c)); }

  // The new state is stored before the callback runs, and setting the same state again reports
  // nothing.
  static void set_state(Agent& a, int st) {
    if (a.state == st) return;
    a.state = st;
    if (a.cfg.callbacks.on_state) a.cfg.callbacks.on_state(handle(a), st, a.cfg.user);
  }

  static const ice::Library& library() {
    static const ice::Library lib = {
        .context_new = [] { return reinterpret_cast<ice::Context*>(static_cast<intptr_t>(++world().contexts)); },
        .context_free = [](ice::Context* c) {
          // Agents of a freed context go dead with it, so peers in other contexts can no longer
          // reach them.
          for (Agent& a : world().agents)
            if (a.ctx == ctx_id(c)) a.alive = false;
        },
        .get_fds = [](ice::Context*, int*, int, int* timeout) {
          *timeout = 5;
          // No descriptors are reported, so traffic moves just when process is called; the timeout
          // of 5 bounds the wait.
          return 0;
        },
        .process =
            [](ice::Context* c) {
              FakeIce& w = world();
              // Entries are reached by index each time, not by a held reference, since a callback
              // may create an agent and make the vector reallocate.
              for (size_t i = 0; i < w.agents.size(); i++) {
                if (!w.agents[i].alive || w.agents[i].ctx != ctx_id(c)) continue;
                bool held = w.hold_gathering && (w.hold_gathering_ctx < 0 || w.hold_gathering_ctx == ctx_id(c));
                if (w.agents[i].gathering && !w.agents[i].gathered && !held) {
                  w.agents[i].gathered = true;
                  if (w.agents[i].cfg.callbacks.on_gathering_done)
                    w.agents[i].cfg.callbacks.on_gathering_done(handle(w.agents[i]), w.agents[i].cfg.user);
                  // The callback may have freed this agent.
                  if (!w.agents[i].alive) continue;
                }
                // State 3 and above is skipped, so connecting or failing happens once. The agent's
                // own gathering must be done, but the peer's need not be.
                if (w.agents[i].peer >= 0 && w.agents[i].gathered && w.agents[i].state < 3) {
                  const Agent* p = peer_of(w.agents[i]);
                  bool mutual = p && p->peer == static_cast<int>(i);
                  if (mutual && !w.fail_checks) {
                    set_state(w.agents[i], 2);
                    set_state(w.agents[i], 3);
                    set_state(w.agents[i], 4);
                  } else if (w.fail_checks) {
                    // With fail_checks a peer index is enough to fail, mutual or not. Without it,
                    // an agent whose peer does not point back keeps its state and is looked at
                    // again next pass.
                    set_state(w.agents[i], 2);
                    set_state(w.agents[i], 5);
                  }
                }
                while (w.agents[i].alive && !w.agents[i].inbox.empty()) {
                  // Taken off the queue before the callback, which may free the agent or queue
                  // more; the local string keeps the bytes valid meanwhile.
                  std::string d = std::move(w.agents[i].inbox.front());
                  w.agents[i].inbox.pop_front();
                  if (w.agents[i].cfg.callbacks.on_recv)
                    w.agents[i].cfg.callbacks.on_recv(handle(w.agents[i]), reinterpret_cast<const uint8_t*>(d.data()),
                                                       d.size(), w.agents[i].cfg.user);
                }
              }
            },
        .agent_new =
            [](ice::Context* c, const ice::AgentConfig& cfg) -> ice::Agent* {
              FakeIce& w = world();
              if (w.fail_create) return nullptr;
              Agent a;
              a.id = static_cast<int>(w.agents.size());
              a.ctx = ctx_id(c);
              a.cfg = cfg;
              w.agents.push_back(a);
              return handle(w.agents.back());
            },
        .gather =
            [](ice::Agent* h) {
              Agent* a = of(h);
              if (!a) return -1;
              a->gathering = true;
              set_state(*a, 1);
              return 0;
            },
        .get_local_description =
            [](ice::Agent* h, char* buf, size_t cap) {
              Agent* a = of(h);
              if (!a) return -1;
              // The id goes into the ufrag and the port: agent 3 gives fake3 and port 1003.
              std::string d = "a=ice-ufrag:fake" + std::to_string(a->id) +
                              "\r\na=ice-pwd:fakepassword\r\na=candidate:1 1 UDP 1 127.0.0.1 " +
                              std::to_string(1000 + a->id) + " typ host\r\na=end-of-candidates\r\na=ice-options:ice2\r\n";
              // The terminating zero must fit too.
              if (d.size() + 1 > cap) return -1;
              memcpy(buf, d.c_str(), d.size() + 1);
              return 0;
            },
        .set_remote_description =
            [](ice::Agent* h, const char* d) {
              Agent* a = of(h);
              const char* u = d ? strstr(d, "a=ice-ufrag:fake") : nullptr;
              if (!a || !u || world().fail_set_remote) return -1;
              // The prefix searched for is 16 characters long, so fake12 is read as 12, stopping
              // at the line end. A number out of int range is stored as -1, yet the call still
              // succeeds.
              long n = strtol(u + 16, nullptr, 10);
              a->peer = n >= 0 && n < INT32_MAX ? static_cast<int>(n) : -1;
              return 0;
            },
        .send =
            [](ice::Agent* h, const uint8_t* data, size_t len) {
              Agent* a = of(h);
              Agent* p = a ? peer_of(*a) : nullptr;
              if (!p || a->state < 3) return -1;
              // Only queued here; the receiver gets it when its own context is processed, so a
              // send never re-enters the other core.
              p->inbox.emplace_back(reinterpret_cast<const char*>(data), len);
              return 0;
            },
        .get_selected_pair =
            [](ice::Agent*, ice::SelectedPair* out) {
              snprintf(out->local_candidate, sizeof out->local_candidate, "a=candidate:1 1 UDP 1 127.0.0.1 1 typ host");
              snprintf(out->remote_candidate, sizeof out->remote_candidate, "a=candidate:1 1 UDP 1 127.0.0.1 2 typ srflx");
              snprintf(out->local_address, sizeof out->local_address, "127.0.0.1:1");
              snprintf(out->remote_address, sizeof out->remote_address, "127.0.0.1:2");
              return 0;
            },
        .agent_free =
            [](ice::Agent* h) {
              if (Agent* a = of(h)) a->alive = false;
            },
        .set_log_level = [](int) {},
        .direct_path = nullptr,  // datagrams go through the agents
        .process_polled = nullptr,
    };
    return lib;
  }
};

}  // namespace sorvtest
