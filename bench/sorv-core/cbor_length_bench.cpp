// The check every app frame passes before the core reads it: the length of
// its one CBOR item. Measured on a peer.send request (a handful of small
// fields and one large byte string), with the core's single hand-written pass
// against the two tinycbor walks it replaced (validate, then advance).
#include <benchmark/benchmark.h>

#include <cbor.h>

#include <cstdint>
#include <vector>

#include "cbor_helpers.h"
#include "cbor_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sorvref::peer_send_frame;
using sorvref::tinycbor_length;

template <size_t (*Measure)(const uint8_t*, size_t)>
void BM_PeerSendItemLength(benchmark::State& state) {
  Bytes frame = peer_send_frame(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const uint8_t* p = frame.data();
    benchmark::DoNotOptimize(p);
    size_t n = Measure(p, frame.size());
    benchmark::DoNotOptimize(n);
    if (n != frame.size()) {
      state.SkipWithError("frame not measured whole");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK_TEMPLATE(BM_PeerSendItemLength, sorv_cbor_encoded_length)->Arg(64)->Arg(65536);
BENCHMARK_TEMPLATE(BM_PeerSendItemLength, tinycbor_length)->Arg(64)->Arg(65536);
