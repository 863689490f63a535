// A logged-in App whose core is scripted: the far end of a socket pair
// plays the core (FakeCore) and a thread answers each request from the
// answers the test set, by op. The latest answer set for an op is used; an
// op without one is acknowledged with null.
//
// Thread safety: set, fail and push may be called from any thread while
// the serving thread answers.
#pragma once

#include <sys/socket.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "sorv-sdk/app.hpp"
#include "sorv-testing/fake_core.hpp"

namespace sorv_test {

class ScriptedCore {
 public:
  ScriptedCore() {
    auto [app_fd, core_fd] = socket_pair();
    sdk::ConnectOptions options;
    options.credential = standalone_credential(0x42);
    options.protocols = {"quorin"};
    auto pending = std::async(std::launch::async, [fd = std::move(app_fd), options]() mutable {
      return sdk::App::connect(std::move(fd), "quorin", options, std::nullopt);
    });
    core_ = std::make_unique<FakeCore>(std::move(core_fd));
    core_->read_hello();
    core_->send_hello();
    core_->read_auth();
    core_->send(core_->answer("approved"));
    core_->send(FakeCore::ready());
    auto app = pending.get();
    EXPECT_TRUE(app.ok()) << app.error().display();
    EXPECT_TRUE(core_->read().has_value());  // {ready: true}
    link->app = std::move(app).value();
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedCore() {
    link->app.reset();  // shuts the link down; the serving thread sees the end
    thread_.join();
  }
  ScriptedCore(const ScriptedCore&) = delete;
  ScriptedCore& operator=(const ScriptedCore&) = delete;

  // Acknowledges `op` with `answer` from now on.
  void set(const std::string& op, sdk::CborValue answer) {
    std::lock_guard lk(m_);
    answers_[op] = std::move(answer);
  }
  // Refuses `op` with {code, msg} from now on.
  void fail(const std::string& op, int64_t code, std::string msg) {
    std::lock_guard lk(m_);
    answers_[op] = Refusal{code, std::move(msg)};
  }
  // How many requests of `op` arrived.
  int calls(const std::string& op) {
    std::lock_guard lk(m_);
    return calls_[op];
  }
  void push(const sdk::CborValue& message) { core_->send(message); }
  // The core's end of the link goes away.
  void hang_up() { ::shutdown(core_->fd(), SHUT_RDWR); }

  sdk::AppHandle link = std::make_shared<sdk::AppSlot>();

 private:
  struct Refusal {
    int64_t code;
    std::string msg;
  };

  void serve() {
    while (auto frame = core_->read()) {
      const auto* op = frame->get("op");
      const auto* id = frame->get("id");
      if (!op || !op->as_text() || !id) continue;
      std::variant<sdk::CborValue, Refusal> answer;
      {
        std::lock_guard lk(m_);
        ++calls_[*op->as_text()];
        answer = answers_[*op->as_text()];
      }
      if (const auto* r = std::get_if<Refusal>(&answer))
        core_->send(M({{"err", *id}, {"data", M({{"code", sdk::CborValue::integer(r->code)}, {"msg", T(r->msg)}})}}));
      else
        core_->send(M({{"ack", *id}, {"data", std::get<sdk::CborValue>(answer)}}));
    }
  }

  std::unique_ptr<FakeCore> core_;
  std::mutex m_;
  std::map<std::string, std::variant<sdk::CborValue, Refusal>> answers_;
  std::map<std::string, int> calls_;
  std::thread thread_;
};

}  // namespace sorv_test
