// What the page's `document.add` costs on top of the store's own create:
// the request goes through RpcServer::handle, is read by position, runs as
// a detached task on the shared runtime, emits "peer.notify" and answers
// through a sink that encodes the frame. Against the floor: Store::create
// of the same document on the same keyed ds.db. The signer costs nothing,
// so the comparison is of the method's overhead, not of the core.
// Ratio: DocumentAddRpc time / StoreCreate time.
#include <benchmark/benchmark.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unistd.h>

#include "base/cbor.hpp"
#include "document-store/sqlite.hpp"
#include "sorv-app-base/ds_endpoints.hpp"

namespace {

using cbor::CborValue;

class FreeSigner final : public store::Signer {
 public:
  base::Expected<store::Signature, std::string> sign(base::ByteView uid, const base::Id32&, base::ByteView) override {
    return store::Signature{base::Bytes(uid.begin(), uid.end()), "ed25519", base::Bytes(64, 0x5a), {}, {}};
  }
};

const base::Bytes kUid(32, 0x11);

// One keyed ds.db in a temporary folder, shared by both benchmarks.
struct Bench {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("document-add-bench-" + std::to_string(::getpid()));
  services::SharedServices services = std::make_shared<services::Services>();
  std::shared_ptr<app_base::SignalBus> bus = std::make_shared<app_base::SignalBus>();
  sdk::RpcServer server;
  uint64_t session = 0;
  uint64_t counter = 0;

  Bench() {
    std::filesystem::create_directories(dir);
    const std::array<uint8_t, 32> key{7};
    auto opened = sqlite::SqlitePersistence::open_encrypted(dir / "ds.db", base::SecretBytes<32>(key.data()));
    if (!opened.ok()) std::abort();
    services->persistence = *opened;
    services->store = std::make_shared<store::Store>(*opened);
    services->store->with_signer(std::make_shared<FreeSigner>());
    ds_endpoints::register_methods(server, services, bus);
    session = server.open_session();
  }
  ~Bench() {
    services.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A document that differs from every earlier one, so each one is new.
  CborValue doc() {
    CborValue::Map m;
    m.emplace_back(CborValue::text("uid"), CborValue::bytes(kUid));
    m.emplace_back(CborValue::text("title"), CborValue::text("a comment of ordinary length"));
    m.emplace_back(CborValue::text("n"), CborValue::uinteger(++counter));
    return CborValue::map(std::move(m));
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void StoreCreate(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    auto doc = store::Document::from_value(b.doc());
    auto hash = b.services->store->create("comment", std::move(doc).value(), kUid);
    if (!hash.ok()) {
      state.SkipWithError(hash.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(hash);
  }
}

void DocumentAddRpc(benchmark::State& state) {
  Bench& b = bench();
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  bool failed = false;
  auto sink = sdk::make_reply_sink([&](const CborValue& frame) {
    auto bytes = cbor::encode_to_vec(frame);
    benchmark::DoNotOptimize(bytes);
    std::lock_guard lk(m);
    failed = frame.get("err") != nullptr;
    answered = true;
    cv.notify_one();
    return base::Status();
  });
  for (auto _ : state) {
    CborValue::Map req;
    req.emplace_back(CborValue::text("op"), CborValue::text("document.add"));
    req.emplace_back(CborValue::text("args"),
                     CborValue::array({CborValue::bytes(kUid), CborValue::text("comment"), b.doc()}));
    req.emplace_back(CborValue::text("id"), CborValue::uinteger(b.counter));
    b.server.handle(CborValue::map(std::move(req)), sink, nullptr, b.session);
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return answered; });
    answered = false;
    if (failed) {
      state.SkipWithError("document.add answered an error");
      return;
    }
  }
}

BENCHMARK(StoreCreate)->Unit(benchmark::kMicrosecond);
BENCHMARK(DocumentAddRpc)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
