// Core processes for tests of two or more cores: each with its folder, an
// admin app over its unix socket, one identity and the host's id and port;
// the apps and notices those tests share.
#pragma once

#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "sorv-testing/core_process.hpp"

namespace sorvtest {

// How a node's process starts: its options (the unix socket is added, and
// the node port after -p on a restart), the network namespace it runs in
// (empty: the test's own), and files written into its folder before the
// first start.
struct NodeOptions {
  std::vector<std::string> args = {"-b", "-l", "-n", "-p", "0", "-Q"};
  std::string netns;
  std::function<void(const TempDir&)> prepare;
};

// One core process with its admin app, an identity and its host id and port.
struct Node {
  TempDir dir;
  NodeOptions options;
  std::unique_ptr<sorv_test::CoreProcess> proc;
  std::unique_ptr<ApiApp> admin;
  Bytes uid, hid, signer;
  int port = 0;

  // The core on `node_port` (0: as the options say), with its admin app
  // logged in as `key` when given.
  bool start(int node_port, const TestApp* key = nullptr) {
    std::vector<std::string> args = options.args;
    auto p = std::find(args.begin(), args.end(), "-p");
    if (node_port && p != args.end() && p + 1 != args.end()) *(p + 1) = std::to_string(node_port);
    sorv_test::CoreProcessOptions run;
    run.args = args;
    run.netns = options.netns;
    run.dir = dir.path();
    proc = std::make_unique<sorv_test::CoreProcess>(run);
    // The last line of the start, with or without ICE.
    bool no_ice = std::find(args.begin(), args.end(), "-n") != args.end();
    bool stun = std::find(args.begin(), args.end(), "-S") != args.end();
    const char* last = stun ? "STUN server listening on port" : no_ice ? "ICE off (-n)\n" : "ICE initialized with STUN server";
    if (!proc->wait_for_output(last)) return false;
    admin = std::make_unique<ApiApp>(idle, dir.file("core.sock"), "admin");
    if (key) admin->app = *key;
    // A protocol of its own: under an app's protocol the admin would be
    // one more peer of that app's contacts, one that never answers, and a
    // program that asks its peers in turn would wait it out first.
    return admin->login({"admin"}, true) == "approved";
  }

  // Ends the process at once, as a crash would.
  void kill_core() { proc->kill(); }

  // The same core again, in its folder and on its node port.
  bool restart() {
    TestApp key = admin->app;
    admin.reset();
    return start(port, &key);
  }

  explicit Node(const std::string& name, NodeOptions o = {}) : options(std::move(o)) {
    if (options.prepare) options.prepare(dir);
    if (!start(0)) return;
    admin->subscribe();
    uid = create_identity(*admin, name, &hid, &port);
    Reply doc = admin->call("identity.export", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, uid.data(), 32); });
    find_bytes(doc.data(), "signers.0.pubkey", &signer);
  }
  bool ready() const { return admin && uid.size() == 32 && hid.size() == 32 && signer.size() == 32 && port > 0; }

  // Its identity as a document a contact imports: the exported signer (or
  // another one) and this host at its loopback node port.
  Bytes document(const std::string& name, const Bytes& with_signer) const {
    return contact_document(uid, name, with_signer, hid, port);
  }

  bool add_contact(const Bytes& doc, const Bytes& ruid) { return sorvtest::add_contact(*admin, uid, doc, ruid); }

  Reply list() { return admin->call("connection.list"); }
};

// Waits (bounded) until `n` connections are listed; the last listing.
inline Reply wait_listed(Node& node, size_t n, std::chrono::seconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Reply r = node.list();
  while (r.array_size("") != n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r = node.list();
  }
  return r;
}

// A "chat" app of a node, approved, granted the node's identity and allowed
// to deal with `contact`; it logs in as `key` when given.
inline std::unique_ptr<ApiApp> chat_app(Node& n, const Bytes& contact, const TestApp* key = nullptr) {
  auto a = std::make_unique<ApiApp>(idle, n.dir.file("core.sock"), "chat");
  if (key) a->app = *key;
  std::string status = a->login({"chat"}, false);
  Bytes id = a->app.app_id();
  if (status == "pending") {
    n.admin->call("app.approve", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, id.data(), 32); });
    if (a->wait_auth() != "approved" || !a->finish_ready()) return nullptr;
  } else if (status != "approved") {
    return nullptr;
  }
  n.admin->call("app.grantIdentity", [&](sorv_cbor_writer& w) {
    sorv_cbor_writer_add_bytes(&w, id.data(), 32);
    sorv_cbor_writer_add_bytes(&w, n.uid.data(), 32);
  });
  return allow_contact(*n.admin, id, n.uid, contact) ? std::move(a) : nullptr;
}

inline bool payload_frame(const Bytes& p) {
  std::string t;
  return find_text(p, "type", &t) && t == "frame";
}

}  // namespace sorvtest
