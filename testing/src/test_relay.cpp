/*
 * Runs a small TCP relay on a thread of its own, if asked inside a named network namespace. A
 * control hello registers its connection and is answered with a session id; a peer hello is parked
 * and the matching control connection gets a ':' byte; a join for that session is spliced to the
 * parked peer, after which bytes are passed both ways. start() waits for the thread to listen or
 * fail, and stop() wakes its poll loop through a pipe and joins it. The connections live inside
 * serve(), so they need no lock.
 */
#include "sorv-testing/test_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <vector>

namespace sorv_test {

// Judges an opening from the bytes so far, which may arrive in pieces. The third byte settles the
// kind and with it the length, so need_more with a length of 0 means the kind is still unknown. A
// lone 'S' needs more, while "Sx" is already bad.
RelayOpening read_relay_opening(const uint8_t* data, size_t len, size_t* length) {
  *length = 0;
  if (len < 3) {
    for (size_t i = 0; i < len; i++)
      if (data[i] != (i == 0 ? 'S' : '.')) return RelayOpening::bad;
    return RelayOpening::need_more;
  }
  if (data[0] != 'S' || data[1] != '.') return RelayOpening::bad;
  RelayOpening kind;
  switch (data[2]) {
    case 0x16:
      kind = RelayOpening::control;
      *length = kRelayHelloBytes;
      break;
    case 0x17:
      kind = RelayOpening::join;
      *length = kRelayJoinBytes;
      break;
    case 0x12:
    case 0x13:
      kind = RelayOpening::peer_hello;
      *length = kPeerHelloBytes;
      break;
    default: return RelayOpening::bad;
  }
  return len < *length ? RelayOpening::need_more : kind;
}

TestRelay::TestRelay(std::string netns, uint16_t port) : netns_(std::move(netns)), port_(port) {}

TestRelay::~TestRelay() { stop(); }

bool TestRelay::start() {
  // Assigning to thread_ while it is still joinable would terminate the process, so a running
  // relay is stopped first.
  stop();
  error_.clear();
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error_ = "pipe failed";
    return false;
  }
  std::promise<std::string> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, &ready] {
    has_cpu_clock_ = pthread_getcpuclockid(pthread_self(), &cpu_clock_) == 0;
    if (!netns_.empty()) {
      std::string path = "/var/run/netns/" + netns_;
      int nsfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // setns moves just the calling thread, so the socket made below belongs to the namespace
      // while the other threads stay where they were.
      bool entered = nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0;
      if (nsfd >= 0) close(nsfd);
      if (!entered) {
        ready.set_value("cannot enter namespace " + netns_ + ": " + strerror(errno));
        return;
      }
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    // Lets a restarted relay bind its port again while old connections linger in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    socklen_t sl = sizeof sa;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 64) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) {
      std::string why = std::string("cannot listen: ") + strerror(errno);
      if (s >= 0) close(s);
      ready.set_value(why);
      return;
    }
    // With a port of 0 the system picks one; keeping the number means a later start() binds the
    // same port.
    port_ = ntohs(sa.sin_port);
    ready.set_value("");
    serve(s);
  });
  error_ = started.get();
  if (!error_.empty()) {
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
    return false;
  }
  return true;
}

