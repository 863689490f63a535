// ICE agents behind a thin face: gathering, connectivity checks and datagrams
// over one IPv4 UDP component, driven from the caller's own loop.
//
// A Context owns one GLib main context and runs no thread of its own. One
// thread at a time calls everything here: the loop's thread asks for the
// descriptors to watch and the next deadline (get_fds), waits in its own
// poll, then lets the agents handle what is ready without waiting
// (process); it holds the main context from get_fds to the end of process,
// so the context may be created and freed on another thread while the loop
// is not running. Every handler of an agent runs inside process.
//
// Descriptions are text lines ended by CR LF: "a=ice-ufrag:", "a=ice-pwd:",
// one "a=candidate:" per candidate, "a=end-of-candidates" once gathering is
// done, and "a=ice-options:ice2".
//
// The whole face is a table of functions (Library) so a user can run its
// logic over a stand-in; libnice() is the real one.
#pragma once

#include <cstddef>
#include <cstdint>

struct sockaddr_storage;

namespace ice {

// Agent states as the library reports them.
enum State : int {
  kDisconnected = 0,
  kGathering = 1,
  kConnecting = 2,
  kConnected = 3,
  kCompleted = 4,
  kFailed = 5,
};

struct Context;
struct Agent;

struct Callbacks {
  void (*on_state)(Agent* agent, int state, void* user) = nullptr;
  void (*on_candidate)(Agent* agent, const char* candidate, void* user) = nullptr;
  void (*on_gathering_done)(Agent* agent, void* user) = nullptr;
  void (*on_recv)(Agent* agent, const uint8_t* data, size_t len, void* user) = nullptr;
};

struct AgentConfig {
  // STUN server host (a name is looked up, IPv4 first); null or empty: none.
  const char* stun_host = nullptr;
  uint16_t stun_port = 3478;
  // One TURN server when turn_host is set.
  const char* turn_host = nullptr;
  uint16_t turn_port = 0;
  const char* turn_user = nullptr;
  const char* turn_password = nullptr;
  const char* bind_address = "0.0.0.0";
  // Local IPv4 addresses to gather on. None: the interfaces' addresses,
  // without loopback and link-local ones.
  const char* const* local_addresses = nullptr;
  int local_address_count = 0;
  bool controlling = false;
  Callbacks callbacks;
  void* user = nullptr;
};

// The selected pair once connected: candidate lines and "ip:port" texts.
struct SelectedPair {
  char local_candidate[256];
  char remote_candidate[256];
  char local_address[64];
  char remote_address[64];
};

// What an agent's own reader of the selected pair has taken: the system
// calls that returned datagrams and the datagrams they returned, and the
// reader's descriptor (-1 while the library reads the pair alone).
struct ReadCounts {
  uint64_t reads = 0;
  uint64_t datagrams = 0;
  int fd = -1;
};

enum LogLevel : int { kLogVerbose = 0, kLogDebug = 1, kLogInfo = 2, kLogWarn = 3, kLogError = 4, kLogNone = 5 };

struct Library {
  Context* (*context_new)();
  // Destroys what agents remain and gives the main context back.
  void (*context_free)(Context* ctx);
  // Descriptors to watch for reading (at most max written) and the
  // milliseconds until the next timer (-1: none); the count written.
  int (*get_fds)(Context* ctx, int* fds, int max, int* timeout_ms);
  // Ready descriptors and due timers, without waiting.
  void (*process)(Context* ctx);
  Agent* (*agent_new)(Context* ctx, const AgentConfig& config);
  int (*gather)(Agent* agent);
  // 0 with the description in buf, -1 when it does not fit or fails.
  int (*get_local_description)(Agent* agent, char* buf, size_t cap);
  int (*set_remote_description)(Agent* agent, const char* description);
  // 0 sent, negative on failure.
  int (*send)(Agent* agent, const uint8_t* data, size_t len);
  int (*get_selected_pair)(Agent* agent, SelectedPair* out);
  void (*agent_free)(Agent* agent);
  void (*set_log_level)(int level);
  // The selected pair's own UDP socket and its remote address, so that a
  // caller can send a burst of datagrams in one system call past the
  // library: 0, or -1 when there is none (not connected, a relayed pair, a
  // stand-in without sockets). The descriptor stays the library's; it is
  // asked for again before each burst, as the pair may change.
  int (*direct_path)(Agent* agent, int* fd, sockaddr_storage* to, unsigned* to_len);
  // process for a caller that has just polled every descriptor get_fds
  // returned: revents[i] (poll(2) flags) for fds[i]. What the caller's poll
  // found is taken as the descriptors' state, without polling them again;
  // a descriptor the context watches that get_fds did not hand out (more
  // than max) is still polled here. May be null in a stand-in.
  void (*process_polled)(Context* ctx, const int* fds, const short* revents, int n);
  // What the agent's own reader has taken so far; 0, or -1 in a stand-in.
  // Once the pair is settled on a plain UDP path (not a relay), the peer's
  // datagrams are read past the library, many per system call, and the
  // peer's checks on that path are answered there; the library keeps
  // reading what comes from anywhere else. May be null in a stand-in.
  int (*read_counts)(Agent* agent, ReadCounts* out);
};

// The table over libnice.
const Library& libnice();

}  // namespace ice
