// Fetching a file from a peer.
// - FetchOverHub: a 64 MiB file fetched by A from B, two backend instances
//   on the fake core hub in one process: A's transfer.add until its
//   "download.complete" (B serves it through its peer-facing server, the
//   sync runners carry every frame as a core peer.send).
// - ContainerAlone: the same bytes sealed by the container writer into a
//   file under /dev/shm and read back by the container reader: what a fetch
//   cannot avoid (B's read, A's write).
//   Ratio: FetchOverHub time / ContainerAlone time.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "backend_instance.hpp"
#include "sorv-filecrypt/container.hpp"
#include "sorv-filecrypt/file.hpp"
#include "transfer_support.hpp"

namespace {

using namespace std::chrono_literals;
constexpr size_t kSize = 64u << 20;

const base::Bytes& content() {
  static const base::Bytes c = transfer::testing::content_of(kSize);
  return c;
}

void FetchOverHub(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    sorv_test::CoreHub hub;
    auto alice_id = sorv_test::HubIdentity::make("Alice", 0x31);
    auto bob_id = sorv_test::HubIdentity::make("Bob", 0x32);
    const size_t a = hub.add_instance(0x2A), b = hub.add_instance(0x2B);
    hub.add_identity(a, alice_id);
    hub.add_identity(b, bob_id);
    hub.add_contact(a, sorv_test::HubContact::of(bob_id, {{hub.hid(b), "laptop"}}));
    hub.add_contact(b, sorv_test::HubContact::of(alice_id, {{hub.hid(a), "desk"}}));
    {
      backend::testing::Instance alice(hub, a, alice_id), bob(hub, b, bob_id);
      alice.start_sync();
      bob.start_sync();
      hub.link(a, alice.uid(), b, bob.uid());
      if (!alice.wait_signal("peer.online", [](const cbor::CborValue&) { return true; }, 1, 60s)) std::abort();
      auto held = bob.blobs().ingest_bytes(content(), "big.bin", "");
      if (!held.ok()) std::abort();
      const std::string h = held->hash;
      state.ResumeTiming();
      if (!alice.page().call("transfer.add", cbor::CborValue::array({cbor::CborValue::text(h)})).ok()) std::abort();
      if (!alice.wait_signal(
              "download.complete",
              [&](const cbor::CborValue& m) { return m.get("hash") && *m.get("hash") == cbor::CborValue::text(h); },
              1, 600s))
        std::abort();
      state.PauseTiming();
      alice.stop();
      bob.stop();
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(FetchOverHub)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void ContainerAlone(benchmark::State& state) {
  const auto keys = *filecrypt::FileKeys::derive(base::SecretBytes<32>::random(), 65536);
  const std::filesystem::path path = "/dev/shm/transfer-bench-" + std::to_string(::getpid());
  base::Bytes buffer(524288);
  for (auto _ : state) {
    auto w = filecrypt::Writer::create(keys, filecrypt::File::create_truncate(path).value());
    if (!w.ok() || !w->write(content()).ok() || !w->finish().ok()) std::abort();
    auto r = filecrypt::Reader::open(keys, filecrypt::File::open_read(path).value());
    if (!r.ok()) std::abort();
    size_t total = 0;
    for (;;) {
      auto n = r->read(std::span<uint8_t>(buffer.data(), buffer.size()));
      if (!n.ok()) std::abort();
      if (*n == 0) break;
      total += *n;
    }
    if (total != kSize) std::abort();
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(ContainerAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
