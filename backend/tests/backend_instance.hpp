// One backend instance on the fake core hub, as the boot builds it: its own
// store signed and checked through its instance of the hub, its read
// tables, its blob store in its own folder, its bus and page server with
// the backend's methods, and (once started) sync and file transfers through
// the transfer service, the forum sync included.
// Tests choose the roots it pulls and may make its render handler refuse
// chosen documents.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/setup.hpp"
#include "base/hex.hpp"
#include "document-store/render_sqlite.hpp"
#include "forums/sync.hpp"
#include "lending/lent_store.hpp"
#include "page_server.hpp"
#include "sorv-app-base/sync_signals.hpp"
#include "sorv-sync/engine.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/cbor_builders.hpp"
#include "sorv-testing/core_hub.hpp"
#include "sorv-testing/store_log.hpp"
#include "sync/pull_finished.hpp"
#include "sync/pull_roots.hpp"
#include "sync/start.hpp"
#include "transfer/methods.hpp"
#include "transfer/service.hpp"
#include "sorv-sync/core_signer.hpp"

namespace backend::testing {

using namespace std::chrono_literals;
using base::Bytes;
using base::Id32;
using cbor::CborValue;
using sorv_test::CoreHub;
using sorv_test::HubIdentity;

// One instance of the backend on the hub: `id` is its user.
class Instance {
 public:
  Instance(CoreHub& hub, size_t index, HubIdentity id) : hub_(hub), index_(index), id_(std::move(id)) {
    auto opened = sqlite::SqlitePersistence::open_encrypted(rendered_.dir().path() / "ds.db",
                                                            base::SecretBytes<32>(Bytes(32, 0x21).data()));
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    services_ = std::make_shared<services::Services>();
    services_->persistence = opened.value();
    services_->app = hub.app(index);
    auto store = std::make_shared<store::Store>(opened.value());
    auto renderer = std::make_shared<render_sqlite::SqliteRenderer>(rendered_.db(),
                                                                    render_sqlite::RegisteredTables::of_store(*store));
    store->with_signer(std::make_shared<sorv_sync::CoreSigner>(hub.app(index)))
        .with_verifier(std::make_shared<sorv_sync::CoreVerifier>(hub.app(index)))
        .with_render_handler([this, renderer](std::span<const store::RenderRow> rows) -> base::Status {
          for (const auto& r : rows)
            if (const auto* u = r.as_upsert(); u && refused(u->hash)) return base::err("disk full");
          return renderer->render(rows);
        });
    services_->store = std::move(store);
    bus_->add_listener([this](const std::string& name, const CborValue::Array& args) {
      const bool recorded = name.rfind("sync.", 0) == 0 || name == "peer.notify" || name.rfind("download.", 0) == 0 ||
                            name == "upload.progress" || name == "peer.online" || name == "peer.offline";
      if (!recorded) return;
      std::lock_guard lk(lock_);
      signals_.push_back({name, args});
      cv_.notify_all();
    });
    auto files = filecrypt::FileStore::open(rendered_.dir().path() / "files",
                                            base::SecretBytes<32>(Bytes(32, static_cast<uint8_t>(0x40 + index)).data()));
    EXPECT_TRUE(files.ok()) << files.error().text;
    if (files.ok()) blobs_ = std::make_shared<BlobStore>(files.value());
    sorv_test::CaptureStderr quiet;
    app_base::sync::register_methods(page_.server(), *bus_);
    setup(page_.server(), services_, bus_, rendered_.db(), blobs_, shared_);
  }

  // Sync as the boot starts it, with the roots the test names. With
  // `follow_pulls`, a pull that stored something runs the follow-up the boot
  // wires, whose attachment scan runs once the service is in the slot.
  void start_sync(bool follow_pulls = false) {
    std::function<void(bool)> follow;
    if (follow_pulls) follow = pulls::invite_signal_closure({rendered_.db(), services_, bus_, slot_, shared_});
    pulls::SyncSetup s;
    s.pull_roots = [this](base::ByteView uid) {
      EXPECT_EQ(Bytes(uid.begin(), uid.end()), id_.uid);
      std::lock_guard lk(lock_);
      return roots_;
    };
    if (backend_roots_) s.pull_roots = pulls::pull_roots_callback(rendered_.db(), shared_);
    s.pull_finished = [this, follow](bool changed) {
      {
        std::lock_guard lk(lock_);
        runs_.push_back(changed);
        cv_.notify_all();
      }
      if (follow) follow(changed);
    };
    s.progress = progress_;
    s.runtime = &runtime_;
    forum_peers_ = forums::ForumPeers::create(services_->store, progress_, &runtime_);
    bus_->add_listener(forums::trigger_sync_listener(forum_peers_));
    s.forum_peers = forum_peers_;
    services_->state_dir = rendered_.dir().path();
    lent_ = lending::remove_partial_uploads(*services_, shared_);
    s.lent = lent_;
    started_.service = std::make_shared<transfer::TransferService>(bus_, blobs_);
    auto started = pulls::start_sync(services_, bus_, started_.service, std::move(s));
    ASSERT_TRUE(started.ok()) << started.error().text;
    started_.runner = std::move(started).value();
    auto worker = started_.service->start_worker();
    ASSERT_TRUE(worker.ok()) << worker.error().text;
    if (follow_pulls) slot_->set(started_.service);
    transfer::register_methods(page_.server(), transfer::MethodDeps{services_, started_.service},
                               {"transfer.add", "peers.online", "transfer.list", "transfer.retry", "transfer.cancel"});
  }
  void stop() {
    if (started_.runner) started_.runner->stop();
  }

