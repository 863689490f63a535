// Two core processes behind a hub, meeting through the test relay, with a
// third core in the hub answering STUN (-n -S). With forwarding on, the
// relayed connection moves onto a direct uTP stream over real ICE agents
// while numbered payloads cross it; with forwarding off the attempt fails,
// is retried once, and the relayed connection keeps carrying payloads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "core_nodes.h"
#include "sorv-testing/netns.hpp"
#include "sorv-testing/test_relay.hpp"

using namespace sorvtest;
using sorv::testing::NetLab;
using sorv::testing::TestRelay;

namespace {

constexpr int kStunPort = 3478;

struct Lab {
  NetLab lab{NetLab::Layout::hub, 2};
  TestRelay relay{lab.hub_namespace()};
  std::string relay_address;
  std::unique_ptr<Node> stun, a, b;
  std::unique_ptr<ApiApp> ca, cb;

  NodeOptions options(int i) {
    NodeOptions o;
    o.args = {"-b", "-l", "-p", "0", "-Q", "-T", lab.services_address() + ":" + std::to_string(kStunPort)};
    o.prefix = NetLab::exec_prefix(lab.core_namespace(i));
    std::string address = relay_address;
    o.prepare = [address](const TempDir& dir) {
      Bytes conf = cbor_map([&](sorv_cbor_writer& w) {
        sorv_cbor_writer_begin_array(&w, "relay");
        sorv_cbor_writer_add_text(&w, address.c_str());
        sorv_cbor_writer_end(&w);
      });
      std::ofstream(dir.file("sorv.conf"), std::ios::binary)
          .write(reinterpret_cast<const char*>(conf.data()), static_cast<std::streamsize>(conf.size()));
    };
    return o;
  }

  // Everything up to the relayed link; "" or what went wrong.
  std::string start(bool forwarding) {
    if (!lab.ok()) return lab.error();
    if (!relay.start()) return relay.error();
    relay_address = lab.services_address() + ":" + std::to_string(relay.port());
    NodeOptions so;
    so.args = {"-b", "-l", "-n", "-p", "0", "-Q", "-S", std::to_string(kStunPort)};
    so.prefix = NetLab::exec_prefix(lab.hub_namespace());
    stun = std::make_unique<Node>("hub", so);
    if (!stun->ready()) return "hub core: " + (stun->proc ? stun->proc->text : std::string());
    if (!lab.set_forwarding(forwarding)) return "forwarding";
    a = std::make_unique<Node>("alice", options(0));
    b = std::make_unique<Node>("bob", options(1));
    if (!a->ready() || !b->ready()) return "cores: " + a->proc->text + b->proc->text;
    Bytes doc_a = a->admin->call("identity.export", [&](sorv_cbor_writer& w) {
                        sorv_cbor_writer_add_bytes(&w, a->uid.data(), 32);
                      }).data();
    Bytes doc_b = b->admin->call("identity.export", [&](sorv_cbor_writer& w) {
                        sorv_cbor_writer_add_bytes(&w, b->uid.data(), 32);
                      }).data();
    // Wait for both relay clients before the identities are exchanged, so
    // that each carries the relay.
    for (int i = 0; i < 200; i++) {
      doc_a = a->admin->call("identity.export", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, a->uid.data(), 32); }).data();
      doc_b = b->admin->call("identity.export", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, b->uid.data(), 32); }).data();
      std::string t1, t2;
      if (find_text(doc_a, "hosts.0.transports.0", &t1) && find_text(doc_b, "hosts.0.transports.0", &t2)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!a->add_contact(doc_b, b->uid) || !b->add_contact(doc_a, a->uid)) return "contacts";
    ca = chat_app(*a, b->uid);
    cb = chat_app(*b, a->uid);
    if (!ca || !cb) return "chat apps";
    if (a->admin->call("connection.check").boolean("") != 1) return "connection.check";
    return "";
  }

  Reply send(int i) {
    return ca->call("peer.send", [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_begin_map_item(&w);
      sorv_cbor_writer_put_bytes(&w, "luid", a->uid.data(), 32);
      sorv_cbor_writer_put_bytes(&w, "ruid", b->uid.data(), 32);
      sorv_cbor_writer_put_bytes(&w, "rhid", b->hid.data(), 32);
      Bytes rsid = cb->app.app_id();
      sorv_cbor_writer_put_bytes(&w, "rsid", rsid.data(), 32);
      sorv_cbor_writer_put_text(&w, "protocol", "chat");
      sorv_cbor_writer_end(&w);
      std::string text = "payload " + std::to_string(i);
      sorv_cbor_writer_add_bytes(&w, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    });
  }

  // Sends payloads [from, to), each until the core takes it (a busy link
  // answers 507 while the swap runs); false on another answer.
  bool send_range(int from, int to, std::string* why) {
    for (int i = from; i < to; i++) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (;;) {
        Reply r = send(i);
        if (r.ok()) break;
        if (r.code() != 507 || std::chrono::steady_clock::now() > until) {
          *why = "payload " + std::to_string(i) + ": " + std::to_string(r.code()) + " " + r.msg();
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return true;
  }

  // Receives payloads [from, to) in order, each once.
  bool receive_range(int from, int to, std::string* why) {
    for (int i = from; i < to; i++) {
      Bytes got, data;
      if (!cb->wait_frame(payload_frame, &got, 200000) || !find_bytes(got, "data", &data)) {
        *why = "no payload " + std::to_string(i);
        return false;
      }
      std::string text(data.begin(), data.end());
      if (text != "payload " + std::to_string(i)) {
        *why = "expected payload " + std::to_string(i) + ", got " + text;
        return false;
      }
    }
    return true;
  }

  // Established TCP connections in core i's namespace.
  std::string sockets(int i) {
    std::string cmd = "ip netns exec " + lab.core_namespace(i) + " ss -Htn state established 2>/dev/null";
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, f)) out += buf;
      pclose(f);
    }
    return out;
  }
};

