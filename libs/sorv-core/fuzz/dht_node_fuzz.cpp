// What the DHT sends a core's node, past the engine: the glue's start,
// bootstrap, readiness, presence lookups and their found items, and the
// core's dialling of the hosts an item names, over a small network of eight
// neighbour engines held in memory. The neighbours answer
// with the engine's own writer, so a datagram is whatever a real node would
// send unless the input changes it; they hold the contact's presence item,
// signed with the contact's key by the core's own presence writer.
//
// The node's socket is an unbound UDP socket it never reads (the hooks take
// its sends); the clocks and the random source are the input's alone.
//
// The input is a list of records, each a kind byte, a 2-byte big-endian
// length and that many bytes:
//   kind 0  the next queued datagram is delivered
//   kind 1  likewise with the bytes XORed over it from its start
//   kind 2  the next queued datagram is lost
//   kind 3  the bytes arrive at the node from neighbour (first byte % 8)
//   kind 4  the clock moves on by kSteps[first byte % 8] seconds and every
//           node runs its timers (the glue's periodic step for the core)
//   kind 5  the contact's presence is looked up (window: first byte, 0 now)
//   kind 6  every queued datagram is delivered (at most 256)
//   kind 7  a plain search for the id in the bytes (zero-padded to 32)
//   kind 8  the core's dialling pass: the contact, with no address it can
//           reach, is looked up once the node is ready, and the hosts of
//           its item found are dialled by the next pass (a socket the hooks
//           refuse, so nothing leaves the process)
// Each input starts a fresh node and fresh neighbours and a contact with no
// hosts learnt; one core serves every input. The target runs at about a hundred and fifty inputs a second, not
// thousands: an input that gets anywhere walks nine engines through a
// bootstrap and a lookup, hundreds of datagrams each parsed and answered,
// and checks the signature of every item found.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>

#include "dht/dht.h"
#include "peer/dht_glue.h"
#include "fuzz_peer.h"
#include "peer/presence.h"
#include "store/identity_db.h"

namespace {

constexpr int kNeighbours = 8;
constexpr uint16_t kPort = 6881;
constexpr int64_t kStartSec = 1'700'000'000;
constexpr int64_t kSteps[8] = {1, 2, 5, 15, 30, 61, 121, 901};

struct Datagram {
  int from;  // neighbour index, -1 the node
  int to;    // neighbour index, -1 the node
  std::string bytes;
};

sockaddr_in neighbour_address(int i) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(0x0a010001u + uint32_t(i));  // 10.1.0.(i+1)
  return a;
}

int neighbour_of(const void* addr, unsigned len) {
  if (len < sizeof(sockaddr_in)) return -2;
  sockaddr_in a{};
  memcpy(&a, addr, sizeof a);
  for (int i = 0; i < kNeighbours; i++) {
    sockaddr_in n = neighbour_address(i);
    if (a.sin_family == AF_INET && a.sin_addr.s_addr == n.sin_addr.s_addr && a.sin_port == n.sin_port) return i;
  }
  return -2;
}

uint64_t splitmix(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void fill(uint64_t* state, void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < len; i += 8) {
    uint64_t z = splitmix(state);
    memcpy(p + i, &z, std::min<size_t>(8, len - i));
  }
}

struct Net {
  sorvfuzz::PeerCore* f = nullptr;
  uint64_t rng = 0;
  std::deque<Datagram> queue;
  dht_engine* neighbours[kNeighbours] = {};
};

Net& net() {
  static Net n;
  return n;
}

int64_t engine_now(void*) { return net().f->wall_now / 1'000'000; }
int engine_random(void*, void* buf, size_t len) {
  fill(&net().rng, buf, len);
  return 0;
}
int engine_send(void* user, int, const void* buf, size_t len, const sockaddr* to, socklen_t tolen) {
  int from = static_cast<int>(reinterpret_cast<intptr_t>(user));
  int dest = neighbour_of(to, tolen);
  sockaddr_in node{};
  if (tolen >= sizeof node) memcpy(&node, to, sizeof node);
  if (dest == -2 && node.sin_family == AF_INET && node.sin_addr.s_addr == htonl(0x0a020001u)) dest = -1;
  if (dest != -2) net().queue.push_back({from, dest, std::string(static_cast<const char*>(buf), len)});
  return static_cast<int>(len);
}
void engine_hash(void*, void* out, size_t out_len, const void* a, size_t a_len, const void* b, size_t b_len,
                 const void* c, size_t c_len) {
  sorv_sha256_ctx h;
  sorv_sha256_start(&h);
  if (a && a_len) sorv_sha256_update(&h, static_cast<const uint8_t*>(a), a_len);
  if (b && b_len) sorv_sha256_update(&h, static_cast<const uint8_t*>(b), b_len);
  if (c && c_len) sorv_sha256_update(&h, static_cast<const uint8_t*>(c), c_len);
  uint8_t md[32];
  sorv_sha256_finish(&h, md);
  memcpy(out, md, std::min<size_t>(out_len, 32));
}
void ignore(void*, int, const uint8_t*, const void*, size_t) {}

