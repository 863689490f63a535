// What the transfer tests share: a blob store in a temporary folder, a bus
// whose signals are recorded, peers whose answers the test scripts (an
// RpcClient over a FrameWriter, answered by dispatch_reply), and waits that
// move a fake clock instead of letting time pass.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "blobstore/blob_store.hpp"
#include "base/hex.hpp"
#include "sorv-testing/cbor_builders.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/test_env.hpp"
#include "transfer/service.hpp"

namespace transfer::testing {

using base::Bytes;
using cbor::CborValue;

inline constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

inline sdk::Peer peer_n(uint8_t n) {
  sdk::Peer p;
  p.luid = Bytes(32, n);
  p.ruid = Bytes(32, static_cast<uint8_t>(n + 1));
  p.rhid = Bytes(32, static_cast<uint8_t>(n + 2));
  p.rsid = Bytes(32, static_cast<uint8_t>(n + 3));
  p.protocol = "quorin";
  p.online = true;
  return p;
}

// i mod 251, so no chunk repeats another.
inline Bytes content_of(size_t n, size_t offset = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i + offset) % 251);
  return b;
}
inline std::string hash_of(base::ByteView b) { return base::to_hex(base::sha256(b)); }

// A blob store over a real encrypted folder.
struct BlobFolder {
  sorv_test::TempDir dir;
  std::shared_ptr<blobstore::BlobStore> blobs;
  BlobFolder() {
    auto opened = filecrypt::FileStore::open(dir.path() / "files", base::SecretBytes<32>(Bytes(32, 0x33).data()));
    EXPECT_TRUE(opened.ok()) << opened.error().text;
    blobs = std::make_shared<blobstore::BlobStore>(opened.value());
  }
  // Temporary files of unfinished ingests in the folder.
  size_t ingests() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "files"))
      if (e.path().filename().string().find(".ingest.") != std::string::npos) ++n;
    return n;
  }
};

// Every signal of the bus, by name.
struct Signals {
  std::shared_ptr<app_base::SignalBus> bus = std::make_shared<app_base::SignalBus>();
  std::mutex lock;
  std::vector<std::pair<std::string, CborValue::Array>> seen;
  Signals() {
    bus->add_listener([this](const std::string& name, const CborValue::Array& args) {
      std::lock_guard lk(lock);
      seen.emplace_back(name, args);
    });
  }
  std::vector<std::string> names() {
    std::lock_guard lk(lock);
    std::vector<std::string> out;
    for (const auto& [n, a] : seen) out.push_back(n);
    return out;
  }
  std::vector<CborValue> of(const std::string& name) {
    std::lock_guard lk(lock);
    std::vector<CborValue> out;
    for (const auto& [n, a] : seen)
      if (n == name) out.push_back(a.empty() ? CborValue::null() : a.front());
    return out;
  }
  void clear() {
    std::lock_guard lk(lock);
    seen.clear();
  }
};

// Reply frames of a request.
inline CborValue sig(uint64_t id, CborValue data) {
  return CborValue::map({{CborValue::text("sig"), CborValue::uinteger(id)}, {CborValue::text("data"), std::move(data)}});
}
inline CborValue fin(uint64_t id) { return CborValue::map({{CborValue::text("fin"), CborValue::uinteger(id)}}); }
inline CborValue err(uint64_t id, int64_t code, const std::string& msg) {
  return CborValue::map({{CborValue::text("err"), CborValue::uinteger(id)},
                         {CborValue::text("data"), CborValue::map({{CborValue::text("code"), CborValue::integer(code)},
                                                                   {CborValue::text("msg"), CborValue::text(msg)}})}});
}
inline CborValue meta(uint64_t size, const std::string& name = "f.bin", const std::string& type = "application/x-test") {
  return CborValue::map({{CborValue::text("hash"), CborValue::text("ignored")},
                         {CborValue::text("name"), CborValue::text(name)},
                         {CborValue::text("type"), CborValue::text(type)},
                         {CborValue::text("size"), CborValue::uinteger(size)}});
}
inline CborValue chunk(uint32_t index, base::ByteView content) {
  Bytes b{static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 8),
          static_cast<uint8_t>(index)};
  b.insert(b.end(), content.begin(), content.end());
  return CborValue::bytes(std::move(b));
}

// A peer whose answers the test writes: `answer` gets each request's id and
// arguments and returns the frames the peer sends back, all at once.
class ScriptedPeer {
 public:
  using Answer = std::function<std::vector<CborValue>(uint64_t id, const CborValue& args)>;

  explicit ScriptedPeer(uint8_t n, Answer answer = {}) : peer_(peer_n(n)), state_(std::make_shared<State>()) {
    state_->answer = std::move(answer);
    std::weak_ptr<State> weak = state_;
    state_->client = std::make_shared<sdk::RpcClient>(sdk::make_frame_writer([weak](const CborValue& frame) {
      auto s = weak.lock();
      if (!s) return sdk::ClientStatus{};
      if (const CborValue* end = frame.get("end")) {
        std::lock_guard lk(s->lock);
        s->ends.push_back(end->as_u64().value_or(0));
        return sdk::ClientStatus{};
      }
      const uint64_t id = frame.get("id")->as_u64().value_or(0);
      const CborValue args = frame.get("args") ? *frame.get("args") : CborValue::array();
      Answer answer;
      {
        std::lock_guard lk(s->lock);
        s->requests.push_back(frame);
        answer = s->answer;
      }
      if (answer)
        for (const auto& reply : answer(id, args)) s->client->dispatch_reply(reply);
      return sdk::ClientStatus{};
    }));
  }

  void set_answer(Answer answer) {
    std::lock_guard lk(state_->lock);
    state_->answer = std::move(answer);
  }
  OnlinePeer online() const { return {peer_, *state_->client}; }
  const sdk::Peer& peer() const { return peer_; }
  const sdk::RpcClient& client() const { return *state_->client; }
  std::vector<CborValue> requests() const {
    std::lock_guard lk(state_->lock);
    return state_->requests;
  }
  std::vector<uint64_t> ends() const {
    std::lock_guard lk(state_->lock);
    return state_->ends;
  }

 private:
  struct State {
    std::mutex lock;
    Answer answer;
    std::shared_ptr<sdk::RpcClient> client;
    std::vector<CborValue> requests;
    std::vector<uint64_t> ends;
  };
  sdk::Peer peer_;
  std::shared_ptr<State> state_;
};

// A fake clock for the downloads' waits: an item already there is taken at
// once (after `step`); with none, the whole wait passes on the fake clock at
// once, and `on_idle` runs first.
struct FakeWaits {
  sorv_test::TestEnv env;
  sorv_test::UseEnv use{env};
  std::chrono::steady_clock::duration step{};
  std::function<void()> on_idle;
  std::chrono::steady_clock::duration waited{};

  FakeWaits() { env.use_fake_clock(); }
  TransferService::NextItem next() {
    return [this](sdk::RpcStream& stream, std::chrono::steady_clock::duration limit) {
      auto n = stream.next_timeout(std::chrono::steady_clock::duration::zero());
      if (n.status == sdk::RpcStream::Next::Status::TimedOut) {
        if (on_idle) on_idle();
        n = stream.next_timeout(std::chrono::steady_clock::duration::zero());
        if (n.status != sdk::RpcStream::Next::Status::TimedOut) return n;
        env.advance(limit);
        waited += limit;
      } else {
        env.advance(step);
      }
      return n;
    };
  }
};

}  // namespace transfer::testing
