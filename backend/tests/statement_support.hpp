// The statement methods on the forum methods' page server, with a scripted
// core that answers `identity.list`, a log of what the page sees in order
// (signals and answers), and statements written straight into the rendered
// table with the times a test chooses.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forum_support.hpp"
#include "sorv-testing/scripted_core.hpp"

namespace forums::testing {

// What one call was answered with.
struct Answered {
  std::optional<CborValue> value;  // the acknowledged data
  int64_t code = 0;
  std::string message;
  bool ok() const { return value.has_value(); }
  std::string describe() const { return value ? value->debug() : std::to_string(code) + " " + message; }
};

class StatementFixture : public ForumMethods {
 protected:
  void SetUp() override {
    ForumMethods::SetUp();
    services_->app = core_.link;
    core_.set("identity.list", A({}));
    bus_->add_listener([this](const std::string& name, const CborValue::Array&) { note(name); });
    register_methods(server_, deps(), {"forum.react", "forum.statements", "forum.notes"});
  }

  // One call, waiting for its answer, which is logged after the signals
  // emitted before it.
  Answered ask(const std::string& op, CborValue args) {
    const uint64_t id = ++next_id_;
    auto sink = sdk::make_reply_sink([this, id](const CborValue& frame) {
      std::lock_guard lk(log_mu_);
      if (const CborValue* n = frame.get("ack"); n && n->as_u64() == id) answers_[id] = frame;
      if (const CborValue* n = frame.get("err"); n && n->as_u64() == id) answers_[id] = frame;
      events_.push_back("answer");
      cv_.notify_all();
      return base::Status();
    });
    server_.handle(M({{"op", T(op)}, {"args", std::move(args)}, {"id", U(id)}}), sink, nullptr, session_);
    std::unique_lock lk(log_mu_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return answers_.count(id) > 0; });
    Answered a;
    EXPECT_TRUE(answers_.count(id)) << "no answer to " << op;
    if (!answers_.count(id)) return a;
    const CborValue& frame = answers_[id];
    const CborValue* data = frame.get("data");
    if (frame.get("ack")) {
      a.value = data ? *data : CborValue::null();
    } else if (data) {
      if (const CborValue* c = data->get("code")) a.code = c->as_i64().value_or(0);
      if (const CborValue* m = data->get("msg"); m && m->as_text()) a.message = *m->as_text();
    }
    return a;
  }

  // The page's view so far: "peer.notify" and the like for signals,
  // "answer" for each answer; taken and cleared.
  std::vector<std::string> take_events() {
    std::lock_guard lk(log_mu_);
    return std::exchange(events_, {});
  }

  // The identities the core lists: the user's own, then contacts.
  void identities(const std::vector<uint8_t>& own, const std::vector<uint8_t>& contacts) {
    CborValue::Array list;
    for (uint8_t u : own) list.push_back(M({{"uid", B(user(u))}, {"privkey", Bool(true)}}));
    for (uint8_t u : contacts) list.push_back(M({{"uid", B(user(u))}}));
    core_.set("identity.list", CborValue::array(std::move(list)));
  }

  // The JSON of a byte string as rendered content holds it.
  static std::string buf(const Bytes& b) { return "{\"__buf\":\"" + store::to_hex(b) + "\"}"; }
  static std::string buf(const Id32& id) { return buf(Bytes(id.begin(), id.end())); }

  // Writes a statement row of `author` with `fields` (JSON members after
  // the ones every statement has), its hash Id(`tag`).
  Id32 put_statement(uint8_t tag, uint8_t author, const Id32& forum, const std::string& kind,
                     const std::string& subject_type, const Id32& subject, const std::string& fields) {
    const Id32 hash = Id(tag);
    std::string json = "{\"uid\":" + buf(user(author)) + ",\"forum\":" + buf(forum) + ",\"kind\":\"" + kind +
                       "\",\"subjectType\":\"" + subject_type + "\",\"subject\":" + buf(subject);
    if (!fields.empty()) json += "," + fields;
    json += "}";
    put_row("forumStatement", Bytes(hash.begin(), hash.end()), json);
    return hash;
  }

  sorv_test::ScriptedCore core_;

 private:
  void note(const std::string& name) {
    std::lock_guard lk(log_mu_);
    events_.push_back(name);
  }

  std::mutex log_mu_;
  std::condition_variable cv_;
  std::map<uint64_t, CborValue> answers_;
  std::vector<std::string> events_;
  uint64_t next_id_ = 0;
};

}  // namespace forums::testing
