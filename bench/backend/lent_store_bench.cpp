// Storage lent to a contact, in process.
// - StoreThenFetch: 64 MiB uploaded through store.put.begin, store.put.chunk
//   in 512 KiB chunks and store.put.end on a peer-facing server, then read
//   back whole with store.get; the folder lies under /dev/shm.
// - WriteThenRead: the same bytes written to a file in the same pieces with
//   a running SHA-256 and flushed, then read back and hashed: what the
//   methods cannot avoid.
//   Ratio: StoreThenFetch time / WriteThenRead time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/hex.hpp"
#include "lending/store_methods.hpp"

namespace {

namespace fs = std::filesystem;
using cbor::CborValue;
constexpr size_t kSize = 64u << 20;
constexpr size_t kChunk = 512u << 10;

const base::Bytes& content() {
  static const base::Bytes c = [] {
    base::Bytes b(kSize);
    for (size_t i = 0; i < kSize; ++i) b[i] = static_cast<uint8_t>(i % 251);
    return b;
  }();
  return c;
}

fs::path scratch() {
  char pattern[] = "/dev/shm/lent-bench-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  return pattern;
}

// Sends one request and waits for its final frame; the sig frames' bytes
// are handed to `on_piece`.
CborValue call(sdk::RpcServer& server, uint64_t session, const char* op, CborValue args,
               const std::function<void(const base::Bytes&)>& on_piece = {}) {
  struct Wait {
    std::mutex lock;
    std::condition_variable cv;
    std::optional<CborValue> final;
  };
  auto wait = std::make_shared<Wait>();
  auto sink = sdk::make_reply_sink([wait, on_piece](const CborValue& frame) {
    if (frame.get("sig")) {
      if (on_piece) on_piece(*frame.get("data")->as_bytes());
      return base::Status();
    }
    std::lock_guard lk(wait->lock);
    wait->final = frame;
    wait->cv.notify_all();
    return base::Status();
  });
  static uint64_t id = 0;
  CborValue::Map m;
  m.emplace_back(CborValue::text("op"), CborValue::text(op));
  m.emplace_back(CborValue::text("args"), std::move(args));
  m.emplace_back(CborValue::text("id"), CborValue::uinteger(++id));
  server.handle(CborValue::map(std::move(m)), sink, nullptr, session);
  std::unique_lock lk(wait->lock);
  wait->cv.wait(lk, [&] { return wait->final.has_value(); });
  if (wait->final->get("err")) std::abort();
  return *wait->final;
}

void StoreThenFetch(benchmark::State& state) {
  const base::Bytes uid(32, 0xa1);
  const auto digest = base::sha256(content());
  const base::Bytes hash(digest.begin(), digest.end());
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = scratch();
    services::Services services;
    services.state_dir = dir;
    sdk::RpcServer server;
    const uint64_t session = server.open_session();
    lending::StoreDeps deps;
    deps.store = lending::remove_partial_uploads(services, nullptr);
    deps.peers = [uid](uint64_t) {
      sdk::Peer p;
      p.luid = base::Bytes(32, 0x11);
      p.ruid = uid;
      return std::optional(p);
    };
    deps.grants = [uid](base::ByteView) -> base::Result<lending::GrantTable> {
      return lending::GrantTable{{base::to_hex(uid), kSize}};
    };
    lending::register_store_methods(server, deps);
    state.ResumeTiming();

    const CborValue begun = call(server, session, lending::kPutBegin,
                                 CborValue::array({CborValue::bytes(hash), CborValue::uinteger(kSize)}));
    const CborValue id = *begun.get("data")->get("id");
    for (size_t at = 0; at < kSize; at += kChunk)
      call(server, session, lending::kPutChunk,
           CborValue::array({id, CborValue::bytes(base::ByteView(content()).subspan(at, kChunk))}));
    call(server, session, lending::kPutEnd, CborValue::array({id}));
    base::Sha256 back;
    call(server, session, lending::kGet, CborValue::array({CborValue::bytes(hash)}),
         [&](const base::Bytes& piece) { back.update(piece); });
    if (back.finish() != digest) std::abort();

    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void WriteThenRead(benchmark::State& state) {
  const auto digest = base::sha256(content());
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = scratch();
    state.ResumeTiming();
    const fs::path file = dir / "file";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    base::Sha256 in;
    for (size_t at = 0; at < kSize; at += kChunk) {
      const base::ByteView piece = base::ByteView(content()).subspan(at, kChunk);
      if (::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(piece.size()))
        std::abort();
      in.update(piece);
    }
    if (in.finish() != digest || ::fsync(fd) != 0) std::abort();
    ::close(fd);
    fd = ::open(file.c_str(), O_RDONLY);
    base::Bytes buffer(kChunk);
    base::Sha256 out;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
      out.update(base::ByteView(buffer.data(), static_cast<size_t>(n)));
    ::close(fd);
    if (out.finish() != digest) std::abort();
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(StoreThenFetch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WriteThenRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
