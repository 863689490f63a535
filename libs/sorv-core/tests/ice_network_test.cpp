// Two core processes behind a hub, meeting through the test relay, with a
// third core in the hub answering STUN (-n -S). With forwarding on, the
// relayed connection moves onto a direct uTP stream over real ICE agents
// while numbered payloads cross it; with forwarding off the attempt fails,
// is retried once, and the relayed connection keeps carrying payloads.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ice_hub_lab.h"

namespace ice_network_test {

using namespace sorvtest;

namespace {

// Whether core i's router tracked a UDP flow from the core to the hub's STUN
// port that the hub answered (its entry is no longer marked unreplied).
bool stun_answered_through_router(const IceHubLab& l, int i) {
  std::string out;
  NetLab::run({"ip", "netns", "exec", l.lab.router_namespace(i), "cat", "/proc/net/nf_conntrack"}, &out);
  std::istringstream entries(out);
  std::string e;
  std::string to_stun = "dst=" + l.lab.services_address() + " sport=";
  std::string port = "dport=" + std::to_string(kIceLabStunPort) + " ";
  while (std::getline(entries, e))
    if (e.find(" udp ") != std::string::npos && e.find("src=" + l.lab.core_address(i) + " ") != std::string::npos &&
        e.find(to_stun) != std::string::npos && e.find(port) != std::string::npos &&
        e.find("[UNREPLIED]") == std::string::npos)
      return true;
  return false;
}

size_t lines(const std::string& s) {
  size_t n = 0;
  for (char ch : s) n += ch == '\n';
  return n;
}

}  // namespace

TEST(IceNetwork, ARelayedConnectionMovesOntoADirectPathWithoutLosingOrReorderingAPayload) {
  IceHubLab l;
  std::string why = l.start(true);
  ASSERT_EQ(why, "");
  Node& a = *l.a;
  Node& b = *l.b;
  // The first payloads go while the link is still relayed or moving.
  auto first = wait_listed(a, 1, std::chrono::seconds(20));
  ASSERT_EQ(first.array_size(""), 1u) << a.proc->output();
  ASSERT_TRUE(l.ca->wait_frame([](const Bytes& f) { return peer_notice(f, true); }, nullptr, 200000)) << a.proc->output();
  std::thread receiver([&] { l.receive_range(0, 1000, &why); });
  std::string send_why;
  bool sent = l.send_range(0, 1000, &send_why);
  receiver.join();
  ASSERT_TRUE(sent) << send_why << a.proc->output();
  ASSERT_EQ(why, "") << a.proc->output() << b.proc->output();

  for (Node* n : {&a, &b}) {
    ASSERT_TRUE(wait_ice(*n, "READY", "complete", std::chrono::seconds(60))) << n->proc->output();
    Reply r = n->list();
    ASSERT_EQ(r.array_size(""), 1u) << n->proc->output();
    EXPECT_EQ(r.text("0.transport"), "utp");
    EXPECT_EQ(r.boolean("0.relay"), 0);
  }
  // Each core keeps one TCP connection: its relay client's control link.
  for (int i = 0; i < 2; i++) {
    std::string s = l.sockets(i);
    EXPECT_EQ(lines(s), 1u) << s;
    EXPECT_NE(s.find(":" + std::to_string(l.relay.port())), std::string::npos) << s;
  }
  // The relay goes; the direct connection stays and carries on.
  l.relay.stop();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (Node* n : {&a, &b}) EXPECT_EQ(n->list().array_size(""), 1u) << n->proc->output();
  std::thread receiver2([&] { l.receive_range(1000, 1010, &why); });
  sent = l.send_range(1000, 1010, &send_why);
  receiver2.join();
  EXPECT_TRUE(sent) << send_why;
  EXPECT_EQ(why, "");
}

TEST(IceNetwork, WithoutADirectPathTheAttemptIsRetriedOnceAndTheRelayKeepsCarrying) {
  IceHubLab l;
  std::string why = l.start(false);
  ASSERT_EQ(why, "");
  Node& a = *l.a;
  ASSERT_TRUE(l.ca->wait_frame([](const Bytes& f) { return peer_notice(f, true); }, nullptr, 200000)) << a.proc->output();
  // The first attempt's slot comes and goes; its retry carries count 1.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool retried = false;
  while (!retried && std::chrono::steady_clock::now() < until) {
    Reply r = a.admin->call("ice.list");
    for (size_t i = 0; i < r.array_size("") && r.array_size("") != SIZE_MAX; i++)
      retried = retried || r.integer((std::to_string(i) + ".retryCount").c_str()) == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(retried) << a.proc->output();
  std::thread receiver([&] { l.receive_range(0, 20, &why); });
  std::string send_why;
  bool sent = l.send_range(0, 20, &send_why);
  receiver.join();
  EXPECT_TRUE(sent) << send_why;
  EXPECT_EQ(why, "");
  Reply r = a.list();
  ASSERT_EQ(r.array_size(""), 1u);
  EXPECT_EQ(r.boolean("0.relay"), 1);
  EXPECT_EQ(r.text("0.transport"), "tcp");
}

// Each core behind a masquerading router of its own: the only addresses by
// which one reaches the other are the routers' public ones, which each
// learns only from the STUN core in the hub. The relayed connection still
// moves onto the direct path, where every peer.send is answered and its
// payload delivered in order.
TEST(IceNetwork, CoresBehindSeparateNatsLearnTheirPublicAddressesAndMoveOntoADirectPath) {
  IceHubLab l(NetLab::Layout::nat);
  std::string why = l.start(true);
  ASSERT_EQ(why, "");
  Node& a = *l.a;
  Node& b = *l.b;
  ASSERT_TRUE(l.ca->wait_frame([](const Bytes& f) { return peer_notice(f, true); }, nullptr, 200000)) << a.proc->output();
  auto up = std::chrono::steady_clock::now();
  for (Node* n : {&a, &b}) ASSERT_TRUE(wait_ice(*n, "READY", "complete", std::chrono::seconds(60))) << n->proc->output();
  RecordProperty("swap_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - up)
                                                 .count()));
  for (int i = 0; i < 2; i++) EXPECT_TRUE(stun_answered_through_router(l, i)) << i;
  for (Node* n : {&a, &b}) {
    Reply r = n->list();
    ASSERT_EQ(r.array_size(""), 1u) << n->proc->output();
    EXPECT_EQ(r.text("0.transport"), "utp");
    EXPECT_EQ(r.boolean("0.relay"), 0);
  }
  std::thread receiver([&] { l.receive_range(0, 50, &why); });
  std::string send_why;
  bool sent = l.send_range(0, 50, &send_why);
  receiver.join();
  EXPECT_TRUE(sent) << send_why << a.proc->output();
  EXPECT_EQ(why, "") << b.proc->output();
}

}  // namespace ice_network_test
