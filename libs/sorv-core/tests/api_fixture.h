// A core started in the test's thread with a unix-socket transport, and
// apps that log in over real sockets and call its API. The test drives the
// core's loop itself (one pass at a time) while it waits for an answer, so
// everything stays in one thread and the injected clock decides time.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace sorvtest {

// Encoded CBOR of small values, for argument arrays.
inline Bytes cbor_int(int64_t v) {
  uint8_t b[16];
  CborEncoder e;
  cbor_encoder_init(&e, b, sizeof b, 0);
  cbor_encode_int(&e, v);
  return Bytes(b, b + cbor_encoder_get_buffer_size(&e, b));
}
inline const Bytes kTrue = {0xF5};
inline const Bytes kFalse = {0xF4};
inline const Bytes kNull = {0xF6};

using ArgsFn = std::function<void(sorv_cbor_writer&)>;

// The app waits on its socket while the core runs in its own process.
inline void idle() {
  pollfd none{-1, 0, 0};
  poll(&none, 0, 2);
}

// A reply frame: {data?, ack|sig|err|fin: id}.
struct Reply {
  Bytes frame;
  bool ok() const { return has("ack"); }
  bool has(const char* key) const {
    sorv_cbor_reader r;
    CborValue v;
    return sorv_cbor_reader_find(&r, frame.data(), frame.size(), key, &v) == 0;
  }
  int code() const {
    sorv_cbor_reader r;
    CborValue v;
    int32_t c = -1;
    if (sorv_cbor_reader_find(&r, frame.data(), frame.size(), "data.code", &v) == 0) sorv_cbor_value_get_int(&v, &c);
    return c;
  }
  std::string msg() const {
    std::string s;
    find_text(frame, "data.msg", &s);
    return s;
  }
  // The "data" value's encoded bytes.
  Bytes data() const {
    sorv_cbor_reader r;
    CborValue v;
    if (sorv_cbor_reader_find(&r, frame.data(), frame.size(), "data", &v) != 0) return {};
    size_t n = 0;
    const uint8_t* p = sorv_cbor_value_encoded(&v, &n);
    return p ? Bytes(p, p + n) : Bytes{};
  }
  std::string text(const char* path) const {
    std::string s;
    find_text(frame, (std::string("data.") + path).c_str(), &s);
    return s;
  }
  Bytes bytes(const char* path) const {
    Bytes b;
    find_bytes(frame, (std::string("data.") + path).c_str(), &b);
    return b;
  }
  int64_t integer(const char* path) const {
    sorv_cbor_reader r;
    CborValue v;
    int64_t x = INT64_MIN;
    std::string p = std::string("data") + (path[0] ? "." : "") + path;
    if (sorv_cbor_reader_find(&r, frame.data(), frame.size(), p.c_str(), &v) == 0) sorv_cbor_value_get_int64(&v, &x);
    return x;
  }
  // -1 absent or not a bool.
  int boolean(const char* path) const {
    sorv_cbor_reader r;
    CborValue v;
    bool b = false;
    std::string p = std::string("data") + (path[0] ? "." : "") + path;
    if (sorv_cbor_reader_find(&r, frame.data(), frame.size(), p.c_str(), &v) != 0 || sorv_cbor_value_get_bool(&v, &b) != 0)
      return -1;
    return b;
  }
  bool is_null() const {
    sorv_cbor_reader r;
    CborValue v;
    return sorv_cbor_reader_find(&r, frame.data(), frame.size(), "data", &v) == 0 && cbor_value_is_null(&v);
  }
  size_t array_size(const char* path) const {
    sorv_cbor_reader r;
    CborValue v, it;
    std::string p = std::string("data") + (path[0] ? "." : "") + path;
    if (sorv_cbor_reader_find(&r, frame.data(), frame.size(), p.c_str(), &v) != 0 || !cbor_value_is_array(&v)) return SIZE_MAX;
    size_t n = 0;
    cbor_value_enter_container(&v, &it);
    while (!cbor_value_at_end(&it)) {
      n++;
      cbor_value_advance(&it);
    }
    return n;
  }
};

// Reads a core's command line (args[0] is the program name) and starts it.
inline bool start_core(sorv_core_ctx* core, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return sorv_core_parse_options(core, static_cast<int>(args.size()), argv.data()) == 0 && sorv_core_start(core) == 0;
}

