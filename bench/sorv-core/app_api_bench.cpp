// The app API end to end: a core on its own thread serving two apps over its
// unix-socket transport.
//
// - BM_LocalPeerSend: app A sends 64 KiB payloads with `peer.send` to app B
//   on the same core (same identity, protocol "bench"); B reads the pushed
//   {type: "frame"} frames. Bytes per second of payload delivered to B.
//   two_threads:0 — A is one event-loop thread that writes requests and
//   reads acks as its socket allows; two_threads:1 — A writes from one
//   thread while a second thread reads the acks on the same socket (every
//   wake-up of that socket then wakes both).
// - BM_SocketpairStream: the same 64 KiB frames written straight through an
//   AF_UNIX socketpair, the ceiling for any local transport.
// - BM_BareRelayStream: the same frames through a relay thread that does
//   nothing but move them and ack them: the floor of any one-hop relay that
//   answers every request at once. two_threads as for BM_LocalPeerSend.
// Frames leave in one gathered write each, as the SDK's frame writer sends.
// - BM_VersionRoundTrip / BM_SocketpairPingPong: one `version` call at a time
//   against a raw request/answer ping-pong of the same sizes; p50 and p99 in
//   microseconds are reported as counters.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app_wire.h"
#include "cbor_helpers.h"
#include "core.h"

namespace {

using Bytes = std::vector<uint8_t>;

using sorvtest::find_bytes;
using sorvtest::write_all;

// The benchmark's reads wait as long as the core takes.
bool read_frame(int fd, Bytes* payload) { return sorvtest::read_frame(fd, payload, -1); }

bool write_frame(int fd, const Bytes& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  uint8_t head[5] = {0x20, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n)};
  // One gathered write, as the SDK's frame writer sends a frame.
  iovec iov[2] = {{head, 5}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  size_t left = 5 + payload.size();
  while (left > 0) {
    ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    left -= static_cast<size_t>(w);
    size_t skip = static_cast<size_t>(w);
    while (m.msg_iovlen > 0 && skip >= m.msg_iov->iov_len) {
      skip -= m.msg_iov->iov_len;
      m.msg_iov++;
      m.msg_iovlen--;
    }
    if (skip > 0) {
      m.msg_iov->iov_base = static_cast<uint8_t*>(m.msg_iov->iov_base) + skip;
      m.msg_iov->iov_len -= skip;
    }
  }
  return true;
}

template <typename F>
Bytes build(F&& fill, size_t cap = 1024) {
  Bytes b(cap);
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, b.data(), b.size());
  fill(w);
  b.resize(sorv_cbor_writer_finish(&w));
  return b;
}

bool has_key(const Bytes& doc, const char* path) {
  sorv_cbor_reader r;
  CborValue v;
  return sorv_cbor_reader_find(&r, doc.data(), doc.size(), path, &v) == 0;
}

// A minimal app: logs in as an admin app with one protocol and speaks RPC.
struct App {
  int fd = -1;
  uint8_t pk[32], sk[64];
  Bytes ssid = Bytes(32);
  Bytes host_id;

