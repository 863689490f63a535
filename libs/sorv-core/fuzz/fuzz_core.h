// A core for one fuzz input: nothing printed, clocks that only the target
// moves and a fixed random source (an input replays the same way every
// time), files kept in memory through the platform hooks, and no sockets,
// so nothing an input asks for leaves the process. One app slot over
// a transport that keeps what the core writes, for the targets that speak to
// the core as an app.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "../tests/frames.h"
#include "app/api.h"
#include "cbor_helpers.h"
#include "app/app_server.h"
#include "core.h"
#include "store/identity_db.h"
#include "peer/rpc.h"
#include "crypto/ed25519_front.h"
#include "app/login.h"
#include "peer/peer.h"
#include "peer/peer_link.h"
#include "peer/peer_seam.h"
#include "store/store.h"

namespace sorvfuzz {

using Bytes = std::vector<uint8_t>;

// A signing key pair from a seed of 32 equal bytes.
struct FuzzKey {
  uint8_t pub[32], priv[64];
  explicit FuzzKey(uint8_t tag) {
    uint8_t seed[32];
    memset(seed, tag, sizeof seed);
    sorv_ed25519_keypair(seed, pub, priv);
  }
};

// A CBOR map (or array) filled by `fill`, in a buffer of at most `cap` bytes.
template <typename F>
Bytes cbor(F&& fill, bool array = false, size_t cap = 4096) {
  Bytes b(cap);
  sorv_cbor_writer w;
  if (array) {
    sorv_cbor_writer_init_array(&w, b.data(), b.size());
  } else {
    sorv_cbor_writer_init_map(&w, b.data(), b.size());
  }
  fill(w);
  b.resize(sorv_cbor_writer_finish(&w));
  return b;
}

class FuzzCore {
 public:
  std::map<std::string, Bytes> files;
  Bytes written;  // every byte the core sent to the app slot
  sorv_core_ctx* core = nullptr;
  // The clocks the hooks read: fixed unless a target moves them.
  int64_t wall_now = 1'700'000'000'000'000;
  int64_t mono_now = 1'000'000'000;

  FuzzCore() {
    sorv_hooks h{};
    h.user = this;
    h.random = [](void* user, uint8_t* buf, size_t len) {
      auto* self = static_cast<FuzzCore*>(user);
      for (size_t i = 0; i < len; i++) buf[i] = static_cast<uint8_t>(self->random_state++ * 0x9E3779B1u >> 24);
      return 0;
    };
    h.print = [](void*, int, const char*, size_t) {};
    h.wall_usec = [](void* user) -> int64_t { return self(user)->wall_now; };
    h.mono_usec = [](void* user) -> int64_t { return self(user)->mono_now; };
    h.fs_open = [](void* user, const char* path) { return self(user)->open(path); };
    h.fs_read = [](void* user, int fd, void* buf, size_t n) { return self(user)->read(fd, buf, n); };
    h.fs_write = [](void* user, int fd, const void* buf, size_t n) { return self(user)->write(fd, buf, n); };
    h.fs_lseek = [](void* user, int fd, off_t off, int whence) { return self(user)->lseek(fd, off, whence); };
    h.fs_close = [](void* user, int fd) { return self(user)->open_files.erase(fd) ? 0 : -1; };
    h.fs_fsync = [](void*, int) { return 0; };
    h.fs_rename = [](void* user, const char* from, const char* to) {
      auto& f = self(user)->files;
      auto it = f.find(from);
      if (it == f.end()) return -1;
      f[to] = it->second;
      f.erase(from);
      return 0;
    };
    h.fs_remove = [](void* user, const char* path) { return self(user)->files.erase(path) ? 0 : -1; };
    h.fs_exists = [](void* user, const char* path) { return self(user)->files.count(path) ? 1 : 0; };
    // No listeners: an input cannot open a port.
    h.sock_socket = [](void*, int, int, int) {
      errno = EACCES;
      return -1;
    };
    h.sock_bind = [](void*, int, const void*, unsigned) { return -1; };
    h.sock_listen = [](void*, int, int) { return -1; };
    h.sock_accept = [](void*, int) { return -1; };
    // The peer pool reserves its input rings up front: one reservation
    // serves every input (one core at a time), its pages given back after
    // each, as mapping and unmapping it per input would cost most of the run.
    h.mem_reserve = [](void*, size_t len) -> void* {
      static void* region = nullptr;
      static size_t region_len = 0;
      if (region && len != region_len) return nullptr;
      if (!region) {
        void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        region = p;
        region_len = len;
      }
      return region;
    };
    h.mem_discard = [](void*, void* p, size_t len) { madvise(p, len, MADV_DONTNEED); };
    h.mem_release = [](void*, void* p, size_t len) { madvise(p, len, MADV_DONTNEED); };
    core = sorv_core_new_with_hooks(h);
    sorv_core_set_peer_tables(core, &sorv_peer_layer);
    // One host key for every input: deriving it is the costliest step of a
    // fresh core, and no input can change it.
    static const HostKey key = derive_host_key();
    sorv_store_set_host_key(core, key.seed, key.id, key.priv);
  }
  virtual ~FuzzCore() {
    hand_back_connections();
    sorv_core_free(core);
  }
  FuzzCore(const FuzzCore&) = delete;
  FuzzCore& operator=(const FuzzCore&) = delete;