// The contact's presence item as it publishes it.
std::string contact_item(uint32_t ts) {
  const sorvfuzz::PeerId& r = sorvfuzz::remote_id();
  sorv_presence_host host{};
  memset(host.host_id, 0x77, 32);
  snprintf(host.relay_host, sizeof host.relay_host, "10.3.0.1");
  host.relay_port = 40000;
  uint8_t value[SORV_PRESENCE_CBOR_MAX + SORV_PRESENCE_SIG_BYTES];
  size_t n = sorv_presence_encode(r.signer_id, ts, &host, 1, value, SORV_PRESENCE_CBOR_MAX);
  uint8_t msg[SORV_PRESENCE_PREFIX_BYTES + SORV_PRESENCE_CBOR_MAX];
  size_t mn = sorv_presence_message(ts, value, n, msg, sizeof msg);
  if (n == 0 || mn == 0 || sorv_ed25519_sign(value + n, msg, mn, r.priv) != 0) __builtin_trap();
  return std::string(reinterpret_cast<const char*>(value), n + SORV_PRESENCE_SIG_BYTES);
}

void start_neighbours(Net& n, const std::string& item) {
  uint8_t ids[kNeighbours][32];
  for (int i = 0; i < kNeighbours; i++) {
    dht_hooks h{reinterpret_cast<void*>(static_cast<intptr_t>(i)), engine_now, engine_random, engine_send,
                engine_hash, nullptr};
    n.neighbours[i] = dht_engine_create(&h);
    fill(&n.rng, ids[i], sizeof ids[i]);
    if (!n.neighbours[i] || dht_engine_init(n.neighbours[i], 100 + i, -1, ids[i], nullptr) < 0) __builtin_trap();
  }
  // Each neighbour knows the others, as a network that has run a while does,
  // and every one holds the contact's item.
  uint8_t target[32];
  sorv_presence_target(sorvfuzz::remote_id().uid, target);
  for (int i = 0; i < kNeighbours; i++) {
    for (int j = 0; j < kNeighbours; j++) {
      sockaddr_in a = neighbour_address(j);
      if (i != j) dht_insert_node(n.neighbours[i], ids[j], reinterpret_cast<const sockaddr*>(&a), sizeof a, 2);
    }
    dht_store_mutable(n.neighbours[i], target, uint64_t(kStartSec - 60), item.data(), item.size());
  }
}