  bool login(const std::string& sock, const char* name) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    crypto_sign_keypair(pk, sk);
    crypto_hash_sha256(ssid.data(), pk, 32);
    uint8_t nonce[32];
    randombytes_buf(nonce, 32);
    const uint8_t preamble[3] = {'S', '.', 0x2A};
    write_all(fd, preamble, 3);
    write_frame(fd, build([&](sorv_cbor_writer& w) {
      sorv_cbor_writer_begin_map(&w, "hello");
      sorv_cbor_writer_put_bytes(&w, "pubkey", pk, 32);
      sorv_cbor_writer_put_bytes(&w, "nonce", nonce, 32);
      sorv_cbor_writer_put_text(&w, "name", name);
      sorv_cbor_writer_end(&w);
    }));
    Bytes hello, core_nonce;
    if (!read_frame(fd, &hello) || !find_bytes(hello, "hello.pubkey", &host_id) ||
        !find_bytes(hello, "hello.nonce", &core_nonce))
      return false;
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>("sorv-app-auth-v1"), 16);
    crypto_hash_sha256_update(&st, core_nonce.data(), 32);
    crypto_hash_sha256_update(&st, nonce, 32);
    crypto_hash_sha256_update(&st, host_id.data(), 32);
    crypto_hash_sha256_update(&st, pk, 32);
    crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(name), strlen(name));
    uint8_t digest[32], sig[64];
    crypto_hash_sha256_final(&st, digest);
    crypto_sign_detached(sig, nullptr, digest, 32, sk);
    write_frame(fd, build([&](sorv_cbor_writer& w) {
      sorv_cbor_writer_begin_map(&w, "auth");
      sorv_cbor_writer_put_bytes(&w, "sig", sig, 64);
      sorv_cbor_writer_end(&w);
      sorv_cbor_writer_begin_array(&w, "protocols");
      sorv_cbor_writer_add_text(&w, "bench");
      sorv_cbor_writer_end(&w);
      sorv_cbor_writer_begin_map(&w, "permissions");
      sorv_cbor_writer_put_bool(&w, "admin", 1);
      sorv_cbor_writer_end(&w);
    }));
    Bytes f;
    for (int i = 0; i < 8; i++) {
      if (!read_frame(fd, &f)) return false;
      if (has_key(f, "signal")) {
        write_frame(fd, build([](sorv_cbor_writer& w) { sorv_cbor_writer_put_bool(&w, "ready", 1); }));
        return true;
      }
    }
    return false;
  }

  // One call; skips pushed frames until the answer with this id.
  Bytes call(const char* op, int id, const Bytes& args_array = {0x80}) {
    Bytes req = build(
        [&](sorv_cbor_writer& w) {
          sorv_cbor_writer_put_text(&w, "op", op);
          sorv_cbor_writer_put_raw(&w, "args", args_array.data(), args_array.size());
          sorv_cbor_writer_put_int(&w, "id", id);
        },
        args_array.size() + 128);
    write_frame(fd, req);
    Bytes f;
    while (read_frame(fd, &f)) {
      sorv_cbor_reader r;
      CborValue v;
      int32_t got;
      for (const char* k : {"ack", "err"})
        if (sorv_cbor_reader_find(&r, f.data(), f.size(), k, &v) == 0 && sorv_cbor_value_get_int(&v, &got) == 0 &&
            got == id)
          return f;
    }
    return {};
  }
  ~App() {
    if (fd >= 0) close(fd);
  }
};

// A core on its own thread with two logged-in apps sharing one identity.
struct Rig {
  std::string dir;
  sorv_core_ctx* core = nullptr;
  std::thread loop;
  App a, b;
  Bytes uid;
  bool ok = false;

