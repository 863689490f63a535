// One DHT engine in a small, fixed network, shared by the engine fuzz target
// and the seed program that writes its inputs: eight IPv4 and eight IPv6
// neighbours already in the routing table, an item in the mutable store, and
// three walks under way (get_peers with an announce, get_mutable, and a
// put_mutable), so a datagram from a neighbour can be an answer the engine
// is waiting for. The clock is fake and the random source replayable, so the
// same input always meets the same transaction ids and write tokens.
//
// An input is a run of records, each a header of three bytes and a datagram:
//   byte 0: low nibble picks the sender (0-7 IPv4 neighbours, 8-15 IPv6),
//           high nibble the clock step taken first (kClockSteps);
//   bytes 1-2: the datagram's length, big-endian (an empty one only ticks).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"

namespace dht_fuzz {

constexpr int kNeighbours = 16;
constexpr size_t kMaxDatagram = 1500;
constexpr int kMaxRecords = 48;
constexpr int64_t kStart = 1000000;
// Seconds a record's high nibble moves the clock: small steps for the walks'
// timers, the larger ones for bucket refresh, token rotation and expiry.
constexpr int64_t kClockSteps[16] = {0, 1, 2, 5, 7, 11, 16, 30, 61, 150, 301, 901, 1921, 3721, 7201, 86400};
inline const uint8_t kClientCode[4] = {'F', 'Z', 0, 1};

inline void fill_id(uint8_t id[DHT_ID_LEN], uint8_t first, uint8_t rest) {
  memset(id, rest, DHT_ID_LEN);
  id[0] = first;
}

// The engine's own id, the walks' targets and the stored item's target.
inline void my_id(uint8_t id[DHT_ID_LEN]) { fill_id(id, 0x80, 0x55); }
inline void peers_target(uint8_t id[DHT_ID_LEN]) { fill_id(id, 0x31, 0x01); }
inline void get_target(uint8_t id[DHT_ID_LEN]) { fill_id(id, 0x92, 0x02); }
inline void put_target(uint8_t id[DHT_ID_LEN]) { fill_id(id, 0xc3, 0x03); }
inline void stored_target(uint8_t id[DHT_ID_LEN]) { fill_id(id, 0x44, 0x04); }

// Neighbour i: its id spreads over the id space, its address is a plain
// unicast one (10.1.0.i or 2001:db8::i) on port 6881 + i.
inline void neighbour_id(int i, uint8_t id[DHT_ID_LEN]) {
  fill_id(id, static_cast<uint8_t>((i % 8) * 0x20 + 0x07 + (i >= 8 ? 0x10 : 0)), static_cast<uint8_t>(0xa0 + i));
}
inline socklen_t neighbour_address(int i, sockaddr_storage* ss) {
  memset(ss, 0, sizeof *ss);
  if (i < 8) {
    sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(6881 + i));
    const uint8_t ip[4] = {10, 1, 0, static_cast<uint8_t>(i + 1)};
    memcpy(&sin->sin_addr, ip, 4);
    return sizeof(sockaddr_in);
  }
  sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(static_cast<uint16_t>(6881 + i));
  uint8_t ip[16] = {0x20, 0x01, 0x0d, 0xb8};
  ip[15] = static_cast<uint8_t>(i);
  memcpy(&sin6->sin6_addr, ip, 16);
  return sizeof(sockaddr_in6);
}
inline int neighbour_of(const sockaddr* sa, socklen_t salen) {
  for (int i = 0; i < kNeighbours; i++) {
    sockaddr_storage ss;
    socklen_t len = neighbour_address(i, &ss);
    if (len == salen && dht_same_address(sa, &ss)) return i;
  }
  return -1;
}

// A datagram the engine sent.
struct Sent {
  int to;  // neighbour index, -1 for another address
  std::string bytes;
};

// Hooks of a fuzzed engine: fake clock, splitmix64 random bytes, a capture of
// what is sent, and a keyed mix in place of SHA-256 (only write tokens and
// bucket choices hash, and neither needs a real digest here).
struct Hooks {
  int64_t now = kStart;
  uint64_t rng = 0x5eed;
  bool capture = false;
  std::vector<Sent> sent;

