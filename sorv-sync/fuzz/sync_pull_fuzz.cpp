// The sync engine's pull on pages a peer sends: the runs a trigger starts,
// discovery and the pulls of two roots, where every answer comes from the
// input (see sync_pull_script.hpp), so the decoding of pages, the cursors,
// the stop list and their lines all run on what a stranger answers.
//
// Two engines take the answers, chosen by bit 6 of the first record's flag:
// one that gives each received envelope a verdict drawn from its hash
// (accepted, duplicate, dropped or an unknown signer), and one that injects
// each into a real store (on plain SQLite, in memory-backed /dev/shm where
// there is one) that knows the fuzz types and the fixed test key of the
// store's fuzz targets, so envelopes a signing store wrote are accepted (the
// first time: the store lives for the process) and others are refused there.
//
// A run starts as the app asks for its identity's peers (trigger_pull) or,
// with bit 3 of the first record's flag, as the peer comes online again
// (which also starts its discovery cursor over). Bit 2 of a record's flag:
// the peer announces a change as it answers, so the run goes once more when
// it ends; bit 5: the peer goes offline as it answers (the run ends, and the
// peer comes back with nothing to say before the next input). Each input
// waits for the runs it started, against a cleared cursor store, so one
// input's cursors never shape another's requests.
//
// The engine with verdicts runs about 300 inputs a second of CPU (3000 runs
// of one seed took 6 s of user and 3 s of system time: each run is a task
// handed to the engine's worker and waited for); the one with the store
// about 70 (a SQLite transaction a page, and its lines). Much of the time is
// libFuzzer's scan of the coverage counters of a large program (the engine
// brings the sdk, the store and SQLite) and the sanitizers' allocator.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "fixed_key.hpp"
#include "sorv-sync/engine.hpp"
#include "sorv-sync/page.hpp"
#include "sync_pull_script.hpp"

namespace {

using sorv_sync::CallFailure;
using sorv_sync::EnvelopeVerdict;
using sorv_sync::PeerAnswer;

// Cursors that an input can wipe.
class ClearableProgress : public sorv_sync::ProgressStore {
 public:
  void flush() override {}
  void clear() {
    std::lock_guard lk(lock);
    cleared = std::make_shared<sorv_sync::MemoryProgress>();
  }
  uint64_t get(base::ByteView uid, const base::Id32& root, std::string_view peer) override {
    return current()->get(uid, root, peer);
  }
  void set(base::ByteView uid, const base::Id32& root, std::string_view peer, uint64_t since) override {
    current()->set(uid, root, peer, since);
  }

