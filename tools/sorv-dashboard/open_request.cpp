/*
 * Passes a one-line request over a local stream socket from a second process to the running
 * dashboard, and uses the same socket to detect that a dashboard runs. The asking side connects,
 * sends its line and waits for the reply. The listening side first probes the path, clears a
 * leftover socket file, binds, and then serves one connection at a time on its own thread until
 * the destructor wakes it through a pipe.
 */
#include "open_request.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace sorv_dashboard {

namespace {

constexpr char kOpen[] = "open\n";
constexpr char kOk[] = "ok\n";

base::Result<sockaddr_un> address_of(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = socket.string();
  // The terminating null must fit too: with Linux's 108-byte sun_path, 107 bytes pass and 108 are
  // refused.
  if (p.size() >= sizeof addr.sun_path) return base::err("the path " + p + " is too long for a socket");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// A connected socket, or the connect's errno.
int connect_to(const sockaddr_un& addr, int& error) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `want` came whole, the peer closed or `ms` passed.
bool read_exactly(int fd, std::string_view want, int ms) {
  std::string got;
  while (got.size() < want.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[16];
    // Asks for no more than is still missing: if "ope" of "open\n" came first, the next read takes
    // at most 2 bytes.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, want.size() - got.size()));
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == want;
}

}  // namespace

base::Status ask_to_open(const std::filesystem::path& socket) {
  auto addr = address_of(socket);
  if (!addr) return std::move(addr.error());
  int error = 0;
  int fd = connect_to(addr.value(), error);
  if (fd < 0) return base::err("no dashboard runs (" + socket.string() + ": " + std::strerror(error) + ")");
  // sizeof counts the terminating null, so 6 - 1 = 5 bytes go out. MSG_NOSIGNAL turns a closed
  // peer into an error instead of a SIGPIPE that would end the process.
  bool ok = ::send(fd, kOpen, sizeof kOpen - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kOpen - 1) &&
            read_exactly(fd, kOk, 10000);
  ::close(fd);
  if (!ok) return base::err("the dashboard did not answer on " + socket.string());
  return {};
}

base::Status refuse_if_running(const std::filesystem::path& socket) {
  auto addr = address_of(socket);
  if (!addr) return std::move(addr.error());
  int error = 0;
  // Connecting is the whole probe. Closing without a request makes the listener's read_exactly
  // fail, so its on_open_ is not called.
  if (int fd = connect_to(addr.value(), error); fd >= 0) {
    ::close(fd);
    return base::err("a dashboard already runs (it listens on " + socket.string() + ")");
  }
  return {};
}

base::Result<std::unique_ptr<OpenListener>> OpenListener::listen(const std::filesystem::path& socket,
                                                                 std::function<void()> on_open) {
  auto addr = address_of(socket);
  if (!addr) return std::move(addr.error());
  if (auto free = refuse_if_running(socket); !free.ok()) return std::move(free.error());
  // A file nobody listens on is what a dashboard that ended without its
  // clean-up leaves.
  struct stat st {};
  // bind fails on a path that exists. lstat does not follow a symlink, and anything but a socket
  // is left in place, so bind then reports it.
  if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket.c_str());
  std::unique_ptr<OpenListener> l(new OpenListener());
  l->path_ = socket;
  l->on_open_ = std::move(on_open);
  l->listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->listener_ < 0 || ::bind(l->listener_, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof addr.value()) != 0 ||
      ::listen(l->listener_, 4) != 0 || ::pipe2(l->wake_, O_CLOEXEC) != 0) {
    return base::err("cannot listen on " + socket.string() + ": " + std::strerror(errno));
  }
  // Started last, since serve() uses the descriptors and the callback without a lock.
  l->thread_ = std::thread([p = l.get()] { p->serve(); });
  return l;
}

OpenListener::~OpenListener() {
  if (wake_[1] >= 0) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
  }
  // The thread must be done before its descriptors are closed below.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void OpenListener::serve() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so waiting connections cannot delay the end.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this user can reach the socket; a request is its one line.
    if (read_exactly(fd, kOpen, 2000)) {
      // Runs before the reply, so "ok\n" tells the asker that the callback has returned.
      on_open_();
      (void)!::send(fd, kOk, sizeof kOk - 1, MSG_NOSIGNAL);
    }
    ::close(fd);
  }
}

}  // namespace sorv_dashboard
