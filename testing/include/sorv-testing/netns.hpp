// Networks of Linux network namespaces for tests that need real routes
// between processes: each core runs in a namespace of its own (started as
// `ip netns exec <ns> …`), and the test reaches it through its unix socket,
// which crosses namespaces.
//
// Four layouts:
//  - hub: a hub namespace that carries the test's services (a relay, STUN)
//    on one address, services_address(), and one namespace per core, each
//    on its own veth pair with a default route to the hub. The hub does not
//    forward by default, so cores meet only through the hub's services;
//    set_forwarding(true) gives them direct paths.
//  - LAN: every core on one bridge (in a switch namespace), one subnet, the
//    bridge ports forwarding before the constructor returns.
//  - NAT: the hub is the public side and forwards; each core sits behind a
//    router namespace of its own that masquerades (nftables) on its outer
//    side, as a home router does. A core reaches the hub's services and the
//    other routers' public addresses; nothing outside reaches a core but
//    the answers to what it sent out (what it sent a router translated to
//    router_address(i)).
//  - alone: each core in a namespace of its own with loopback up and a
//    default route out of a link that leads nowhere (to a namespace with no
//    address, which drops what comes), so whatever it sends off the machine
//    is lost without an answer (core_address(i) is its own address on that
//    link).
//
// A core's programs may be given a name server of the test's own
// (use_name_server): they look every name up there and nowhere else.
//
// Names carry the test's pid (interface names stay within 15 characters);
// the destructor deletes everything the lab made, and a new lab first
// removes what labs of processes that no longer run left behind. Making a
// namespace needs root (CI runs as root); a lab that could not be built says
// so in error() and tests fail on it rather than skip.
//
// Thread safety: one object per test; the accessors are const and may be
// read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sorv_test {

class UdpImpairer;

class NetLab {
 public:
  enum class Layout { hub, lan, nat, alone };
  // `cores` namespaces for cores (at most 200).
  NetLab(Layout layout, int cores);
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // Empty when the lab was built; else what failed.
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  int cores() const { return static_cast<int>(cores_.size()); }
  // The namespace and IPv4 address of core i.
  const std::string& core_namespace(int i) const { return cores_.at(i).ns; }
  const std::string& core_address(int i) const { return cores_.at(i).address; }
  // NAT layout: the namespace of core i's router and its public address,
  // the source the hub sees of whatever core i sends out.
  const std::string& router_namespace(int i) const { return cores_.at(i).router_ns; }
  const std::string& router_address(int i) const { return cores_.at(i).router_address; }
  // Hub and NAT layouts: the hub's namespace and the address its services
  // listen on (reachable from every core through its default route).
  const std::string& hub_namespace() const { return hub_ns_; }
  const std::string& services_address() const { return services_; }
  // Hub and NAT layouts: lets the hub forward between cores (hub: off at
  // start; NAT: on, between the routers). False when it could not be set.
  bool set_forwarding(bool on);
  // Hub and NAT layouts: the hub drops this share (0-100) of the UDP
  // datagrams it forwards, each by chance; 0 drops none. False when it could
  // not be set.
  bool set_udp_loss(int percent);
  // Hub and NAT layouts: the UDP datagrams the hub forwards between cores
  // (NAT: between routers) go through a forwarder of this process instead
  // of the kernel's forwarding, for a delay where the kernel has no netem:
  // it holds each for `delay_ms` and drops `loss_percent` (0-100) of them by
  // chance; (0, 0) hands them back to the kernel. Order is kept. False when
  // it could not be set (error() does not change).
  bool impair_udp(int delay_ms, int loss_percent);
  // What the forwarder did since it was started: datagrams taken in, those
  // of them dropped, and those sent on; and how faithfully it kept the
  // delay: the longest a datagram left past its time, how many left a
  // millisecond or more past it, the most it held at once, and the most it
  // sent back to back in one pass of its loop (what it lets go at once
  // when it catches up).
  struct ImpairedCounts {
    uint64_t taken = 0;
    uint64_t dropped = 0;
    uint64_t forwarded = 0;
    uint64_t most_late_us = 0;
    uint64_t late_1ms = 0;
    uint64_t most_held = 0;
    uint64_t most_per_pass = 0;
  };
  ImpairedCounts impaired_counts() const;

  // The kernel's UDP counters of namespace ns (its /proc/net/snmp): the
  // datagrams read from its sockets, those dropped because a socket's
  // receive buffer was full, and the sends refused for a full send buffer.
  // False when they could not be read.
  struct UdpCounters {
    uint64_t in_datagrams = 0;
    uint64_t rcvbuf_errors = 0;
    uint64_t sndbuf_errors = 0;
  };
  static bool udp_counters(const std::string& ns, UdpCounters* out);

  // Programs started in core i's namespace (exec_prefix) from now on look
  // host names up at `address` (port 53) alone, through DNS only (no
  // hosts file, no other service), waiting for it as long as the resolver
  // ever does (30 s a try, 5 tries), so a test that holds its queries
  // decides when a lookup ends. Written under /etc/netns/<namespace>/,
  // which `ip netns exec` lays over /etc, and removed with the lab. False
  // when it could not be written.
  bool use_name_server(int i, const std::string& address);

  // The argument prefix that runs a program in namespace ns.
  static std::vector<std::string> exec_prefix(const std::string& ns);
  // A socket(domain, type, 0) of namespace ns, made from this process (a
  // socket keeps the namespace it was made in); -1 when it could not be.
  static int socket_in(const std::string& ns, int domain, int type);
  // Deletes the namespaces of labs whose process no longer runs.
  static void remove_leftovers();
  // Runs a command (no shell); its exit status, output and error text in *out.
  static int run(const std::vector<std::string>& argv, std::string* out = nullptr);

 private:
  struct Core {
    std::string ns;
    std::string address;
    std::string router_ns{};       // NAT layout
    std::string router_address{};  // NAT layout
    std::string hub_link{};        // the hub's end of the link towards the core (NAT: its router)
    std::string far_namespace{};   // where the other end of that link is
    std::string far_link{};
  };
  bool step(const std::vector<std::string>& argv);
  bool build_hub(int cores);
  bool build_lan(int cores);
  bool build_nat(int cores);
  bool build_alone(int cores);
  bool wait_bridge_forwarding();

  std::string prefix_;  // "qn<pid>-<n>"
  std::string hub_ns_;
  std::string services_;
  std::vector<Core> cores_;
  std::vector<std::string> made_;  // namespaces to delete
  std::vector<std::string> ports_;  // LAN: bridge ports in the switch namespace
  std::string error_;
  std::unique_ptr<UdpImpairer> impairer_;
};

}  // namespace sorv_test
