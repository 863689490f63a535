#include "sorv-testing/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace sorv_test {

namespace {

std::atomic<int> g_labs{0};

bool process_gone(long pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Where `ip netns exec <ns>` finds the files it lays over /etc.
constexpr const char* kNetnsEtc = "/etc/netns";
std::filesystem::path netns_etc(const std::string& ns) { return std::filesystem::path(kNetnsEtc) / ns; }

}  // namespace

int NetLab::run(const std::vector<std::string>& argv, std::string* out) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int r = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(p[0]);
  if (out) *out = text;
  if (r != 0) {
    if (out) *out = "cannot start " + argv[0];
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> NetLab::exec_prefix(const std::string& ns) { return {"ip", "netns", "exec", ns}; }

// Entering a network namespace moves only the calling thread, so a thread
// of its own enters it, makes the socket and ends.
int NetLab::socket_in(const std::string& ns, int domain, int type) {
  int fd = -1;
  std::thread([&] {
    int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) fd = socket(domain, type, 0);
    close(nsfd);
  }).join();
  return fd;
}

bool NetLab::udp_counters(const std::string& ns, UdpCounters* out) {
  std::string text;
  if (run({"ip", "netns", "exec", ns, "cat", "/proc/net/snmp"}, &text) != 0) return false;
  // Two lines start "Udp:": the names, then the values in the same order.
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    if (line.compare(0, 5, "Udp: ") != 0) continue;
    std::istringstream fields(line.substr(5));
    std::vector<std::string> row;
    for (std::string f; fields >> f;) row.push_back(f);
    if (names.empty()) {
      names = row;
      continue;
    }
    if (row.size() != names.size()) return false;
    *out = UdpCounters{};
    for (size_t i = 0; i < row.size(); i++) {
      uint64_t v = strtoull(row[i].c_str(), nullptr, 10);
      if (names[i] == "InDatagrams") out->in_datagrams = v;
      if (names[i] == "RcvbufErrors") out->rcvbuf_errors = v;
      if (names[i] == "SndbufErrors") out->sndbuf_errors = v;
    }
    return true;
  }
  return false;
}

void NetLab::remove_leftovers() {
  std::string list;
  if (run({"ip", "netns", "list"}, &list) != 0) return;
  std::istringstream lines(list);
  std::string line;
  while (std::getline(lines, line)) {
    std::string name = line.substr(0, line.find(' '));
    if (name.size() < 4 || name.compare(0, 2, "qn") != 0) continue;
    size_t dash = name.find('-', 2);
    if (dash == std::string::npos || dash == 2) continue;
    char* end = nullptr;
    long pid = strtol(name.c_str() + 2, &end, 10);
    if (end != name.c_str() + dash || pid <= 0) continue;
    if (process_gone(pid)) run({"ip", "netns", "del", name});
  }
  // The files a lab laid over /etc for its namespaces, once nothing uses them.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsEtc, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(0, 2, "qn") != 0) continue;
    size_t dash = name.find('-', 2);
    if (dash == std::string::npos || dash == 2) continue;
    char* end = nullptr;
    long pid = strtol(name.c_str() + 2, &end, 10);
    if (end != name.c_str() + dash || pid <= 0 || !process_gone(pid)) continue;
    std::error_code rm;
    std::filesystem::remove_all(entry.path(), rm);
  }
}

NetLab::NetLab(Layout layout, int cores) {
  remove_leftovers();
  int k = g_labs.fetch_add(1) % 100;
  long pid = static_cast<long>(getpid());
  prefix_ = "qn" + std::to_string(pid) + "-" + std::to_string(k);
  if (cores < 1 || cores > 200) {
    error_ = "a lab has 1 to 200 cores";
    return;
  }
  if (layout == Layout::hub)
    build_hub(cores);
  else if (layout == Layout::lan)
    build_lan(cores);
  else if (layout == Layout::alone)
    build_alone(cores);
  else
    build_nat(cores);
}

NetLab::~NetLab() {
  impairer_.reset();
  // Deleting a namespace takes its interfaces, and with them the other end
  // of each veth pair.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    run({"ip", "netns", "del", *it});
    std::error_code ec;
    std::filesystem::remove_all(netns_etc(*it), ec);
  }
}