class ApiCore {
 public:
  explicit ApiCore(std::vector<std::string> extra = {}, const std::string& dir = "") {
    if (!dir.empty()) snprintf(t.core->files_dir, sizeof t.core->files_dir, "%s", dir.c_str());
    sock = t.dir.file("core.sock");
    std::vector<std::string> args = {"sorv-core", "-b", "-l", "-n", "-p", "0", "-t", "unix:" + sock};
    args.insert(args.end(), extra.begin(), extra.end());
    started = start_core(t.core, args);
  }
  void pass() { sorv_core_run_once(t.core); }
  // Advances the injected clock second by second, one loop pass each.
  void run_seconds(int s) {
    for (int i = 0; i < s; i++) {
      t.advance_seconds(1);
      pass();
    }
  }
  sorv_core_ctx* core() { return t.core; }

  TestCore t;
  std::string sock;
  bool started = false;
};

// One app over the core's unix socket (or any connected stream).
class ApiApp {
 public:
  ApiApp(std::function<void()> pump, const std::string& sock_path, const std::string& name = "testapp")
      : pump_(std::move(pump)) {
    app.name = name;
    // Non-blocking: the core accepts only while the test pumps its loop.
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_path.c_str());
    for (int tries = 0; tries < 1000; tries++) {
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return;
      if (errno != EAGAIN) break;
      pump_();
    }
    close(fd);
    fd = -1;
  }
  ApiApp(ApiCore& c, const std::string& name = "testapp") : ApiApp([&c] { c.pass(); }, c.sock, name) {}
  ~ApiApp() { disconnect(); }
  ApiApp(const ApiApp&) = delete;
  ApiApp& operator=(const ApiApp&) = delete;

  void disconnect() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  // Gives up after 10 s of a core that does not read, instead of pumping
  // its loop (up to 100 ms a pass) for ever.
  bool send_bytes(const Bytes& b) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t off = 0;
    while (off < b.size() && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Room comes when the core reads; what it answers meanwhile is
        // taken in, so that neither side waits on a full socket.
        pump(POLLOUT);
        drain();
        continue;
      }
      return false;
    }
    return off == b.size();
  }
  bool send_frame(const Bytes& payload) { return send_bytes(frame(payload)); }

  // Lets this app queue `bytes` on its socket before a write blocks, as an
  // app streaming large payloads would ask for: with the default (about
  // 200 KiB) a writer is woken only once the core has taken nearly all of
  // it, so every few payloads the core waits for the app to be scheduled.
  void set_send_buffer(int bytes) { setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

  // Reads what has arrived; false once the core closed the link.
  bool drain() {
    // Large reads: a core delivering many big frames is read in few calls.
    if (rbuf_.empty()) rbuf_.resize(256 * 1024);
    while (fd >= 0) {
      ssize_t n = recv(fd, rbuf_.data(), rbuf_.size(), MSG_DONTWAIT);
      if (n > 0) {
        in_.insert(in_.end(), rbuf_.data(), rbuf_.data() + n);
        continue;
      }
      if (n == 0) closed = true;
      break;
    }
    size_t i = 0;
    while (i + 5 <= in_.size()) {
      uint32_t len = static_cast<uint32_t>(in_[i + 1]) << 24 | static_cast<uint32_t>(in_[i + 2]) << 16 |
                     static_cast<uint32_t>(in_[i + 3]) << 8 | in_[i + 4];
      if (i + 5 + len > in_.size()) break;
      inbox.emplace_back(in_.begin() + static_cast<long>(i) + 5, in_.begin() + static_cast<long>(i + 5 + len));
      i += 5 + len;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(i));
    return !closed;
  }

  // Pumps until a frame matching pred is in the inbox (taken out) or ~5 s pass.
  bool wait_frame(const std::function<bool(const Bytes&)>& pred, Bytes* out, int max_passes = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int pass = 0; pass < max_passes && std::chrono::steady_clock::now() < deadline; pass++) {
      drain();
      for (auto it = inbox.begin(); it != inbox.end(); ++it) {
        if (pred(*it)) {
          if (out) *out = std::move(*it);
          inbox.erase(it);
          return true;
        }
      }
      if (closed) return false;
      pump();
    }
    return false;
  }

  // Waits until the core closes the link.
  bool wait_closed() {
    for (int pass = 0; pass < 200 && !closed; pass++) {
      drain();
      if (!closed) pump();
    }
    return closed;
  }

  // Preamble, hello, auth; returns the first auth status ("" when the link
  // closed). An approved app answers the ready signal.
  std::string login(const std::vector<std::string>& protocols = {"quorin"}, bool admin = false,
                    bool answer_ready = true) {
    Bytes b = kPreamble;
    Bytes f = frame(app.hello());
    b.insert(b.end(), f.begin(), f.end());
    if (!send_bytes(b)) return "";
    Bytes hello;
    if (!wait_frame([](const Bytes& p) { Bytes x; return find_bytes(p, "hello.pubkey", &x); }, &hello)) return "";
    if (!app.read_core_hello(hello)) return "";
    send_frame(app.auth(protocols, admin));
    Bytes answer;
    if (!wait_frame([](const Bytes& p) { std::string s; return find_text(p, "auth.status", &s); }, &answer)) return "";
    last_auth = answer;
    std::string status;
    find_text(answer, "auth.status", &status);
    if (status == "approved" && answer_ready) finish_ready();
    return status;
  }

  // After an approval: the ready signal, answered.
  bool finish_ready() {
    Bytes ready;
    if (!wait_frame(
            [](const Bytes& p) {
              std::string s;
              return find_text(p, "signal", &s) && s == "ready";
            },
            &ready))
      return false;
    return send_frame(ready_frame_payload());
  }

  // Waits for the next auth answer (an admin's decision).
  std::string wait_auth() {
    Bytes answer;
    if (!wait_frame([](const Bytes& p) { std::string s; return find_text(p, "auth.status", &s); }, &answer)) return "";
    last_auth = answer;
    std::string status;
    find_text(answer, "auth.status", &status);
    return status;
  }

  // `room`: about how many bytes the arguments take, when the caller knows
  // (a large payload), so the request is written once into a buffer of that
  // size with its frame header in front, not tried in 4 KiB first, then
  // written into a fresh 1 MiB buffer and copied into a frame.
  int send_request(const char* op, const ArgsFn& args = nullptr, size_t room = 0) {
    int id = next_id++;
    // Most requests fit in 4 KiB; only the few that carry large arguments
    // get a 1 MiB buffer. A fresh 1 MiB buffer for every request made the
    // tests that send dozens of them spend their time zeroing memory, which
    // under the address sanitizer (and a busy machine) took minutes.
    Bytes out;
    for (size_t cap : {room + 4096, size_t{1} << 20}) {
      out.assign(5 + cap, 0);
      sorv_cbor_writer w;
      sorv_cbor_writer_init_map(&w, out.data() + 5, cap);
      sorv_cbor_writer_put_text(&w, "op", op);
      sorv_cbor_writer_begin_array(&w, "args");
      if (args) args(w);
      sorv_cbor_writer_end(&w);
      sorv_cbor_writer_put_int(&w, "id", id);
      size_t n = sorv_cbor_writer_finish(&w);
      if (n == 0) {
        out.clear();
        continue;
      }
      out.resize(5 + n);
      out[0] = 0x20;
      out[1] = static_cast<uint8_t>(n >> 24);
      out[2] = static_cast<uint8_t>(n >> 16);
      out[3] = static_cast<uint8_t>(n >> 8);
      out[4] = static_cast<uint8_t>(n);
      break;
    }
    // As before: a request too large for any buffer goes out as an empty frame.
    send_bytes(out.empty() ? frame(Bytes{}) : out);
    return id;
  }

  static bool reply_to(const Bytes& p, int id, bool with_sig = false) {
    for (const char* k : {"ack", "err", "fin", "sig"}) {
      if (!with_sig && k[0] == 's') continue;
      sorv_cbor_reader r;
      CborValue v;
      int32_t x;
      if (sorv_cbor_reader_find(&r, p.data(), p.size(), k, &v) == 0 && sorv_cbor_value_get_int(&v, &x) == 0 && x == id)
        return true;
    }
    return false;
  }

  Reply call(const char* op, const ArgsFn& args = nullptr) {
    int id = send_request(op, args);
    Reply r;
    wait_frame([id](const Bytes& p) { return reply_to(p, id); }, &r.frame);
    return r;
  }

  // Opens a `signals` subscription; returns its id.
  int subscribe() {
    int id = send_request("signals");
    Bytes ok;
    wait_frame([id](const Bytes& p) { return reply_to(p, id, true); }, &ok);
    return id;
  }

  // The next signal whose first element is `name`; its payload map (if any).
  bool wait_signal(const std::string& name, Reply* out = nullptr, int max_passes = 5000) {
    Bytes f;
    bool got = wait_frame(
        [&](const Bytes& p) {
          std::string s;
          return find_text(p, "data.0", &s) && s == name;
        },
        &f, max_passes);
    if (got && out) out->frame = f;
    return got;
  }
  bool has_signal(const std::string& name) {
    drain();
    for (const auto& p : inbox) {
      std::string s;
      if (find_text(p, "data.0", &s) && s == name) return true;
    }
    return false;
  }

  TestApp app;
  int fd = -1;
  bool closed = false;
  int next_id = 1;
  Bytes last_auth;
  std::deque<Bytes> inbox;

 private:
  std::function<void()> pump_;

  // Lets the core run: a pass of an in-process core's loop; for a core in
  // its own process (idle), a wait on this app's socket of at most what idle
  // sleeps, so what the core sends is read as soon as it arrives and, with
  // POLLOUT, a blocked write goes on as soon as the core has read.
  void pump(short also = 0) {
    auto* f = pump_.target<void (*)()>();
    if (f == nullptr || *f != &idle || fd < 0) {
      pump_();
      return;
    }
    pollfd p{fd, static_cast<short>(POLLIN | also), 0};
    poll(&p, 1, 2);
  }
  Bytes in_;
  Bytes rbuf_;
};