  const Bytes& uid() const { return id_.uid; }
  store::Store& store() { return *services_->store; }
  sqlite::SqlitePersistence& db() { return *services_->persistence; }
  app_base::SignalBus& bus() { return *bus_; }
  PageServer& page() { return page_; }
  const std::shared_ptr<sorv_sync::MemoryProgress>& progress() const { return progress_; }
  const std::shared_ptr<forums::ForumPeers>& forum_peers() const { return forum_peers_; }
  const services::SharedServices& services() const { return services_; }
  const services::RenderedDb& rendered() { return rendered_.db(); }
  BlobStore& blobs() { return *blobs_; }
  const std::filesystem::path& folder() { return rendered_.dir().path(); }
  const std::shared_ptr<transfer::TransferService>& transfer() const { return started_.service; }
  const std::shared_ptr<SharedState>& shared() const { return shared_; }
  const std::shared_ptr<lending::LentStore>& lent() const { return lent_; }
  std::optional<sdk::RpcServer> peer_server() const {
    return started_.runner ? started_.runner->peer_server() : std::nullopt;
  }
  std::shared_ptr<sorv_sync::SyncEngine> engine() const {
    return started_.runner ? started_.runner->engine() : nullptr;
  }

  // Sync pulls the roots the backend keeps (its read tables and the user's
  // settings), as the boot wires it, instead of the ones the test names;
  // call before start_sync.
  void pull_the_backends_roots() {
    backend_roots_ = true;
    shared_->host_get = [hid = hub_.hid(index_)] { return base::Result<CborValue>(sorv_test::M({{"hid", sorv_test::B(hid)}})); };
  }
  void pull(std::vector<Id32> roots) {
    std::lock_guard lk(lock_);
    roots_ = std::move(roots);
  }
  void refuse(const Id32& hash) {
    std::lock_guard lk(lock_);
    refused_.insert(hash);
  }
  bool refused(const Id32& hash) {
    std::lock_guard lk(lock_);
    return refused_.count(hash) > 0;
  }

  Id32 create(const std::string& type, CborValue doc, const Bytes& luid) {
    auto d = store::Document::from_value(std::move(doc));
    EXPECT_TRUE(d.ok());
    auto h = store().create(type, std::move(d).value(), luid);
    EXPECT_TRUE(h.ok()) << type << ": " << (h.ok() ? "" : h.error().text());
    return h.ok() ? *h : Id32{};
  }

  // The edit-log hashes of every document of the tree, as a set.
  std::set<std::string> tree_hashes(const Id32& root) {
    std::set<std::string> out;
    std::vector<Id32> members{root};
    auto children = db().query(store::Filter::eq({}, "parent", CborValue::bytes(root)));
    if (children.ok())
      for (const auto& c : *children) members.push_back(c.first);
    for (const auto& m : members)
      for (const auto& e : sorv_test::envelopes_of(db(), m)) out.insert(base::to_hex(e.hash));
    return out;
  }

  size_t runs() {
    std::lock_guard lk(lock_);
    return runs_.size();
  }
  bool wait_runs(size_t n, std::chrono::milliseconds limit = 300s) {
    std::unique_lock lk(lock_);
    return cv_.wait_for(lk, limit, [&] { return runs_.size() >= n; });
  }
  // Waits up to `limit` until `count` signals of `name` came whose first
  // argument `match` accepts.
  template <typename Match>
  bool wait_signal(const std::string& name, Match match, size_t count = 1, std::chrono::milliseconds limit = 300s) {
    std::unique_lock lk(lock_);
    return cv_.wait_for(lk, limit, [&] {
      size_t n = 0;
      for (const auto& [sn, args] : signals_)
        if (sn == name && !args.empty() && match(args.front())) ++n;
      return n >= count;
    });
  }
  // The arguments of every signal of `name` so far.
  std::vector<CborValue::Array> signals(const std::string& name) {
    std::lock_guard lk(lock_);
    std::vector<CborValue::Array> out;
    for (const auto& [n, a] : signals_)
      if (n == name) out.push_back(a);
    return out;
  }

 private:
  CoreHub& hub_;
  size_t index_;
  HubIdentity id_;
  RenderedDb rendered_;
  services::SharedServices services_;
  std::shared_ptr<app_base::SignalBus> bus_ = std::make_shared<app_base::SignalBus>();
  PageServer page_;
  std::shared_ptr<BlobStore> blobs_ = std::make_shared<BlobStore>();
  std::shared_ptr<SharedState> shared_ = std::make_shared<SharedState>();
  std::shared_ptr<TransferSlot> slot_ = std::make_shared<TransferSlot>();
  std::shared_ptr<lending::LentStore> lent_;
  std::shared_ptr<sorv_sync::MemoryProgress> progress_ = std::make_shared<sorv_sync::MemoryProgress>();
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Id32> roots_;
  bool backend_roots_ = false;
  std::set<Id32> refused_;
  std::vector<bool> runs_;
  std::vector<std::pair<std::string, CborValue::Array>> signals_;
  struct Started {
    std::shared_ptr<transfer::TransferService> service;
    std::shared_ptr<app_base::sync::Runner> runner;
  };
  Started started_;
  std::shared_ptr<forums::ForumPeers> forum_peers_;
  // Last: its tasks drain first, while what they call still lives.
  base::Runtime runtime_{base::Runtime::Options{2, 16, std::chrono::seconds(10)}};
};

}  // namespace backend::testing
