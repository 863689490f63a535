// The sync engine's pull step on pages a peer sends: one run of discovery and
// of the pulls of two roots, where every answer comes from the input (see
// sync_pull_script.hpp) and each received envelope is given a verdict drawn
// from its hash (accepted, duplicate, dropped or an unknown signer), so the
// decoding of pages, the cursors, the stop list and their lines all run on
// what a stranger answers.
//
// The engine and its runtime are made once per process, and the peer made
// known once (its first run, started by the online report, meets an empty
// script); each input then runs pull_once on this thread against a cleared
// cursor store, so one input's cursors never shape another's requests.
//
// About 800 inputs a second of CPU (3000 inputs took 3.8 s); on a loaded
// machine the rate in inputs a second is lower by as much as the load
// takes, as nothing of an input waits on another thread. Under a fifth of
// that time is the pull step itself: the rest is libFuzzer's scan of the
// coverage counters of a large program (the engine brings the sdk, the
// store and SQLite) and the sanitizers' allocator.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"
#include "sorv-sync/engine.hpp"
#include "sorv-sync/page.hpp"
#include "sync_pull_script.hpp"

namespace {

using sdk::sync::CallFailure;
using sdk::sync::EnvelopeVerdict;
using sdk::sync::PeerAnswer;

// Cursors that an input can wipe.
class ClearableProgress : public sdk::sync::ProgressStore {
 public:
  void flush() override {}
  void clear() {
    std::lock_guard lk(lock);
    cleared = std::make_shared<sdk::sync::MemoryProgress>();
  }
  uint64_t get(base::ByteView uid, const base::Id32& root, std::string_view peer) override {
    return current()->get(uid, root, peer);
  }
  void set(base::ByteView uid, const base::Id32& root, std::string_view peer, uint64_t since) override {
    current()->set(uid, root, peer, since);
  }

 private:
  std::shared_ptr<sdk::sync::MemoryProgress> current() {
    std::lock_guard lk(lock);
    return cleared;
  }
  std::mutex lock;
  std::shared_ptr<sdk::sync::MemoryProgress> cleared = std::make_shared<sdk::sync::MemoryProgress>();
};

struct Fixture {
  base::Runtime runtime{base::Runtime::Options{1, 4, std::chrono::seconds(10)}};
  std::shared_ptr<ClearableProgress> progress = std::make_shared<ClearableProgress>();
  std::shared_ptr<sdk::sync::SyncEngine> engine;

  // The script of the input being run.
  const uint8_t* data = nullptr;
  size_t size = 0;
  int answers = 0;
  bool log_lines = false;

  std::mutex lock;
  std::condition_variable cv;
  bool first_run_done = false;

  Fixture() {
    sdk::sync::SyncOptions o;
    o.runtime = &runtime;
    o.types = {"card", "note"};
    o.pull_roots = [](base::ByteView) { return std::vector<base::Id32>{sync_fuzz::root(0x10), sync_fuzz::root(0x20)}; };
    o.progress = progress;
    o.on_pull_done = [this](bool) {
      std::lock_guard lk(lock);
      first_run_done = true;
      cv.notify_all();
    };
    sdk::sync::EngineSeams seams;
    seams.call = [this](const sdk::sync::PeerCaller&, const std::string&, cbor::CborValue) { return next_answer(); };
    seams.inject = [](base::ByteView, store::Envelope e) { return verdict_of(e); };
    // The diagnostic lines of a run only when the input's first flag byte
    // asks (bit 7), so most inputs do not spend their time writing.
    seams.sync_log = [this] { return log_lines; };
    engine = sdk::sync::SyncEngine::create(nullptr, std::move(o), {}, std::move(seams));
    auto caller = std::make_shared<sdk::sync::PeerCaller>(
        sync_fuzz::peer_key(), base::Bytes(32, 0x02),
        sdk::RpcClient(sdk::make_frame_writer([](const cbor::CborValue&) { return sdk::ClientStatus{}; })));
    engine->peer_online(base::Bytes(32, 0x01), caller);
    std::unique_lock lk(lock);
    cv.wait(lk, [this] { return first_run_done; });
    lk.unlock();
    while (engine->pulling(sync_fuzz::peer_key())) std::this_thread::yield();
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
    if (flag & 1) return CallFailure{"peer failed", (flag & 2) ? sdk::sync::kAnswerTooLarge : 500};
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
  Fixture& f = fixture();
  f.progress->clear();
  f.data = data;
  f.size = size;
  f.answers = 0;
  f.log_lines = size > 0 && (data[0] & 0x80);
  f.engine->pull_once(sync_fuzz::peer_key());
  return 0;
}