// Two cores in the test's thread (each node type has an ApiCore `core`),
// passed in turn by one pump.
template <typename N>
struct CorePair {
  N a, b;
  std::function<void()> pump = [this] {
    a.core.pass();
    b.core.pass();
  };
};

// Lets app `app_id`, acting as identity `uid`, deal with `contact` only;
// whether the admin app's call took.
inline bool allow_contact(ApiApp& admin, const Bytes& app_id, const Bytes& uid, const Bytes& contact) {
  return admin.call("app.setContacts", [&](sorv_cbor_writer& w) {
           sorv_cbor_writer_add_bytes(&w, app_id.data(), 32);
           sorv_cbor_writer_add_bytes(&w, uid.data(), 32);
           sorv_cbor_writer_begin_map_item(&w);
           sorv_cbor_writer_put_text(&w, "mode", "allow");
           sorv_cbor_writer_begin_array(&w, "contacts");
           sorv_cbor_writer_add_bytes(&w, contact.data(), 32);
           sorv_cbor_writer_end(&w);
           sorv_cbor_writer_end(&w);
         }).boolean("") == 1;
}

// True for a "peer" notice whose peer is online (or offline).
inline bool peer_notice(const Bytes& p, bool online) {
  std::string type;
  sorv_cbor_reader r;
  CborValue v;
  bool b = false;
  return find_text(p, "type", &type) && type == "peer" &&
         sorv_cbor_reader_find(&r, p.data(), p.size(), "peer.online", &v) == 0 && cbor_value_is_boolean(&v) &&
         cbor_value_get_boolean(&v, &b) == CborNoError && b == online;
}