  Rig() {
    if (sodium_init() < 0) return;
    char tmpl[] = "/tmp/sorv-core-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    sorv_hooks h = sorv_platform_default_hooks();
    h.print = nullptr;
    core = sorv_core_new_with_hooks(h);
    snprintf(core->files_dir, sizeof core->files_dir, "%s", dir.c_str());
    std::string sock = dir + "/core.sock";
    std::vector<std::string> args = {"sorv-core", "-b", "-l", "-n", "-Q", "-p", "0", "-t", "unix:" + sock};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (sorv_core_parse_options(core, static_cast<int>(args.size()), argv.data()) != 0 || sorv_core_start(core) != 0)
      return;
    loop = std::thread([this] { sorv_core_run(core); });
    if (!a.login(sock, "sender") || !b.login(sock, "receiver")) return;
    Bytes args_array = {0x81, 0x65, 'b', 'e', 'n', 'c', 'h'};
    Bytes created = a.call("identity.create", 1, args_array);
    ok = find_bytes(created, "data.uid", &uid) && uid.size() == 32;
  }
  ~Rig() {
    if (core) {
      sorv_core_request_stop(core);
      if (loop.joinable()) loop.join();
      sorv_core_free(core);
    }
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  Bytes send_request(const Bytes& payload, int id) {
    Bytes args(payload.size() + 512);
    sorv_cbor_writer w;
    sorv_cbor_writer_init(&w, args.data(), args.size());
    sorv_cbor_writer_root_array(&w);
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_bytes(&w, "luid", uid.data(), 32);
    sorv_cbor_writer_put_bytes(&w, "ruid", uid.data(), 32);
    sorv_cbor_writer_put_bytes(&w, "rhid", a.host_id.data(), 32);
    sorv_cbor_writer_put_bytes(&w, "rsid", b.ssid.data(), 32);
    sorv_cbor_writer_put_text(&w, "protocol", "bench");
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_add_bytes(&w, payload.data(), payload.size());
    args.resize(sorv_cbor_writer_finish(&w));
    return build(
        [&](sorv_cbor_writer& rw) {
          sorv_cbor_writer_put_text(&rw, "op", "peer.send");
          sorv_cbor_writer_put_raw(&rw, "args", args.data(), args.size());
          sorv_cbor_writer_put_int(&rw, "id", id);
        },
        args.size() + 128);
  }
};

constexpr size_t kPayload = 64 * 1024;
constexpr int kBatch = 64;

// One thread that writes the requests and reads their acks as the socket
// allows, waiting in poll() for either direction, as an app built on an
// event loop would.
void event_loop_sender(int fd, const std::vector<Bytes>& requests) {
  size_t next = 0, off = 0;
  int acks = 0;
  Bytes in(64 * 1024);
  size_t have = 0;
  while (acks < static_cast<int>(requests.size())) {
    pollfd p{fd, POLLIN, 0};
    if (next < requests.size()) p.events |= POLLOUT;
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
    while ((p.revents & POLLOUT) && next < requests.size()) {
      const Bytes& r = requests[next];
      uint32_t n = static_cast<uint32_t>(r.size());
      uint8_t head[5] = {0x20, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      iovec iov[2];
      int k = 0;
      if (off < 5) iov[k++] = {head + off, 5 - off};
      size_t body = off < 5 ? 0 : off - 5;
      iov[k++] = {const_cast<uint8_t*>(r.data()) + body, r.size() - body};
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = static_cast<size_t>(k);
      ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
      if (off == r.size() + 5) {
        next++;
        off = 0;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = recv(fd, in.data() + have, in.size() - have, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return;
      if (r > 0) have += static_cast<size_t>(r);
      size_t pos = 0;
      while (have - pos >= 5) {
        uint32_t n = static_cast<uint32_t>(in[pos + 1]) << 24 | static_cast<uint32_t>(in[pos + 2]) << 16 |
                     static_cast<uint32_t>(in[pos + 3]) << 8 | in[pos + 4];
        if (have - pos < 5 + static_cast<size_t>(n)) break;
        pos += 5 + n;
        acks++;
      }
      memmove(in.data(), in.data() + pos, have - pos);
      have -= pos;
      if (have == in.size()) in.resize(in.size() * 2);  // an answer larger than the buffer
    }
  }
}

void BM_LocalPeerSend(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("core rig did not start");
    return;
  }
  Bytes payload(kPayload, 0xA5);
  std::vector<Bytes> requests;
  for (int i = 0; i < kBatch; i++) requests.push_back(rig.send_request(payload, i + 10));
  int64_t delivered = 0;
  for (auto _ : state) {
    std::thread acks, writer;
    if (state.range(0) == 0) {
      writer = std::thread([&] { event_loop_sender(rig.a.fd, requests); });
    } else {
      // A writer thread, and the acks drained by a second thread on the same
      // socket so it never fills.
      acks = std::thread([&] {
        Bytes f;
        for (int i = 0; i < kBatch; i++) read_frame(rig.a.fd, &f);
      });
      writer = std::thread([&] {
        for (const Bytes& r : requests) write_frame(rig.a.fd, r);
      });
    }
    Bytes f;
    for (int i = 0; i < kBatch; i++) {
      if (!read_frame(rig.b.fd, &f)) {
        state.SkipWithError("receiver lost its link");
        break;
      }
      if (f.size() < kPayload) i--;  // a peer report, not a payload
    }
    writer.join();
    if (acks.joinable()) acks.join();
    delivered += kBatch;
  }
  state.SetBytesProcessed(delivered * static_cast<int64_t>(kPayload));
}

void BM_SocketpairStream(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  Bytes payload(kPayload + 300, 0xA5);
  int64_t delivered = 0;
  for (auto _ : state) {
    std::thread writer([&] {
      for (int i = 0; i < kBatch; i++) write_frame(sv[0], payload);
    });
    Bytes f;
    for (int i = 0; i < kBatch; i++) read_frame(sv[1], &f);
    writer.join();
    delivered += kBatch;
  }
  state.SetBytesProcessed(delivered * static_cast<int64_t>(kPayload));
  close(sv[0]);
  close(sv[1]);
}

// The least any relay between two apps must do, for comparison with the
// core: one thread that waits in poll() on the sender's link, receives up to
// 256 KiB at a time and, for every whole frame, writes one frame of the same
// size to the receiver and a small ack back to the sender. No parsing, no
// checks, no queues.
void BM_BareRelayStream(benchmark::State& state) {
  int a[2], b[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, a);
  socketpair(AF_UNIX, SOCK_STREAM, 0, b);
  std::vector<Bytes> requests(kBatch, Bytes(kPayload + 300, 0xA5));
  std::atomic<bool> stop{false};
  std::thread relay([&] {
    Bytes buf(1024 * 1024);
    size_t have = 0;
    const Bytes ack(12, 0xA0);
    while (!stop.load(std::memory_order_relaxed)) {
      pollfd p{a[1], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (have == buf.size()) buf.resize(buf.size() * 2);
      ssize_t r = recv(a[1], buf.data() + have, std::min<size_t>(buf.size() - have, 256 * 1024), MSG_DONTWAIT);
      if (r == 0) return;
      if (r < 0) continue;
      have += static_cast<size_t>(r);
      size_t pos = 0;
      while (have - pos >= 5) {
        uint32_t n = static_cast<uint32_t>(buf[pos + 1]) << 24 | static_cast<uint32_t>(buf[pos + 2]) << 16 |
                     static_cast<uint32_t>(buf[pos + 3]) << 8 | buf[pos + 4];
        if (have - pos < 5 + static_cast<size_t>(n)) break;
        if (!write_all(b[0], buf.data() + pos, 5 + n) || !write_frame(a[1], ack)) return;
        pos += 5 + n;
      }
      memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
    }
  });
  int64_t delivered = 0;
  for (auto _ : state) {
    std::thread acks, writer;
    if (state.range(0) == 0) {
      writer = std::thread([&] { event_loop_sender(a[0], requests); });
    } else {
      acks = std::thread([&] {
        Bytes f;
        for (int i = 0; i < kBatch; i++) read_frame(a[0], &f);
      });
      writer = std::thread([&] {
        for (const Bytes& r : requests) write_frame(a[0], r);
      });
    }
    Bytes f;
    for (int i = 0; i < kBatch; i++) read_frame(b[1], &f);
    writer.join();
    if (acks.joinable()) acks.join();
    delivered += kBatch;
  }
  state.SetBytesProcessed(delivered * static_cast<int64_t>(kPayload));
  stop = true;
  shutdown(a[0], SHUT_RDWR);
  relay.join();
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_VersionRoundTrip(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("core rig did not start");
    return;
  }
  std::vector<double> us;
  int id = 100;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Bytes answer = rig.a.call("version", id++);
    auto t1 = std::chrono::steady_clock::now();
    if (answer.empty()) state.SkipWithError("no answer");
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  report_percentiles(state, us);
}

void BM_SocketpairPingPong(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::thread echo([&] {
    Bytes f;
    Bytes answer(30, 0x61);
    while (read_frame(sv[1], &f)) write_frame(sv[1], answer);
  });
  Bytes request(30, 0x62);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Bytes f;
    write_frame(sv[0], request);
    read_frame(sv[0], &f);
    auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
  report_percentiles(state, us);
}

// ---- across two cores ----------------------------------------------------------

Bytes args_of(const std::function<void(sorv_cbor_writer&)>& fill, size_t cap = 4096) {
  Bytes b(cap);
  sorv_cbor_writer w;
  sorv_cbor_writer_init(&w, b.data(), b.size());
  sorv_cbor_writer_root_array(&w);
  fill(w);
  b.resize(sorv_cbor_writer_finish(&w));
  return b;
}

bool is_type(const Bytes& f, const char* type) {
  sorv_cbor_reader r;
  CborValue v;
  char t[16];
  size_t n = 0;
  return sorv_cbor_reader_find(&r, f.data(), f.size(), "type", &v) == 0 &&
         sorv_cbor_value_copy_text(&v, t, sizeof t, &n) == 0 && strcmp(t, type) == 0;
}

// Two cores, each on its own thread, whose identities are contacts and
// linked over loopback TCP: app `a` of the first sends to app `b` of the
// second.
struct TwoCores {
  Rig one, two;
  Bytes hid_two;
  bool ok = false;
  int next_id = 100;

  // The identity of `r` as a contact document for the other core.
  Bytes document(Rig& r, Bytes* hid) {
    Bytes host = r.a.call("host.get", next_id++);
    Bytes doc = r.a.call("identity.export", next_id++, args_of([&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, r.uid.data(), 32); }));
    Bytes signer;
    sorv_cbor_reader rd;
    CborValue v;
    int64_t port = 0;
    if (!find_bytes(host, "data.hid", hid) || !find_bytes(doc, "data.signers.0.pubkey", &signer) ||
        sorv_cbor_reader_find(&rd, host.data(), host.size(), "data.port", &v) != 0 || cbor_value_get_int64(&v, &port) != CborNoError)
      return {};
    std::string url = "sorv://127.0.0.1:" + std::to_string(port);
    return build([&](sorv_cbor_writer& w) {
      sorv_cbor_writer_put_bytes(&w, "uid", r.uid.data(), 32);
      sorv_cbor_writer_put_text(&w, "name", "bench");
      sorv_cbor_writer_begin_array(&w, "signers");
      sorv_cbor_writer_begin_map_item(&w);
      sorv_cbor_writer_put_bytes(&w, "pubkey", signer.data(), 32);
      sorv_cbor_writer_end(&w);
      sorv_cbor_writer_end(&w);
      sorv_cbor_writer_begin_array(&w, "hosts");
      sorv_cbor_writer_begin_map_item(&w);
      sorv_cbor_writer_put_bytes(&w, "host_id", hid->data(), 32);
      sorv_cbor_writer_begin_array(&w, "transports");
      sorv_cbor_writer_add_text(&w, url.c_str());
      sorv_cbor_writer_end(&w);
      sorv_cbor_writer_end(&w);
      sorv_cbor_writer_end(&w);
    });
  }

  bool befriend(Rig& self, const Bytes& doc, const Bytes& ruid) {
    self.a.call("identity.contact.import", next_id++, args_of([&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, doc.data(), doc.size()); }));
    Bytes r = self.a.call("identity.contact.add", next_id++, args_of([&](sorv_cbor_writer& w) {
      sorv_cbor_writer_add_bytes(&w, self.uid.data(), 32);
      sorv_cbor_writer_add_bytes(&w, ruid.data(), 32);
    }));
    return has_key(r, "ack");
  }

  TwoCores() {
    if (!one.ok || !two.ok) return;
    Bytes hid_one;
    Bytes d1 = document(one, &hid_one), d2 = document(two, &hid_two);
    if (d1.empty() || d2.empty() || !befriend(one, d2, two.uid) || !befriend(two, d1, one.uid)) return;
    one.a.call("connection.connect", next_id++, args_of([&](sorv_cbor_writer& w) {
      sorv_cbor_writer_add_bytes(&w, one.uid.data(), 32);
      sorv_cbor_writer_add_bytes(&w, two.uid.data(), 32);
    }));
    // The receiving app hears of the sender's service once the link is up.
    Bytes f;
    for (int i = 0; i < 64; i++) {
      if (!read_frame(two.b.fd, &f)) return;
      Bytes rsid;
      if (is_type(f, "peer") && find_bytes(f, "peer.rsid", &rsid) && rsid == one.a.ssid) {
        ok = true;
        return;
      }
    }
  }

  Bytes send_request(const Bytes& payload, int id) {
    Bytes args = args_of(
        [&](sorv_cbor_writer& w) {
          sorv_cbor_writer_begin_map_item(&w);
          sorv_cbor_writer_put_bytes(&w, "luid", one.uid.data(), 32);
          sorv_cbor_writer_put_bytes(&w, "ruid", two.uid.data(), 32);
          sorv_cbor_writer_put_bytes(&w, "rhid", hid_two.data(), 32);
          sorv_cbor_writer_put_bytes(&w, "rsid", two.b.ssid.data(), 32);
          sorv_cbor_writer_put_text(&w, "protocol", "bench");
          sorv_cbor_writer_end(&w);
          sorv_cbor_writer_add_bytes(&w, payload.data(), payload.size());
        },
        payload.size() + 512);
    return build(
        [&](sorv_cbor_writer& rw) {
          sorv_cbor_writer_put_text(&rw, "op", "peer.send");
          sorv_cbor_writer_put_raw(&rw, "args", args.data(), args.size());
          sorv_cbor_writer_put_int(&rw, "id", id);
        },
        args.size() + 128);
  }
};

// - BM_CorePeerSend: 64 KiB payloads app → core → loopback TCP → core → app
//   with `peer.send`; the sender waits for {type: "writable"} after a 507.
// - BM_LoopbackTcpStream: the same frames over one loopback TCP connection.
void BM_CorePeerSend(benchmark::State& state) {
  TwoCores t;
  if (!t.ok) {
    state.SkipWithError("two linked cores did not start");
    return;
  }
  Bytes payload(kPayload, 0x5A);
  int64_t delivered = 0;
  int id = 1000;
  for (auto _ : state) {
    std::thread reader([&] {
      Bytes f;
      for (int i = 0; i < kBatch;) {
        if (!read_frame(t.two.b.fd, &f)) return;
        if (f.size() >= kPayload) i++;
      }
    });
    for (int i = 0; i < kBatch;) {
      Bytes req = t.send_request(payload, id);
      write_frame(t.one.a.fd, req);
      Bytes f;
      bool answered = false, busy = false;
      while (!answered && read_frame(t.one.a.fd, &f)) {
        sorv_cbor_reader r;
        CborValue v;
        int32_t got;
        if (sorv_cbor_reader_find(&r, f.data(), f.size(), "ack", &v) == 0 && sorv_cbor_value_get_int(&v, &got) == 0 && got == id)
          answered = true;
        else if (sorv_cbor_reader_find(&r, f.data(), f.size(), "err", &v) == 0 && sorv_cbor_value_get_int(&v, &got) == 0 && got == id)
          answered = busy = true;
      }
      id++;
      if (!answered) break;
      if (!busy) {
        i++;
        continue;
      }
      while (read_frame(t.one.a.fd, &f) && !is_type(f, "writable")) {
      }
    }
    reader.join();
    delivered += kBatch;
  }
  state.SetBytesProcessed(delivered * static_cast<int64_t>(kPayload));
}

void BM_LoopbackTcpStream(benchmark::State& state) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(l, 1);
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int s = accept(l, nullptr, nullptr);
  Bytes payload(kPayload + 300, 0x5A);
  int64_t delivered = 0;
  for (auto _ : state) {
    std::thread writer([&] {
      for (int i = 0; i < kBatch; i++) write_frame(c, payload);
    });
    Bytes f;
    for (int i = 0; i < kBatch; i++) read_frame(s, &f);
    writer.join();
    delivered += kBatch;
  }
  state.SetBytesProcessed(delivered * static_cast<int64_t>(kPayload));
  close(c);
  close(s);
  close(l);
}

}  // namespace

BENCHMARK(BM_LocalPeerSend)->ArgName("two_threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SocketpairStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareRelayStream)->ArgName("two_threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VersionRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SocketpairPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CorePeerSend)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopbackTcpStream)->Unit(benchmark::kMillisecond)->UseRealTime();
