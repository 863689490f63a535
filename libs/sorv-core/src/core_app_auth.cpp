// The core's end of the app login (sorv-core/app_auth.h). Each one is a
// whole core of its own with a single in-memory app slot, so it is made and
// freed here, with the loop that makes cores, and drives the app layer below.
#include "sorv-core/app_auth.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "app/app.h"
#include "core.h"
#include "platform/platform.h"
#include "crypto/crypto.h"
#include "store/store.h"

// The core's hooks carry a pointer back to this object, so it stays at one address and outlives
// the core.
struct sorv_app_auth {
  sorv_core_ctx* core = nullptr;
  std::string out;
  // Bytes of `out` before this offset have already been taken.
  size_t out_pos = 0;
  std::string log;
  bool closed = false;
  // Lets sorv_app_auth_serve_fd return for a pending login once; the next call goes on reading.
  bool pending_reported = false;
};

namespace {

sorv_app_auth* owner(sorv_core_ctx* core) { return static_cast<sorv_app_auth*>(core->hooks.user); }

void capture_print(void* user, int, const char* text, size_t len) {
  static_cast<sorv_app_auth*>(user)->log.append(text, len);
}

// Input comes in through sorv_app_auth_feed, so a read by the core is answered as a socket with
// nothing waiting.
ssize_t mem_read(sorv_core_ctx*, int, void*, size_t) {
  errno = EAGAIN;
  return -1;
}

// Takes the whole length every time, so the core never sees a short write; the bytes wait in `out`
// for the host.
ssize_t mem_write(sorv_core_ctx* core, int, const void* data, size_t len) {
  owner(core)->out.append(static_cast<const char*>(data), len);
  return static_cast<ssize_t>(len);
}

void mem_close(sorv_core_ctx* core, int) { owner(core)->closed = true; }

const sorv_app_transport_ops kMemoryOps = {SORV_TRANSPORT_CUSTOM, nullptr, nullptr, mem_read, mem_write, mem_close,
                                           nullptr};

// `s` is a reference, so the second test sees the slot as the close above it left it, and also
// catches a slot released during parsing.
void close_if_needed(sorv_app_auth* a) {
  sorv_app_slot& s = a->core->app->server.slots[0];
  if (s.in_use && s.parse_state == SORV_PARSE_CLOSING) sorv_app_slot_close(a->core, 0);
  if (!s.in_use) a->closed = true;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

extern "C" {

sorv_app_auth* sorv_app_auth_new(const uint8_t* host_seed, unsigned flags) {
  auto* a = new (std::nothrow) sorv_app_auth();
  if (!a) return nullptr;
  sorv_hooks h = sorv_platform_default_hooks();
  // Set before the core is made: owner() and capture_print reach this object only through it.
  h.user = a;
  h.print = capture_print;
  // No files: the host key is given (or made here), never saved.
  h.fs_open = nullptr;
  a->core = sorv_core_new_with_hooks(h);
  if (!a->core) {
    delete a;
    return nullptr;
  }
  sorv_core_ctx* core = a->core;
  uint8_t seed[32];
  if (host_seed)
    memcpy(seed, host_seed, 32);
  else
    sorv_platform_fill_random(core, seed, 32);
  sorv_core_set_host_seed(core, seed);
  sorv_zeroize(seed, sizeof seed);
  core->approve_all_apps = (flags & SORV_APP_AUTH_APPROVE_ALL) ? 1 : 0;
  sorv_api_init(core);
  // The chain runs left to right and stops at the first failure: the transport is registered
  // before the slots are set up, and slot 0 is taken last. The core exists by now, so failure
  // leaves through sorv_app_auth_free.
  if (!sorv_store_host(core)->host_key_present || !core->app->api_server || sorv_app_transport_add_ops(core, &kMemoryOps, "") != 0 ||
      sorv_app_slots_init(core) != 0 || sorv_app_slot_take(core, -1, 0) != 0) {
    sorv_app_auth_free(a);
    return nullptr;
  }
  // The login tells in-process links by their transport index.
  if (flags & SORV_APP_AUTH_INPROC) core->app->server.inproc_index = 0;
  return a;
}

void sorv_app_auth_free(sorv_app_auth* auth) {
  if (!auth) return;
  // The core goes first, because its hooks still point at `auth` and closing a link writes to it
  // through mem_close.
  sorv_core_free(auth->core);
  delete auth;
}

void sorv_app_auth_host_id(const sorv_app_auth* auth, uint8_t out[32]) { memcpy(out, sorv_store_host_id(auth->core), 32); }

int sorv_app_auth_feed(sorv_app_auth* auth, const uint8_t* data, size_t len) {
  if (auth->closed) return 1;
  while (len > 0 && !auth->closed) {
    // The parser takes a 32-bit length, so input goes in pieces of at most 0x100000 bytes:
    // 2,500,000 bytes become 1,048,576 twice, then 402,848.
    uint32_t n = len > 0x100000 ? 0x100000 : static_cast<uint32_t>(len);
    sorv_app_frame_parse(auth->core, 0, data, n);
    // Checked after each piece, so the loop stops once the link closes and the rest of the input
    // is dropped.
    close_if_needed(auth);
    data += n;
    len -= n;
  }
  return auth->closed ? 1 : 0;
}

size_t sorv_app_auth_output_size(const sorv_app_auth* auth) { return auth->out.size() - auth->out_pos; }

size_t sorv_app_auth_take_output(sorv_app_auth* auth, uint8_t* out, size_t cap) {
  size_t n = sorv_app_auth_output_size(auth);
  if (n > cap) n = cap;
  if (n == 0) return 0;
  memcpy(out, auth->out.data() + auth->out_pos, n);
  auth->out_pos += n;
  // With 100 bytes waiting and a cap of 60, the first call gives 60 and the second 40; only then
  // is the buffer reset.
  if (auth->out_pos == auth->out.size()) {
    auth->out.clear();
    auth->out_pos = 0;
  }
  return n;
}

int sorv_app_auth_state(const sorv_app_auth* auth) {
  if (auth->closed) return SORV_APP_AUTH_CLOSED;
  return auth->core->app->logins[0].state;
}

unsigned sorv_app_auth_ready_count(const sorv_app_auth* auth) { return auth->core->app->app_ready_count; }

int sorv_app_auth_app_id(const sorv_app_auth* auth, uint8_t out[32]) {
  int st = auth->core->app->logins[0].state;
  // Relies on the numeric order of the login states: below pending there is no app id to give, and
  // `out` is left untouched.
  if (st < SORV_LOGIN_PENDING) return -1;
  memcpy(out, auth->core->app->logins[0].ssid, 32);
  return 0;
}

int sorv_app_auth_approve(sorv_app_auth* auth) {
  if (auth->closed || auth->core->app->logins[0].state != SORV_LOGIN_PENDING) return -1;
  return sorv_service_approve(auth->core, auth->core->app->logins[0].ssid);
}

int sorv_app_auth_deny(sorv_app_auth* auth) {
  if (auth->closed || auth->core->app->logins[0].state != SORV_LOGIN_PENDING) return -1;
  return sorv_service_deny(auth->core, auth->core->app->logins[0].ssid);
}

const char* sorv_app_auth_log(const sorv_app_auth* auth) { return auth->log.c_str(); }

int sorv_app_auth_serve_fd(sorv_app_auth* auth, int fd) {
  uint8_t buf[4096];
  // Ready is returned only when the count rises during this call, so calling again on a ready
  // login keeps serving the link.
  unsigned ready_before = auth->core->app->app_ready_count;
  while (true) {
    // Output is flushed before the state is looked at, so the last answer reaches the peer even
    // when this pass returns.
    size_t n = sorv_app_auth_output_size(auth);
    if (n > 0) {
      if (!write_all(fd, auth->out.data() + auth->out_pos, n)) return SORV_APP_AUTH_CLOSED;
      auth->out.clear();
      auth->out_pos = 0;
    }
    int st = sorv_app_auth_state(auth);
    if (st == SORV_APP_AUTH_CLOSED || st == SORV_APP_AUTH_DENIED) return st;
    if (st == SORV_APP_AUTH_READY && auth->core->app->app_ready_count > ready_before) return st;
    if (st == SORV_APP_AUTH_PENDING && !auth->pending_reported) {
      auth->pending_reported = true;
      return st;
    }
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero is the peer's orderly shutdown and ends the login just as an error does; `closed` then
    // makes later feeds return 1.
    if (r <= 0) {
      auth->closed = true;
      return SORV_APP_AUTH_CLOSED;
    }
    sorv_app_auth_feed(auth, buf, static_cast<size_t>(r));
  }
}

}  // extern "C"
