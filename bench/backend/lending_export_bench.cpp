// A backup sent to a contact who lends storage, in process.
// - ExportToLender: backup.exportTo's work for a store whose backup is
//   about 64 MiB (sixteen 4 MiB files of noise and a few documents): the
//   backup written to the outgoing file, hashed, uploaded in 512 KiB chunks
//   through a lender's store methods on a server in this process, and
//   removed.
// - ExportToFile: backup.export's work for the same store: the backup
//   written to a local file.
//   Ratio: ExportToLender / ExportToFile.
// Both folders lie under /dev/shm.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "base/hex.hpp"
#include "blobstore/backup_file_store.hpp"
#include "lending/methods.hpp"
#include "lending_bench_world.hpp"
#include "lending/store_methods.hpp"
#include "quorin-config/config.hpp"
#include "sorv-app-base/backup_endpoints.hpp"
#include "sorv-testing/login_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using cbor::CborValue;
constexpr size_t kFiles = 16;
constexpr size_t kFileSize = 4u << 20;

using lending_bench::kHid;
using lending_bench::kLender;
using lending_bench::kLenderHost;
using lending_bench::kLuid;
using lending_bench::peer_of;
fs::path scratch() { return lending_bench::scratch("lending-export-bench"); }

// The owner's store and files, and a lender reached through a client whose
// frames its server handles directly.
struct World {
  fs::path root = scratch();
  services::SharedServices services;
  std::shared_ptr<blobstore::BlobStore> blobs;
  sdk::RpcServer lender_server;
  std::shared_ptr<sdk::RpcClient> lender_client;
  std::shared_ptr<lending::LentStore> lender_store;
  std::shared_ptr<transfer::TransferService> transfer;
  lending::MethodDeps deps;

  World() {
    auto opened = services::open_store_db(root / "state", base::SecretBytes<32>(base::Bytes(32, 0x11).data()), {},
                                          nullptr);
    if (!opened.ok()) std::abort();
    services = opened.value();
    services->state_dir = root / "state";
    services->secrets = sorv_test::test_vault(root / "vault", std::string(quorin::config::product_name));
    if (!backup::finish_setup(*services->secrets, quorin::config::product_name, kek::Entropy())) std::abort();

    auto files = filecrypt::FileStore::open(root / "files", base::SecretBytes<32>(base::Bytes(32, 0x33).data()));
    if (!files.ok()) std::abort();
    blobs = std::make_shared<blobstore::BlobStore>(files.value());
    base::Bytes noise(kFileSize);
    for (size_t f = 0; f < kFiles; ++f) {
      base::env().random_fill(noise);
      if (!blobs->ingest_bytes(noise, "noise-" + std::to_string(f) + ".bin", "application/octet-stream").ok())
        std::abort();
    }

    services::Services lender_services;
    lender_services.state_dir = root / "lender";
    lending::StoreDeps store_deps;
    lender_store = lending::remove_partial_uploads(lender_services, std::make_shared<backend::SharedState>());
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

    deps.services = services;
    deps.blobs = blobs;
    // Never started: no backup is recorded, so nothing is pruned.
    deps.lent = lending::remove_partial_uploads(*services, std::make_shared<backend::SharedState>());
    deps.transfer = transfer;
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // What the lender holds goes before the next run.
  void clear_lender() {
    std::error_code ec;
    fs::remove_all(lender_store->root(), ec);
  }
};

// Made once; its folder goes when the program ends.
World& world() {
  static World w;
  return w;
}

void ExportToLender(benchmark::State& state) {
  auto& w = world();
  // The record of each export fails (the states are never started); its
  // line goes nowhere.
  FILE* quiet = std::freopen("/dev/null", "w", stderr);
  for (auto _ : state) {
    auto a = lending::export_to(w.deps, kLuid, kLender, kLenderHost);
    if (!a.ok()) state.SkipWithError(a.error().text.c_str());
    state.PauseTiming();
    w.clear_lender();
    state.ResumeTiming();
  }
  (void)quiet;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kFileSize));
}
BENCHMARK(ExportToLender)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void ExportToFile(benchmark::State& state) {
  auto& w = world();
  const blobstore::BlobBackupFileStore files(w.blobs);
  const fs::path target = w.root / "local.sbk";
  for (auto _ : state) {
    auto written = backup_endpoints::write_backup_file(target, *w.services->secrets, quorin::config::product_name,
                                                       *w.services->store->persistence(), files, nullptr,
                                                       lending::kExportOp);
    if (!written.ok()) state.SkipWithError(written.error().text.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kFileSize));
}
BENCHMARK(ExportToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
