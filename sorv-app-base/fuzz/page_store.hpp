// What the page-documents fuzz target and its seed program share: the
// page's server with the document, schema and developer methods registered
// over a real store on SQLite (the inject target's types, its fixed-key
// signer and verifier), and the run of calls an input encodes.
//
// An input is a CBOR array of calls, each [method: text, args]. A top-level
// argument of 32 zero bytes, or such a value in a map argument (a filter's
// `hash`, a listing's `parent`), stands for the last hash an answer gave, so a
// run can add a document and then read, edit, save, delete, restore and
// inspect it (a hash is over the document and its time, which no input can
// know). `debug.ds.export_plain` is never called: it writes a file wherever
// its argument says.
//
// The store lives for the whole process, in memory-backed /dev/shm where
// there is one; its database is plain SQLite, as the cipher under it is not
// what the methods read. Calls answer from the shared runtime's workers;
// each call is waited for before the next.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

#include "base/cbor.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "fixed_key.hpp"
#include "sorv-app-base/debug_endpoints.hpp"
#include "sorv-app-base/ds_endpoints.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace page_fuzz {

using cbor::CborValue;

// Bounds of one input, so a run stays short.
constexpr size_t kMaxInput = 8192;
constexpr size_t kMaxCalls = 12;
constexpr const char* kNeverCalled = "debug.ds.export_plain";

class PageStore {
 public:
  // How one call was answered.
  struct Answer {
    std::optional<CborValue> ack;
    int64_t code = 0;
    std::string message;
  };

  explicit PageStore(const std::string& name) {
    std::error_code ec;
    const bool shm = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
    dir_ = (shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
           (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_);
    auto opened = sqlite::SqlitePersistence::open(dir_ / "ds.db");
    if (!opened.ok()) {
      std::fprintf(stderr, "cannot open the store: %s\n", opened.error().text().c_str());
      std::abort();
    }
    services_->persistence = opened.value();
    services_->store = std::make_shared<store::Store>(opened.value());
    services_->store->with_signer(std::make_shared<inject_fuzz::FixedKeySigner>());
    services_->store->with_verifier(std::make_shared<inject_fuzz::FixedKeyVerifier>());
    inject_fuzz::register_types(*services_->store);
    ds_endpoints::register_methods(server_, services_, bus_);
    debug_endpoints::register_schema_methods(server_, services_->store);
    debug_endpoints::register_methods(server_, services_);
    session_ = server_.open_session();
  }
  ~PageStore() {
    services_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PageStore(const PageStore&) = delete;
  PageStore& operator=(const PageStore&) = delete;

  // One call, waited for; the answer's hash, if it is one, becomes the last.
  Answer call(const std::string& method, CborValue args) {
    if (method == kNeverCalled) return {};
    if (CborValue::Array* a = args.as_array())
      for (CborValue& v : *a) {
        stand_in(v);
        if (CborValue::Map* m = v.as_map())
          for (auto& [key, value] : *m) stand_in(value);
      }
    CborValue::Map frame;
    frame.emplace_back(CborValue::text("op"), CborValue::text(method));
    frame.emplace_back(CborValue::text("args"), std::move(args));
    frame.emplace_back(CborValue::text("id"), CborValue::uinteger(++next_id_));
    {
      std::lock_guard lk(m_);
      answer_.reset();
    }
    server_.handle(CborValue::map(std::move(frame)), sink_, nullptr, session_);
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return answer_.has_value(); });
    Answer a = std::move(*answer_);
    if (a.ack)
      if (const base::Bytes* b = a.ack->as_bytes(); b && b->size() == 32) last_ = *b;
    return a;
  }

  // Every call of an input; false when it is no array of calls.
  bool run(const CborValue& calls) {
    const CborValue::Array* list = calls.as_array();
    if (!list) return false;
    last_.reset();
    size_t n = 0;
    for (const CborValue& c : *list) {
      if (++n > kMaxCalls) break;
      const CborValue::Array* call_value = c.as_array();
      if (!call_value || call_value->empty()) continue;
      const std::string* method = (*call_value)[0].as_text();
      if (!method) continue;
      (void)call(*method, call_value->size() > 1 ? (*call_value)[1] : CborValue::array({}));
    }
    return true;
  }

 private:
  void stand_in(CborValue& v) const {
    if (const base::Bytes* b = v.as_bytes(); b && last_ && b->size() == 32 && *b == base::Bytes(32, 0))
      v = CborValue::bytes(*last_);
  }

  std::filesystem::path dir_;
  services::SharedServices services_ = std::make_shared<services::Services>();
  std::shared_ptr<app_base::SignalBus> bus_ = std::make_shared<app_base::SignalBus>();
  sdk::RpcServer server_;
  uint64_t session_ = 0;
  uint64_t next_id_ = 0;
  std::optional<base::Bytes> last_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
  sdk::ReplySink sink_ = sdk::make_reply_sink([this](const CborValue& frame) {
    Answer a;
    if (const CborValue* data = frame.get("data"); data && frame.get("ack")) {
      a.ack = *data;
    } else if (data) {
      if (const CborValue* code = data->get("code")) a.code = code->as_i64().value_or(0);
      if (const CborValue* msg = data->get("msg"); msg && msg->as_text()) a.message = *msg->as_text();
    }
    std::lock_guard lk(m_);
    answer_ = std::move(a);
    cv_.notify_all();
    return base::Status();
  });
};

}  // namespace page_fuzz
