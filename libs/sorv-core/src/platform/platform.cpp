/*
 * Stands between the core and Linux: a table of function pointers, filled with system calls by
 * default, is reached through wrappers that pass the table's user pointer along. A missing hook is
 * handled by kind: clocks fall back to the system's, memory to calloc, socket calls fail with
 * ENOSYS, and random bytes stop the process. File names go under the core's folder unless
 * absolute. Callers read errno after a failure, so clean-up steps save and restore it. The
 * stop-signal pipe at the end belongs to the process and is shared by its cores.
 */
#include "platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>


// ---- default hooks --------------------------------------------------------

int sorv_os_random(void*, uint8_t* buf, size_t len) {
  // getrandom may deliver fewer bytes than asked, for instance when a signal interrupts a large
  // request, so the loop goes on from where it stopped. After a -1 the buffer may be partly filled
  // and must not be used.
  size_t done = 0;
  while (done < len) {
    ssize_t n = getrandom(buf + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

namespace {

// The text comes with a length and need not end in a zero byte, hence fwrite. Flushing on each
// call keeps lines from sitting in stdio's buffer when the output is a pipe or the process dies.
void default_print(void*, int stream, const char* text, size_t len) {
  FILE* f = stream == SORV_ERR ? stderr : stdout;
  fwrite(text, 1, len, f);
  fflush(f);
}

int64_t default_wall_usec(void*) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Does not jump when somebody sets the system's date, so intervals and deadlines belong on this
// clock and not on the wall clock above.
int64_t default_mono_usec(void*) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Creates a missing file and never truncates an existing one. That is why sorv_fs_read_all asks
// fs_exists before opening, and why sorv_fs_replace removes its temporary file first. Mode 0600
// keeps a new file to its owner.
int default_open(void*, const char* path) { return open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600); }
ssize_t default_read(void*, int fd, void* buf, size_t n) { return read(fd, buf, n); }
ssize_t default_write(void*, int fd, const void* buf, size_t n) { return write(fd, buf, n); }
off_t default_lseek(void*, int fd, off_t off, int whence) { return lseek(fd, off, whence); }
int default_close(void*, int fd) { return close(fd); }
int default_fsync(void*, int fd) { return fsync(fd); }
// A rename is lasting only once the folder that holds the name has been synced. close may change
// errno, so fsync's value is put back for the caller.
int default_sync_folder(void*, const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}
int default_rename(void*, const char* from, const char* to) { return rename(from, to); }
int default_remove(void*, const char* path) { return unlink(path); }
int default_socket(void*, int domain, int type, int protocol) { return socket(domain, type, protocol); }
int default_bind(void*, int fd, const void* addr, unsigned len) {
  return bind(fd, static_cast<const sockaddr*>(addr), static_cast<socklen_t>(len));
}
int default_listen(void*, int fd, int backlog) { return listen(fd, backlog); }
// On Linux an accepted socket does not inherit the listener's non-blocking mode, so the result is
// blocking until sorv_set_nonblocking is called on it.
int default_accept(void*, int fd) { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
int default_connect(void*, int fd, const void* addr, unsigned len) {
  return connect(fd, static_cast<const sockaddr*>(addr), static_cast<socklen_t>(len));
}
// With MSG_NOSIGNAL, sending on a stream whose other end has closed gives EPIPE instead of a
// SIGPIPE that would end the process.
ssize_t default_sendto(void*, int fd, const void* buf, size_t len, const void* addr, unsigned addr_len) {
  return sendto(fd, buf, len, MSG_NOSIGNAL, static_cast<const sockaddr*>(addr), addr_len);
}
// Returns how many messages went out, which can be fewer than count when the socket's buffer
// fills; MSG_DONTWAIT keeps the call from waiting for room even on a blocking socket.
int default_sendmmsg(void*, int fd, mmsghdr* msgs, unsigned count) {
  return sendmmsg(fd, msgs, count, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool usable_local(const uint8_t a[4]) {
  return a[0] != 127 && !(a[0] == 169 && a[1] == 254) && (a[0] | a[1] | a[2] | a[3]) != 0;
}

// A datagram socket "connected" towards a documentation address asks the
// routing table which interface the host sends from; no packet leaves.
int default_local_ipv4(void*, uint8_t out[4]) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(53);
    probe.sin_addr.s_addr = htonl(0xC0000201u);  // 192.0.2.1
    sockaddr_in got{};
    socklen_t len = sizeof got;
    bool found = connect(s, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0 &&
                 getsockname(s, reinterpret_cast<sockaddr*>(&got), &len) == 0;
    close(s);
    if (found) {
      memcpy(out, &got.sin_addr.s_addr, 4);
      // An unusable answer from the routing table is not final: control falls through to the list
      // of interfaces.
      if (usable_local(out)) return 0;
    }
  }
  ifaddrs* list = nullptr;
  // -2 says the interfaces could not be listed, while -1 below says that none of them had a usable
  // address.
  if (getifaddrs(&list) != 0) return -2;
  int result = -1;
  // Takes the first usable address. Rejected ones are copied into out as well, which is why it is
  // cleared after the loop when none fits.
  for (ifaddrs* i = list; i && result != 0; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    memcpy(out, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr, 4);
    if (usable_local(out)) result = 0;
  }
  freeifaddrs(list);
  if (result != 0) memset(out, 0, 4);
  return result;
}

// The pages take memory only as they are touched and read as zero until then, so a large range can
// be reserved cheaply. Failure is turned into null, since mmap reports it as MAP_FAILED.
void* default_mem_reserve(void*, size_t len) {
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}
// Gives the pages back but keeps the range mapped: the addresses stay usable and read as zero
// afterwards, so the old contents are lost.
void default_mem_discard(void*, void* p, size_t len) { madvise(p, len, MADV_DONTNEED); }
void default_mem_release(void*, void* p, size_t len) { munmap(p, len); }
// The lookup runs on the resolver's own thread so that the wait can end at
// the deadline; a lookup that can no longer be cancelled then keeps its
// request (a few hundred bytes, once per start) and finishes on its own.
int default_resolve_ipv4(void*, const char* host, uint8_t out[4], int timeout_ms) {
  // The request points at the hints and the name, and the resolver's thread reads all three after
  // getaddrinfo_a has returned. They therefore share one heap block that can outlive this call,
  // and the host is copied, cut at 255 characters.
  struct Lookup {
    gaicb request;
    addrinfo hints;
    char name[256];
  };
  auto* l = static_cast<Lookup*>(calloc(1, sizeof(Lookup)));
  if (!l) return -1;
  snprintf(l->name, sizeof l->name, "%s", host);
  l->hints.ai_family = AF_INET;
  l->hints.ai_socktype = SOCK_STREAM;
  l->request.ar_name = l->name;
  l->request.ar_request = &l->hints;
  gaicb* list[1] = {&l->request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
    free(l);
    return -1;
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int64_t until = start.tv_sec * 1000LL + start.tv_nsec / 1000000 + timeout_ms;
  // gai_suspend can return early, for example on a signal, so each pass works out the time left
  // from the fixed end point instead of waiting the full time-out again.
  while (gai_error(&l->request) == EAI_INPROGRESS) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t left = until - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
    if (left <= 0) break;
    // Splits milliseconds into seconds and nanoseconds: 1500 left becomes 1 s and 500000000 ns.
    timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    const gaicb* pending[1] = {&l->request};
    gai_suspend(pending, 1, &wait);
  }
  int r = gai_error(&l->request);
  if (r == EAI_INPROGRESS) {
    if (gai_cancel(&l->request) != EAI_CANCELED) return -1;
    free(l);
    return -1;
  }
  int result = -1;
  if (r == 0) {
    for (addrinfo* ai = l->request.ar_result; ai; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET) continue;
      memcpy(out, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr, 4);
      result = 0;
      break;
    }
    freeaddrinfo(l->request.ar_result);
  }
  free(l);
  return result;
}

// A thread of its own per lookup: there is one per name the core was
// given (its relays, its STUN server), and the lookup may wait on name
// servers that never answer, which must cost the loop nothing.
struct LookupJob {
  // A copy, because the caller's string need not live on after default_resolve_ipv4_start returns.
  char name[256];
  void (*done)(void* arg, int result, const uint8_t* addr);
  void* arg;
};

// Runs on the detached thread, owns the job and frees it at the end.
void* run_lookup(void* p) {
  auto* job = static_cast<LookupJob*>(p);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  uint8_t addr[4] = {};
  int result = -1;
  if (getaddrinfo(job->name, nullptr, &hints, &list) == 0) {
    for (addrinfo* ai = list; ai && result != 0; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET) continue;
      memcpy(addr, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr, 4);
      result = 0;
    }
    freeaddrinfo(list);
  }
  // Called once per job, found or not, on this thread. The address lives on this stack, so the
  // callee must copy it before returning.
  job->done(job->arg, result, result == 0 ? addr : nullptr);
  free(job);
  return nullptr;
}

// A return of 0 promises one call of done from another thread, possibly before this function has
// returned, so arg must be ready beforehand. With -1 done is never called and arg stays the
// caller's to release. sorv_lookup_start depends on both halves.
int default_resolve_ipv4_start(void*, const char* host, void (*done)(void* arg, int result, const uint8_t* addr),
                               void* arg) {
  auto* job = static_cast<LookupJob*>(calloc(1, sizeof(LookupJob)));
  if (!job) return -1;
  snprintf(job->name, sizeof job->name, "%s", host);
  job->done = done;
  job->arg = arg;
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    // Detached, since nobody joins the thread; its resources go when it ends.
    started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_create(&thread, &attr, run_lookup, job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    free(job);
    return -1;
  }
  return 0;
}

// Three answers: 1 present, 0 missing, -1 unknown. A file behind a folder that may not be searched
// gives EACCES and so -1, which keeps it from being taken for one that was never written.
int default_exists(void*, const char* path) {
  struct stat st {};
  if (stat(path, &st) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

}  // namespace

sorv_hooks sorv_platform_default_hooks() {
  // The user pointer is not set here; the default functions ignore that argument, so it matters
  // only to hooks a host installs in their place.
  sorv_hooks h;
  h.random = sorv_os_random;
  h.print = default_print;
  h.wall_usec = default_wall_usec;
  h.mono_usec = default_mono_usec;
  h.fs_open = default_open;
  h.fs_read = default_read;
  h.fs_write = default_write;
  h.fs_lseek = default_lseek;
  h.fs_close = default_close;
  h.fs_fsync = default_fsync;
  h.fs_rename = default_rename;
  h.fs_sync_folder = default_sync_folder;
  h.fs_remove = default_remove;
  h.fs_exists = default_exists;
  h.sock_socket = default_socket;
  h.sock_bind = default_bind;
  h.sock_listen = default_listen;
  h.sock_accept = default_accept;
  h.sock_connect = default_connect;
  h.sock_sendto = default_sendto;
  h.sock_sendmmsg = default_sendmmsg;
  h.sock_sendmmsg_segments = true;
  h.local_ipv4 = default_local_ipv4;
  h.mem_reserve = default_mem_reserve;
  h.mem_discard = default_mem_discard;
  h.mem_release = default_mem_release;
  h.resolve_ipv4 = default_resolve_ipv4;
  h.resolve_ipv4_start = default_resolve_ipv4_start;
  return h;
}

// ---- random ---------------------------------------------------------------

void sorv_platform_fill_random(sorv_core_ctx* core, uint8_t* buf, size_t len) {
  // There is no return value through which to report failure, so the process stops rather than
  // hand back a buffer that was never filled.
  if (!core->hooks.random) {
    sorv_platform_printf(core, "sorv_platform_fill_random: no secure random source installed\n");
    abort();
  }
  if (core->hooks.random(core->hooks.user, buf, len) != 0) {
    sorv_platform_printf(core, "sorv_platform_fill_random: the OS random source failed\n");
    abort();
  }
}

uint32_t sorv_platform_random_u32(sorv_core_ctx* core) {
  uint8_t b[4];
  sorv_platform_fill_random(core, b, 4);
  // The first byte is the lowest: 01 02 00 00 gives 513. Each byte is widened before its shift,
  // because a byte of 128 or more shifted by 24 would not fit a signed int.
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// ---- print ----------------------------------------------------------------

int sorv_platform_vprintf(sorv_core_ctx* core, int stream, const char* fmt, va_list ap) {
  if (!core->hooks.print) return 0;
  char small[512];
  va_list ap2;
  // The first vsnprintf uses up ap, so a long message needs this copy for its second pass.
  va_copy(ap2, ap);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(ap2);
    return n;
  }
  // A message and its closing line break go out as two prints.
  const char* text = small;
  std::vector<char> big;
  // n leaves out the closing zero byte: 511 characters fit the small buffer, while 512 need the
  // larger one.
  if (static_cast<size_t>(n) >= sizeof small) {
    big.resize(static_cast<size_t>(n) + 1);
    vsnprintf(big.data(), big.size(), fmt, ap2);
    text = big.data();
  }
  size_t len = static_cast<size_t>(n);
  // "ab\n" goes out as "ab" and then "\n"; a lone "\n" is a single print, and an empty message
  // prints nothing.
  bool line_break = len > 0 && text[len - 1] == '\n';
  if (line_break) len--;
  if (len > 0) core->hooks.print(core->hooks.user, stream, text, len);
  if (line_break) core->hooks.print(core->hooks.user, stream, "\n", 1);
  va_end(ap2);
  return n;
}

int sorv_platform_printf(sorv_core_ctx* core, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = sorv_platform_vprintf(core, SORV_OUT, fmt, ap);
  va_end(ap);
  return n;
}

int sorv_platform_eprintf(sorv_core_ctx* core, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = sorv_platform_vprintf(core, SORV_ERR, fmt, ap);
  va_end(ap);
  return n;
}

void sorv_platform_perror(sorv_core_ctx* core, const char* what) {
  // Taken before printing, which may change errno, and put back so that the caller can still act
  // on the cause.
  int err = errno;
  sorv_platform_eprintf(core, "%s: %s\n", what, strerror(err));
  errno = err;
}

bool sorv_rate_limit(uint32_t* counter) {
  // True for calls 1 to 5 and then for 100, 200 and so on; calls 6 to 99 are silent. The caller
  // keeps one counter per kind of message.
  uint32_t n = ++*counter;
  return n <= 5 || n % 100 == 0;
}

// ---- clock ----------------------------------------------------------------

int64_t sorv_platform_wall_usec(sorv_core_ctx* core) {
  return core->hooks.wall_usec ? core->hooks.wall_usec(core->hooks.user) : default_wall_usec(nullptr);
}

int64_t sorv_platform_wall_sec(sorv_core_ctx* core) { return sorv_platform_wall_usec(core) / 1000000; }

int64_t sorv_platform_mono_usec(sorv_core_ctx* core) {
  return core->hooks.mono_usec ? core->hooks.mono_usec(core->hooks.user) : default_mono_usec(nullptr);
}

int64_t sorv_platform_mono_sec(sorv_core_ctx* core) { return sorv_platform_mono_usec(core) / 1000000; }

int64_t sorv_platform_mono_msec(sorv_core_ctx* core) { return sorv_platform_mono_usec(core) / 1000; }

void sorv_platform_gettimeofday(sorv_core_ctx* core, sorv_timeval* out) {
  // The clock is read once, so both parts belong to the same moment: 1234567 µs becomes 1 s and
  // 234567 µs.
  int64_t us = sorv_platform_wall_usec(core);
  out->sec = us / 1000000;
  out->usec = us % 1000000;
}

// ---- files ----------------------------------------------------------------

namespace {

// Checks the hooks that basic file access needs. Rename, fsync, folder sync and exists are left
// out, so functions using those must test them on their own.
bool fs_ready(sorv_core_ctx* core) {
  const sorv_hooks& h = core->hooks;
  if (h.fs_open && h.fs_read && h.fs_write && h.fs_lseek && h.fs_close && h.fs_remove) return true;
  sorv_platform_printf(core, "sorv_fs not initialised properly\n");
  return false;
}

// With the folder "/data", "peers" becomes "/data/peers", while "/tmp/x" stays as it is. With no
// folder set, a relative name is left to the process's working directory.
void full_path(sorv_core_ctx* core, const char* name, char* out, size_t cap) {
  if (core->files_dir[0] && name[0] != '/') {
    snprintf(out, cap, "%s/%s", core->files_dir, name);
  } else {
    snprintf(out, cap, "%s", name);
  }
}

}  // namespace

int sorv_fs_open(sorv_core_ctx* core, const char* name) {
  if (!fs_ready(core)) return -1;
  char path[1024];
  full_path(core, name, path, sizeof path);
  return core->hooks.fs_open(core->hooks.user, path);
}

ssize_t sorv_fs_read(sorv_core_ctx* core, int fd, void* buf, size_t n) {
  if (!fs_ready(core)) return -1;
  return core->hooks.fs_read(core->hooks.user, fd, buf, n);
}

ssize_t sorv_fs_write(sorv_core_ctx* core, int fd, const void* buf, size_t n) {
  if (!fs_ready(core)) return -1;
  return core->hooks.fs_write(core->hooks.user, fd, buf, n);
}

off_t sorv_fs_lseek(sorv_core_ctx* core, int fd, off_t off, int whence) {
  if (!fs_ready(core)) return -1;
  return core->hooks.fs_lseek(core->hooks.user, fd, off, whence);
}

int sorv_fs_close(sorv_core_ctx* core, int fd) {
  if (!fs_ready(core)) return -1;
  return core->hooks.fs_close(core->hooks.user, fd);
}

int sorv_fs_remove(sorv_core_ctx* core, const char* name) {
  if (!fs_ready(core)) return -1;
  char path[1024];
  full_path(core, name, path, sizeof path);
  return core->hooks.fs_remove(core->hooks.user, path);
}

// Replaces a file so that a crash leaves either the old contents or the new, not a mixture: write
// a temporary file, sync it, rename it over the target, sync the folder. Returns len on success,
// -1 if the temporary file could not be opened or a needed hook is missing, and -3 for a later
// failure.
ssize_t sorv_fs_replace(sorv_core_ctx* core, const char* name, const void* data, size_t len) {
  if (!fs_ready(core) || !core->hooks.fs_rename) {
    if (!core->hooks.fs_rename) sorv_platform_printf(core, "sorv_fs not initialised properly\n");
    return -1;
  }
  char path[1024], tmp[1100];
  full_path(core, name, path, sizeof path);
  // Placed beside the target, so the rename stays within one folder. The buffer is larger than
  // path's so that the suffix fits even after the longest path.
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  const sorv_hooks& h = core->hooks;
  // A temporary file left by an earlier crash must not lend its old bytes.
  h.fs_remove(h.user, tmp);
  int fd = h.fs_open(h.user, tmp);
  if (fd < 0) return -1;
  size_t done = 0;
  bool ok = true;
  while (done < len) {
    ssize_t n = h.fs_write(h.user, fd, static_cast<const uint8_t*>(data) + done, len - done);
    // A short write goes on from done; a write of 0 counts as failure, since repeating it could
    // loop for ever.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Must come before the rename: otherwise a crash could leave the final name on data that never
  // reached the disk.
  if (ok && h.fs_fsync && h.fs_fsync(h.user, fd) != 0) ok = false;
  // Closes after a failed write too, so the descriptor is not leaked, and an error reported at
  // close also stops the rename.
  if (h.fs_close(h.user, fd) != 0) ok = false;
  if (ok && h.fs_rename(h.user, tmp, path) != 0) ok = false;
  if (!ok) {
    h.fs_remove(h.user, tmp);
    return -3;
  }
  // The new contents are already in place here, so a -3 from this block means they may not survive
  // a crash, not that the old file is still there.
  if (h.fs_sync_folder) {
    char folder[1024];
    snprintf(folder, sizeof folder, "%s", path);
    // The folder part of the path: "a.db" gives ".", "/a.db" gives "/", and "/x/a.db" gives "/x".
    char* slash = strrchr(folder, '/');
    if (!slash) snprintf(folder, sizeof folder, ".");
    else if (slash == folder) slash[1] = '\0';
    else *slash = '\0';
    if (h.fs_sync_folder(h.user, folder) != 0) return -3;
  }
  return static_cast<ssize_t>(len);
}

int sorv_fs_rename(sorv_core_ctx* core, const char* from, const char* to) {
  if (!fs_ready(core) || !core->hooks.fs_rename) return -1;
  char a[1024], b[1024];
  full_path(core, from, a, sizeof a);
  full_path(core, to, b, sizeof b);
  return core->hooks.fs_rename(core->hooks.user, a, b);
}

// Loads a whole file of at most max bytes into memory. On OK and SHORT the caller owns out->data
// and releases it with sorv_fs_file_free; on other results there is no data left to free. errno is
// kept for sorv_fs_read_reason.
int sorv_fs_read_all(sorv_core_ctx* core, const char* name, size_t max, sorv_fs_file* out) {
  *out = sorv_fs_file{};
  if (!fs_ready(core)) return SORV_FS_READ_OPEN_FAILED;
  const sorv_hooks& h = core->hooks;
  char path[1024];
  full_path(core, name, path, sizeof path);
  if (h.fs_exists) {
    errno = 0;
    int e = h.fs_exists(h.user, path);
    if (e == 0) return SORV_FS_READ_MISSING;
    if (e < 0) return SORV_FS_READ_OPEN_FAILED;
  }
  // Cleared so that a hook which fails without setting errno does not pass on an older, unrelated
  // error.
  errno = 0;
  int fd = h.fs_open(h.user, path);
  // Descriptor 0 is a valid descriptor: a core started with stdin closed
  // gets its file there.
  if (fd < 0) return SORV_FS_READ_OPEN_FAILED;
  int result = SORV_FS_READ_OK;
  errno = 0;
  off_t size = h.fs_lseek(h.user, fd, 0, SEEK_END);
  // The negative case is tested before the size is cast to unsigned below, where -1 would look
  // like a huge file.
  if (size < 0 || h.fs_lseek(h.user, fd, 0, SEEK_SET) != 0) {
    result = SORV_FS_READ_FAILED;
  } else if (static_cast<uint64_t>(size) > max) {
    out->size = static_cast<size_t>(size);
    result = SORV_FS_READ_TOO_LARGE;
  } else {
    out->size = static_cast<size_t>(size);
    // One extra byte for the closing zero set below, so text can be parsed as a string; it also
    // gives an empty file a real buffer.
    out->data = static_cast<uint8_t*>(malloc(out->size + 1));
    if (!out->data) {
      errno = ENOMEM;
      result = SORV_FS_READ_NO_MEMORY;
    }
  }
  // Reads up to the size measured above. If the file shrinks meanwhile, a read of 0 ends the loop
  // and the result becomes SHORT; bytes appended later are not read.
  while (result == SORV_FS_READ_OK && out->len < out->size) {
    errno = 0;
    ssize_t n = h.fs_read(h.user, fd, out->data + out->len, out->size - out->len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = SORV_FS_READ_FAILED;
    if (n <= 0) break;
    out->len += static_cast<size_t>(n);
  }
  if (result == SORV_FS_READ_OK && out->len != out->size) result = SORV_FS_READ_SHORT;
  int err = errno;
  h.fs_close(h.user, fd);
  errno = err;
  if (out->data) out->data[out->len] = 0;
  if (result != SORV_FS_READ_OK && result != SORV_FS_READ_SHORT) sorv_fs_file_free(out);
  return result;
}

// Wipes the whole allocation before freeing it, since a file may hold keys. The size is kept so
// that a "too large" message can still name it. With the data pointer null afterwards, a second
// call frees nothing.
void sorv_fs_file_free(sorv_fs_file* f) {
  if (f->data) {
    sorv_zeroize(f->data, f->size + 1);
    free(f->data);
  }
  size_t size = f->size;
  *f = sorv_fs_file{};
  f->size = size;
}

// The error number is a parameter because calls made since the read may have changed errno; 0
// gives "unknown error".
void sorv_fs_read_reason(int result, const sorv_fs_file* f, int err, char* out, size_t cap) {
  switch (result) {
    case SORV_FS_READ_TOO_LARGE:
      snprintf(out, cap, "file too large (%zu bytes)", f->size);
      break;
    case SORV_FS_READ_SHORT:
      snprintf(out, cap, "cut short (%zu of %zu bytes read)", f->len, f->size);
      break;
    default: snprintf(out, cap, "%s", err ? strerror(err) : "unknown error"); break;
  }
}

// Takes the path as given, without the core's folder. sorv_listen needs this, because bind
// receives the same unprefixed path.
int sorv_fs_remove_path(sorv_core_ctx* core, const char* path) {
  if (!fs_ready(core)) return -1;
  return core->hooks.fs_remove(core->hooks.user, path);
}

// ---- sockets --------------------------------------------------------------

int sorv_listen(sorv_core_ctx* core, const sorv_listen_spec* spec, int* failed, uint16_t* bound_port) {
  const sorv_hooks& h = core->hooks;
  int f = 0;
  // Lets callers pass null: the steps below can then store the failing stage without testing the
  // pointer.
  if (!failed) failed = &f;
  if (!h.sock_socket || !h.sock_bind || !h.sock_listen) {
    *failed = SORV_LISTEN_FAILED_SOCKET;
    errno = ENOSYS;
    return -1;
  }
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  int domain = AF_INET;
  int type = (spec->kind == SORV_LISTEN_UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
  if (spec->kind == SORV_LISTEN_UNIX) {
    auto* un = reinterpret_cast<sockaddr_un*>(&addr);
    // The length must be below the field's size, not equal to it, to leave room for the closing
    // zero byte copied with the path.
    if (!spec->path || strlen(spec->path) >= sizeof un->sun_path) {
      *failed = SORV_LISTEN_FAILED_BIND;
      errno = ENAMETOOLONG;
      return -1;
    }
    domain = AF_UNIX;
    un->sun_family = AF_UNIX;
    memcpy(un->sun_path, spec->path, strlen(spec->path) + 1);
    addr_len = sizeof(sockaddr_un);
    // A socket file left by an earlier run would make the bind fail.
    sorv_fs_remove_path(core, spec->path);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(spec->any_address ? INADDR_ANY : INADDR_LOOPBACK);
    in->sin_port = htons(spec->port);
    addr_len = sizeof(sockaddr_in);
  }
  int s = h.sock_socket(h.user, domain, type, 0);
  if (s < 0) {
    *failed = SORV_LISTEN_FAILED_SOCKET;
    return -1;
  }
  if (spec->kind != SORV_LISTEN_UNIX) {
    int one = 1;
    // Lets a restarted core bind a TCP port whose earlier connections still linger in TIME_WAIT.
    // This acts on the descriptor directly, so a socket hook must return a real one.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  // 0 stands for no failure. Datagram sockets skip listen, which they do not support.
  int step = 0;
  if (h.sock_bind(h.user, s, &addr, addr_len) != 0)
    step = SORV_LISTEN_FAILED_BIND;
  else if (spec->kind != SORV_LISTEN_UDP && h.sock_listen(h.user, s, spec->backlog) != 0)
    step = SORV_LISTEN_FAILED_LISTEN;
  if (step) {
    int err = errno;
    close(s);
    errno = err;
    *failed = step;
    return -1;
  }
  // With port 0 the kernel picks a free port, and this is how the caller learns which; if the
  // query fails the requested number is reported.
  if (bound_port && spec->kind != SORV_LISTEN_UNIX) {
    sockaddr_in got{};
    socklen_t len = sizeof got;
    *bound_port = getsockname(s, reinterpret_cast<sockaddr*>(&got), &len) == 0 ? ntohs(got.sin_port) : spec->port;
  }
  return s;
}

int sorv_accept(sorv_core_ctx* core, int listen_fd) {
  if (!core->hooks.sock_accept) {
    errno = ENOSYS;
    return -1;
  }
  return core->hooks.sock_accept(core->hooks.user, listen_fd);
}

int sorv_tcp_socket(sorv_core_ctx* core) {
  if (!core->hooks.sock_socket) {
    errno = ENOSYS;
    return -1;
  }
  // Left in blocking mode, unlike the socket from sorv_udp_socket, so a connect on it waits unless
  // the caller changes the mode first.
  return core->hooks.sock_socket(core->hooks.user, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int sorv_connect(sorv_core_ctx* core, int fd, const void* addr, unsigned addr_len) {
  if (!core->hooks.sock_connect) {
    errno = ENOSYS;
    return -1;
  }
  return core->hooks.sock_connect(core->hooks.user, fd, addr, addr_len);
}

int sorv_udp_socket(sorv_core_ctx* core) {
  if (!core->hooks.sock_socket) {
    errno = ENOSYS;
    return -1;
  }
  return core->hooks.sock_socket(core->hooks.user, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

ssize_t sorv_sendto(sorv_core_ctx* core, int fd, const void* buf, size_t len, const void* addr, unsigned addr_len) {
  if (!core->hooks.sock_sendto) {
    errno = ENOSYS;
    return -1;
  }
  return core->hooks.sock_sendto(core->hooks.user, fd, buf, len, addr, addr_len);
}

int sorv_sendmmsg(sorv_core_ctx* core, int fd, mmsghdr* msgs, unsigned count) {
  if (count == 0) return 0;
  if (core->hooks.sock_sendmmsg) return core->hooks.sock_sendmmsg(core->hooks.user, fd, msgs, count);
  // Without the batch hook the messages go out one by one, each with its first buffer only. If the
  // third of five fails the result is 2, and the caller goes on from index 2; -1 appears only when
  // the first fails, with errno from that send.
  unsigned sent = 0;
  for (; sent < count; sent++) {
    msghdr& m = msgs[sent].msg_hdr;
    ssize_t n = sorv_sendto(core, fd, m.msg_iov[0].iov_base, m.msg_iov[0].iov_len, m.msg_name, m.msg_namelen);
    if (n < 0) break;
    msgs[sent].msg_len = static_cast<unsigned>(n);
  }
  return sent > 0 ? static_cast<int>(sent) : -1;
}

bool sorv_sendmmsg_segments(const sorv_core_ctx* core) {
  // Needs the hook as well as the flag, because the one-by-one fallback in sorv_sendmmsg passes on
  // no control data.
  return core->hooks.sock_sendmmsg && core->hooks.sock_sendmmsg_segments;
}

int sorv_bind(sorv_core_ctx* core, int fd, const void* addr, unsigned addr_len) {
  if (!core->hooks.sock_bind) {
    errno = ENOSYS;
    return -1;
  }
  return core->hooks.sock_bind(core->hooks.user, fd, addr, addr_len);
}

int sorv_local_ipv4(sorv_core_ctx* core, uint8_t out[4]) {
  memset(out, 0, 4);
  if (!core->hooks.local_ipv4) return -1;
  return core->hooks.local_ipv4(core->hooks.user, out);
}

int sorv_resolve_ipv4(sorv_core_ctx* core, const char* host, uint8_t out[4], int timeout_ms) {
  // A dotted address is answered at once, with no hook and no wait. Anything else can block the
  // caller for up to timeout_ms.
  in_addr a{};
  if (inet_pton(AF_INET, host, &a) == 1) {
    memcpy(out, &a.s_addr, 4);
    return 0;
  }
  if (!core->hooks.resolve_ipv4) return -1;
  return core->hooks.resolve_ipv4(core->hooks.user, host, out, timeout_ms);
}

void* sorv_mem_reserve(sorv_core_ctx* core, size_t len) {
  // The presence of mem_reserve decides where a block comes from, and sorv_mem_release tests the
  // same hook to choose between munmap's side and free. It must not be installed or removed while
  // a block is in use.
  if (core->hooks.mem_reserve) return core->hooks.mem_reserve(core->hooks.user, len);
  return calloc(1, len);
}

void sorv_mem_discard(sorv_core_ctx* core, void* p, size_t len) {
  if (core->hooks.mem_reserve && core->hooks.mem_discard) core->hooks.mem_discard(core->hooks.user, p, len);
}

void sorv_mem_release(sorv_core_ctx* core, void* p, size_t len) {
  if (!p) return;
  if (core->hooks.mem_reserve) {
    if (core->hooks.mem_release) core->hooks.mem_release(core->hooks.user, p, len);
  } else {
    free(p);
  }
}

bool sorv_accept_error_is_transient(int e) {
  // These errors concern one connection that went away or a passing shortage of descriptors or
  // memory. The listening socket itself still works, so accepting can go on later.
  return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO || e == EMFILE ||
         e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

int sorv_set_nonblocking(sorv_core_ctx* core, int fd) {
  // The current flags are read first so that setting O_NONBLOCK keeps the others.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    sorv_platform_perror(core, "When setting socket to non-blocking mode");
    sorv_core_fatal(core, 1);
    return -1;
  }
  return 0;
}

void sorv_tcp_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Only EBADF proves that a descriptor is closed; any other failure counts as open.
bool sorv_fd_is_open(int fd) { return fd >= 0 && (fcntl(fd, F_GETFD) != -1 || errno != EBADF); }

int sorv_socketpair(int type, int out[2]) {
  // Builds a connected pair over loopback TCP. One thread can do both ends because the kernel
  // completes the connection into the listener's queue, so connect returns before accept is
  // called. The variables stand at the top because a goto may not jump forward over an
  // initialisation. type has to be a stream type, since listen and accept are used.
  int listener = -1, a = -1, b = -1;
  sockaddr_in addr{};
  socklen_t alen = sizeof addr;
  sockaddr_in own{}, peer{};
  socklen_t olen = sizeof own, plen = sizeof peer;
  listener = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (listener < 0) goto fail;
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) goto fail;
  if (listen(listener, 1) != 0) goto fail;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) goto fail;
  a = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (a < 0) goto fail;
  if (connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) goto fail;
  b = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
  if (b < 0) goto fail;
  // The accepted peer must be our connecting socket and nobody else.
  if (getsockname(a, reinterpret_cast<sockaddr*>(&own), &olen) != 0) goto fail;
  if (peer.sin_family != own.sin_family || peer.sin_port != own.sin_port ||
      peer.sin_addr.s_addr != own.sin_addr.s_addr)
    goto fail;
  close(listener);
  out[0] = a;
  out[1] = b;
  return 0;
fail : {
  // The closes below may change errno, and the caller needs the error of the step that failed.
  int err = errno;
  if (listener >= 0) close(listener);
  if (a >= 0) close(a);
  if (b >= 0) close(b);
  errno = err;
  return -1;
}
}

const char* sorv_connection_state_name(int index) {
  static const char* const names[] = {"new", "connecting", "connected", "closing", "closed", "error"};
  // The upper bound has to follow the array: six names, indexes 0 to 5.
  if (index < 0 || index > 5) return "unknown";
  return names[index];
}

// ---- stop signals ---------------------------------------------------------

namespace {

// A signal handler may read this type without seeing a half-written value.
volatile sig_atomic_t g_stop_write_fd = -1;

void on_stop_signal(int sig) {
  // The signal may land between a failed call and the code that reads its errno, so the handler
  // leaves errno as it found it. Beyond that it only calls write, which POSIX allows in a handler.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // A full pipe already holds a stop; nothing more to say.
  ssize_t n = write(g_stop_write_fd, &b, 1);
  (void)n;
  errno = saved;
}

}  // namespace

int sorv_stop_signals_watch() {
  // One pipe serves the whole process: later calls return the same descriptor, so it must not be
  // closed by one user while others still poll it.
  static int read_fd = -1;
  if (read_fd >= 0) return read_fd;
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  // Set before the handlers are installed, so that a signal arriving at once finds a pipe to write
  // to.
  g_stop_write_fd = p[1];
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART a wait interrupted by the signal can return EINTR instead of resuming.
  sa.sa_flags = 0;
  if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) {
    int e = errno;
    // The first handler may already be in place when the second fails, so both signals go back to
    // their default action before the pipe is closed.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    g_stop_write_fd = -1;
    close(p[0]);
    close(p[1]);
    errno = e;
    return -1;
  }
  // Stored only on success, so a failed call can be repeated.
  read_fd = p[0];
  return read_fd;
}

int sorv_stop_signals_take(int fd) {
  // Empties the pipe and returns the newest signal number, or 0 if none came: bytes 2 and 15
  // (SIGINT, then SIGTERM) give 15. The descriptor must be non-blocking, because the loop ends
  // when read finds nothing more.
  int last = 0;
  unsigned char buf[16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      last = buf[n - 1];
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return last;
  }
}
