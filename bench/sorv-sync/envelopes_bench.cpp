// Reading a 2 MiB envelope-list answer (the size of one answer page) into
// envelopes, against the floor: decoding the same bytes into the generic
// CBOR value alone, which every reading of an answer starts with.
// Ratio: DecodeEnvelopes time / PlainDecode time.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "base/cbor.hpp"
#include "sorv-sync/protocol_decode.hpp"

namespace {

using cbor::CborValue;

CborValue map(std::vector<std::pair<std::string, CborValue>> pairs) {
  return CborValue::map(cbor::cbor_map_from_pairs(std::move(pairs)));
}

// Envelopes of a 300-byte record and one signature each, up to 2 MiB.
const base::Bytes& answer() {
  static const base::Bytes bytes = [] {
    CborValue::Array items;
    base::Bytes out;
    for (uint64_t i = 0;; ++i) {
      const CborValue sig = map({{"uid", CborValue::bytes(base::Bytes(32, 0x21))},
                                 {"signerId", CborValue::bytes(base::Bytes(32, 0x22))},
                                 {"algo", CborValue::text("ed25519")},
                                 {"sign", CborValue::bytes(base::Bytes(64, static_cast<uint8_t>(i)))}});
      items.push_back(map({{"hash", CborValue::bytes(base::Bytes(32, static_cast<uint8_t>(i)))},
                           {"data", CborValue::bytes(base::Bytes(300, 0x5a))},
                           {"time", CborValue::uinteger(1700000000000 + i)},
                           {"receivedAt", CborValue::uinteger(1700000000500 + i)},
                           {"signed", CborValue::array({sig})}}));
      if (i % 256 == 0) {
        out = cbor::encode_to_vec(CborValue::array(items));
        if (out.size() >= (size_t(2) << 20)) break;
      }
    }
    return out;
  }();
  return bytes;
}

void PlainDecode(benchmark::State& state) {
  const auto& bytes = answer();
  for (auto _ : state) {
    auto v = cbor::decode(bytes);
    if (!v.ok()) std::abort();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(PlainDecode)->Unit(benchmark::kMillisecond);

void DecodeEnvelopes(benchmark::State& state) {
  const auto& bytes = answer();
  for (auto _ : state) {
    auto v = cbor::decode(bytes);
    if (!v.ok()) std::abort();
    auto envelopes = sorv_sync::protocol::decode_envelopes(*v);
    if (!envelopes.ok()) std::abort();
    benchmark::DoNotOptimize(envelopes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(DecodeEnvelopes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
