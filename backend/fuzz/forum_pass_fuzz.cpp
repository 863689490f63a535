// The forum pull's pass fed the answers a peer gives: a local identity that
// follows two forums pulls them from a watched peer, page after page, and
// injects what arrives into a real store on SQLCipher that knows the forum
// types and has a verifier accepting the fixed test key, so records the
// seeds carry (written by the serving side of another store) reach the
// store's checks, and the cursor follows what was taken.
//
// The input is a list of records, each a kind byte, a 2-byte big-endian
// length and that many bytes; the kind byte's low two bits say what it is:
// 0 a page, the bytes decoded as CBOR (an undecodable one is an empty page);
// 1 or 3 a failed call, the bytes' first byte picking its code (413 for odd
// values, which skips the forum, else 500, which ends the pass); 2 a
// forum.sync request a peer sends this host, the bytes decoded as CBOR
// being its arguments, from the watched peer's session or, with bit 2 of
// the kind byte set, from a session no peer is known for. Answers are given
// in the order the pass asks; once they run out, every request gets an
// empty page. Requests are served after the pass, through the registered
// method, so they read what the pass took.
//
// The store and the watched peer live for the whole process
// (opening SQLCipher and making tables per input would cost far more than an
// input); the cursors start afresh every input. What one input injects stays,
// so a later one that carries it meets a duplicate. Every record taken is
// looked up and checked against an encrypted database, an accepted one
// written, then served back for a viewer: this target runs at about a
// hundred and fifty inputs a second, not thousands, with its database in
// memory-backed /dev/shm where there is one.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "document-store/sqlite.hpp"
#include "forum_pass_world.hpp"
#include "forums/sync.hpp"
#include "sorv-sdk/peer_key.hpp"
#include "sorv-sdk/rpc_frame.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "sorv-sync/engine.hpp"
#include "sorv-sync/protocol_decode.hpp"
#include "sorv-sync/runner.hpp"

namespace {

using cbor::CborValue;
using sorv_sync::PeerAnswer;

class Cursors final : public sorv_sync::ProgressStore {
 public:
  uint64_t get(base::ByteView uid, const base::Id32& root, std::string_view peer) override {
    std::lock_guard lk(mu_);
    auto it = map_.find(sorv_sync::progress_key(uid, root, peer));
    return it == map_.end() ? 0 : it->second;
  }
  void set(base::ByteView uid, const base::Id32& root, std::string_view peer, uint64_t since) override {
    std::lock_guard lk(mu_);
    map_[sorv_sync::progress_key(uid, root, peer)] = since;
  }
  void flush() override {}
  void clear() {
    std::lock_guard lk(mu_);
    map_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, uint64_t> map_;
};

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<sqlite::SqlitePersistence> sql;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<Cursors> cursors = std::make_shared<Cursors>();
  std::shared_ptr<forums::ForumPeers> peers;
  sdk::RpcClient client{sdk::make_frame_writer([](const CborValue&) -> sdk::ClientStatus { return {}; })};
  sdk::Peer peer{forum_pass::uid(forum_pass::kLocal), forum_pass::uid(forum_pass::kPeer), base::Bytes(32, 0x31),
                 base::Bytes(32, 0x32), "quorin", true};
  sorv_sync::PeerCaller caller{sdk::PeerKey::of(peer), peer.ruid, client};
  // What one pass with the peer is given.
  sorv_sync::PeerPass pass() const { return {caller.key(), peer.luid, caller}; }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<PeerAnswer> answers;
  int passes = 0;
  uint64_t replies = 0;

  // This host's side: forum.sync as peers call it, one session for the
  // watched peer and one nobody is known for.
  sdk::RpcServer server;
  uint64_t peer_session = 0;
  uint64_t stranger_session = 0;

  // Last: its tasks drain first, while what they use still lives.
  base::Runtime runtime{base::Runtime::Options{2, 4, std::chrono::seconds(10)}};

  Fixture() {
    // The pass's lines on refused records and failed calls would fill the
    // fuzzer's output; their texts are the pass tests' to check.
    base::set_log_sink([](std::string_view) {});
    std::error_code ec;
    const bool shm = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
    dir = (shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
          ("fuzz-forum-pass-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    base::Bytes key(32, 0x6b);
    auto opened = sqlite::SqlitePersistence::open_encrypted(dir / "ds.db", base::SecretBytes<32>(key.data()));
    if (!opened.ok()) {
      std::fprintf(stderr, "cannot open the store: %s\n", opened.error().text().c_str());
      std::abort();
    }
    sql = std::move(opened).value();
    store = std::make_shared<store::Store>(sql);
    forum_pass::prepare(*store);
    for (const auto& forum : {forum_pass::forum(0), forum_pass::forum(1)})
      if (!forum_pass::follow(*store, forum_pass::kLocal, forum).ok()) std::abort();

    forums::ForumSyncSeams seams;
    seams.call = [this](const sdk::RpcClient&, CborValue) -> PeerAnswer {
      std::lock_guard lk(mu);
      if (answers.empty()) return CborValue::array();
      PeerAnswer next = std::move(answers.front());
      answers.pop_front();
      return next;
    };
    seams.pass_done = [this](const sdk::PeerKey&) {
      std::lock_guard lk(mu);
      ++passes;
      cv.notify_all();
    };
    peers = forums::ForumPeers::create(store, cursors, &runtime, std::move(seams));
    // A first pass with no answers given; every later pass is the input's.
    peers->pass(pass());
    peer_session = server.open_session();
    stranger_session = server.open_session();
    forums::register_sync_method(
        server,
        [this](uint64_t session) -> std::optional<sdk::Peer> {
          if (session == peer_session) return peer;
          return std::nullopt;
        },
        peers);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return passes >= 1; });
  }

