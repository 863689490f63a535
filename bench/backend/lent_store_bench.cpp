// Storage lent to a contact, in process.
// - StoreUpload: 64 MiB uploaded through store.put.begin, store.put.chunk
//   in 512 KiB chunks and store.put.end on a peer-facing server in process;
//   the folder lies under /dev/shm.
// - StoreFetch: the stored file read back whole with store.get.
// - DirectWrite / DirectRead: the same bytes written in the same pieces
//   with a running SHA-256 and flushed, and read back and hashed: what the
//   methods cannot avoid.
//   Ratios: StoreUpload / DirectWrite and StoreFetch / DirectRead.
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

// A store over a fresh folder under /dev/shm whose only contact has room
// for one copy of the content.
struct Lender {
  fs::path dir = scratch();
  sdk::RpcServer server;
  uint64_t session = server.open_session();
  Lender() {
    const base::Bytes uid(32, 0xa1);
    services::Services services;
    services.state_dir = dir;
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
  }
  ~Lender() { fs::remove_all(dir); }
  void upload(const base::Bytes& hash) {
    const CborValue begun = call(server, session, lending::kPutBegin,
                                 CborValue::array({CborValue::bytes(hash), CborValue::uinteger(kSize)}));
    const CborValue id = *begun.get("data")->get("id");
    for (size_t at = 0; at < kSize; at += kChunk)
      call(server, session, lending::kPutChunk,
           CborValue::array({id, CborValue::bytes(base::ByteView(content()).subspan(at, kChunk))}));
    call(server, session, lending::kPutEnd, CborValue::array({id}));
  }
  base::Sha256Digest fetch(const base::Bytes& hash) {
    base::Sha256 back;
    call(server, session, lending::kGet, CborValue::array({CborValue::bytes(hash)}),
         [&](const base::Bytes& piece) { back.update(piece); });
    return back.finish();
  }
};

base::Bytes content_hash() {
  const auto d = base::sha256(content());
  return base::Bytes(d.begin(), d.end());
}

void StoreUpload(benchmark::State& state) {
  const base::Bytes hash = content_hash();
  for (auto _ : state) {
    state.PauseTiming();
    auto lender = std::make_unique<Lender>();
    state.ResumeTiming();
    lender->upload(hash);
    state.PauseTiming();
    lender.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void StoreFetch(benchmark::State& state) {
  const base::Bytes hash = content_hash();
  Lender lender;
  lender.upload(hash);
  for (auto _ : state) {
    const auto back = lender.fetch(hash);
    if (base::Bytes(back.begin(), back.end()) != hash) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The same bytes written in the same pieces with a running SHA-256, then
// flushed.
void DirectWrite(benchmark::State& state) {
  const auto digest = base::sha256(content());
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = scratch();
    state.ResumeTiming();
    int fd = ::open((dir / "file").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    base::Sha256 in;
    for (size_t at = 0; at < kSize; at += kChunk) {
      const base::ByteView piece = base::ByteView(content()).subspan(at, kChunk);
      if (::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(piece.size()))
        std::abort();
      in.update(piece);
    }
    if (in.finish() != digest || ::fsync(fd) != 0) std::abort();
    ::close(fd);
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The file read back in pieces and hashed.
void DirectRead(benchmark::State& state) {
  const auto digest = base::sha256(content());
  const fs::path dir = scratch();
  {
    int fd = ::open((dir / "file").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, content().data(), kSize) != static_cast<ssize_t>(kSize)) std::abort();
    ::close(fd);
  }
  base::Bytes buffer(kChunk);
  for (auto _ : state) {
    int fd = ::open((dir / "file").c_str(), O_RDONLY);
    base::Sha256 out;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
      out.update(base::ByteView(buffer.data(), static_cast<size_t>(n)));
    ::close(fd);
    if (out.finish() != digest) std::abort();
  }
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(StoreUpload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DirectWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StoreFetch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DirectRead)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