bool NetLab::step(const std::vector<std::string>& argv) {
  if (!error_.empty()) return false;
  std::string out;
  if (run(argv, &out) == 0) return true;
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  error_ = cmd + ": " + out;
  return false;
}

namespace {

// A veth end's name: "v<pid>n<lab><side><i>", within 15 characters.
std::string veth(const std::string& prefix, char side, int i) {
  std::string pid_lab = prefix.substr(2);  // "<pid>-<lab>"
  size_t dash = pid_lab.find('-');
  return "v" + pid_lab.substr(0, dash) + "n" + pid_lab.substr(dash + 1) + side + std::to_string(i);
}

// Makes a core's own link put every datagram of a segmented send (several
// handed to the system at once) on the wire as a frame of its own, as a
// network card does: without it a veth carries the whole send as one large
// frame, which the hub would forward, drop or delay as one. Only UDP's
// segmentation is switched off; TCP's large sends stay as they are. False
// when the link would not change.
bool cut_udp_sends(const std::string& ns, const std::string& link) {
  int fd = NetLab::socket_in(ns, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC);
  if (fd < 0) return false;
  ifreq ifr{};
  strncpy(ifr.ifr_name, link.c_str(), IFNAMSIZ - 1);
  // The features are numbered by their names, which the kernel lists.
  alignas(ethtool_sset_info) uint8_t sets[sizeof(ethtool_sset_info) + sizeof(uint32_t)] = {};
  auto* info = reinterpret_cast<ethtool_sset_info*>(sets);
  info->cmd = ETHTOOL_GSSET_INFO;
  info->sset_mask = 1ULL << ETH_SS_FEATURES;
  ifr.ifr_data = reinterpret_cast<char*>(sets);
  bool ok = ioctl(fd, SIOCETHTOOL, &ifr) == 0 && info->sset_mask != 0;
  uint32_t count = 0;
  if (ok) memcpy(&count, sets + sizeof(ethtool_sset_info), sizeof count);
  std::vector<uint8_t> names(sizeof(ethtool_gstrings) + size_t(count) * ETH_GSTRING_LEN);
  auto* list = reinterpret_cast<ethtool_gstrings*>(names.data());
  list->cmd = ETHTOOL_GSTRINGS;
  list->string_set = ETH_SS_FEATURES;
  list->len = count;
  ifr.ifr_data = reinterpret_cast<char*>(list);
  ok = ok && ioctl(fd, SIOCETHTOOL, &ifr) == 0;
  int bit = -1;
  for (uint32_t k = 0; ok && k < count; k++)
    if (strncmp(reinterpret_cast<const char*>(list->data) + size_t(k) * ETH_GSTRING_LEN, "tx-udp-segmentation",
                ETH_GSTRING_LEN) == 0)
      bit = int(k);
  ok = ok && bit >= 0;
  if (ok) {
    const uint32_t blocks = (count + 31) / 32;
    std::vector<uint8_t> want(sizeof(ethtool_sfeatures) + blocks * sizeof(ethtool_set_features_block), 0);
    auto* change = reinterpret_cast<ethtool_sfeatures*>(want.data());
    change->cmd = ETHTOOL_SFEATURES;
    change->size = blocks;
    change->features[bit / 32].valid = 1u << (bit % 32);
    change->features[bit / 32].requested = 0;
    ifr.ifr_data = reinterpret_cast<char*>(change);
    ok = ioctl(fd, SIOCETHTOOL, &ifr) == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

bool NetLab::build_hub(int cores) {
  hub_ns_ = prefix_ + "h";
  services_ = "10.77.255.1";
  if (!step({"ip", "netns", "add", hub_ns_})) return false;
  made_.push_back(hub_ns_);
  step({"ip", "-n", hub_ns_, "link", "set", "lo", "up"});
  step({"ip", "-n", hub_ns_, "addr", "add", services_ + "/32", "dev", "lo"});
  set_forwarding(false);
  for (int i = 0; i < cores && error_.empty(); i++) {
    Core c{prefix_ + "c" + std::to_string(i), "10.77." + std::to_string(i) + ".2"};
    std::string gw = "10.77." + std::to_string(i) + ".1";
    std::string hv = veth(prefix_, 'h', i), cv = veth(prefix_, 'c', i);
    c.hub_link = hv;
    c.far_namespace = c.ns;
    c.far_link = cv;
    if (!step({"ip", "netns", "add", c.ns})) break;
    made_.push_back(c.ns);
    step({"ip", "-n", c.ns, "link", "set", "lo", "up"});
    step({"ip", "link", "add", hv, "netns", hub_ns_, "type", "veth", "peer", "name", cv, "netns", c.ns});
    step({"ip", "-n", hub_ns_, "addr", "add", gw + "/24", "dev", hv});
    step({"ip", "-n", hub_ns_, "link", "set", hv, "up"});
    step({"ip", "-n", c.ns, "addr", "add", c.address + "/24", "dev", cv});
    if (error_.empty() && !cut_udp_sends(c.ns, cv)) error_ = "UDP segmentation stays on at " + cv;
    step({"ip", "-n", c.ns, "link", "set", cv, "up"});
    step({"ip", "-n", c.ns, "route", "add", "default", "via", gw});
    cores_.push_back(c);
  }
  return error_.empty();
}

bool NetLab::build_nat(int cores) {
  hub_ns_ = prefix_ + "h";
  services_ = "10.77.255.1";
  if (!step({"ip", "netns", "add", hub_ns_})) return false;
  made_.push_back(hub_ns_);
  step({"ip", "-n", hub_ns_, "link", "set", "lo", "up"});
  step({"ip", "-n", hub_ns_, "addr", "add", services_ + "/32", "dev", "lo"});
  if (error_.empty() && !set_forwarding(true)) error_ = "hub forwarding could not be turned on";
  for (int i = 0; i < cores && error_.empty(); i++) {
    std::string n = std::to_string(i);
    // Private subnets differ between cores, so that no core reaches another
    // by chance through an address of its own subnet.
    Core c{prefix_ + "c" + n, "10.88." + n + ".2", prefix_ + "r" + n, "10.77." + n + ".2"};
    std::string hub_side = "10.77." + n + ".1", inner = "10.88." + n + ".1";
    std::string hv = veth(prefix_, 'h', i), ov = veth(prefix_, 'o', i);
    std::string iv = veth(prefix_, 'i', i), cv = veth(prefix_, 'c', i);
    c.hub_link = hv;
    c.far_namespace = c.router_ns;
    c.far_link = ov;
    if (!step({"ip", "netns", "add", c.router_ns})) break;
    made_.push_back(c.router_ns);
    if (!step({"ip", "netns", "add", c.ns})) break;
    made_.push_back(c.ns);
    step({"ip", "-n", c.router_ns, "link", "set", "lo", "up"});
    step({"ip", "-n", c.ns, "link", "set", "lo", "up"});
    step({"ip", "link", "add", hv, "netns", hub_ns_, "type", "veth", "peer", "name", ov, "netns", c.router_ns});
    step({"ip", "-n", hub_ns_, "addr", "add", hub_side + "/24", "dev", hv});
    step({"ip", "-n", hub_ns_, "link", "set", hv, "up"});
    // The hub's services answer from the address they were asked at, as a
    // server with one public address does, even when they listen on all
    // addresses: a router lets in only answers from where the core sent.
    step({"ip", "-n", hub_ns_, "route", "replace", "10.77." + n + ".0/24", "dev", hv, "src", services_});
    step({"ip", "-n", c.router_ns, "addr", "add", c.router_address + "/24", "dev", ov});
    step({"ip", "-n", c.router_ns, "link", "set", ov, "up"});
    step({"ip", "-n", c.router_ns, "route", "add", "default", "via", hub_side});
    step({"ip", "link", "add", iv, "netns", c.router_ns, "type", "veth", "peer", "name", cv, "netns", c.ns});
    step({"ip", "-n", c.router_ns, "addr", "add", inner + "/24", "dev", iv});
    step({"ip", "-n", c.router_ns, "link", "set", iv, "up"});
    step({"ip", "-n", c.ns, "addr", "add", c.address + "/24", "dev", cv});
    if (error_.empty() && !cut_udp_sends(c.ns, cv)) error_ = "UDP segmentation stays on at " + cv;
    step({"ip", "-n", c.ns, "link", "set", cv, "up"});
    step({"ip", "-n", c.ns, "route", "add", "default", "via", inner});
    step({"ip", "netns", "exec", c.router_ns, "sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"});
    step({"ip", "netns", "exec", c.router_ns, "nft", "add", "table", "ip", "nat"});
    step({"ip", "netns", "exec", c.router_ns, "nft", "add", "chain", "ip", "nat", "out",
          "{ type nat hook postrouting priority 100 ; }"});
    step({"ip", "netns", "exec", c.router_ns, "nft", "add", "rule", "ip", "nat", "out", "oifname", ov, "masquerade"});
    // As a home router does, what arrives from outside unasked is dropped
    // before the router tracks it: a tracked stray would hold the public
    // port that the core's own later send towards its source needs, and the
    // translation would move that send to another port.
    step({"ip", "netns", "exec", c.router_ns, "nft", "add", "table", "ip", "filter"});
    for (const char* hook : {"input", "forward"}) {
      step({"ip", "netns", "exec", c.router_ns, "nft", "add", "chain", "ip", "filter", hook,
            std::string("{ type filter hook ") + hook + " priority 0 ; }"});
      step({"ip", "netns", "exec", c.router_ns, "nft", "add", "rule", "ip", "filter", hook, "iifname", ov, "ct", "state",
            "new", "drop"});
    }
    cores_.push_back(c);
  }
  return error_.empty();
}

bool NetLab::set_udp_loss(int percent) {
  if (hub_ns_.empty() || percent < 0 || percent > 100) return false;
  // The rule lives in a table of its own, dropped whole to change it.
  std::vector<std::string> in_hub = {"ip", "netns", "exec", hub_ns_, "nft"};
  auto nft = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = in_hub;
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv) == 0;
  };
  nft({"delete", "table", "ip", "impair"});
  if (percent == 0) return true;
  return nft({"add", "table", "ip", "impair"}) &&
         nft({"add", "chain", "ip", "impair", "loss", "{ type filter hook forward priority 0 ; }"}) &&
         (percent == 100 ? nft({"add", "rule", "ip", "impair", "loss", "meta", "l4proto", "udp", "drop"})
                         : nft({"add", "rule", "ip", "impair", "loss", "meta", "l4proto", "udp", "numgen", "random", "mod",
                                "100", "lt", std::to_string(percent), "drop"}));
}

// The hub's forwarding of UDP between its links, done in user space: a
// packet socket on each of the hub's links takes the frames that arrive,
// the kernel's own forwarding of them is switched off by a filter rule
// (packet sockets see a frame before the IP layer does), and each datagram
// is sent on from the link towards its destination once its delay is over.
// One thread; the delay is the same for every datagram, so a queue in
// arrival order is also the order they fall due (within a batch's read of
// each link, which keeps every link's own order).
class UdpImpairer {
 public:
  struct Link {
    std::string name;         // the hub's end
    std::string far_address;  // the address behind it that datagrams are forwarded to
    std::string far_namespace, far_link;
  };

