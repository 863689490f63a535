// The page's side of the backend's methods for tests: a `rendered.db` with
// the backend's read schema, rows written into it the way the store's
// render handler writes them (or raw, for damaged ones), and calls on a
// page server whose answers are awaited, since most methods answer from a
// task of the shared runtime.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/read_schema.hpp"
#include "app/setup.hpp"
#include "document-store/render_sqlite.hpp"
#include "rendered_db.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/document_builders.hpp"
#include "sorv-testing/frames.hpp"
#include "transfer/methods.hpp"

namespace backend::testing {

using cbor::CborValue;

// Collects response frames by request id and lets a test wait for one. Its
// sinks share its record, so a signal that arrives after the box is gone
// (a subscription outliving the test) lands nowhere harmful.
class AnswerBox {
 public:
  sdk::ReplySink sink() {
    return sdk::make_reply_sink([s = s_](const CborValue& frame) {
      std::lock_guard lk(s->m);
      for (const char* kind : {"ack", "err", "fin", "sig"})
        if (const CborValue* id = frame.get(kind)) {
          if (auto n = id->as_u64()) s->frames[*n].push_back(frame);
        }
      s->cv.notify_all();
      return base::Status();
    });
  }
  // The first frame of request `id`, waiting up to `limit`.
  std::optional<CborValue> wait(uint64_t id, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait_for(id, [](const CborValue&) { return true; }, limit);
  }
  // The first frame of request `id` that `match` accepts, waiting up to
  // `limit`.
  template <typename Match>
  std::optional<CborValue> wait_for(uint64_t id, Match match, std::chrono::milliseconds limit) {
    std::unique_lock lk(s_->m);
    std::optional<CborValue> found;
    s_->cv.wait_for(lk, limit, [&] {
      for (const auto& f : s_->frames[id])
        if (match(f)) {
          found = f;
          return true;
        }
      return false;
    });
    return found;
  }
  // Every frame of request `id` so far.
  std::vector<CborValue> frames(uint64_t id) {
    std::lock_guard lk(s_->m);
    return s_->frames.count(id) ? s_->frames[id] : std::vector<CborValue>{};
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::map<uint64_t, std::vector<CborValue>> frames;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// One answer as the page sees it: the acknowledged value, or the error.
struct PageAnswer {
  std::optional<CborValue> value;
  int64_t code = 0;
  std::string message;

  bool ok() const { return value.has_value(); }
  std::string describe() const { return value ? value->debug() : std::to_string(code) + " " + message; }
};

class PageServer {
 public:
  PageServer() = default;
  // Calls on an existing server (a handle to the same tables).
  explicit PageServer(sdk::RpcServer server) : server_(std::move(server)) {}
  ~PageServer() { server_.close_session(session_); }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  sdk::RpcServer& server() { return server_; }
  AnswerBox& box() { return box_; }

  // Sends the frame without waiting; its id.
  uint64_t send(const std::string& op, std::optional<CborValue> args) {
    const uint64_t id = next_id_++;
    CborValue::Map m;
    m.emplace_back(CborValue::text("op"), CborValue::text(op));
    if (args) m.emplace_back(CborValue::text("args"), std::move(*args));
    m.emplace_back(CborValue::text("id"), CborValue::uinteger(id));
    server_.handle(CborValue::map(std::move(m)), box_.sink(), nullptr, session_);
    return id;
  }

  // The answer of request `id` (a failed test when none comes).
  PageAnswer answer(uint64_t id) {
    PageAnswer a;
    auto frame = box_.wait(id);
    EXPECT_TRUE(frame.has_value()) << "no answer to request " << id;
    if (!frame) return a;
    if (frame->get("ack")) {
      const CborValue* data = frame->get("data");
      a.value = data ? *data : CborValue::null();
    } else if (const CborValue* data = frame->get("data")) {
      if (auto c = data->get("code")) a.code = c->as_i64().value_or(0);
      if (auto m = data->get("msg"); m && m->as_text()) a.message = *m->as_text();
    }
    return a;
  }

  // Sends and waits.
  PageAnswer call(const std::string& op, std::optional<CborValue> args) { return answer(send(op, std::move(args))); }

  // How many frames request `id` got.
  size_t frame_count(uint64_t id) { return box_.frames(id).size(); }

 private:
  sdk::RpcServer server_;
  uint64_t session_ = server_.open_session();
  uint64_t next_id_ = 1;
  AnswerBox box_;
};

// A `rendered.db` with the backend's read schema, written like the store's
// render handler writes it.
class RenderedRows : public RenderedDb {
 public:
  RenderedRows() {
    sorv_test::CaptureStderr quiet;
    backend::ensure_read_schema(db());
  }

  // The document's row in the table of `type`, as the store renders it.
  void put(const std::string& type, const base::Bytes& hash, const CborValue& doc) {
    render_sqlite::RegisteredTables tables;
    tables.is_type = [](std::string_view) { return true; };
    tables.is_temporal_table = [](std::string_view) { return false; };
    render_sqlite::SqliteRenderer renderer(db(), tables);
    store::RenderRow row{store::RenderRow::Upsert{type, to_id(hash), domain::Document(*doc.as_map())}};
    auto r = renderer.render(std::span<const store::RenderRow>(&row, 1));
    ASSERT_TRUE(r.ok()) << r.error().text;
  }

  // A row whose content is the raw `content` text (damaged rows).
  void put_raw(const std::string& table, const base::Bytes& hash, const std::string& content) {
    exec("INSERT INTO " + table + " (hash, content) VALUES (x'" + base::to_hex(hash) + "', '" + content + "')");
  }

 private:
  static base::Id32 to_id(const base::Bytes& b) {
    base::Id32 id{};
    std::copy_n(b.begin(), std::min(b.size(), id.size()), id.begin());
    return id;
  }
};

// The backend's page methods as the boot registers them (the set-up's, then
// the transfer family's), over a store without a core and `rendered.db`.
class BackendPage {
 public:
  BackendPage() {
    auto opened = services::open_store_db(rows.dir().path(), base::SecretBytes<32>(base::Bytes(32, 0x11).data()), {},
                                          nullptr);
    EXPECT_TRUE(opened.ok()) << opened.error().text;
    if (opened.ok()) services = std::move(opened).value();
    sorv_test::CaptureStderr quiet;
    setup(page.server(), services, bus, rows.db(), std::make_shared<BlobStore>(), std::make_shared<SharedState>());
    transfer::register_methods(page.server(), transfer::MethodDeps{services, nullptr},
                               {"transfer.add", "peer.self", "peers.online", "transfer.list", "transfer.retry",
                                "transfer.cancel"});
  }

  RenderedRows rows;
  services::SharedServices services;
  std::shared_ptr<app_base::SignalBus> bus = std::make_shared<app_base::SignalBus>();
  PageServer page;
};

}  // namespace backend::testing
