// Storage lent over a real peer link: two backend instances on the fake
// core hub, Bob lending to Alice, Alice reading her files back through
// Bob's peer-facing server while the hub holds Bob's sends back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app_state/settings.hpp"
#include "backend_instance.hpp"
#include "lending/store_methods.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/deadlines.hpp"

namespace backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Bytes;
using cbor::CborValue;
using sorv_test::CoreHub;
using sorv_test::HubContact;
using sorv_test::HubIdentity;
using testing::Instance;

// Each test gets its own hub and its own pair of instances. The hub is declared before the
// instances, so it is destroyed after them.
struct LentStorageHub : ::testing::Test {
  CoreHub hub;
  HubIdentity alice_id = HubIdentity::make("Alice", 0x31);
  HubIdentity bob_id = HubIdentity::make("Bob", 0x32);
  size_t a = hub.add_instance(0x3A);
  size_t b = hub.add_instance(0x3B);
  std::unique_ptr<Instance> alice, bob;
  // Bounds one wait, not a whole test: fetch may spend it anew on each piece.
  const std::chrono::milliseconds limit = sorv_test::scaled(120s);

  void SetUp() override {
    hub.add_identity(a, alice_id);
    hub.add_identity(b, bob_id);
    // The contact is entered on both sides, each naming the other's hid, before the instances are
    // made and linked.
    hub.add_contact(a, HubContact::of(bob_id, {{hub.hid(b), "laptop"}}));
    hub.add_contact(b, HubContact::of(alice_id, {{hub.hid(a), "desk"}}));
    alice = std::make_unique<Instance>(hub, a, alice_id);
    bob = std::make_unique<Instance>(hub, b, bob_id);
    alice->start_sync();
    bob->start_sync();
    hub.link(a, alice->uid(), b, bob->uid());
    // Alice has to see Bob online before a test body runs, because bobs_client takes its client
    // from her list of online peers. Any payload will do, as Bob is her one contact.
    ASSERT_TRUE(alice->wait_signal("peer.online", [](const CborValue&) { return true; }, 1, limit));
    // The grant lives in Bob's settings under the hex of Alice's uid. It is 1 << 30 bytes, 1 GiB,
    // far above the largest file used here.
    auto granted = app_state::set_host_setting(*bob->shared(), bob->uid(), lending::kSettingName,
                                               base::to_hex(alice->uid()), CborValue::uinteger(1ull << 30));
    ASSERT_TRUE(granted.ok()) << granted.error().text;
  }
  // Runs even when an assertion in SetUp has failed, so either pointer may still be null.
  void TearDown() override {
    if (alice) alice->stop();
    if (bob) bob->stop();
  }

