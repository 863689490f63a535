// Two core processes behind a hub that does not forward between them, with
// the test relay and four DHT nodes of the test's own in the hub. Bob's core
// publishes its presence; Alice's, which knows Bob as a contact without any
// host, finds the item in the DHT, records the relay it names as Bob's host
// and reaches Bob through that relay.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "core_nodes.h"
#include "sorv-testing/netns.hpp"
#include "sorv-testing/test_relay.hpp"

// The built dht-node tool (dht_node_path.cpp).
const char* dht_node_binary_path();

namespace presence_network_test {

using namespace sorvtest;
using sorv_test::NetLab;
using sorv_test::TestRelay;

namespace {

// One DHT node (the dht-node tool) in a namespace, bound to one address.
class DhtNode {
 public:
  DhtNode(const std::string& ns, const std::string& address, const std::string& bootstrap) {
    std::vector<std::string> args = NetLab::exec_prefix(ns);
    args.insert(args.end(), {dht_node_binary_path(), "-a", address, "-p", "0"});
    if (!bootstrap.empty()) args.insert(args.end(), {"-B", bootstrap});
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    std::string line = read_line();
    if (line.rfind("port ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  ~DhtNode() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  int port() const { return port_; }
  std::string ask(const std::string& command) {
    std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    for (;;) {
      std::string answer = read_line();
      if (answer.rfind("event ", 0) != 0) return answer;
    }
  }

 private:
  // One line, waiting at most 20 s.
  std::string read_line() {
    std::string line;
    char c;
    while (true) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0 || read(out_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int port_ = 0;
};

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

// Polls `check` every 200 ms until it holds or `limit` passes.
std::string drained(Node& n) { return n.proc->output(); }

bool eventually(const std::function<bool()>& check, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

}  // namespace

TEST(PresenceNetwork, AContactWithoutHostsIsFoundInTheDhtAndReachedThroughItsRelay) {
  NetLab lab(NetLab::Layout::hub, 2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  const std::string hub = lab.services_address();
  TestRelay relay(lab.hub_namespace());
  relay.set_keepalive(std::chrono::seconds(2));
  ASSERT_TRUE(relay.start()) << relay.error();
  const std::string relay_address = hub + ":" + std::to_string(relay.port());

  std::vector<std::unique_ptr<DhtNode>> nodes;
  nodes.push_back(std::make_unique<DhtNode>(lab.hub_namespace(), hub, ""));
  ASSERT_GT(nodes[0]->port(), 0);
  const std::string first = hub + ":" + std::to_string(nodes[0]->port());
  for (int i = 1; i < 4; i++) {
    nodes.push_back(std::make_unique<DhtNode>(lab.hub_namespace(), hub, first));
    ASSERT_GT(nodes[i]->port(), 0);
  }

  auto options = [&](int i) {
    NodeOptions o;
    // Not -n: it would switch the relay clients off as well. The STUN host
    // is the hub, so nothing looks a name up outside.
    o.args = {"-b", "-l", "-p", "0", "-Q", "-d", "0", "-B", first, "-T", hub + ":3478"};
    o.netns = lab.core_namespace(i);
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

  // Bob first: ready, registered at the relay and published.
  Node b("bob", options(1));
  ASSERT_TRUE(b.ready()) << b.proc->output();
  ASSERT_TRUE(eventually([&] { return b.admin->call("dht.status").text("state") == "ready"; }, std::chrono::seconds(90)))
      << b.proc->output();
  ASSERT_TRUE(eventually([&] { return b.admin->call("relay.list").text("0.state") == "connected"; },
                         std::chrono::seconds(30)))
      << b.proc->output();

  // Published means stored on the DHT's nodes, not only in Bob's own store.
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& n : nodes)
          if (n->ask("items") != "items 1") return false;
        return true;
      },
      std::chrono::seconds(60)))
      << drained(b);
  Node a("alice", options(0));
  ASSERT_TRUE(a.ready()) << a.proc->output();
  ASSERT_TRUE(a.add_contact(hostless_document(b, "bob"), b.uid));
  // Bob knows Alice at an address that leads nowhere from his namespace:
  // he accepts her, but never looks her up or reaches her first.
  ASSERT_TRUE(b.add_contact(a.document("alice", a.signer), a.uid));
  // Alice's DHT may have become ready before Bob was her contact; a pass
  // now looks him up as the ready pass would have.
  ASSERT_TRUE(eventually([&] { return a.admin->call("dht.status").text("state") == "ready"; }, std::chrono::seconds(90)))
      << a.proc->output();
  a.admin->call("connection.check");

  auto bob_on_alice = [&] {
    return a.admin->call("identity.get", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, b.uid.data(), 32); });
  };
  ASSERT_TRUE(eventually([&] { return bob_on_alice().text("hosts.0.role") == "dht"; }, std::chrono::seconds(90)))
      << drained(a) << "\n----- bob\n" << drained(b);
  Reply host = bob_on_alice();
  EXPECT_EQ(host.bytes("hosts.0.hostId"), b.hid);
  EXPECT_EQ(host.text("hosts.0.transports.0"), "relay://" + relay_address);

  // The next pass dials the relay, which joins the two sides.
  auto relayed_to_bob = [&] {
    Reply r = a.list();
    size_t n = r.array_size("");
    for (size_t i = 0; n != SIZE_MAX && i < n; i++) {
      std::string p = std::to_string(i);
      if (r.bytes((p + ".ruid").c_str()) == b.uid && r.boolean((p + ".relay").c_str()) == 1 &&
          r.text((p + ".protocolState").c_str()) == "sorv_running")
        return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(relayed_to_bob, std::chrono::seconds(100))) << a.proc->output();
  EXPECT_GE(relay.splices(), 1);
}

}  // namespace presence_network_test
