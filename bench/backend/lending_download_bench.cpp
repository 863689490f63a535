// A backup fetched back from a contact who lends storage, in process.
// - DownloadFromLender: a restore's download of a 64 MiB backup from a
//   lender's store methods on a server in this process: listed, streamed
//   with store.get into the incoming file and its SHA-256 checked.
// - ReadAndHashLocal: the same bytes read from a local file and hashed
//   (the restore of a local backup reads and checks no less).
//   Ratio: DownloadFromLender / ReadAndHashLocal.
// Both folders lie under /dev/shm.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/env.hpp"
#include "base/hex.hpp"
#include "lending/methods.hpp"
#include "lending_bench_world.hpp"
#include "lending/store_methods.hpp"

namespace {

namespace fs = std::filesystem;
using cbor::CborValue;
constexpr size_t kSize = 64u << 20;

using lending_bench::kHid;
using lending_bench::kLender;
using lending_bench::kLenderHost;
using lending_bench::kLuid;
using lending_bench::peer_of;
fs::path scratch() { return lending_bench::scratch("lending-download-bench"); }

// A lender holding one 64 MiB backup for this user, reached through a
// client whose frames its server handles directly, and a copy of the same
// bytes in a local file.
struct World {
  fs::path root = scratch();
  sdk::RpcServer lender_server;
  std::shared_ptr<sdk::RpcClient> lender_client;
  std::shared_ptr<lending::LentStore> lender_store;
  std::shared_ptr<transfer::TransferService> transfer;
  base::Bytes hash;
  fs::path local = root / "local.sbk";
  fs::path incoming = root / lending::kIncoming;

  World() {
    base::Bytes noise(kSize);
    base::env().random_fill(noise);
    const auto digest = base::sha256(noise);
    hash.assign(digest.begin(), digest.end());
    std::ofstream(local, std::ios::binary).write(reinterpret_cast<const char*>(noise.data()), kSize);

    services::Services lender_services;
    lender_services.state_dir = root / "lender";
    lender_store = lending::remove_partial_uploads(lender_services, std::make_shared<backend::SharedState>());
    const fs::path held = lender_store->root() / base::to_hex(kLuid) / base::to_hex(hash);
    fs::create_directories(held.parent_path());
    fs::copy_file(local, held);

    lending::StoreDeps store_deps;
    store_deps.store = lender_store;
    store_deps.peers = [](uint64_t) -> std::optional<sdk::Peer> { return peer_of(kLender, kLuid, kHid); };
    store_deps.grants = [](base::ByteView) -> base::Result<lending::GrantTable> {
      return lending::GrantTable{{base::to_hex(kLuid), 1ull << 40}};
    };
    lending::register_store_methods(lender_server, store_deps);
    const uint64_t session = lender_server.open_session();
    lender_client = std::make_shared<sdk::RpcClient>(sdk::make_frame_writer([this, session](const CborValue& frame) {
      lender_server.handle(frame, sdk::make_reply_sink([this](const CborValue& reply) {
                             lender_client->dispatch_reply(reply);
                             return base::Status();
                           }),
                           nullptr, session);
      return sdk::ClientStatus{};
    }));
    transfer = std::make_shared<transfer::TransferService>(std::weak_ptr<app_base::SignalBus>());
    transfer->on_peer_online(peer_of(kLuid, kLender, kLenderHost), *lender_client);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

World& world() {
  static World w;
  return w;
}

void DownloadFromLender(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto got = lending::lending_download_task(*w.transfer, kLender, kLenderHost, w.hash, w.incoming, nullptr,
                                              lending::kFrameWait);
    if (!got.ok()) state.SkipWithError(got.error().text.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(DownloadFromLender)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void ReadAndHashLocal(benchmark::State& state) {
  auto& w = world();
  std::vector<uint8_t> buffer(lending::kHashRead);
  for (auto _ : state) {
    base::UniqueFd fd;
    if (base::env().open(w.local, O_RDONLY, 0, fd)) std::abort();
    base::Sha256 digest;
    for (;;) {
      size_t got = 0;
      if (base::env().read(fd.get(), buffer, got)) std::abort();
      if (got == 0) break;
      digest.update(base::ByteView(buffer.data(), got));
    }
    const auto d = digest.finish();
    if (!lending::same(d, w.hash)) state.SkipWithError("hash differs");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(ReadAndHashLocal)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