bool wait_ice(Node& n, const std::string& state, const std::string& upgrade, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Reply r = n.admin->call("ice.list");
    if (r.array_size("") == 1 && r.text("0.state") == state && r.text("0.upgradeState") == upgrade) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

size_t lines(const std::string& s) {
  size_t n = 0;
  for (char ch : s) n += ch == '\n';
  return n;
}

}  // namespace

TEST(IceNetwork, ARelayedConnectionMovesOntoADirectPathWithoutLosingOrReorderingAPayload) {
  Lab l;
  std::string why = l.start(true);
  ASSERT_EQ(why, "");
  Node& a = *l.a;
  Node& b = *l.b;
  // The first payloads go while the link is still relayed or moving.
  auto first = wait_listed(a, 1, std::chrono::seconds(20));
  ASSERT_EQ(first.array_size(""), 1u) << a.proc->text;
  ASSERT_TRUE(l.ca->wait_frame([](const Bytes& f) { return peer_notice(f, true); }, nullptr, 200000)) << a.proc->text;
  std::thread receiver([&] { l.receive_range(0, 1000, &why); });
  std::string send_why;
  bool sent = l.send_range(0, 1000, &send_why);
  receiver.join();
  ASSERT_TRUE(sent) << send_why << a.proc->text;
  ASSERT_EQ(why, "") << a.proc->text << b.proc->text;

  for (Node* n : {&a, &b}) {
    ASSERT_TRUE(wait_ice(*n, "READY", "complete", std::chrono::seconds(20))) << n->proc->text;
    Reply r = n->list();
    ASSERT_EQ(r.array_size(""), 1u) << n->proc->text;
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
  for (Node* n : {&a, &b}) EXPECT_EQ(n->list().array_size(""), 1u) << n->proc->text;
  std::thread receiver2([&] { l.receive_range(1000, 1010, &why); });
  sent = l.send_range(1000, 1010, &send_why);
  receiver2.join();
  EXPECT_TRUE(sent) << send_why;
  EXPECT_EQ(why, "");
}

TEST(IceNetwork, WithoutADirectPathTheAttemptIsRetriedOnceAndTheRelayKeepsCarrying) {
  Lab l;
  std::string why = l.start(false);
  ASSERT_EQ(why, "");
  Node& a = *l.a;
  ASSERT_TRUE(l.ca->wait_frame([](const Bytes& f) { return peer_notice(f, true); }, nullptr, 200000)) << a.proc->text;
  // The first attempt's slot comes and goes; its retry carries count 1.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool retried = false;
  while (!retried && std::chrono::steady_clock::now() < until) {
    Reply r = a.admin->call("ice.list");
    for (size_t i = 0; i < r.array_size("") && r.array_size("") != SIZE_MAX; i++)
      retried = retried || r.integer((std::to_string(i) + ".retryCount").c_str()) == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(retried) << a.proc->text;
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
