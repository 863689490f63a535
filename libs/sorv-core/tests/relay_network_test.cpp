// Two core processes that cannot reach each other directly: each in a
// network namespace of its own behind a hub that does not forward, with
// the test relay in the hub. They publish the relay in their identities,
// meet through it, carry a payload, lose the link with the relay and find
// each other again when it returns.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core_nodes.h"
#include "sorv-testing/netns.hpp"
#include "sorv-testing/test_relay.hpp"

namespace relay_network_test {

using namespace sorvtest;
using sorv_test::NetLab;
using sorv_test::TestRelay;

namespace {

// Waits (bounded) until every relay client of the node is in `state`.
bool wait_relay_state(Node& n, const std::string& state, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Reply r = n.admin->call("relay.list");
    size_t count = r.array_size("");
    bool all = count != SIZE_MAX && count > 0;
    for (size_t i = 0; all && i < count; i++) all = r.text((std::to_string(i) + ".state").c_str()) == state;
    if (all) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The one relayed connection of a node, waited for (bounded).
bool wait_relayed_link(Node& n, std::chrono::seconds limit) {
  Reply r = wait_listed(n, 1, limit);
  return r.array_size("") == 1 && r.text("0.protocolState") == "sorv_running" && r.boolean("0.relay") == 1;
}

Bytes exported(Node& n) {
  return n.admin->call("identity.export", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, n.uid.data(), 32); })
      .data();
}

}  // namespace

TEST(RelayNetwork, CoresBehindAHubMeetThroughTheRelayAndFindEachOtherAgainAfterItRestarts) {
  NetLab lab(NetLab::Layout::hub, 2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  TestRelay relay(lab.hub_namespace());
  relay.set_keepalive(std::chrono::seconds(2));
  ASSERT_TRUE(relay.start()) << relay.error();
  const std::string relay_address = lab.services_address() + ":" + std::to_string(relay.port());

  auto options = [&](int i) {
    NodeOptions o;
    o.args = {"-b", "-l", "-p", "0", "-Q", "-T", lab.services_address() + ":3478"};
    o.netns = lab.core_namespace(i);
    // The relay is named before the first start, so the default one is
    // never looked up.
    o.prepare = [relay_address](const TempDir& dir) {
      Bytes conf = cbor_map([&](sorv_cbor_writer& w) {
        sorv_cbor_writer_begin_array(&w, "relay");
        sorv_cbor_writer_add_text(&w, relay_address.c_str());
        sorv_cbor_writer_end(&w);
      });
      std::ofstream(dir.file("sorv.conf"), std::ios::binary)
          .write(reinterpret_cast<const char*>(conf.data()), static_cast<std::streamsize>(conf.size()));
    };
    return o;
  };
  Node a("alice", options(0)), b("bob", options(1));
  ASSERT_TRUE(a.ready()) << a.proc->output();
  ASSERT_TRUE(b.ready()) << b.proc->output();
  for (Node* n : {&a, &b}) ASSERT_TRUE(wait_relay_state(*n, "connected", std::chrono::seconds(10))) << n->proc->output();
  EXPECT_EQ(relay.control_hellos(), 2);

  // Each identity now carries the relay; each side imports the other's.
  Bytes doc_a = exported(a), doc_b = exported(b);
  for (const Bytes* doc : {&doc_a, &doc_b}) {
    std::string t;
    ASSERT_TRUE(find_text(*doc, "hosts.0.transports.0", &t));
    EXPECT_EQ(t, "relay://" + relay_address);
  }
  ASSERT_TRUE(a.add_contact(doc_b, b.uid));
  ASSERT_TRUE(b.add_contact(doc_a, a.uid));
  auto ca = chat_app(a, b.uid), cb = chat_app(b, a.uid);
  ASSERT_TRUE(ca && cb) << a.proc->output() << b.proc->output();

  EXPECT_EQ(a.admin->call("connection.check").boolean(""), 1);
  ASSERT_TRUE(wait_relayed_link(a, std::chrono::seconds(10))) << a.proc->output();
  ASSERT_TRUE(wait_relayed_link(b, std::chrono::seconds(10))) << b.proc->output();
  EXPECT_EQ(relay.splices(), 1);
  ASSERT_TRUE(ca->wait_frame([](const Bytes& f) { return peer_notice(f, true); }, nullptr)) << a.proc->output();
  Reply sent = ca->call("peer.send", [&](sorv_cbor_writer& w) {
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_bytes(&w, "luid", a.uid.data(), 32);
    sorv_cbor_writer_put_bytes(&w, "ruid", b.uid.data(), 32);
    sorv_cbor_writer_put_bytes(&w, "rhid", b.hid.data(), 32);
    Bytes rsid = cb->app.app_id();
    sorv_cbor_writer_put_bytes(&w, "rsid", rsid.data(), 32);
    sorv_cbor_writer_put_text(&w, "protocol", "chat");
    sorv_cbor_writer_end(&w);
    const uint8_t hi[] = {'h', 'i'};
    sorv_cbor_writer_add_bytes(&w, hi, sizeof hi);
  });
  ASSERT_TRUE(sent.ok()) << sent.msg();
  Bytes got, data;
  ASSERT_TRUE(cb->wait_frame(payload_frame, &got)) << b.proc->output();
  EXPECT_TRUE(find_bytes(got, "data", &data) && data == (Bytes{'h', 'i'}));

  // The relay dies: both clients wait to reconnect, the relayed link ends.
  relay.stop();
  for (Node* n : {&a, &b}) {
    EXPECT_TRUE(wait_relay_state(*n, "wait_reconnect", std::chrono::seconds(5))) << n->proc->output();
    EXPECT_EQ(wait_listed(*n, 0).array_size(""), 0u) << n->proc->output();
  }

  // It comes back on the same port: the clients return at their next retry
  // (10 s), and the passes that follow the new sessions link the peers again.
  ASSERT_TRUE(relay.start()) << relay.error();
  for (Node* n : {&a, &b}) ASSERT_TRUE(wait_relay_state(*n, "connected", std::chrono::seconds(20))) << n->proc->output();
  EXPECT_TRUE(wait_relayed_link(a, std::chrono::seconds(10))) << a.proc->output();
  EXPECT_TRUE(wait_relayed_link(b, std::chrono::seconds(10))) << b.proc->output();
}

}  // namespace relay_network_test
