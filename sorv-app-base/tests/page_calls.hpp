// The page's server as the app base's tests call it: one call at a time,
// waiting (within a bound) for its answer wherever it is sent from.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sorv-sdk/rpc_server.hpp"
#include "sorv-testing/deadlines.hpp"
#include "sorv-testing/frames.hpp"

namespace page_test {

using cbor::CborValue;
using sorv_test::payload;
using sorv_test::scaled;
using sorv_test::T;
using sorv_test::U;

// A page server whose answers a call waits for, wherever they are sent from.
class Page {
 public:
  struct Answer {
    std::optional<CborValue> ack;
    int64_t code = 0;
    std::string message;
    std::thread::id answered_on;
  };

  Answer call(const std::string& op, std::optional<CborValue> args) {
    std::unique_lock lk(m_);
    answer_.reset();
    CborValue::Map frame;
    frame.emplace_back(T("op"), T(op.c_str()));
    if (args) frame.emplace_back(T("args"), *args);
    frame.emplace_back(T("id"), U(next_id_++));
    lk.unlock();
    server.handle(CborValue::map(std::move(frame)), sink_, nullptr, session_);
    lk.lock();
    if (!cv_.wait_for(lk, scaled(std::chrono::seconds(30)), [&] { return answer_.has_value(); }))
      return Answer{std::nullopt, -1, "no answer in time", {}};
    return *answer_;
  }

  sdk::RpcServer server;

 private:
  sdk::ReplySink sink_ = sdk::make_reply_sink([this](const CborValue& frame) {
    Answer a;
    a.answered_on = std::this_thread::get_id();
    if (const CborValue* data = payload(frame, "ack")) {
      a.ack = *data;
    } else if (const CborValue* err = payload(frame, "err")) {
      if (const CborValue* code = err->get("code")) a.code = code->as_i64().value_or(0);
      if (const CborValue* msg = err->get("msg")) a.message = msg->as_text() ? *msg->as_text() : "";
    }
    std::lock_guard lk(m_);
    answer_ = std::move(a);
    cv_.notify_all();
    return base::Status();
  });
  uint64_t session_ = server.open_session();
  uint64_t next_id_ = 1;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;
};

}  // namespace page_test