  // The peer pool on contexts that outlive the input. A fresh pool is half a
  // megabyte of new pages, and the walks over it (each closing context looks
  // at every other) fault them in one by one: that cost most of each input.
  // A core that is itself kept across inputs may have a pool of its own
  // (`shared` false), so that several such cores can be alive at once.
  void init_connections(bool shared = true) {
    if (!core->peer->connections && shared) core->peer->connections = kept_connections();
    sorv_connmgr_init(core);
  }

  static constexpr uint8_t kAppId[32] = {0xF0, 0x22};

  // A core built once serves many inputs: a fresh one zeroes some 48 KB of
  // context and allocates its RPC servers, which cost most of a cheap
  // input. Once the fixture is set up, keep_state() records what the core
  // holds; after each input, back_to_kept_state() closes what the input
  // left open through the core's own hang-up paths and answers whether the
  // core is again as recorded (context and peer state, identities, files,
  // RPC servers).
  // When it cannot tell, the caller builds a fresh core.
  void keep_state() {
    settle();
    kept_ = Kept{};
    kept_.ctx.assign(reinterpret_cast<const uint8_t*>(core), reinterpret_cast<const uint8_t*>(core) + sizeof *core);
    kept_.peer.assign(reinterpret_cast<const uint8_t*>(core->peer),
                      reinterpret_cast<const uint8_t*>(core->peer) + sizeof *core->peer);
    kept_.app.assign(reinterpret_cast<const uint8_t*>(core->app),
                     reinterpret_cast<const uint8_t*>(core->app) + sizeof *core->app);
    kept_.files = files;
    // Byte copies, padding and all, as they are compared byte for byte.
    for (sorv_identity* id = sorv_identity_first(core); id; id = sorv_identity_next(core, id)) {
      kept_.ids.emplace_back();
      memcpy(&kept_.ids.back(), id, sizeof *id);
    }
    kept_.servers.resize(servers().size());
    for (size_t i = 0; i < kept_.servers.size(); i++)
      if (servers()[i]) memcpy(&kept_.servers[i], servers()[i], sizeof(sorv_rpc_server));
    kept_.random_state = random_state;
    kept_.wall_now = wall_now;
    kept_.mono_now = mono_now;
    kept_.valid = true;
  }
  bool back_to_kept_state() {
    if (!kept_.valid) return false;
    for (int i = 0; core->peer->connections && i < SORV_CONNECTIONS; i++)
      if (core->peer->connections[i].state != SORV_CONN_IDLE)
        sorv_core_connection_close_impl(core, &core->peer->connections[i]);
    settle();
    // Counters that only number what the input made, and the harness's own
    // clocks and random source, go back to where they were.
    core->peer->connection_counter = reinterpret_cast<const sorv_peer_state*>(kept_.peer.data())->connection_counter;
    const auto srv = servers();
    for (size_t i = 0; i < srv.size(); i++)
      if (srv[i]) srv[i]->request_counter = kept_.servers[i].request_counter;
    random_state = kept_.random_state;
    wall_now = kept_.wall_now;
    mono_now = kept_.mono_now;
    written.clear();
    if (!open_files.empty() || files != kept_.files) return false;
    if (memcmp(core, kept_.ctx.data(), sizeof *core) != 0) return false;
    if (memcmp(core->peer, kept_.peer.data(), sizeof *core->peer) != 0) return false;
    if (memcmp(core->app, kept_.app.data(), sizeof *core->app) != 0) return false;
    for (size_t i = 0; i < srv.size(); i++)
      if (srv[i] && memcmp(srv[i], &kept_.servers[i], sizeof *srv[i]) != 0) return false;
    size_t n = 0;
    for (sorv_identity* id = sorv_identity_first(core); id; id = sorv_identity_next(core, id), n++)
      if (n >= kept_.ids.size() || memcmp(id, &kept_.ids[n], sizeof *id) != 0) return false;
    if (n != kept_.ids.size()) return false;
    for (int i = 0; core->peer->connections && i < SORV_CONNECTIONS; i++)
      if (!vacant(&core->peer->connections[i])) return false;
    return true;
  }

