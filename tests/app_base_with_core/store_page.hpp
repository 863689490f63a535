// A page's server over real services: one sorv-core for the whole test
// program and, per StorePage, a fresh state folder whose services log in to
// it (a keyed ds.db, signing and verifying through the core with an
// identity granted to the app), with the document and developer methods
// registered. Every request is answered by a task: call() waits for its
// answer, at most 10 s, and one ordered log keeps the signals the bus
// carried and the answers sent, so a test sees which came first.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "document-store/doc_cbor.hpp"
#include "sorv-app-base/debug_endpoints.hpp"
#include "sorv-app-base/ds_endpoints.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-testing/admin_client.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/cbor_builders.hpp"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/login_fixtures.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace store_page {

using base::Bytes;
using base::Id32;
using cbor::CborValue;
using namespace sorv_test;

// The core and its admin, started by the first test that needs them.
struct SharedCore {
  sorv_test::CoreProcess core{/*approve_all=*/true};
  std::unique_ptr<sorv_test::AdminClient> admin;
  Bytes uid;  // one identity, granted to every test's app
  std::string failure;

  SharedCore() {
    auto a = sorv_test::AdminClient::login(core.socket_path());
    if (!a.ok()) {
      failure = "admin login: " + a.error().display() + "\n" + core.output();
      return;
    }
    admin = std::move(a).value();
    auto id = admin->create_identity("tester");
    if (!id.ok()) {
      failure = "create identity: " + id.error().display();
      return;
    }
    uid = id->uid;
  }
  static SharedCore& get() {
    static SharedCore shared;
    return shared;
  }
};

// Write rules that let anyone edit, delete and add "comment" children.
inline CborValue open_rules() {
  const CborValue child = M({{"$create", T("any")}, {"$delete", T("any")}, {"*", T("any")}});
  return M({{"*", T("any")}, {"$delete", T("any")}, {"$child", M({{"comment", child}})}});
}

inline Id32 id_from(const CborValue& v) {
  Id32 id{};
  if (const Bytes* b = v.as_bytes(); b && b->size() == 32) std::copy(b->begin(), b->end(), id.begin());
  return id;
}

inline std::string hex(const Id32& id) { return store::to_hex(base::ByteView(id)); }

inline uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Returns once the wall clock has moved to a later millisecond, so two
// writes get different times and the log's time order is their order.
inline void next_ms() {
  const uint64_t start = now_ms();
  for (int i = 0; i < 10000 && now_ms() == start; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

struct Error {
  int64_t code = 0;
  std::string msg;
  bool operator==(const Error&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.code << " \"" << e.msg << "\""; }

class StorePage {
 public:
  StorePage() {
    SharedCore& shared = SharedCore::get();
    if (!shared.failure.empty()) {
      ADD_FAILURE() << shared.failure;
      return;
    }
    uid = shared.uid;
    auto vault = sorv_test::test_vault(dir.path() / "state", "Quorin");
    sorv_test::CaptureStderr quiet;  // the services' progress lines
    services::CoreAccess core_access{services::CoreAccess::Socket{shared.core.socket_path(), {"quorin"}, false}};
    auto started = services::start(core_access, dir.path() / "state", "Quorin", vault, {});
    if (!started.ok()) {
      ADD_FAILURE() << started.error().text;
      return;
    }
    services = std::move(started).value();
    auto granted = shared.admin->grant(services->app->app->app_id(), uid);
    if (!granted.ok()) ADD_FAILURE() << granted.error().display();
    bus->add_listener([this](const std::string& name, const CborValue::Array&) { log("signal " + name); });
    ds_endpoints::register_methods(server, services, bus);
    debug_endpoints::register_methods(server, services);
  }
  StorePage(const StorePage&) = delete;
  StorePage& operator=(const StorePage&) = delete;

  bool ready() const { return services != nullptr; }

  // Sends one request (without `args` when none are given) and waits for
  // its answer frame; null when none came.
  CborValue call(const std::string& op, std::optional<CborValue> args = std::nullopt) {
    return call_on(server, op, std::move(args), session_, next_id_++, [this] { log("answer"); });
  }

  // The same on any server: request `id` of `session`; `answered` runs as
  // the answer is sent.
  static CborValue call_on(
      sdk::RpcServer& server, const std::string& op, std::optional<CborValue> args, uint64_t session = 0,
      uint64_t id = 1, std::function<void()> answered = [] {}) {
    if (session == 0) session = server.open_session();
    CborValue::Map m;
    m.emplace_back(T("op"), T(op));
    if (args) m.emplace_back(T("args"), std::move(*args));
    m.emplace_back(T("id"), U(id));
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      std::optional<CborValue> frame;
    };
    auto slot = std::make_shared<Slot>();
    auto sink = sdk::make_reply_sink([slot, answered](const CborValue& frame) {
      answered();
      std::lock_guard lk(slot->m);
      slot->frame = frame;
      slot->cv.notify_all();
      return base::Status();
    });
    server.handle(CborValue::map(std::move(m)), sink, nullptr, session);
    std::unique_lock lk(slot->m);
    if (!slot->cv.wait_for(lk, std::chrono::seconds(10), [&] { return slot->frame.has_value(); })) {
      ADD_FAILURE() << op << ": no answer within 10 s";
      return CborValue::null();
    }
    return *slot->frame;
  }

  // The data of an ack; a failure (and null) for any other answer.
  CborValue ack(const std::string& op, std::optional<CborValue> args = std::nullopt) {
    CborValue f = call(op, std::move(args));
    if (!f.get("ack")) {
      ADD_FAILURE() << op << " answered " << f.debug();
      return CborValue::null();
    }
    return f.get("data") ? *f.get("data") : CborValue::null();
  }

  // {code, msg} of an error answer; code 0 for any other answer.
  Error error(const std::string& op, std::optional<CborValue> args = std::nullopt) {
    CborValue f = call(op, std::move(args));
    const CborValue* data = f.get("err") ? f.get("data") : nullptr;
    if (!data) return Error{0, f.debug()};
    const CborValue* code = data->get("code");
    const CborValue* msg = data->get("msg");
    return Error{code && code->as_i64() ? *code->as_i64() : -1, msg && msg->as_text() ? *msg->as_text() : ""};
  }

  // Adds a document through `document.add` and gives its hash.
  Id32 add(const std::string& type, CborValue doc) {
    return id_from(ack("document.add", A({B(uid), T(type), std::move(doc)})));
  }
  // A document with open write rules and the given extra fields.
  CborValue doc(std::vector<std::pair<std::string, CborValue>> fields) {
    fields.emplace_back("write", open_rules());
    return M(std::move(fields));
  }

  // Signals and answers in the order they happened.
  std::vector<std::string> events() {
    std::lock_guard lk(m_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lk(m_);
    events_.clear();
  }

  sorv_test::TempDir dir;
  services::SharedServices services;
  std::shared_ptr<app_base::SignalBus> bus = std::make_shared<app_base::SignalBus>();
  sdk::RpcServer server;
  Bytes uid;

 private:
  void log(std::string line) {
    std::lock_guard lk(m_);
    events_.push_back(std::move(line));
  }

  uint64_t session_ = server.open_session();
  uint64_t next_id_ = 1;
  std::mutex m_;
  std::vector<std::string> events_;
};

}  // namespace store_page
