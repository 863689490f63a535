// What peers send the file transfers. The input is one CBOR value:
//   - as the stream of a download: an array's elements are the sig items a
//     serving peer sends (anything else is one item), then fin; the download
//     must end fetched only with the content of the hash it asked for, and
//     leave no ingest behind;
//   - as the first item alone (the announced facts) and as a chunk frame;
//   - as the arguments of "document.file" and "document.fileMeta" on a
//     peer-facing server over a store holding one file: every request gets
//     exactly one final answer, and refusals are the methods' own texts.
//
// Slow by nature, about 250 to 300 inputs a second of CPU (1000 inputs took
// 2.3 s of user and 1.4 s of system time): every input runs a whole
// download, which opens an ingest file in the blob store with its chunk
// buffers, writes and removes it (the system time), then two requests. The
// blob store and the one file it holds are made once per process, in
// /dev/shm where there is one.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "base/cbor.hpp"
#include "base/hex.hpp"
#include "transfer/download.hpp"
#include "transfer/serve.hpp"

namespace {

using cbor::CborValue;

// Memory-backed /dev/shm where there is one: every download writes and
// removes an ingest file, which on a disk costs more than the rest of the
// input.
std::filesystem::path scratch_root() {
  std::error_code ec;
  const bool shm = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
  return (shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
         ("transfer_frames." + std::to_string(::getpid()));
}

struct World {
  std::filesystem::path root = scratch_root();
  std::shared_ptr<blobstore::BlobStore> blobs;
  std::string held;  // the hash of the one file held
  sdk::RpcServer server;
  uint64_t session = 0;

  World() {
    auto files = filecrypt::FileStore::open(root / "files", base::SecretBytes<32>(base::Bytes(32, 0x44).data()));
    if (!files.ok()) std::abort();
    blobs = std::make_shared<blobstore::BlobStore>(files.value());
    auto m = blobs->ingest_bytes(base::Bytes(70000, 0x61), "a.txt", "text/plain");
    if (!m.ok()) std::abort();
    held = m->hash;
    transfer::register_peer_methods(server, blobs, {}, [](uint64_t) { return std::nullopt; });
    session = server.open_session();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_root(), ec);
    });
  }
  size_t ingests() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(root / "files"))
      if (e.path().filename().string().find(".ingest.") != std::string::npos) ++n;
    return n;
  }
};

World& world() {
  static World w;
  return w;
}

CborValue frame(const char* kind, uint64_t id, std::optional<CborValue> data = std::nullopt) {
  CborValue::Map m{{CborValue::text(kind), CborValue::uinteger(id)}};
  if (data) m.emplace_back(CborValue::text("data"), std::move(*data));
  return CborValue::map(std::move(m));
}

void download(const CborValue& v) {
  World& w = world();
  auto service = std::make_shared<transfer::TransferService>(std::weak_ptr<app_base::SignalBus>(), w.blobs);
  service->set_next_item([](sdk::RpcStream& stream, std::chrono::steady_clock::duration) {
    return stream.next_timeout(std::chrono::steady_clock::duration::zero());
  });
  auto client = std::make_shared<std::optional<sdk::RpcClient>>();
  client->emplace(sdk::make_frame_writer([client, &v](const CborValue& f) {
    const CborValue* id = f.get("id");
    if (!id || !f.get("op")) return sdk::ClientStatus{};
    const uint64_t n = id->as_u64().value_or(0);
    if (const auto* items = v.as_array())
      for (const auto& item : *items) (**client).dispatch_reply(frame("sig", n, item));
    else
      (**client).dispatch_reply(frame("sig", n, v));
    (**client).dispatch_reply(frame("fin", n));
    return sdk::ClientStatus{};
  }));
  // A hash no content of a few items has.
  const std::string wanted(64, 'a');
  auto result = transfer::download_from_peer(*service, {sdk::Peer{}, **client}, wanted);
  if (result.kind == transfer::DownloadResult::Kind::Fetched) __builtin_trap();
  if (result.kind == transfer::DownloadResult::Kind::Failed && result.error.empty()) __builtin_trap();
  if (w.ingests() != 0) __builtin_trap();
  client->reset();  // the writer holds the slot that holds it
}

void one_answer(const char* method, const CborValue& args, const std::set<std::string>& refusals) {
  World& w = world();
  std::vector<CborValue> frames;
  auto sink = sdk::make_reply_sink([&](const CborValue& f) {
    frames.push_back(f);
    return base::Status();
  });
  CborValue call = CborValue::map({{CborValue::text("op"), CborValue::text(method)},
                                   {CborValue::text("args"), args},
                                   {CborValue::text("id"), CborValue::uinteger(1)}});
  w.server.handle(call, sink, nullptr, w.session);
  size_t finals = 0;
  for (const auto& f : frames)
    if (f.get("ack") || f.get("err") || f.get("fin")) ++finals;
  if (finals != 1) __builtin_trap();
  if (const CborValue* d = frames.back().get("err") ? frames.back().get("data") : nullptr) {
    const std::string* msg = d->get("msg") ? d->get("msg")->as_text() : nullptr;
    if (!msg || !refusals.count(*msg)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  auto value = cbor::decode(base::ByteView(data, size));
  if (!value.ok()) return 0;
  const CborValue& v = *value;

  auto meta = transfer::read_announced_meta(v);
  if (meta.ok() != v.is_map()) __builtin_trap();
  if (!meta.ok() && meta.error().text.rfind("invalid meta (first frame was ", 0) != 0) __builtin_trap();
  if (meta.ok() && meta->type.empty()) __builtin_trap();

  auto chunk = transfer::read_chunk_frame(v);
  if (chunk.ok() && (!v.is_bytes() || chunk->content.size() + 4 != v.as_bytes()->size())) __builtin_trap();

  download(v);
  one_answer("document.file", v,
             {"args must be array", "expected [hash: bytes|hex]", "invalid hash", "file not found",
              "too many open file streams"});
  one_answer("document.fileMeta", v, {"args must be array", "File meta not found"});
  return 0;
}
