// The dashboard page's reach into the core, over the shell's commands.
//
// `dashboard_call` {method, args}: one admin method of the core, named in
// kPageMethods (nothing else of the admin API is the page's to call), its
// arguments and its answer in the JSON form of the store's bridge (byte
// strings as {"__buf": hex}). The answer is the core's value; a failure is
// the core's error text, or the bridge's own for a refused call.
// `dashboard_events` {channel}: the page's channel for the core's signals,
// each sent as the JSON text of [name, data], and ["core.connected", bool]
// when the link to the core is lost or back (the dashboard logs in again to
// a core that restarts), and ["admin.answered", id] to every window once one
// of them answered an app's request. A channel whose page is gone is dropped at the next
// signal.
//
// An "admin.request" signal also asks for the window (`on_request`), since
// the user has a choice to make there.
//
// Threads: handle() is called on the shell's event loop and returns at once;
// the calls run in order on a worker of their own (a core call may take up
// to 15 s), the signals are read on another. Both end with the bridge.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "sorv-sdk/app.hpp"
#include "webshell/shell.hpp"

namespace sorv_dashboard {

// The core's admin methods the page uses, and no others.
inline constexpr std::string_view kPageMethods[] = {
    "host.get", "host.setName",
    "identity.list", "identity.get", "identity.create", "identity.update", "identity.export",
    "identity.contact.list", "identity.contact.import", "identity.contact.add",
    "identity.contact.request.send", "identity.contact.request.list",
    "identity.contact.request.accept", "identity.contact.request.decline",
    "identity.join.enable", "identity.join.disable",
    "app.pending", "app.approve", "app.deny", "app.list", "app.grantIdentity", "app.revokeIdentity",
    "app.setContacts", "app.getContacts", "app.remove",
    "admin.requests", "admin.response",
    "nearby.list", "nearby.contactRequest", "dht.status", "connection.list",
};

bool page_may_call(std::string_view method);

class PageBridge {
 public:
  // `admin` outlives the bridge.
  PageBridge(sdk::App& admin, std::function<void()> on_request);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // The shell's invoke handler for the two commands; false for any other.
  bool handle(webshell::Invocation& call);

 private:
  struct Job {
    std::string method;
    cbor::CborValue args;
    webshell::Reply reply;
  };
  void run_calls();
  void read_signals();
  void open_signals();
  void link_event(const sdk::AppEvent& e);
  void answered(const cbor::CborValue& id);
  void forward(const cbor::CborValue& signal);

  sdk::App& admin_;
  std::function<void()> on_request_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::vector<webshell::Channel> channels_;
  bool ending_ = false;
  std::optional<sdk::RpcStream> signals_;
  std::thread calls_;
  std::thread reader_;
};

}  // namespace sorv_dashboard
