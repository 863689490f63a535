#include "lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform.h"

namespace {

// Names one core looks up at once, and (name, callback) pairs waiting: a
// core asks for a handful (its relays and its STUN server).
constexpr int kNames = 16;
constexpr int kWaiters = 32;

struct Answer {
  char host[256];
  int result;
  uint8_t addr[4];
};

// What the hook's answers travel through. The core and every lookup under
// way each hold a reference; the last one to let go closes the pipe, so an
// answer never writes to a descriptor the core has closed (or another file
// has taken since).
struct Channel {
  std::atomic<int> refs{1};
  std::mutex lock;
  bool closed = false;  // the core is gone: answers are dropped
  Answer answers[kNames] = {};
  int count = 0;
  int pipe_read = -1;
  int pipe_write = -1;

  void hold() { refs.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (pipe_read >= 0) close(pipe_read);
    if (pipe_write >= 0) close(pipe_write);
    delete this;
  }

  // One answer per name asked, and at most kNames are asked at once, so
  // there is always room.
  void put(const char* host, int result, const uint8_t* addr) {
    std::lock_guard lk(lock);
    if (closed || count >= kNames) return;
    Answer& a = answers[count++];
    snprintf(a.host, sizeof a.host, "%s", host);
    a.result = result == 0 && addr ? 0 : -1;
    if (a.result == 0) memcpy(a.addr, addr, 4);
    if (pipe_write >= 0) {
      // Non-blocking: a full pipe already holds a wake-up.
      const char b = 1;
      ssize_t n = write(pipe_write, &b, 1);
      (void)n;
    }
  }
};

// One lookup under way, handed to the hook as its argument.
struct Request {
  Channel* channel;
  char host[256];
};

void answered(void* arg, int result, const uint8_t* addr) {
  auto* r = static_cast<Request*>(arg);
  r->channel->put(r->host, result, addr);
  r->channel->release();
  delete r;
}

struct Waiter {
  char host[256];
  sorv_lookup_cb cb;
};

}  // namespace

struct sorv_lookups {
  Channel* channel = nullptr;
  char asked[kNames][256] = {};  // names whose answer has not come
  int asked_count = 0;
  Waiter waiters[kWaiters] = {};
  int waiter_count = 0;
};

namespace {

sorv_lookups* lookups_of(sorv_core_ctx* core) {
  if (core->lookups) return core->lookups;
  auto* l = new (std::nothrow) sorv_lookups();
  if (!l) return nullptr;
  l->channel = new (std::nothrow) Channel();
  if (!l->channel) {
    delete l;
    return nullptr;
  }
  int p[2];
  // Without the pipe the answers are still taken on every pass; they only
  // wait for the pass to end instead of waking it.
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    l->channel->pipe_read = p[0];
    l->channel->pipe_write = p[1];
  }
  core->lookups = l;
  return l;
}

int find_asked(const sorv_lookups* l, const char* host) {
  for (int i = 0; i < l->asked_count; i++)
    if (strcmp(l->asked[i], host) == 0) return i;
  return -1;
}

}  // namespace

bool sorv_ipv4_literal(const char* text, uint8_t out[4]) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  memcpy(out, &a.s_addr, 4);
  return true;
}

void sorv_lookup_start(sorv_core_ctx* core, const char* host, sorv_lookup_cb cb) {
  char name[256];
  snprintf(name, sizeof name, "%s", host);
  sorv_lookups* l = lookups_of(core);
  if (!l) {
    sorv_platform_printf(core, "Cannot look %s up: out of memory\n", name);
    return;
  }
  for (int i = 0; i < l->waiter_count; i++)
    if (l->waiters[i].cb == cb && strcmp(l->waiters[i].host, name) == 0) return;
  bool under_way = find_asked(l, name) >= 0;
  if (l->waiter_count >= kWaiters || (!under_way && l->asked_count >= kNames)) {
    sorv_platform_printf(core, "Cannot look %s up: too many names under way\n", name);
    return;
  }
  Waiter& w = l->waiters[l->waiter_count++];
  memcpy(w.host, name, sizeof name);
  w.cb = cb;
  if (under_way) return;
  memcpy(l->asked[l->asked_count++], name, sizeof name);
  auto* r = new (std::nothrow) Request{l->channel, {}};
  bool started = false;
  if (r && core->hooks.resolve_ipv4_start) {
    memcpy(r->host, name, sizeof name);
    l->channel->hold();
    started = core->hooks.resolve_ipv4_start(core->hooks.user, r->host, answered, r) == 0;
    if (!started) l->channel->release();
  }
  if (!started) {
    // Answered as not found, on the loop like any other answer.
    delete r;
    l->channel->put(name, -1, nullptr);
  }
}

int sorv_lookup_fd(const sorv_core_ctx* core) {
  const sorv_lookups* l = core->lookups;
  return l && l->asked_count > 0 ? l->channel->pipe_read : -1;
}

void sorv_lookup_deliver(sorv_core_ctx* core) {
  sorv_lookups* l = core->lookups;
  if (!l || l->asked_count == 0) return;
  Answer answers[kNames];
  int n = 0;
  {
    std::lock_guard lk(l->channel->lock);
    n = l->channel->count;
    memcpy(answers, l->channel->answers, sizeof(Answer) * static_cast<size_t>(n));
    l->channel->count = 0;
    if (l->channel->pipe_read >= 0) {
      char buf[64];
      while (read(l->channel->pipe_read, buf, sizeof buf) > 0) {
      }
    }
  }
  for (int k = 0; k < n; k++) {
    const Answer& a = answers[k];
    int at = find_asked(l, a.host);
    if (at < 0) continue;
    memmove(l->asked[at], l->asked[at + 1], sizeof l->asked[0] * static_cast<size_t>(l->asked_count - at - 1));
    l->asked_count--;
    // A waiter may ask for more names: the waiters of this answer are taken
    // out before any of them runs.
    sorv_lookup_cb due[kWaiters];
    int due_count = 0;
    int kept = 0;
    for (int i = 0; i < l->waiter_count; i++) {
      if (strcmp(l->waiters[i].host, a.host) == 0)
        due[due_count++] = l->waiters[i].cb;
      else
        l->waiters[kept++] = l->waiters[i];
    }
    l->waiter_count = kept;
    for (int i = 0; i < due_count; i++) due[i](core, a.host, a.result, a.result == 0 ? a.addr : nullptr);
  }
}

int sorv_lookup_pending(const sorv_core_ctx* core) { return core->lookups ? core->lookups->asked_count : 0; }

void sorv_lookup_free(sorv_core_ctx* core) {
  sorv_lookups* l = core->lookups;
  if (!l) return;
  {
    std::lock_guard lk(l->channel->lock);
    l->channel->closed = true;
    l->channel->count = 0;
  }
  l->channel->release();
  delete l;
  core->lookups = nullptr;
}