  static int64_t clock(void* user) { return static_cast<Hooks*>(user)->now; }
  static int random(void* user, void* buf, size_t len) {
    Hooks* h = static_cast<Hooks*>(user);
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
      uint64_t z = (h->rng += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      size_t n = len < 8 ? len : 8;
      memcpy(p, &z, n);
      p += n;
      len -= n;
    }
    return 0;
  }
  static int send(void* user, int, const void* buf, size_t len, const sockaddr* to, socklen_t tolen) {
    Hooks* h = static_cast<Hooks*>(user);
    if (h->capture) h->sent.push_back(Sent{neighbour_of(to, tolen), std::string(static_cast<const char*>(buf), len)});
    return static_cast<int>(len);
  }
  static void hash(void*, void* out, size_t out_len, const void* a, size_t a_len, const void* b, size_t b_len,
                   const void* c, size_t c_len) {
    uint64_t s = 0xcbf29ce484222325ULL;
    auto mix = [&s](const void* p, size_t n) {
      const uint8_t* q = static_cast<const uint8_t*>(p);
      for (size_t i = 0; p && i < n; i++) s = (s ^ q[i]) * 0x100000001b3ULL;
      s = (s ^ n) * 0x100000001b3ULL;
    };
    mix(a, a_len);
    mix(b, b_len);
    mix(c, c_len);
    uint8_t* o = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < out_len && i < 32; i++) {
      s = (s ^ (s >> 29)) * 0xbf58476d1ce4e5b9ULL;
      o[i] = static_cast<uint8_t>(s >> 56);
    }
  }
};

// The engine under test, set up afresh for every input (a few microseconds)
// so no input depends on the ones before it.
struct World {
  Hooks hooks;
  dht_engine* e = nullptr;
  std::vector<uint8_t> buf;

  explicit World(bool capture = false) {
    hooks.capture = capture;
    dht_hooks h{&hooks, Hooks::clock, Hooks::random, Hooks::send, Hooks::hash, nullptr};
    e = dht_engine_create(&h);
    uint8_t id[DHT_ID_LEN];
    my_id(id);
    dht_engine_init(e, 4, 6, id, kClientCode);
    for (int i = 0; i < kNeighbours; i++) {
      sockaddr_storage ss;
      socklen_t len = neighbour_address(i, &ss);
      neighbour_id(i, id);
      dht_insert_node(e, id, reinterpret_cast<const sockaddr*>(&ss), len, 2);
    }
    static const char kValue[] = "stored item";
    stored_target(id);
    dht_store_mutable(e, id, 3, kValue, sizeof kValue - 1);
    peers_target(id);
    dht_start_search(e, id, 7000, AF_INET, ignore, nullptr);
    get_target(id);
    dht_get_mutable(e, id, AF_INET6, ignore, nullptr);
    static const char kPut[] = "put value";
    put_target(id);
    dht_put_mutable(e, id, 9, kPut, sizeof kPut - 1, ignore, nullptr);
  }
  ~World() { dht_engine_destroy(e); }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  static void ignore(void*, int, const uint8_t*, const void*, size_t) {}

  // One datagram from neighbour `from` after `step` seconds (an empty one
  // only runs the timers).
  void deliver(int from, int64_t step, const uint8_t* data, size_t len) {
    hooks.now += step;
    sockaddr_storage ss;
    socklen_t sslen = neighbour_address(from, &ss);
    buf.assign(data, data + len);
    buf.push_back(0);
    dht_periodic(e, len ? buf.data() : nullptr, len, reinterpret_cast<const sockaddr*>(&ss), sslen, nullptr, ignore,
                 nullptr);
  }

  // Runs an input as described at the top.
  void run(const uint8_t* data, size_t size) {
    for (int records = 0; size >= 3 && records < kMaxRecords; records++) {
      int from = data[0] & 0x0f;
      int64_t step = kClockSteps[data[0] >> 4];
      size_t len = static_cast<size_t>(data[1]) << 8 | data[2];
      data += 3;
      size -= 3;
      if (len > size) len = size;
      if (len > kMaxDatagram) len = kMaxDatagram;
      deliver(from, step, data, len);
      data += len;
      size -= len;
    }
  }
};

// One record of an input, as run() reads it.
inline std::string record(int from, int step_index, const std::string& datagram) {
  std::string r;
  r.push_back(static_cast<char>(step_index << 4 | from));
  r.push_back(static_cast<char>(datagram.size() >> 8));
  r.push_back(static_cast<char>(datagram.size() & 0xff));
  return r + datagram;
}

}  // namespace dht_fuzz
