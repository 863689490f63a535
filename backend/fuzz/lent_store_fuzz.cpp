// What contacts send the storage lent to them: the input is one CBOR value,
// an array of calls [method, args] (the method an index into the seven
// store methods, the args any value), played in order on a peer-facing
// server as one of two contacts with a grant, or as a session no peer owns.
// Every call is answered exactly once, with a code the methods use; after
// each input nothing but borrower folders lies under `lent`, each holding
// only stored files whose content hashes to their name and partial files
// of uploads still open, and no contact's used bytes pass its quota.
// The server and its store are built once; still only hundreds of inputs a
// second: each call is answered from the server's worker threads while the
// fuzzing thread waits, the methods write and read real files, and the
// check after each input walks the lent folder and hashes every stored file.
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "base/cbor.hpp"
#include "base/hex.hpp"
#include "lending/store_methods.hpp"

namespace {

namespace fs = std::filesystem;
using cbor::CborValue;

constexpr uint64_t kQuota = 1 << 20;
const char* const kMethods[] = {lending::kInfo,   lending::kList, lending::kPutBegin, lending::kPutChunk,
                                lending::kPutEnd, lending::kGet,  lending::kDelete};

sdk::Peer contact(uint8_t fill) {
  sdk::Peer p;
  p.luid = base::Bytes(32, 0x11);
  p.ruid = base::Bytes(32, fill);
  p.rhid = base::Bytes(32, static_cast<uint8_t>(fill + 1));
  p.protocol = "quorin";
  return p;
}

struct World {
  fs::path state;
  std::shared_ptr<lending::LentStore> store;
  sdk::RpcServer server;
  uint64_t sessions[3] = {};
  World() {
    char pattern[] = "/tmp/lent-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    state = pattern;
    services::Services services;
    services.state_dir = state;
    store = lending::remove_partial_uploads(services, nullptr);
    for (auto& s : sessions) s = server.open_session();
    const uint64_t first = sessions[0], second = sessions[1];
    lending::StoreDeps deps;
    deps.store = store;
    deps.peers = [first, second](uint64_t session) -> std::optional<sdk::Peer> {
      if (session == first) return contact(0xa1);
      if (session == second) return contact(0xb2);
      return std::nullopt;
    };
    deps.grants = [](base::ByteView) -> base::Result<lending::GrantTable> {
      return lending::GrantTable{{base::to_hex(contact(0xa1).ruid), kQuota}, {base::to_hex(contact(0xb2).ruid), kQuota}};
    };
    lending::register_store_methods(server, deps);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(state, ec);
  }
};

World& world() {
  static World w;
  return w;
}

// Counts final answers; every one must carry a code the methods use.
struct Answers {
  std::mutex lock;
  std::condition_variable changed;
  size_t finals = 0;
  size_t sigs = 0;
};

void play(World& w, const CborValue& method, const CborValue& args, uint64_t session) {
  const auto index = method.as_u64();
  if (!index) return;
  auto answers = std::make_shared<Answers>();
  auto sink = sdk::make_reply_sink([answers](const CborValue& frame) {
    std::lock_guard lk(answers->lock);
    if (frame.get("sig")) {
      ++answers->sigs;
      return base::Status();
    }
    if (const CborValue* d = frame.get("err")) {
      (void)d;
      const auto code = frame.get("data")->get("code")->as_i64();
      static const std::set<int64_t> known = {400, 401, 403, 404, 413, 500, 503};
      if (!code || !known.count(*code)) __builtin_trap();
    }
    ++answers->finals;
    answers->changed.notify_all();
    return base::Status();
  });
  CborValue::Map call;
  call.emplace_back(CborValue::text("op"), CborValue::text(kMethods[*index % 7]));
  call.emplace_back(CborValue::text("args"), args);
  call.emplace_back(CborValue::text("id"), CborValue::uinteger(1));
  w.server.handle(CborValue::map(std::move(call)), sink, nullptr, session);
  std::unique_lock lk(answers->lock);
  if (!answers->changed.wait_for(lk, std::chrono::seconds(30), [&] { return answers->finals > 0; })) __builtin_trap();
  if (answers->finals != 1) __builtin_trap();
}

bool is_partial(const std::string& name) {
  const size_t dot = name.find('.');
  if (dot == 0 || dot == std::string::npos || name.substr(dot) != lending::kPartialSuffix) return false;
  return name.find_first_not_of("0123456789") == dot;
}

void check_folder(World& w) {
  std::error_code ec;
  const fs::path lent = w.state / lending::kLentFolder;
  for (fs::directory_iterator b(lent, ec); !ec && b != fs::directory_iterator(); b.increment(ec)) {
    const std::string owner = b->path().filename().string();
    if (owner != base::to_hex(contact(0xa1).ruid) && owner != base::to_hex(contact(0xb2).ruid)) __builtin_trap();
    std::error_code inner;
    for (fs::directory_iterator f(b->path(), inner); !inner && f != fs::directory_iterator(); f.increment(inner)) {
      const std::string name = f->path().filename().string();
      if (is_partial(name)) continue;
      if (!lending::is_stored_name(name) || !f->is_regular_file()) __builtin_trap();
      std::ifstream in(f->path(), std::ios::binary);
      const base::Bytes content((std::istreambuf_iterator<char>(in)), {});
      if (base::to_hex(base::sha256(content)) != name) __builtin_trap();
    }
  }
  for (uint8_t fill : {0xa1, 0xb2})
    if (lending::used_bytes(*w.store, contact(fill).ruid) > kQuota) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  auto value = cbor::decode(base::ByteView(data, size));
  if (!value.ok()) return 0;
  const CborValue::Array* calls = value->as_array();
  if (!calls) return 0;
  World& w = world();
  size_t played = 0;
  for (const auto& c : *calls) {
    const CborValue::Array* pair = c.as_array();
    if (!pair || pair->size() < 2 || ++played > 32) continue;
    // A third element picks the caller: the other contact or nobody.
    uint64_t session = w.sessions[0];
    if (pair->size() > 2)
      if (auto who = (*pair)[2].as_u64()) session = w.sessions[*who % 3];
    play(w, (*pair)[0], (*pair)[1], session);
  }
  check_folder(w);
  return 0;
}