// A "hosts" array of one host, its id under `id_key`, reached at this
// loopback port.
inline void put_loopback_host(sorv_cbor_writer& w, const char* id_key, const Bytes& hid, int port) {
  std::string url = "sorv://127.0.0.1:" + std::to_string(port);
  sorv_cbor_writer_begin_array(&w, "hosts");
  sorv_cbor_writer_begin_map_item(&w);
  sorv_cbor_writer_put_bytes(&w, id_key, hid.data(), 32);
  sorv_cbor_writer_begin_array(&w, "transports");
  sorv_cbor_writer_add_text(&w, url.c_str());
  sorv_cbor_writer_end(&w);
  sorv_cbor_writer_end(&w);
  sorv_cbor_writer_end(&w);
}

// Creates an identity named `name` through an admin app; its uid, and this
// host's id and node port.
inline Bytes create_identity(ApiApp& admin, const std::string& name, Bytes* hid, int* port) {
  Bytes uid = admin.call("identity.create", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_text(&w, name.c_str()); })
                  .bytes("uid");
  Reply host = admin.call("host.get");
  *hid = host.bytes("hid");
  *port = static_cast<int>(host.integer("port"));
  return uid;
}

// An identity as a document a contact imports: one signer and this host at
// its loopback node port.
inline Bytes contact_document(const Bytes& uid, const std::string& name, const Bytes& signer, const Bytes& hid,
                              int port) {
  return cbor_map([&](sorv_cbor_writer& w) {
    sorv_cbor_writer_put_bytes(&w, "uid", uid.data(), 32);
    sorv_cbor_writer_put_text(&w, "name", name.c_str());
    sorv_cbor_writer_begin_array(&w, "signers");
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_bytes(&w, "pubkey", signer.data(), 32);
    sorv_cbor_writer_put_text(&w, "name", "laptop");
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_end(&w);
    put_loopback_host(w, "host_id", hid, port);
  });
}

// Imports `doc` through `admin` and makes its identity a contact of `uid`.
inline bool add_contact(ApiApp& admin, const Bytes& uid, const Bytes& doc, const Bytes& ruid) {
  if (!admin.call("identity.contact.import", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, doc.data(), doc.size()); }).ok())
    return false;
  return admin
             .call("identity.contact.add",
                   [&](sorv_cbor_writer& w) {
                     sorv_cbor_writer_add_bytes(&w, uid.data(), 32);
                     sorv_cbor_writer_add_bytes(&w, ruid.data(), 32);
                   })
             .boolean("") == 1;
}

}  // namespace sorvtest
