// The check every app frame passes before the core reads it: the length of
// its one CBOR item. Measured on a peer.send request (a handful of small
// fields and one large byte string), with the core's single hand-written pass
// against the two tinycbor walks it replaced (validate, then advance).
#include <benchmark/benchmark.h>

#include <cbor.h>

#include <cstdint>
#include <vector>

#include "cbor_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

size_t tinycbor_length(const uint8_t* buf, size_t len) {
  if (!buf || len == 0) return 0;
  CborParser parser;
  CborValue v;
  if (cbor_parser_init(buf, len, 0, &parser, &v) != CborNoError) return 0;
  if (cbor_value_validate_basic(&v) != CborNoError) return 0;
  if (cbor_value_advance(&v) != CborNoError) return 0;
  return static_cast<size_t>(cbor_value_get_next_byte(&v) - buf);
}

// {op: "peer.send", args: [{luid, ruid, rhid, rsid, protocol}, bytes(payload)], id: 5}
Bytes peer_send_frame(size_t payload_size) {
  Bytes id(32, 0xA5);
  Bytes payload(payload_size, 0x5A);
  Bytes args(payload_size + 512);
  cbor_writer w;
  cbor_writer_init(&w, args.data(), args.size());
  cbor_writer_root_array(&w);
  cbor_writer_begin_map_item(&w);
  cbor_writer_put_bytes(&w, "luid", id.data(), id.size());
  cbor_writer_put_bytes(&w, "ruid", id.data(), id.size());
  cbor_writer_put_bytes(&w, "rhid", id.data(), id.size());
  cbor_writer_put_bytes(&w, "rsid", id.data(), id.size());
  cbor_writer_put_text(&w, "protocol", "bench");
  cbor_writer_end(&w);
  cbor_writer_add_bytes(&w, payload.data(), payload.size());
  args.resize(cbor_writer_finish(&w));
  Bytes frame(args.size() + 128);
  cbor_writer_init_map(&w, frame.data(), frame.size());
  cbor_writer_put_text(&w, "op", "peer.send");
  cbor_writer_put_raw(&w, "args", args.data(), args.size());
  cbor_writer_put_int(&w, "id", 5);
  frame.resize(cbor_writer_finish(&w));
  return frame;
}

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

BENCHMARK_TEMPLATE(BM_PeerSendItemLength, cbor_encoded_length)->Arg(64)->Arg(65536);
BENCHMARK_TEMPLATE(BM_PeerSendItemLength, tinycbor_length)->Arg(64)->Arg(65536);
