// A peer's whole pull of one tree through document.pull, page after page
// until the empty answer (arguments, session, the share-aware selection, the
// page rule, the answer value and its reply frame encoded as it goes to the
// peer), against reading the same rows with Persistence::log_of_root_since
// alone, one call per document. The tree: 1,000 documents (a root and
// ten children per document), 10 log entries each, 10,000 in all, every
// document shared with the viewer. The ratio of the two times is what
// serving costs over the bare reads.
// Then one page of the last 1,000 entries of trees of 1,000, 10,000 and
// 100,000 documents (one log entry each): a page's cost should not grow
// with the tree (goal: the three within 2x of each other; the ratio is
// printed at the end).
// The database lives on /dev/shm when it exists, so the figures measure the
// CPU cost of the layers rather than the disk.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "document-store/persistence.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "protocol.hpp"
#include "sorv-sdk/peer_key.hpp"

namespace {

using base::Bytes;
using base::Id32;
using cbor::CborValue;
using namespace sdk;

constexpr int kDocuments = 1000;
constexpr int kEntriesPerDocument = 10;

class StoreEngine final : public sorv_sync::Engine {
 public:
  explicit StoreEngine(store::Store s) : store_(std::move(s)) {}
  void peer_online(base::ByteView, std::shared_ptr<sorv_sync::PeerCaller>) override {}
  void peer_offline(const sdk::PeerKey&) override {}
  void spawn_pull(const sdk::PeerKey&) override {}
  const store::Store* store() const override { return &store_; }

 private:
  store::Store store_;
};

struct Tree {
  std::filesystem::path dir;
  std::shared_ptr<sqlite::SqlitePersistence> sql;
  std::vector<Id32> docs;
  Bytes owner = Bytes(32, 0x01);
  Bytes viewer = Bytes(32, 0x02);