  // Serves one forum.sync request and waits for its answer, which the
  // method gives from the runtime: an ack with a page the pulling side
  // reads, or an error.
  void serve_request(const CborValue& args, bool stranger) {
    uint64_t before = 0;
    {
      std::lock_guard lk(mu);
      before = replies;
    }
    auto sink = sdk::make_reply_sink([this](const CborValue& frame) -> base::Status {
      const bool ack = frame.get("ack") != nullptr;
      const bool err = frame.get("err") != nullptr;
      if (ack == err) {
        std::fprintf(stderr, "forum.sync answered with neither an ack nor an error\n");
        std::abort();
      }
      if (ack) {
        const CborValue* data = frame.get("data");
        if (!data || !sorv_sync::protocol::decode_envelopes(*data).ok()) {
          std::fprintf(stderr, "forum.sync's page does not read as one\n");
          std::abort();
        }
      }
      std::lock_guard lk(mu);
      ++replies;
      cv.notify_all();
      return {};
    });
    server.handle(sdk::rpc_request_frame(forums::kForumSyncMethod, args, 1), sink, nullptr,
                  stranger ? stranger_session : peer_session);
    std::unique_lock lk(mu);
    // Every call is answered; an hour without one is a hang, not load.
    if (!cv.wait_for(lk, std::chrono::hours(1), [&] { return replies > before; })) {
      std::fprintf(stderr, "forum.sync never answered\n");
      std::abort();
    }
  }
};

// The fixture is left to the process's end, as the watcher thread holds the
// peer table until then; only its database folder is removed on the way out.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture();
    static const std::filesystem::path dir = made->dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return made;
  }();
  return *f;
}

// What the pass took is served on as forum.sync answers it: the first page
// of what this input's pass took in a followed forum for a viewer (the
// peer, the local identity or a stranger), a limit of 0 to 2 or none, all
// picked by the input's last byte, with the viewer's context built for the
// request and given beforehand alike. Only for half the inputs (bit 3 of
// that byte), and only what this input took: the store keeps what every
// input injected, and reading a forum's log from its start costs more than
// the pass itself.
void serve_what_was_taken(Fixture& f, uint8_t pick, uint64_t since) {
  if (!(pick & 0x08)) return;
  static const uint8_t viewers[] = {forum_pass::kPeer, forum_pass::kLocal, 0x40};
  const base::Bytes viewer = forum_pass::uid(viewers[pick % 3]);
  const uint64_t limit_bits = (pick >> 5) & 3;
  const std::optional<uint64_t> limit = limit_bits == 3 ? std::nullopt : std::optional<uint64_t>(limit_bits);
  auto context = f.store->visibility_context(viewer);
  if (!context.ok()) std::abort();
  {
    const forums::ServeRequest request{forum_pass::uid(forum_pass::kLocal), viewer,
                                       forums::SyncArgs{forum_pass::forum((pick >> 4) & 1), since, limit}};
    auto built = forums::serve_forum_sync(*f.store, request);
    auto given = forums::serve_forum_sync(*f.store, request, sorv_sync::protocol::kPageBudget, &*context);
    if (!built.ok() || !given.ok() || built->size() != given->size()) {
      std::fprintf(stderr, "forum.sync answers differently with the viewer's context given\n");
      std::abort();
    }
    for (size_t j = 0; j < built->size(); ++j) {
      if ((*built)[j].hash != (*given)[j].hash || (j > 0 && (*built)[j].received_at < (*built)[j - 1].received_at)) {
        std::fprintf(stderr, "forum.sync's page is not one selection by receipt\n");
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 262144) return 0;
  Fixture& f = fixture();
  // Receipt times are the wall clock's milliseconds: what this input's pass
  // takes is received after this.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t started = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) - 1;
  std::deque<PeerAnswer> answers;
  std::vector<std::pair<CborValue, bool>> requests;
  for (size_t i = 0; i + 3 <= size && answers.size() < 64 && requests.size() < 8;) {
    const uint8_t kind = data[i] & 3;
    const bool stranger = data[i] & 4;
    const size_t len = std::min<size_t>((size_t{data[i + 1]} << 8) | data[i + 2], size - i - 3);
    const uint8_t* bytes = data + i + 3;
    i += 3 + len;
    if (kind == 0) {
      auto page = cbor::decode(base::ByteView(bytes, len));
      answers.push_back(page.ok() ? std::move(page).value() : CborValue::array());
    } else if (kind == 2) {
      auto args = cbor::decode(base::ByteView(bytes, len));
      if (args.ok()) requests.emplace_back(std::move(args).value(), stranger);
    } else {
      const bool too_large = len && (bytes[0] & 1);
      answers.push_back(PeerAnswer(sorv_sync::CallFailure{"failed", too_large ? 413 : 500}));
    }
  }
  {
    std::lock_guard lk(f.mu);
    f.answers = std::move(answers);
  }
  f.cursors->clear();
  f.peers->pass(f.pass());
  {
    std::lock_guard lk(f.mu);
    f.answers.clear();
  }
  serve_what_was_taken(f, size > 0 ? data[size - 1] : 0, started);
  for (const auto& [args, stranger] : requests) f.serve_request(args, stranger);
  return 0;
}