  UdpImpairer(const std::string& hub_ns, const std::vector<Link>& links, std::string* error) {
    for (const Link& l : links) {
      Port p;
      p.fd = NetLab::socket_in(hub_ns, AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK);
      ports_.push_back(p);
      Port& port = ports_.back();
      if (port.fd < 0) {
        fail(error, "packet socket: " + std::string(strerror(errno)));
        return;
      }
      ifreq ifr{};
      strncpy(ifr.ifr_name, l.name.c_str(), IFNAMSIZ - 1);
      if (ioctl(port.fd, SIOCGIFINDEX, &ifr) != 0) {
        fail(error, "no link " + l.name);
        return;
      }
      int ifindex = ifr.ifr_ifindex;
      if (ioctl(port.fd, SIOCGIFHWADDR, &ifr) != 0) {
        fail(error, "no address of " + l.name);
        return;
      }
      memcpy(port.own_mac, ifr.ifr_hwaddr.sa_data, 6);
      if (!far_mac(l, port.far_mac)) {
        fail(error, "no address of " + l.far_link);
        return;
      }
      if (inet_pton(AF_INET, l.far_address.c_str(), &port.far_address) != 1) {
        fail(error, "bad address");
        return;
      }
      // Room for what a fast sender puts out while this thread is busy.
      int room = 8 << 20;
      setsockopt(port.fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
      setsockopt(port.fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
      // A datagram is due its delay after it reached the hub, however late
      // this thread gets to it.
      int on = 1;
      setsockopt(port.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      // The frames this thread sends on a link would come back to its own
      // reads there, half of all it reads; the kernel leaves them out.
      setsockopt(port.fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_IP);
      at.sll_ifindex = ifindex;
      if (bind(port.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        fail(error, "bind " + l.name);
        return;
      }
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        fail(error, "eventfd");
        return;
      }
    thread_ = std::thread([this] { run(); });
  }

  ~UdpImpairer() {
    if (thread_.joinable()) {
      stop_ = true;
      uint64_t one = 1;
      if (write(wake_, &one, sizeof one) < 0) {
      }
      thread_.join();
    }
    for (const Port& p : ports_)
      if (p.fd >= 0) close(p.fd);
    if (wake_ >= 0) close(wake_);
  }

  void set(int delay_ms, int loss_percent) {
    delay_us_ = int64_t(delay_ms) * 1000;
    loss_percent_ = loss_percent;
  }

  NetLab::ImpairedCounts counts() const {
    NetLab::ImpairedCounts c;
    c.taken = taken_.load();
    c.dropped = dropped_.load();
    c.forwarded = forwarded_.load();
    c.most_late_us = most_late_us_.load();
    c.late_1ms = late_1ms_.load();
    c.most_held = most_held_.load();
    c.most_per_pass = most_per_pass_.load();
    return c;
  }

 private:
  struct Port {
    int fd = -1;
    uint8_t own_mac[6] = {};
    uint8_t far_mac[6] = {};
    in_addr far_address{};
  };
  struct Held {
    int64_t due_us;
    size_t port;
    std::vector<uint8_t> frame;
  };

  static void fail(std::string* error, const std::string& why) { *error = "UDP forwarder: " + why; }

  static bool far_mac(const Link& l, uint8_t mac[6]) {
    std::string out;
    if (NetLab::run({"ip", "-n", l.far_namespace, "-o", "link", "show", l.far_link}, &out) != 0) return false;
    size_t at = out.find("link/ether ");
    unsigned b[6];
    if (at == std::string::npos ||
        sscanf(out.c_str() + at + 11, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
      return false;
    for (int i = 0; i < 6; i++) mac[i] = uint8_t(b[i]);
    return true;
  }

  static int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Frames read, or sent, per system call.
  static constexpr size_t kBatch = 64;
  static constexpr size_t kFrameRoom = 65536;
  // Frames kept for reuse once sent, so that a held datagram costs no
  // allocation: a 20 ms delay at a few hundred MB/s holds some thousands.
  static constexpr size_t kSpareFrames = 8192;

  // The buffers one recvmmsg fills, made once.
  struct Inbox {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kBatch * kFrameRoom);
    iovec io[kBatch];
    mmsghdr msgs[kBatch];
    sockaddr_ll from[kBatch];
    alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(timespec))];

    Inbox() {
      for (size_t k = 0; k < kBatch; k++) io[k] = {bytes.data() + k * kFrameRoom, kFrameRoom};
    }
    // Resets what the last call changed.
    mmsghdr* ready() {
      for (size_t k = 0; k < kBatch; k++) {
        msgs[k] = mmsghdr{};
        msgs[k].msg_hdr.msg_name = &from[k];
        msgs[k].msg_hdr.msg_namelen = sizeof from[k];
        msgs[k].msg_hdr.msg_iov = &io[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
        msgs[k].msg_hdr.msg_control = control[k];
        msgs[k].msg_hdr.msg_controllen = sizeof control[k];
      }
      return msgs;
    }
  };

  // A link does not wait for the host's other work, so where the system
  // lets it (as root) the forwarder runs ahead of ordinary threads: on a
  // busy machine it would otherwise hold datagrams past their time and
  // then let hundreds go at once, a burst no real path makes. It sleeps
  // until the next datagram is due or one arrives, so it takes no more of
  // the processor than its work.
  static void run_ahead_of_ordinary_threads() {
    sched_param sp{};
    sp.sched_priority = 1;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }

  void run() {
    run_ahead_of_ordinary_threads();
    std::vector<pollfd> fds;
    for (const Port& p : ports_) fds.push_back({p.fd, POLLIN, 0});
    fds.push_back({wake_, POLLIN, 0});
    auto inbox = std::make_unique<Inbox>();
    while (!stop_) {
      int64_t now = now_us();
      release_due(now);
      timespec wait{};
      timespec* until = nullptr;
      if (!held_.empty()) {
        int64_t left = held_.front().due_us - now;
        if (left < 0) left = 0;
        wait.tv_sec = left / 1000000;
        wait.tv_nsec = (left % 1000000) * 1000;
        until = &wait;
      }
      if (ppoll(fds.data(), fds.size(), until, nullptr) <= 0) continue;
      // A pending error is read (and cleared) by the same receive. One
      // batch a link per pass, so that what falls due meanwhile is not
      // held behind a long read.
      for (size_t i = 0; i < ports_.size(); i++)
        if (fds[i].revents & (POLLIN | POLLERR)) take(i, *inbox);
    }
  }

  // Sends every held datagram that is due, those for one link in one call.
  void release_due(int64_t now) {
    uint64_t sent = 0;
    mmsghdr out[kBatch];
    iovec io[kBatch];
    while (!held_.empty() && held_.front().due_us <= now) {
      const size_t port = held_.front().port;
      size_t n = 0;
      while (n < kBatch && n < held_.size() && held_[n].due_us <= now && held_[n].port == port) {
        note_late(now - held_[n].due_us);
        io[n] = {held_[n].frame.data(), held_[n].frame.size()};
        out[n] = mmsghdr{};
        out[n].msg_hdr.msg_iov = &io[n];
        out[n].msg_hdr.msg_iovlen = 1;
        n++;
      }
      // A frame the link refuses is lost, as on a full link.
      for (size_t k = 0; k < n;) {
        int r = sendmmsg(ports_[port].fd, out + k, unsigned(n - k), 0);
        if (r > 0) {
          forwarded_ += uint64_t(r);
          k += size_t(r);
        } else {
          k++;
        }
      }
      for (size_t k = 0; k < n; k++) {
        if (spare_.size() < kSpareFrames) spare_.push_back(std::move(held_.front().frame));
        held_.pop_front();
      }
      sent += n;
    }
    if (sent > most_per_pass_.load()) most_per_pass_ = sent;
  }

  // Reads a batch of what waits on port i's link, and queues each datagram
  // bound for another link, due its delay after the kernel took it in.
  void take(size_t i, Inbox& in) {
    int got = recvmmsg(ports_[i].fd, in.ready(), unsigned(kBatch), MSG_DONTWAIT, nullptr);
    if (got <= 0) return;
    // The kernel stamps frames on the wall clock; the queue runs on the
    // monotonic one.
    timespec wall, mono;
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const int64_t wall_ahead_us = (int64_t(wall.tv_sec) - mono.tv_sec) * 1000000 + (wall.tv_nsec - mono.tv_nsec) / 1000;
    const int64_t now = now_us();
    for (int k = 0; k < got; k++) {
      msghdr& m = in.msgs[k].msg_hdr;
      if (in.from[k].sll_pkttype == PACKET_OUTGOING) continue;  // our own sends
      const uint8_t* buf = static_cast<const uint8_t*>(in.io[k].iov_base);
      size_t size = in.msgs[k].msg_len;
      if (size < ETH_HLEN + 20 || buf[12] != 0x08 || buf[13] != 0x00) continue;
      const uint8_t* ip = buf + ETH_HLEN;
      size_t ihl = size_t(ip[0] & 0x0f) * 4;
      if (ip[9] != IPPROTO_UDP || ihl < 20 || size < ETH_HLEN + ihl + 8) continue;
      size_t to = ports_.size();
      for (size_t p = 0; p < ports_.size(); p++)
        if (p != i && memcmp(ip + 16, &ports_[p].far_address, 4) == 0) to = p;
      if (to == ports_.size()) continue;
      taken_++;
      if (int(rng_() % 100) < loss_percent_.load()) {
        dropped_++;
        continue;
      }
      int64_t arrived = now;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_TIMESTAMPNS) continue;
        timespec at;
        memcpy(&at, CMSG_DATA(c), sizeof at);
        int64_t stamped = int64_t(at.tv_sec) * 1000000 + at.tv_nsec / 1000 - wall_ahead_us;
        if (stamped < arrived) arrived = stamped;
      }
      std::vector<uint8_t> frame;
      if (!spare_.empty()) {
        frame = std::move(spare_.back());
        spare_.pop_back();
      }
      frame.assign(buf, buf + size);
      memcpy(frame.data(), ports_[to].far_mac, 6);
      memcpy(frame.data() + 6, ports_[to].own_mac, 6);
      // The sender's kernel may have left the checksum to the link (a veth
      // takes that on trust); a datagram sent on from here would then carry
      // a wrong one. IPv4 lets a UDP datagram carry none.
      frame[ETH_HLEN + ihl + 6] = 0;
      frame[ETH_HLEN + ihl + 7] = 0;
      held_.push_back({arrived + delay_us_.load(), to, std::move(frame)});
      if (held_.size() > most_held_.load()) most_held_ = held_.size();
    }
  }

  void note_late(int64_t late_us) {
    if (uint64_t(late_us) > most_late_us_.load()) most_late_us_ = uint64_t(late_us);
    if (late_us >= 1000) late_1ms_++;
  }

  std::vector<Port> ports_;
  int wake_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> delay_us_{0};
  std::atomic<int> loss_percent_{0};
  std::atomic<uint64_t> taken_{0}, dropped_{0}, forwarded_{0};
  std::atomic<uint64_t> most_late_us_{0}, late_1ms_{0}, most_held_{0}, most_per_pass_{0};
  std::deque<Held> held_;  // the thread's own
  std::vector<std::vector<uint8_t>> spare_;  // the thread's own
  std::mt19937 rng_{std::random_device{}()};
};

bool NetLab::impair_udp(int delay_ms, int loss_percent) {
  if (hub_ns_.empty() || delay_ms < 0 || loss_percent < 0 || loss_percent > 100) return false;
  std::vector<std::string> in_hub = {"ip", "netns", "exec", hub_ns_, "nft"};
  auto nft = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = in_hub;
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv) == 0;
  };
  if (delay_ms == 0 && loss_percent == 0) {
    nft({"delete", "table", "ip", "userfwd"});
    impairer_.reset();
    return true;
  }
  if (!impairer_) {
    std::vector<UdpImpairer::Link> links;
    std::string targets;
    for (const Core& c : cores_) {
      std::string far = c.router_address.empty() ? c.address : c.router_address;
      links.push_back({c.hub_link, far, c.far_namespace, c.far_link});
      targets += (targets.empty() ? "" : ", ") + far;
    }
    std::string why;
    auto made = std::make_unique<UdpImpairer>(hub_ns_, links, &why);
    if (!why.empty()) return false;
    made->set(delay_ms, loss_percent);
    nft({"delete", "table", "ip", "userfwd"});
    if (!nft({"add", "table", "ip", "userfwd"}) ||
        !nft({"add", "chain", "ip", "userfwd", "pre", "{ type filter hook prerouting priority -300 ; }"}) ||
        !nft({"add", "rule", "ip", "userfwd", "pre", "meta", "l4proto", "udp", "ip", "daddr", "{ " + targets + " }",
              "drop"})) {
      nft({"delete", "table", "ip", "userfwd"});
      return false;
    }
    impairer_ = std::move(made);
  }
  impairer_->set(delay_ms, loss_percent);
  return true;
}

NetLab::ImpairedCounts NetLab::impaired_counts() const {
  return impairer_ ? impairer_->counts() : ImpairedCounts{};
}

bool NetLab::set_forwarding(bool on) {
  if (hub_ns_.empty()) return false;
  std::string value = on ? "1" : "0";
  return run({"ip", "netns", "exec", hub_ns_, "sh", "-c", "echo " + value + " > /proc/sys/net/ipv4/ip_forward"}) == 0;
}

bool NetLab::build_lan(int cores) {
  std::string sw = prefix_ + "s";
  if (!step({"ip", "netns", "add", sw})) return false;
  made_.push_back(sw);
  step({"ip", "-n", sw, "link", "add", "br0", "type", "bridge", "stp_state", "0", "forward_delay", "0"});
  step({"ip", "-n", sw, "addr", "add", "10.78.0.1/24", "dev", "br0"});
  step({"ip", "-n", sw, "link", "set", "br0", "up"});
  for (int i = 0; i < cores && error_.empty(); i++) {
    Core c{prefix_ + "c" + std::to_string(i), "10.78.0." + std::to_string(i + 2)};
    std::string pv = veth(prefix_, 'p', i), cv = veth(prefix_, 'c', i);
    if (!step({"ip", "netns", "add", c.ns})) break;
    made_.push_back(c.ns);
    step({"ip", "-n", c.ns, "link", "set", "lo", "up"});
    step({"ip", "link", "add", pv, "netns", sw, "type", "veth", "peer", "name", cv, "netns", c.ns});
    step({"ip", "-n", sw, "link", "set", pv, "master", "br0"});
    step({"ip", "-n", sw, "link", "set", pv, "up"});
    step({"ip", "-n", c.ns, "addr", "add", c.address + "/24", "dev", cv});
    if (error_.empty() && !cut_udp_sends(c.ns, cv)) error_ = "UDP segmentation stays on at " + cv;
    step({"ip", "-n", c.ns, "link", "set", cv, "up"});
    step({"ip", "-n", c.ns, "route", "add", "default", "via", "10.78.0.1"});
    ports_.push_back(pv);
    cores_.push_back(c);
  }
  return error_.empty() && wait_bridge_forwarding();
}

bool NetLab::build_alone(int cores) {
  for (int i = 0; i < cores && error_.empty(); i++) {
    Core c{prefix_ + "c" + std::to_string(i), "10.79.0.2"};
    // The way out leads to a namespace with no address, where whatever
    // arrives is dropped: the core's gateway is a neighbour that no one is,
    // so nothing is even asked for, and nothing ever answers.
    c.far_namespace = prefix_ + "z" + std::to_string(i);
    std::string cv = veth(prefix_, 'c', i), zv = veth(prefix_, 'z', i);
    if (!step({"ip", "netns", "add", c.ns})) break;
    made_.push_back(c.ns);
    if (!step({"ip", "netns", "add", c.far_namespace})) break;
    made_.push_back(c.far_namespace);
    step({"ip", "-n", c.ns, "link", "set", "lo", "up"});
    step({"ip", "link", "add", cv, "netns", c.ns, "type", "veth", "peer", "name", zv, "netns", c.far_namespace});
    step({"ip", "-n", c.far_namespace, "link", "set", zv, "up"});
    step({"ip", "-n", c.ns, "addr", "add", c.address + "/24", "dev", cv});
    if (error_.empty() && !cut_udp_sends(c.ns, cv)) error_ = "UDP segmentation stays on at " + cv;
    step({"ip", "-n", c.ns, "link", "set", cv, "up"});
    step({"ip", "-n", c.ns, "neigh", "add", "10.79.0.1", "lladdr", "02:00:00:00:00:01", "dev", cv, "nud", "permanent"});
    step({"ip", "-n", c.ns, "route", "add", "default", "via", "10.79.0.1"});
    cores_.push_back(c);
  }
  return error_.empty();
}

bool NetLab::use_name_server(int i, const std::string& address) {
  const std::filesystem::path dir = netns_etc(cores_.at(i).ns);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  std::ofstream resolv(dir / "resolv.conf", std::ios::trunc);
  resolv << "nameserver " << address << "\noptions timeout:30 attempts:5\n";
  std::ofstream nss(dir / "nsswitch.conf", std::ios::trunc);
  nss << "hosts: dns\n";
  resolv.close();
  nss.close();
  return resolv.good() && nss.good();
}

bool NetLab::wait_bridge_forwarding() {
  std::string sw = prefix_ + "s";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string out;
  while (std::chrono::steady_clock::now() < until) {
    if (run({"bridge", "-n", sw, "link", "show"}, &out) == 0) {
      size_t ready = 0;
      std::istringstream lines(out);
      std::string line;
      while (std::getline(lines, line))
        for (const auto& p : ports_)
          if (line.find(" " + p + "@") != std::string::npos && line.find("state forwarding") != std::string::npos) ready++;
      if (ready == ports_.size()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "bridge ports not forwarding: " + out;
  return false;
}

}  // namespace sorv_test