 private:
  std::shared_ptr<sorv_sync::MemoryProgress> current() {
    std::lock_guard lk(lock);
    return cleared;
  }
  std::mutex lock;
  std::shared_ptr<sorv_sync::MemoryProgress> cleared = std::make_shared<sorv_sync::MemoryProgress>();
};

// The folder of the store the injecting engine keeps what it accepts in.
std::filesystem::path store_folder() {
  std::error_code ec;
  const bool shm = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
  return (shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
         ("fuzz-sync-pull-" + std::to_string(::getpid()));
}

std::shared_ptr<store::Store> open_store(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  auto opened = sqlite::SqlitePersistence::open(dir / "ds.db");
  if (!opened.ok()) {
    std::fprintf(stderr, "cannot open the store: %s\n", opened.error().text().c_str());
    std::abort();
  }
  auto st = std::make_shared<store::Store>(opened.value());
  st->with_verifier(std::make_shared<inject_fuzz::FixedKeyVerifier>());
  inject_fuzz::register_types(*st);
  return st;
}

struct Fixture {
  const std::filesystem::path dir = store_folder();
  base::Runtime runtime{base::Runtime::Options{1, 4, std::chrono::seconds(10)}};
  std::shared_ptr<ClearableProgress> progress = std::make_shared<ClearableProgress>();
  const base::Bytes luid = base::Bytes(32, 0x01);
  std::shared_ptr<sorv_sync::PeerCaller> caller = std::make_shared<sorv_sync::PeerCaller>(
      sync_fuzz::peer_key(), base::Bytes(32, 0x02),
      sdk::RpcClient(sdk::make_frame_writer([](const cbor::CborValue&) { return sdk::ClientStatus{}; })));
  std::shared_ptr<sorv_sync::SyncEngine> with_verdicts;
  std::shared_ptr<sorv_sync::SyncEngine> with_store;
  sorv_sync::SyncEngine* engine = nullptr;  // the input's

  // The script of the input being run; read by the engine's pull task
  // while the input's thread waits for it.
  const uint8_t* data = nullptr;
  size_t size = 0;
  int answers = 0;
  bool log_lines = false;

  Fixture() {
    // libcrypto sets itself up on first use; on a pull's worker thread that
    // leaves the worker a state of its own that nothing frees.
    (void)base::sha256(base::Bytes{});
    auto options = [this] {
      sorv_sync::SyncOptions o;
      o.runtime = &runtime;
      o.types = {"card", "note"};
      o.pull_roots = [](base::ByteView) {
        return std::vector<base::Id32>{sync_fuzz::root(0x10), sync_fuzz::root(0x20)};
      };
      o.progress = progress;
      return o;
    };
    auto seams = [this] {
      sorv_sync::EngineSeams s;
      s.call = [this](const sorv_sync::PeerCaller&, const std::string&, cbor::CborValue) { return next_answer(); };
      // The diagnostic lines of a run only when the input's first flag
      // byte asks (bit 7), so most inputs do not spend their time writing.
      s.sync_log = [this] { return log_lines; };
      return s;
    };
    auto verdicts = seams();
    verdicts.inject = [](base::ByteView, store::Envelope e) { return verdict_of(e); };
    with_verdicts = sorv_sync::SyncEngine::create(nullptr, options(), {}, std::move(verdicts));
    with_store = sorv_sync::SyncEngine::create(open_store(dir), options(), {}, seams());
    // Each comes online to a peer with nothing to say.
    for (auto* e : {with_verdicts.get(), with_store.get()}) {
      engine = e;
      e->peer_online(luid, caller);
      wait_for_runs();
    }
  }

  // The runtime's one worker runs tasks in the order they came: a task
  // posted now runs once every pull task posted before it has ended, a
  // run the peer's going offline left to finish on its own included.
  ~Fixture() {
    engine = nullptr;
    with_store.reset();
    with_verdicts.reset();
    runtime.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  void wait_for_runs() { runtime.spawn([] {}).wait(); }

  void run(const uint8_t* input, size_t input_size) {
    const uint8_t first = input_size > 0 ? input[0] : 0;
    engine = (first & sync_fuzz::kIntoStore) ? with_store.get() : with_verdicts.get();
    progress->clear();
    data = input;
    size = input_size;
    answers = 0;
    log_lines = first & sync_fuzz::kLogged;
    if (first & sync_fuzz::kOnline) {
      engine->peer_offline(sync_fuzz::peer_key());
      engine->peer_online(luid, caller);
    } else {
      engine->trigger_pull(luid);
    }
    wait_for_runs();
    if (!engine->last_discover(sync_fuzz::peer_key())) {
      size = 0;
      engine->peer_online(luid, caller);
      wait_for_runs();
    }
  }

  PeerAnswer next_answer() {
    if (size < 3 || answers >= sync_fuzz::kMaxAnswers) return CallFailure{"script ended", 0};
    const uint8_t flag = data[0];
    size_t len = static_cast<size_t>(data[1]) << 8 | data[2];
    data += 3;
    size -= 3;
    if (len > size) len = size;
    base::ByteView bytes(data, len);
    data += len;
    size -= len;
    answers++;
    if (flag & sync_fuzz::kChanged) engine->spawn_pull(sync_fuzz::peer_key());
    if (flag & sync_fuzz::kOffline) engine->peer_offline(sync_fuzz::peer_key());
    if (flag & sync_fuzz::kFailed) return CallFailure{"peer failed", (flag & 2) ? sorv_sync::kAnswerTooLarge : 500};
    auto value = cbor::decode(bytes);
    if (!value.ok()) return CallFailure{"undecodable answer", 0};
    return std::move(value).value();
  }

  static EnvelopeVerdict verdict_of(const store::Envelope& e) {
    switch (e.hash[0] % 8) {
      case 5: return EnvelopeVerdict::duplicate();
      case 6: return EnvelopeVerdict::dropped();
      case 7: return EnvelopeVerdict::unknown_signer(base::Bytes(32, 0x77), base::Bytes(32, e.hash[1]));
      default: return EnvelopeVerdict::accepted();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  fixture().run(data, size);
  return 0;
}
