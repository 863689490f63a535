// Two core processes behind a hub (directly, or each behind a NAT router of
// its own), meeting through the test relay, with a third core in the hub
// answering STUN (-n -S): the set-up shared by the
// tests and the benchmark of the direct path that replaces their relayed
// connection.
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core_nodes.h"
#include "sorv-testing/netns.hpp"
#include "sorv-testing/test_relay.hpp"

namespace sorvtest {

using sorv_test::NetLab;
using sorv_test::TestRelay;

inline constexpr int kIceLabStunPort = 3478;

struct IceHubLab {
  // hub: the cores share the hub's routes once it forwards; nat: each sits
  // behind a masquerading router of its own, and the hub forwards between
  // the routers' public addresses.
  explicit IceHubLab(NetLab::Layout layout = NetLab::Layout::hub) : lab(layout, 2) {}

  NetLab lab;
  TestRelay relay{lab.hub_namespace()};
  std::string relay_address;
  std::unique_ptr<Node> stun, a, b;
  std::unique_ptr<ApiApp> ca, cb;

  NodeOptions options(int i) {
    NodeOptions o;
    o.args = {"-b", "-l", "-p", "0", "-Q", "-T", lab.services_address() + ":" + std::to_string(kIceLabStunPort)};
    o.netns = lab.core_namespace(i);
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
    so.args = {"-b", "-l", "-n", "-p", "0", "-Q", "-S", std::to_string(kIceLabStunPort)};
    so.netns = lab.hub_namespace();
    stun = std::make_unique<Node>("hub", so);
    if (!stun->ready()) return "hub core: " + (stun->proc ? stun->proc->output() : std::string());
    if (!lab.set_forwarding(forwarding)) return "forwarding";
    a = std::make_unique<Node>("alice", options(0));
    b = std::make_unique<Node>("bob", options(1));
    if (!a->ready() || !b->ready()) return "cores: " + a->proc->output() + b->proc->output();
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

  // peer.send of `payload` from A to B's chat app.
  Reply send(const uint8_t* payload, size_t size) {
    int id = send_request(payload, size);
    Reply r;
    ca->wait_frame([id](const Bytes& p) { return ApiApp::reply_to(p, id); }, &r.frame);
    return r;
  }

  // The same request, sent without waiting for its answer; its id.
  int send_request(const uint8_t* payload, size_t size) {
    return ca->send_request("peer.send", [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_begin_map_item(&w);
      sorv_cbor_writer_put_bytes(&w, "luid", a->uid.data(), 32);
      sorv_cbor_writer_put_bytes(&w, "ruid", b->uid.data(), 32);
      sorv_cbor_writer_put_bytes(&w, "rhid", b->hid.data(), 32);
      Bytes rsid = cb->app.app_id();
      sorv_cbor_writer_put_bytes(&w, "rsid", rsid.data(), 32);
      sorv_cbor_writer_put_text(&w, "protocol", "chat");
      sorv_cbor_writer_end(&w);
      sorv_cbor_writer_add_bytes(&w, payload, size);
    }, size);
  }

  Reply send(int i) {
    std::string text = "payload " + std::to_string(i);
    return send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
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

inline bool wait_ice(Node& n, const std::string& state, const std::string& upgrade, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Reply r = n.admin->call("ice.list");
    if (r.array_size("") == 1 && r.text("0.state") == state && r.text("0.upgradeState") == upgrade) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace sorvtest