  // All zeros, as a context's release leaves it.
  static bool vacant(const sorv_connection* c) {
    static const std::array<uint8_t, sizeof(sorv_connection)> zero{};
    return memcmp(c, zero.data(), zero.size()) == 0;
  }

 private:
  struct Kept {
    bool valid = false;
    Bytes ctx;
    Bytes peer;
    Bytes app;
    std::map<std::string, Bytes> files;
    std::vector<sorv_identity> ids;
    std::vector<sorv_rpc_server> servers;
    uint32_t random_state = 0;
    int64_t wall_now = 0, mono_now = 0;
  };
  Kept kept_;
  std::vector<sorv_rpc_server*> servers() const {
    return {core->app->api_server, core->peer->c2c_server, core->peer->c2c_insecure_server};
  }
  // Nothing dispatches the queued events in a fuzz run: they are dropped,
  // and the queue left as a new core has it.
  void settle() {
    while (sorv_event_pop(core)) {
    }
    memset(core->events, 0, sizeof core->events);
    core->event_read = core->event_write = 0;
  }

  static sorv_connection*& kept_pool() {
    static sorv_connection* pool = nullptr;
    return pool;
  }
  static sorv_connection* kept_connections() {
    sorv_connection*& pool = kept_pool();
    if (!pool) pool = static_cast<sorv_connection*>(calloc(SORV_CONNECTIONS, sizeof(sorv_connection)));
    return pool;
  }
  // The links still up are closed as when their peers hang up, which
  // leaves each context vacant: all zeros, as its release wipes it. A
  // vacant pool is kept as it is for the next input; anything else goes to
  // the core's own teardown, and the next input gets a new pool.
  void hand_back_connections() {
    sorv_connection*& pool = kept_pool();
    if (!pool || core->peer->connections != pool) return;
    for (int i = 0; i < SORV_CONNECTIONS; i++)
      if (pool[i].state != SORV_CONN_IDLE) sorv_core_connection_close_impl(core, &pool[i]);
    bool all_vacant = true;
    for (int i = 0; i < SORV_CONNECTIONS && all_vacant; i++) all_vacant = vacant(&pool[i]);
    if (all_vacant) {
      core->peer->connections = nullptr;
    } else {
      pool = nullptr;
    }
  }

 public:
  // The API server and app slot 0 over the in-memory transport.
  bool open_app_slot() {
    static const sorv_app_transport_ops ops = {
        SORV_TRANSPORT_CUSTOM,
        nullptr,
        nullptr,
        [](sorv_core_ctx*, int, void*, size_t) -> ssize_t {
          errno = EAGAIN;
          return -1;
        },
        [](sorv_core_ctx* c, int, const void* data, size_t len) -> ssize_t {
          auto* p = static_cast<const uint8_t*>(data);
          self(c->hooks.user)->written.insert(self(c->hooks.user)->written.end(), p, p + len);
          return static_cast<ssize_t>(len);
        },
        [](sorv_core_ctx*, int) {},
        nullptr};
    sorv_api_init(core);
    return core->app->api_server && sorv_app_transport_add_ops(core, &ops, "") == 0 && sorv_app_slots_init(core) == 0 &&
           sorv_app_slot_take(core, -1, 0) == 0;
  }

  // Logs slot 0 in as an app with the given rights, as an approved login does.
  void log_in(bool admin) {
    sorv_app_record* r = sorv_app_record_upsert(core, kAppId);
    snprintf(r->name, sizeof r->name, "fuzz");
    r->admin = admin ? 1 : 0;
    sorv_service_ready(core, 0, r);
    core->app->server.slots[0].parse_state = SORV_PARSE_HEADER;
  }

 private:
  struct HostKey {
    uint8_t seed[32], id[32], priv[64];
  };
  static HostKey derive_host_key() {
    HostKey k{};
    for (int i = 0; i < 32; i++) k.seed[i] = static_cast<uint8_t>(0x51 + i);
    sorv_ed25519_keypair(k.seed, k.id, k.priv);
    return k;
  }

  struct OpenFile {
    std::string path;
    size_t pos = 0;
  };
  std::map<int, OpenFile> open_files;
  int next_fd = 100;
  uint32_t random_state = 1;

  static FuzzCore* self(void* user) { return static_cast<FuzzCore*>(user); }