  explicit Tree(int kDocuments = ::kDocuments, int kEntriesPerDocument = ::kEntriesPerDocument) {
    std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    dir = base / ("quorin-sync-pull-bench-" + std::to_string(::getpid()) + "-" + std::to_string(kDocuments));
    std::filesystem::create_directories(dir);
    Bytes k(32, 0x42);
    sql = *sqlite::SqlitePersistence::open_encrypted(dir / "ds.db", base::SecretBytes<32>(k.data()));
    CborValue::Map users;
    users.emplace_back(CborValue::text(base::to_hex(viewer)), CborValue::boolean(true));
    CborValue::Map share;
    share.emplace_back(CborValue::text("users"), CborValue::map(users));
    int64_t at = 1700000000000;
    for (int i = 0; i < kDocuments; ++i) {
      CborValue::Map m;
      m.emplace_back(CborValue::text("_type"), CborValue::text(i == 0 ? "topic" : "comment"));
      m.emplace_back(CborValue::text("uid"), CborValue::bytes(owner));
      m.emplace_back(CborValue::text("share"), CborValue::map(share));
      m.emplace_back(CborValue::text("n"), CborValue::integer(i));
      if (i > 0) m.emplace_back(CborValue::text("parent"), CborValue::bytes(base::ByteView(docs[(i - 1) / 10])));
      store::Document d{std::move(m)};
      const Id32 h = store::sha256(cbor::encode_to_vec(d.value()));
      (void)sql->put_document(h, store::StoredDocument{d, owner, std::nullopt});
      docs.push_back(h);
      for (int j = 0; j < kEntriesPerDocument; ++j) {
        store::LogEntry e;
        e.root = h;
        e.cbor = Bytes(120, static_cast<uint8_t>(j));
        // Every entry its own bytes, so its own hash: two alike would be
        // one entry, the second append ignored.
        e.cbor[0] = static_cast<uint8_t>(i);
        e.cbor[1] = static_cast<uint8_t>(i >> 8);
        e.cbor[2] = static_cast<uint8_t>(i >> 16);
        e.cbor[3] = static_cast<uint8_t>(j);
        e.hash = store::sha256(e.cbor);
        e.doc_type = i == 0 ? "topic" : "comment";
        e.time = at;
        e.received_at = at + (i * kEntriesPerDocument + j) / 3;  // a few receipts shared
        e.signed_ = std::vector<store::Signature>{
            store::Signature{owner, "ed25519", Bytes(64, 7), Bytes(32, 8), std::nullopt}};
        (void)sql->append_log(e);
      }
    }
  }
  ~Tree() {
    sql.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

CborValue pull_request(const Id32& root, uint64_t since, uint64_t id) {
  CborValue::Map req;
  req.emplace_back(CborValue::text("op"), CborValue::text("document.pull"));
  req.emplace_back(CborValue::text("args"),
                   CborValue::array({CborValue::bytes(base::ByteView(root)), CborValue::uinteger(since)}));
  req.emplace_back(CborValue::text("id"), CborValue::uinteger(id));
  return CborValue::map(std::move(req));
}

void BM_PullAllPages(benchmark::State& state) {
  Tree& t = tree();
  sorv_sync::protocol::Serving serving;
  serving.engine = std::make_shared<StoreEngine>(store::Store(t.sql));
  serving.peers = std::make_shared<sorv_sync::runner::SessionPeers>();
  serving.peers->peers[1] = sdk::Peer{t.owner, t.viewer, Bytes(32, 3), Bytes(32, 4), "quorin", true};
  serving.sync_log = [] { return false; };
  sdk::RpcServer server;
  // Inline here, so the loop measures the work rather than a task hand-off.
  server.register_method("document.pull", [&serving](sdk::MethodCall call, sdk::Reply reply) {
    sorv_sync::protocol::handle_pull(serving, std::move(call), std::move(reply));
  });
  const uint64_t session = server.open_session();
  std::optional<CborValue> answer;
  size_t bytes = 0;
  auto sink = sdk::make_reply_sink([&](const CborValue& frame) -> base::Status {
    bytes += cbor::encode_to_vec(frame).size();
    answer = frame;
    return {};
  });
  size_t entries = 0;
  size_t pages = 0;
  for (auto _ : state) {
    entries = 0;
    pages = 0;
    uint64_t since = 0;
    for (uint64_t id = 1;; ++id) {
      server.handle(pull_request(t.docs[0], since, id), sink, nullptr, session);
      const auto& list = *answer->get("data")->as_array();
      ++pages;
      if (list.empty()) break;
      entries += list.size();
      since = *list.back().get("receivedAt")->as_u64();
    }
    if (entries != size_t(kDocuments * kEntriesPerDocument)) state.SkipWithError("not every entry was answered");
  }
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_LogOfRootSinceAlone(benchmark::State& state) {
  Tree& t = tree();
  size_t entries = 0;
  for (auto _ : state) {
    entries = 0;
    for (const auto& d : t.docs) {
      auto rows = t.sql->log_of_root_since(d, 0);
      entries += rows->size();
      benchmark::DoNotOptimize(rows);
    }
  }
  state.counters["entries"] = static_cast<double>(entries);
}

std::map<int64_t, double>& page_times() {
  static std::map<int64_t, double> times;
  return times;
}

// One page from the middle of a tree of state.range(0) documents.
void BM_OnePage(benchmark::State& state) {
  const int documents = int(state.range(0));
  Tree t(documents, 1);
  sorv_sync::protocol::Serving serving;
  serving.engine = std::make_shared<StoreEngine>(store::Store(t.sql));
  serving.peers = std::make_shared<sorv_sync::runner::SessionPeers>();
  serving.peers->peers[1] = sdk::Peer{t.owner, t.viewer, Bytes(32, 3), Bytes(32, 4), "quorin", true};
  serving.sync_log = [] { return false; };
  sdk::RpcServer server;
  server.register_method("document.pull", [&serving](sdk::MethodCall call, sdk::Reply reply) {
    sorv_sync::protocol::handle_pull(serving, std::move(call), std::move(reply));
  });
  const uint64_t session = server.open_session();
  size_t items = 0;
  std::string refused;
  auto sink = sdk::make_reply_sink([&](const CborValue& frame) -> base::Status {
    const auto* data = frame.get("data");
    items = data && data->as_array() ? data->as_array()->size() : 0;
    if (frame.get("err")) refused = frame.debug();
    return {};
  });
  // From the received time of the entry 1,000 before the end (see Tree),
  // so every tree's page holds about the same 1,000 entries.
  const uint64_t since = uint64_t(1700000000000 + std::max(0, documents - 1000) / 3);
  uint64_t id = 0;
  for (auto _ : state) server.handle(pull_request(t.docs[0], since, ++id), sink, nullptr, session);
  if (!refused.empty()) return state.SkipWithError(("refused: " + refused).c_str());
  if (items == 0) return state.SkipWithError("an empty page");
  state.counters["items"] = static_cast<double>(items);
}

// Prints the largest page time over the smallest once the page runs are in.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_name.function_name == "BM_OnePage" && r.iterations > 0 && !r.error_occurred)
        page_times()[std::stoll(r.run_name.args)] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& t = page_times();
    if (t.size() < 2) return;
    double lo = t.begin()->second, hi = lo;
    for (const auto& [n, v] : t) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (lo > 0) std::printf("one page, largest tree's time over the smallest's: %.2fx (goal at most 2x)\n", hi / lo);
  }
};

BENCHMARK(BM_PullAllPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogOfRootSinceAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnePage)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