  sdk::RpcClient bobs_client() {
    auto peers = alice->transfer()->online_peers();
    EXPECT_EQ(peers.size(), 1u);
    return peers.front().second;
  }
  // A file Bob holds for Alice, written straight into his folder.
  Bytes bob_holds(size_t size) {
    Bytes content(size);
    // The i / 4096 term shifts the pattern from one 4096-byte block to the next, so blocks that
    // arrive swapped change the hash. Byte 0 is 0, byte 4096 is (28672 + 1) % 253 = 84.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>((i * 7 + i / 4096) % 253);
    const fs::path dir = bob->lent()->root() / base::to_hex(alice->uid());
    fs::create_directories(dir);
    // The file's name is the hex of its own SHA-256, which is how store.get finds it. The stream
    // closes on return, so a caller can ask for the hash at once.
    std::ofstream out(dir / base::to_hex(base::sha256(content)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    auto d = base::sha256(content);
    return Bytes(d.begin(), d.end());
  }
  // Reads a whole stream; the SHA-256 of the bytes, or "" when it broke.
  std::string fetch(const sdk::RpcClient& client, const Bytes& hash, size_t* pieces = nullptr) {
    auto stream = client.stream(lending::kGet, CborValue::array({CborValue::bytes(hash)}));
    if (!stream.ok()) return "";
    base::Sha256 digest;
    size_t n = 0;
    for (;;) {
      auto next = stream->next_timeout(limit);
      if (next.status == sdk::RpcStream::Next::Status::Closed) break;  // fin
      // Only a close counts as the end. A timeout, an error or a frame that is not a sig gives "",
      // which can't equal a hash in hex.
      if (next.status != sdk::RpcStream::Next::Status::Item || next.item->kind != sdk::ReplyItem::Kind::Sig) return "";
      const Bytes* data = next.item->data.as_bytes();
      if (!data) return "";
      digest.update(*data);
      ++n;
    }
    if (pieces) *pieces = n;
    return base::to_hex(digest.finish());
  }
  // Polls Bob's own count, because his side may release a stream a little after Alice has seen it
  // end.
  bool wait_streams(size_t n) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (bob->lent()->streams(alice->uid()) != n)
      if (std::chrono::steady_clock::now() > until) return false;
      else std::this_thread::yield();
    return true;
  }
};

TEST_F(LentStorageHub, TheStoreMethodsServeBetweenFilesAndForums) {
  auto server = bob->peer_server();
  ASSERT_TRUE(server);
  const std::vector<std::string> names = server->method_names();
  auto at = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  const std::vector<std::string> order = {"document.file",   "document.fileMeta", "store.info",
                                          "store.list",      "store.put.begin",   "store.put.chunk",
                                          "store.put.end",   "store.get",         "store.delete",
                                          "forum.sync"};
  // Neighbours in the list must have adjacent indices, so no other method may be registered
  // between them.
  for (size_t i = 0; i + 1 < order.size(); ++i) EXPECT_EQ(at(order[i]) + 1, at(order[i + 1])) << order[i];
  // Alice's own device reaches Bob's grant for her.
  auto info = bobs_client().one_shot(lending::kInfo, CborValue::array());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(*info->get("quota"), CborValue::uinteger(1ull << 30));
  EXPECT_EQ(*info->get("used"), CborValue::uinteger(0));
}

TEST_F(LentStorageHub, ALargeFileArrivesWholeWhileTheLinkPushesBack) {
  // 96 MiB exceeds the 64 MiB named in the message checked below, so a sender that ignored the
  // push back could reach that mark.
  const Bytes hash = bob_holds(96u << 20);
  sorv_test::CaptureStderr err;
  hub.block_sends(b, 2);
  size_t pieces = 0;
  EXPECT_EQ(fetch(bobs_client(), hash, &pieces), base::to_hex(hash));
  EXPECT_EQ(pieces, (96u << 20) / lending::kPieceSize);
  hub.clear_sends();
  EXPECT_EQ(err.text().find("outgoing queue over 64 MiB"), std::string::npos) << err.text();
  EXPECT_TRUE(wait_streams(0));
}

TEST_F(LentStorageHub, ARequesterThatLeavesStopsTheReading) {
  const size_t size = 16 * lending::kPieceSize;
  const Bytes hash = bob_holds(size);
  const sdk::RpcClient client = bobs_client();
  // Forgets what Bob has sent so far, so that the sum below starts with this stream.
  hub.clear_sends();
  {
    auto stream = client.stream(lending::kGet, CborValue::array({CborValue::bytes(hash)}));
    ASSERT_TRUE(stream.ok());
    auto first = stream->next_timeout(limit);
    ASSERT_EQ(first.status, sdk::RpcStream::Next::Status::Item);
    ASSERT_EQ(first.item->kind, sdk::ReplyItem::Kind::Sig);
  }  // dropped: {end} goes to Bob
  ASSERT_TRUE(wait_streams(0));
  // Adds up the payloads of all Bob's sends, framing included. A sum below the file's size shows
  // that he stopped before the end.
  size_t sent = 0;
  for (const auto& s : hub.sends())
    if (s.from == b) sent += s.payload.size();
  EXPECT_LT(sent, size);
  // Both places are free again.
  std::string one, two;
  // Both fetches run at once. If the dropped stream still held its place, one of them could be
  // refused and return "".
  std::thread other([&] { two = fetch(client, hash); });
  one = fetch(client, hash);
  other.join();
  EXPECT_EQ(one, base::to_hex(hash));
  EXPECT_EQ(two, base::to_hex(hash));
}

}  // namespace
}  // namespace backend
