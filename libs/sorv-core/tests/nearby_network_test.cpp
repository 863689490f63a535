// Two core processes on one local network (a bridge between network
// namespaces): with broadcasting and listening on they hear each other's
// announcements and connect directly, though neither lists a host for the
// other; with broadcasting off a core stays silent until an admin asks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core_nodes.h"
#include "sorv-testing/netns.hpp"

namespace nearby_network_test {

using namespace sorvtest;
using sorv_test::NetLab;

namespace {

// A node's identity as a contact imports it: its signer, no hosts.
Bytes hostless_document(const Node& n, const std::string& name) {
  return cbor_map([&](sorv_cbor_writer& w) {
    sorv_cbor_writer_put_bytes(&w, "uid", n.uid.data(), 32);
    sorv_cbor_writer_put_text(&w, "name", name.c_str());
    sorv_cbor_writer_begin_array(&w, "signers");
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_bytes(&w, "pubkey", n.signer.data(), 32);
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_end(&w);
  });
}

NodeOptions on_lan(const NetLab& lab, int i, std::vector<std::string> args) {
  NodeOptions o;
  o.args = std::move(args);
  o.netns = lab.core_namespace(i);
  return o;
}

// Waits (bounded) until `n` lists a local entry for `ruid`; its transport.
std::string wait_nearby(Node& n, const Bytes& ruid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Reply r = n.admin->call("nearby.list");
    size_t count = r.array_size("");
    for (size_t i = 0; count != SIZE_MAX && i < count; i++) {
      std::string p = std::to_string(i);
      if (r.bytes((p + ".ruid").c_str()) == ruid && r.text((p + ".type").c_str()) == "local")
        return r.text((p + ".transports.0").c_str());
    }
    if (std::chrono::steady_clock::now() > until) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A UDP socket on port 9090 inside namespace ns, made on a thread that
// enters it (the socket keeps the namespace it was made in).
int listener_in(const std::string& ns) {
  int fd = -1;
  std::thread([&] {
    int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
      if (nsfd >= 0) close(nsfd);
      return;
    }
    close(nsfd);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9090);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return;
    }
    fd = s;
  }).join();
  return fd;
}

// Datagrams from `from` (dotted address) that arrive within `limit`.
int heard_from(int fd, const std::string& from, std::chrono::milliseconds limit) {
  int n = 0;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return n;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t buf[1024];
    sockaddr_in src{};
    socklen_t len = sizeof src;
    if (recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len) <= 0) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &src.sin_addr, text, sizeof text);
    if (from == text && buf[0] == 'S' && buf[1] == '.') n++;
  }
}

}  // namespace

TEST(NearbyNetwork, CoresOnOneLanHearEachOtherAndConnectDirectly) {
  NetLab lab(NetLab::Layout::lan, 2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  Node a("alice", on_lan(lab, 0, {"-n", "-p", "0", "-Q"})), b("bob", on_lan(lab, 1, {"-n", "-p", "0", "-Q"}));
  ASSERT_TRUE(a.ready()) << a.proc->output();
  ASSERT_TRUE(b.ready()) << b.proc->output();
  ASSERT_TRUE(a.add_contact(hostless_document(b, "bob"), b.uid));
  ASSERT_TRUE(b.add_contact(hostless_document(a, "alice"), a.uid));

  EXPECT_EQ(wait_nearby(a, b.uid, std::chrono::seconds(12)),
            "sorv://" + lab.core_address(1) + ":" + std::to_string(b.port))
      << a.proc->output();
  EXPECT_EQ(wait_nearby(b, a.uid, std::chrono::seconds(12)),
            "sorv://" + lab.core_address(0) + ":" + std::to_string(a.port))
      << b.proc->output();
  for (Node* n : {&a, &b}) {
    Reply r = wait_listed(*n, 1, std::chrono::seconds(20));
    ASSERT_EQ(r.array_size(""), 1u) << n->proc->output();
    EXPECT_EQ(r.text("0.protocolState"), "sorv_running");
    EXPECT_EQ(r.boolean("0.relay"), 0);
    EXPECT_EQ(r.text("0.transport"), "tcp");
  }
}

TEST(NearbyNetwork, WithBroadcastingOffACoreIsSilentUntilAnAdminAnnounces) {
  NetLab lab(NetLab::Layout::lan, 2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  int fd = listener_in(lab.core_namespace(0));
  ASSERT_GE(fd, 0);
  // Bob creates his identity (in the constructor) and runs past two announce
  // intervals: nothing of his reaches Alice's network namespace.
  Node b("bob", on_lan(lab, 1, {"-b", "-n", "-p", "0", "-Q"}));
  ASSERT_TRUE(b.ready()) << b.proc->output();
  EXPECT_EQ(heard_from(fd, lab.core_address(1), std::chrono::seconds(12)), 0);
  // An admin's announce still goes out.
  EXPECT_EQ(b.admin->call("nearby.announce").boolean(""), 1);
  EXPECT_EQ(heard_from(fd, lab.core_address(1), std::chrono::seconds(5)), 1);
  close(fd);
}

}  // namespace nearby_network_test