void deliver(Net& n, Datagram d) {
  std::string buf = d.bytes;
  buf.push_back('\0');  // as the loop's receive leaves it, and the engine needs
  if (d.to == -1) {
    sockaddr_in from = neighbour_address(d.from);
    if (sorv_dht_is_packet(n.f->core, reinterpret_cast<const uint8_t*>(buf.data()), d.bytes.size()))
      sorv_dht_node_handle_packet(n.f->core, reinterpret_cast<const uint8_t*>(buf.data()), d.bytes.size(), &from,
                                  sizeof from);
    return;
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(kPort);
  from.sin_addr.s_addr = htonl(0x0a020001u);  // the node, 10.2.0.1
  if (d.from >= 0) from = neighbour_address(d.from);
  dht_periodic(n.neighbours[d.to], buf.data(), d.bytes.size(), reinterpret_cast<const sockaddr*>(&from), sizeof from,
               nullptr, ignore, nullptr);
}

struct Lookup {
  int calls = 0;
};

void on_presence(sorv_core_ctx*, const uint8_t uid[32], const sorv_presence* p, void* context) {
  auto* l = static_cast<Lookup*>(context);
  if (++l->calls > 1) __builtin_trap();  // one answer a lookup
  if (memcmp(uid, sorvfuzz::remote_id().uid, 32) != 0) __builtin_trap();
  if (p && (p->host_count < 0 || p->host_count > SORV_PRESENCE_HOSTS)) __builtin_trap();
}

void on_search(sorv_core_ctx*, const uint8_t*, void*) {}

// What the core learnt of the contact's hosts from items found: at most one
// entry a host of an item, each naming its relay and nothing else.
void require_learnt_hosts(sorv_core_ctx* core) {
  int n = 0;
  for (const sorv_host_entry* h = sorv_identity_get_hosts(core, sorvfuzz::remote_id().uid); h; h = h->next) {
    if (++n > SORV_PRESENCE_HOSTS) __builtin_trap();
    if (h->transport_count != 1) __builtin_trap();
    const char* t = h->transports[0];
    const size_t len = strnlen(t, sizeof h->transports[0]);
    if (len == sizeof h->transports[0] || strncmp(t, "relay://", 8) != 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  static sorvfuzz::PeerCore f;
  static const std::string item = contact_item(uint32_t(kStartSec - 60));
  static bool hooked = [] {
    sorv_hooks& h = f.core->hooks;
    h.random = [](void*, uint8_t* buf, size_t len) {
      fill(&net().rng, buf, len);
      return 0;
    };
    // The node's socket: UDP only, never bound and never read.
    h.sock_socket = [](void*, int domain, int type, int protocol) {
      if (domain != AF_INET || (type & 0xf) != SOCK_DGRAM) {
        errno = EACCES;
        return -1;
      }
      return socket(domain, type, protocol);
    };
    h.sock_bind = [](void*, int, const void*, unsigned) { return 0; };
    h.sock_sendto = [](void*, int, const void* buf, size_t len, const void* addr, unsigned addr_len) -> ssize_t {
      int to = neighbour_of(addr, addr_len);
      if (to >= 0) net().queue.push_back({-1, to, std::string(static_cast<const char*>(buf), len)});
      return static_cast<ssize_t>(len);
    };
    h.resolve_ipv4 = [](void*, const char* host, uint8_t out[4], int) {
      return inet_pton(AF_INET, host, out) == 1 ? 0 : -1;
    };
    return sorv_identity_add_contact(f.core, sorvfuzz::local_id().uid, sorvfuzz::remote_id().uid) >= 0;
  }();
  if (!hooked) return 0;

  Net& n = net();
  n.f = &f;
  n.rng = 0x5eed;
  n.queue.clear();
  f.wall_now = kStartSec * 1'000'000;
  f.reset_contact();
  start_neighbours(n, item);
  if (sorv_dht_node_init(f.core, kPort) != 0) __builtin_trap();
  if (sorv_dht_node_bootstrap(f.core, "10.1.0.1", kPort) != 0) __builtin_trap();

  std::deque<Lookup> lookups;
  for (size_t i = 0; i + 3 <= size;) {
    const uint8_t kind = data[i] % 9;
    const size_t len = std::min<size_t>((size_t{data[i + 1]} << 8) | data[i + 2], size - i - 3);
    const uint8_t* bytes = data + i + 3;
    const uint8_t first = len ? bytes[0] : 0;
    i += 3 + len;
    switch (kind) {
      case 0:
      case 1: {
        if (n.queue.empty()) break;
        Datagram d = std::move(n.queue.front());
        n.queue.pop_front();
        if (kind == 1)
          for (size_t k = 0; k < std::min(len, d.bytes.size()); k++) d.bytes[k] = char(d.bytes[k] ^ bytes[k]);
        deliver(n, std::move(d));
        break;
      }
      case 2:
        if (!n.queue.empty()) n.queue.pop_front();
        break;
      case 3:
        deliver(n, {first % kNeighbours, -1, std::string(reinterpret_cast<const char*>(bytes), std::min<size_t>(len, 1500))});
        break;
      case 4:
        f.wall_now += kSteps[first % 8] * 1'000'000;
        sorv_dht_node_periodic(f.core);
        for (dht_engine* e : n.neighbours) dht_periodic(e, nullptr, 0, nullptr, 0, nullptr, ignore, nullptr);
        break;
      case 5: {
        lookups.emplace_back();
        int r = first ? sorv_dht_lookup_presence_limited(f.core, sorvfuzz::remote_id().uid, on_presence,
                                                         &lookups.back(), first)
                      : sorv_dht_lookup_presence_now(f.core, sorvfuzz::remote_id().uid, on_presence, &lookups.back());
        if (r != 0 && lookups.back().calls) __builtin_trap();  // refused, yet answered
        break;
      }
      case 6:
        for (int k = 0; k < 256 && !n.queue.empty(); k++) {
          Datagram d = std::move(n.queue.front());
          n.queue.pop_front();
          deliver(n, std::move(d));
        }
        break;
      case 7: {
        uint8_t id[32] = {};
        memcpy(id, bytes, std::min<size_t>(len, 32));
        sorv_dht_node_search(f.core, id, on_search, nullptr);
        break;
      }
      case 8:
        sorv_connmgr_connect_all(f.core);
        break;
    }
    require_learnt_hosts(f.core);
    int state = sorv_dht_node_state(f.core);
    if (state != SORV_DHT_BOOTSTRAPPING && state != SORV_DHT_STATE_READY) __builtin_trap();
  }

  // Lookups still open end without a word when the node goes.
  sorv_dht_free(f.core);
  for (dht_engine*& e : n.neighbours) {
    dht_engine_destroy(e);
    e = nullptr;
  }
  return 0;
}
