// The core's app frame parser fed the way the loop feeds it, 100 bytes per
// read, against a plain copy of the same stream in the same chunks. Frames
// go to a logged-in slot as {ready: false, pad: ...}: the cheapest frame the
// core handles after parsing (one map lookup, no answer).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "app/app_server.h"
#include "cbor_helpers.h"
#include "core.h"
#include "app/login.h"

namespace {

// Builds one CBOR map and repeats it `frames` times, each copy behind a 5-byte head.
// `payload_size` is only a nominal size: 20 bytes are held back for keys and CBOR heads, and sizes
// up to 20 still get a one-character pad.
std::vector<uint8_t> make_stream(size_t payload_size, size_t frames) {
  std::vector<uint8_t> payload(payload_size + 64);
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, payload.data(), payload.size());
  sorv_cbor_writer_put_bool(&w, "ready", 0);
  std::string pad(payload_size > 20 ? payload_size - 20 : 1, 'p');
  sorv_cbor_writer_put_text(&w, "pad", pad.c_str());
  // Cuts the buffer to what was encoded, so the length in each head matches the bytes that follow.
  payload.resize(sorv_cbor_writer_finish(&w));
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < frames; i++) {
    uint32_t len = static_cast<uint32_t>(payload.size());
    // Type byte, then the length with its high byte first: 300 goes out as 0, 0, 1, 44.
    uint8_t head[5] = {0x20, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                       static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    stream.insert(stream.end(), head, head + 5);
    stream.insert(stream.end(), payload.begin(), payload.end());
  }
  return stream;
}

constexpr size_t kChunk = 100;

void BM_AppFrameParse(benchmark::State& state) {
  size_t payload = static_cast<size_t>(state.range(0));
  // About 1 MiB of frames; the + 1 keeps at least one for any size. 64 gives 1048576 / 69 + 1 =
  // 15197, 65536 gives 16.
  size_t frames = (1u << 20) / (payload + 5) + 1;
  std::vector<uint8_t> stream = make_stream(payload, frames);
  sorv_hooks hooks = sorv_platform_default_hooks();
  hooks.print = nullptr;  // the frames' log line costs nothing
  sorv_core_ctx* core = sorv_core_new_with_hooks(hooks);
  sorv_app_slots_init(core);
  sorv_app_slot_take(core, -1, -1);
  const uint8_t ssid[32] = {1};
  sorv_app_slot_set_login(core, 0, ssid);
  // Set by hand because the stream starts straight at a frame head.
  core->app->server.slots[0].parse_state = SORV_PARSE_HEADER;
  for (auto _ : state) {
    // Chunks ignore frame borders, so heads and payloads get split between calls. The stream ends
    // on a whole frame, which lets the next iteration start over at offset 0.
    for (size_t i = 0; i < stream.size(); i += kChunk) {
      size_t n = std::min(kChunk, stream.size() - i);
      sorv_app_frame_parse(core, 0, stream.data() + i, static_cast<uint32_t>(n));
    }
  }
  if (core->app->server.slots[0].parse_state != SORV_PARSE_HEADER) state.SkipWithError("parser left the header state");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
  sorv_core_free(core);
}

void BM_MemcpyChunks(benchmark::State& state) {
  size_t payload = static_cast<size_t>(state.range(0));
  // Must stay the same formula as in BM_AppFrameParse, or the two runs no longer move the same
  // bytes.
  size_t frames = (1u << 20) / (payload + 5) + 1;
  std::vector<uint8_t> stream = make_stream(payload, frames);
  std::vector<uint8_t> dest(stream.size());
  for (auto _ : state) {
    for (size_t i = 0; i < stream.size(); i += kChunk) {
      size_t n = std::min(kChunk, stream.size() - i);
      memcpy(dest.data() + i, stream.data() + i, n);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}

}  // namespace

BENCHMARK(BM_AppFrameParse)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(BM_MemcpyChunks)->Arg(64)->Arg(1024)->Arg(65536);