void TestRelay::stop() {
  if (!thread_.joinable()) return;
  // The value does not matter: serve() leaves its loop on any event at the pipe's read end.
  char b = 'x';
  (void)!write(wake_[1], &b, 1);
  // The pipe is closed after the join because the loop polls it until then.
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

double TestRelay::cpu_seconds() const {
  timespec t{};
  // A result of -1 means that the thread is not running or its clock cannot be read.
  if (!thread_.joinable() || !has_cpu_clock_ || clock_gettime(cpu_clock_, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

namespace {

struct Conn {
  enum Kind { opening, control, parked, spliced } kind = opening;
  std::vector<uint8_t> in;   // opening bytes (and, parked, what followed them)
  std::vector<uint8_t> out;  // not yet written
  uint8_t uid[32] = {};
  uint8_t hid[32] = {};
  uint8_t session[kSessionIdBytes] = {};  // control: its own; parked: the one it waits on
  // Order of parking, counted from 1; the smaller number is older.
  uint64_t parked_at = 0;
  // Descriptor of the other spliced side, or -1; both sides point at each other until one is
  // dropped.
  int partner = -1;
  bool closing = false;  // its partner is gone: close once out is written
};

bool is_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

}  // namespace

void TestRelay::serve(int listener) {
  std::map<int, Conn> conns;
  uint64_t parked_counter = 0;
  auto next_keepalive = std::chrono::steady_clock::now() + std::chrono::milliseconds(keepalive_ms_.load());
  // Erases the entry, and perhaps the partner's too, so references to either are dead afterwards
  // and callers must leave at once.
  auto drop = [&](int fd) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    int partner = it->second.partner;
    close(fd);
    conns.erase(it);
    if (partner >= 0) {
      auto p = conns.find(partner);
      if (p != conns.end()) {
        // What the gone side sent last (a core's final frame before it
        // hangs up, say) still reaches the partner before its close.
        p->second.partner = -1;
        if (p->second.out.empty()) {
          close(partner);
          conns.erase(p);
        } else {
          p->second.closing = true;
        }
      }
    }
  };
  // Just queues; the bytes go out when poll reports the socket writable. An unknown descriptor,
  // including the -1 of a lost partner, discards them.
  auto send_to = [&](int fd, const uint8_t* data, size_t len) {
    auto it = conns.find(fd);
    if (it != conns.end()) it->second.out.insert(it->second.out.end(), data, data + len);
  };
  auto opening = [&](int fd) {
    Conn& c = conns[fd];
    size_t need = 0;
    RelayOpening kind = read_relay_opening(c.in.data(), c.in.size(), &need);
    if (kind == RelayOpening::need_more) return;
    if (kind == RelayOpening::bad) {
      refused_++;
      drop(fd);
      return;
    }
    if (kind == RelayOpening::control) {
      c.kind = Conn::control;
      // After the three-byte head, the uid takes bytes 3 to 34 and the hid bytes 35 to 66.
      memcpy(c.uid, c.in.data() + 3, 32);
      memcpy(c.hid, c.in.data() + 35, 32);
      if (getrandom(c.session, sizeof c.session, 0) != sizeof c.session) {
        drop(fd);
        return;
      }
      c.in.clear();
      control_hellos_++;
      send_to(fd, c.session, sizeof c.session);
      return;
    }
    if (kind == RelayOpening::peer_hello) {
      const uint8_t* uid = c.in.data() + 3;
      const uint8_t* hid = c.in.data() + 35;
      int target = -1;
      // An all-zero hid accepts any control connection with this uid; the lowest descriptor wins
      // if several match.
      for (auto& [cfd, cc] : conns)
        if (cc.kind == Conn::control && !memcmp(cc.uid, uid, 32) && (is_zero(hid, 32) || !memcmp(cc.hid, hid, 32))) {
          target = cfd;
          break;
        }
      if (target < 0) {
        refused_++;
        drop(fd);
        return;
      }
      // c.in keeps the hello, as the joining side must receive it from its first byte.
      c.kind = Conn::parked;
      c.parked_at = ++parked_counter;
      memcpy(c.session, conns[target].session, sizeof c.session);
      const uint8_t notice = ':';
      send_to(target, &notice, 1);
      return;
    }
    // A join: the oldest hello parked for that session.
    int parked = -1;
    // The map runs in descriptor order, and descriptor numbers are reused, so age has to come from
    // parked_at.
    for (auto& [pfd, pc] : conns)
      if (pc.kind == Conn::parked && !memcmp(pc.session, c.in.data() + 3, kSessionIdBytes) &&
          (parked < 0 || pc.parked_at < conns[parked].parked_at))
        parked = pfd;
    if (parked < 0) {
      refused_++;
      drop(fd);
      return;
    }
    joins_++;
    splices_++;
    Conn& p = conns[parked];
    c.kind = p.kind = Conn::spliced;
    c.partner = parked;
    p.partner = fd;
    // Each side first gets what the other sent before the splice: the hello and what followed it,
    // or the bytes behind the join. Queued here, they stay ahead of later traffic.
    send_to(fd, p.in.data(), p.in.size());
    if (c.in.size() > kRelayJoinBytes) send_to(parked, c.in.data() + kRelayJoinBytes, c.in.size() - kRelayJoinBytes);
    p.in.clear();
    c.in.clear();
  };

  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener, POLLIN, 0}};
    // Connections start at index 2, after the pipe and the listener. POLLOUT is asked for just
    // while bytes wait, as an idle writable socket would otherwise make poll return at once.
    for (auto& [fd, c] : conns) fds.push_back({fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    auto now = std::chrono::steady_clock::now();
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next_keepalive - now).count());
    // A keepalive already due gives a negative wait, which poll would take as no time limit.
    poll(fds.data(), fds.size(), wait < 0 ? 0 : wait);
    if (fds[0].revents) break;
    if (std::chrono::steady_clock::now() >= next_keepalive) {
      const uint8_t dot = '.';
      for (auto& [fd, c] : conns)
        if (c.kind == Conn::control) c.out.push_back(dot);
      next_keepalive = std::chrono::steady_clock::now() + std::chrono::milliseconds(keepalive_ms_.load());
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (s < 0) break;
        // Not in fds yet, so its first read comes in the next round.
        conns[s] = Conn{};
      }
    }
    for (size_t i = 2; i < fds.size(); i++) {
      int fd = fds[i].fd;
      if (!conns.count(fd)) continue;  // dropped with its partner
      if (fds[i].revents & POLLOUT) {
        Conn& c = conns[fd];
        // MSG_NOSIGNAL turns the SIGPIPE of a closed connection into an error, which would
        // otherwise end the process.
        ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) {
          drop(fd);
          continue;
        }
        // A short send leaves the remainder queued for the next round.
        if (n > 0) c.out.erase(c.out.begin(), c.out.begin() + n);
        if (c.closing && c.out.empty()) {
          drop(fd);
          continue;
        }
      }
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      uint8_t buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Zero is end of stream, so a client that shuts down just its sending side is dropped as
      // well.
      if (n <= 0) {
        drop(fd);
        continue;
      }
      Conn& c = conns[fd];
      switch (c.kind) {
        case Conn::opening:
          c.in.insert(c.in.end(), buf, buf + n);
          opening(fd);
          break;
        case Conn::parked: c.in.insert(c.in.end(), buf, buf + n); break;
        case Conn::spliced: send_to(c.partner, buf, static_cast<size_t>(n)); break;
        case Conn::control: break;  // clients say nothing after their hello
      }
    }
  }
  for (auto& [fd, c] : conns) close(fd);
  close(listener);
}

}  // namespace sorv_test
