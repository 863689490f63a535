// A store over a keyed ds.db with the forum types registered and the store
// tests' signer, recording the rows it renders into a keyed rendered.db that has the backend's
// read schema; builders of follows, posts and comments; direct writes of
// rendered rows for what the store would never render. ForumMethods adds a
// page server for the forum methods, a call that waits for the one answer,
// and the signals the bus carried.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "document-store/doc_cbor.hpp"
#include "document-store/render_sqlite.hpp"
#include "document-store/schema_answers.hpp"
#include "forums/keys.hpp"
#include "forums/methods.hpp"
#include "forums/statements/schema.hpp"
#include "forums/types.hpp"
#include "app/read_schema.hpp"
#include "rendered_db.hpp"
#include "sorv-testing/frames.hpp"
#include "sorv-testing/store_support.hpp"

namespace forums::testing {

using base::Bytes;
using base::Id32;
using cbor::CborValue;
using namespace sorv_test;
using Fields = std::vector<std::pair<std::string, CborValue>>;

inline const Id32& license() { return store::license_v1(); }
inline Id32 other_license() { return Id(0x4c); }

class ForumFixture : public sorv_test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    for (auto decl : {forum_post_schema(), forum_comment_schema(), forum_follow_schema(),
                      statements::forum_statement_schema()})
      ASSERT_TRUE(store_.register_schema(decl, {}).ok()) << decl.type;
    backend::ensure_read_schema(rendered_.db());
    auto renderer = std::make_shared<render_sqlite::SqliteRenderer>(
        rendered_.db(), render_sqlite::RegisteredTables::of_store(store_));
    store_.with_render_handler([renderer, log = render_.handler()](std::span<const store::RenderRow> rows) {
      (void)log(rows);
      return renderer->render(rows);
    });
  }

  static Bytes user(uint8_t fill) { return sorv_test::uid_of(fill); }

  // A document of `type` by `author` with the type's own write rules.
  // A later field of the same name replaces an earlier one.
  store::StoreResult<Id32> create(const std::string& type, uint8_t author, Fields fields, CborValue share) {
    Fields all{{"uid", B(user(author))}};
    for (auto& f : fields) {
      auto same = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.first == f.first; });
      if (same != all.end()) same->second = std::move(f.second);
      else all.push_back(std::move(f));
    }
    all.emplace_back("share", std::move(share));
    all.emplace_back("write", store::write_rules_to_value(*store_.schema(type)));
    return store_.create(type, D(std::move(all)), user(author));
  }
  Id32 must(store::StoreResult<Id32> r) {
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : Id32{};
  }

  Id32 post(const Id32& forum, Fields extra = {}, const Id32& lic = license(), uint8_t author = 1) {
    Fields f{{"forum", BI(forum)}, {"license", BI(lic)}, {"title", T("post " + std::to_string(++posts_))}};
    for (auto& e : extra) f.push_back(std::move(e));
    return must(create("forumPost", author, std::move(f), public_share()));
  }
  Id32 comment(const Id32& forum, const Id32& on, Fields extra = {}, const Id32& lic = license(), uint8_t author = 1) {
    Fields f{{"forum", BI(forum)}, {"license", BI(lic)}, {"post", BI(on)}, {"body", T("comment")}};
    for (auto& e : extra) f.push_back(std::move(e));
    return must(create("forumComment", author, std::move(f), public_share()));
  }
  Id32 follow(uint8_t author, const Id32& forum, Fields extra = {}, const Id32& lic = license()) {
    Fields f{{"forum", BI(forum)}, {"title", T("Forum")}, {"license", BI(lic)}};
    for (auto& e : extra) f.push_back(std::move(e));
    return must(create("forumFollow", author, std::move(f), M({{"self", Bool(true)}})));
  }

  // Writes a row straight into a rendered table.
  void put_row(const std::string& table, const Bytes& hash, const std::string& content) {
    rendered_.exec("INSERT INTO " + table + " (hash, content) VALUES (x'" + store::to_hex(hash) + "', '" + content +
                   "')");
  }
  void delete_row(const std::string& table, const Id32& hash) {
    rendered_.exec("DELETE FROM " + table + " WHERE hash = x'" + store::to_hex(base::ByteView(hash)) + "'");
  }

  backend::testing::RenderedDb rendered_;
  int posts_ = 0;
};

// The forum methods over the fixture's store and rendered.db; a test
// registers the methods it calls.
class ForumMethods : public ForumFixture {
 protected:
  void SetUp() override {
    ForumFixture::SetUp();
    bus_->add_listener([this](const std::string& name, const CborValue::Array& args) {
      std::lock_guard lk(mu_);
      signals_.push_back(wire(CborValue::array([&] {
        CborValue::Array a{T(name)};
        a.insert(a.end(), args.begin(), args.end());
        return a;
      }())));
    });
    services_->store = std::make_shared<store::Store>(store_);
  }

  MethodDeps deps() { return MethodDeps{services_, rendered_.db(), bus_}; }

  // One call; the one frame it is answered with (waits for the task).
  CborValue call(const std::string& op, CborValue args) {
    using namespace std::chrono_literals;
    sorv_test::RecordingSink out;
    server_.handle(M({{"op", T(op)}, {"args", std::move(args)}, {"id", U(9)}}), out.sink(), nullptr, session_);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (out.frames().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    auto frames = out.frames();
    EXPECT_EQ(frames.size(), 1u) << op;
    return frames.empty() ? CborValue() : frames[0];
  }
  // The data of an acknowledgement.
  static CborValue data(const CborValue& frame) {
    const CborValue* d = frame.get("data");
    EXPECT_TRUE(frame.get("ack")) << frame.debug();
    return d ? *d : CborValue();
  }
  // The frame of a refusal, as the wire carries it.
  static std::string refusal(int code, const std::string& text) {
    return wire(M({{"err", U(9)}, {"data", M({{"code", I(code)}, {"msg", T(text)}})}}));
  }
  // The signals emitted since the last take, each as the wire array
  // [name, args...].
  std::vector<std::string> take_signals() {
    std::lock_guard lk(mu_);
    return std::exchange(signals_, {});
  }

  std::shared_ptr<app_base::SignalBus> bus_ = std::make_shared<app_base::SignalBus>();
  services::SharedServices services_ = std::make_shared<services::Services>();
  sdk::RpcServer server_;
  uint64_t session_ = server_.open_session();
  std::mutex mu_;
  std::vector<std::string> signals_;
};

inline const std::string kPeerNotify = wire(A({T("peer.notify")}));

}  // namespace forums::testing