  int open(const char* path) {
    files[path];  // created when missing, never truncated
    open_files[next_fd] = OpenFile{path, 0};
    return next_fd++;
  }
  ssize_t read(int fd, void* buf, size_t n) {
    auto it = open_files.find(fd);
    if (it == open_files.end()) return -1;
    const Bytes& f = files[it->second.path];
    size_t pos = it->second.pos;
    size_t k = pos < f.size() ? std::min(n, f.size() - pos) : 0;
    if (k) memcpy(buf, f.data() + pos, k);
    it->second.pos += k;
    return static_cast<ssize_t>(k);
  }
  ssize_t write(int fd, const void* buf, size_t n) {
    auto it = open_files.find(fd);
    if (it == open_files.end()) return -1;
    Bytes& f = files[it->second.path];
    size_t pos = it->second.pos;
    if (f.size() < pos + n) f.resize(pos + n);
    memcpy(f.data() + pos, buf, n);
    it->second.pos += n;
    return static_cast<ssize_t>(n);
  }
  off_t lseek(int fd, off_t off, int whence) {
    auto it = open_files.find(fd);
    if (it == open_files.end()) return -1;
    size_t size = files[it->second.path].size();
    off_t base = whence == SEEK_SET ? 0 : whence == SEEK_END ? static_cast<off_t>(size) : static_cast<off_t>(it->second.pos);
    if (base + off < 0) return -1;
    it->second.pos = static_cast<size_t>(base + off);
    return static_cast<off_t>(it->second.pos);
  }
};

// A fixture kept across inputs: built on first use, and built again after
// any input that left it other than as it was kept (FuzzCore::keep_state).
// A target whose inputs ask for differently built cores keeps one of each,
// told apart by `which` (below Slots).
template <typename Fixture, size_t Slots = 1>
class KeptFixture {
 public:
  template <typename... Args>
  explicit KeptFixture(size_t which, Args&&... args) : slot_(slots()[which % Slots]) {
    if (!slot_) {
      slot_ = std::make_unique<Fixture>(std::forward<Args>(args)...);
      slot_->keep_state();
    }
  }
  KeptFixture() : KeptFixture(0) {}
  ~KeptFixture() {
    if (!slot_->back_to_kept_state()) slot_.reset();
  }
  KeptFixture(const KeptFixture&) = delete;
  KeptFixture& operator=(const KeptFixture&) = delete;
  Fixture& operator*() { return *slot_; }
  Fixture* operator->() { return slot_.get(); }

 private:
  static std::array<std::unique_ptr<Fixture>, Slots>& slots() {
    static std::array<std::unique_ptr<Fixture>, Slots> s;
    return s;
  }
  std::unique_ptr<Fixture>& slot_;
};

using sorvtest::split_frames;

// {op: <name>, args: <raw>, id: <id>}: `args` is put in as given, so a
// request whose args are not one whole item is malformed.
inline Bytes request(const char* op, const uint8_t* args, size_t args_len, uint8_t id) {
  size_t n = strlen(op);
  Bytes b = {0xBF, 0x62, 'o', 'p'};
  if (n < 24) {
    b.push_back(static_cast<uint8_t>(0x60 + n));
  } else {
    b.push_back(0x78);
    b.push_back(static_cast<uint8_t>(n));
  }
  b.insert(b.end(), op, op + n);
  b.insert(b.end(), {0x64, 'a', 'r', 'g', 's'});
  b.insert(b.end(), args, args + args_len);
  b.insert(b.end(), {0x62, 'i', 'd', id, 0xFF});
  return b;
}

// Final answers (ack, err, fin) among `frames` that carry this id.
inline int final_answers(const std::vector<Bytes>& frames, uint8_t id) {
  int n = 0;
  for (const auto& p : frames) {
    for (const char* k : {"ack", "err", "fin"}) {
      sorv_cbor_reader r;
      CborValue v;
      int64_t x = -1;
      if (sorv_cbor_reader_find(&r, p.data(), p.size(), k, &v) == 0 && sorv_cbor_value_get_int64(&v, &x) == 0 && x == id)
        n++;
    }
  }
  return n;
}

// Traps unless every frame the core wrote is one whole CBOR item and the
// stream holds nothing else.
inline void require_whole_frames(const Bytes& written) {
  size_t framed = 0;
  for (const auto& p : split_frames(written)) {
    if (sorv_cbor_encoded_length(p.data(), p.size()) != p.size()) __builtin_trap();
    framed += 5 + p.size();
  }
  if (framed != written.size()) __builtin_trap();
}

}  // namespace sorvfuzz
