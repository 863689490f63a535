// Two backend instances on the fake core hub, each with its own folder,
// blob store and transfer service: A fetches B's files through the page's
// transfer.add, B serves them, and a file that does not match its hash
// never reaches A's store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "backend_instance.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/deadlines.hpp"
#include "transfer_support.hpp"

namespace backend {
namespace {

using namespace std::chrono_literals;
using sorv_test::CoreHub;
using sorv_test::HubContact;
using sorv_test::HubIdentity;
using sorv_test::A;
using sorv_test::T;
using testing::Instance;
using base::Bytes;
using cbor::CborValue;
using transfer::testing::content_of;

// Fixture of two linked instances. `hub` comes first because the indices `a` and `b` are taken
// from it while the members are built, and because members are destroyed in reverse order, so it
// outlives both instances. SetUp runs `make` and then `start`; a derived fixture can split the two
// to place data in between.
struct TransferHub : ::testing::Test {
  CoreHub hub;
  HubIdentity alice_id = HubIdentity::make("Alice", 0x21);
  HubIdentity bob_id = HubIdentity::make("Bob", 0x22);
  size_t a = hub.add_instance(0x1A);
  size_t b = hub.add_instance(0x1B);
  std::unique_ptr<Instance> alice, bob;
  const std::chrono::milliseconds limit = sorv_test::scaled(60s);

  void SetUp() override {
    make();
    start();
  }
  // Identities and contacts are entered in the hub before the instances are built on it. Each side
  // has the other as a contact, with the host it runs on.
  void make() {
    hub.add_identity(a, alice_id);
    hub.add_identity(b, bob_id);
    hub.add_contact(a, HubContact::of(bob_id, {{hub.hid(b), "laptop"}}));
    hub.add_contact(b, HubContact::of(alice_id, {{hub.hid(a), "desk"}}));
    alice = std::make_unique<Instance>(hub, a, alice_id);
    bob = std::make_unique<Instance>(hub, b, bob_id);
  }
  // Sync is started on both sides before they are linked, so both are running when the peer
  // appears. The flag concerns Alice alone.
  void start(bool alice_follows_pulls = false) {
    alice->start_sync(alice_follows_pulls);
    bob->start_sync();
    link();
  }
  // The pointers are checked because TearDown also runs when SetUp stopped early. The hub's
  // violations are read after both instances have stopped, which includes those of the shutdown.
  void TearDown() override {
    if (alice) alice->stop();
    if (bob) bob->stop();
    EXPECT_TRUE(hub.violations().empty());
  }
  void link() {
    // Counting first makes the wait look for a new signal. On a second link Alice already has one
    // `peer.online`; waiting for one would return at once, so it waits for two.
    const size_t before = alice->signals("peer.online").size();
    hub.link(a, alice->uid(), b, bob->uid());
    // A failing ASSERT leaves just this helper, not the calling test, which would then run on and
    // fail at its own next wait.
    ASSERT_TRUE(alice->wait_signal("peer.online", [](const CborValue&) { return true; }, before + 1, limit));
  }
  // The hash is captured by copy, so the predicate may outlive the argument. The key is checked
  // before it is read, since `get` yields a pointer that can be null.
  static auto of_hash(const std::string& h) {
    return [h](const CborValue& m) { return m.get("hash") && *m.get("hash") == T(h); };
  }
  // A failed ingest is recorded as a test failure and returns an empty string, so callers go on
  // with a hash that names no file.
  std::string bob_holds(const Bytes& content, const std::string& name) {
    auto m = bob->blobs().ingest_bytes(content, name, "image/jpeg");
    EXPECT_TRUE(m.ok()) << m.error().text;
    return m.ok() ? m->hash : "";
  }
  // Counts the entries in Alice's files folder with ".ingest." in their name, which is how a fetch
  // broken off halfway would show. The iterator throws if the folder does not exist.
  size_t alice_ingests() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(alice->folder() / "files"))
      if (e.path().filename().string().find(".ingest.") != std::string::npos) ++n;
    return n;
  }
};

TEST_F(TransferHub, AFetchesBsFile) {
  const Bytes content = content_of(200000);
  const std::string h = bob_holds(content, "photo.jpg");
  auto added = alice->page().call("transfer.add", A({T(h)}));
  ASSERT_TRUE(added.ok()) << added.describe();
  ASSERT_TRUE(alice->wait_signal("download.complete", of_hash(h), 1, limit));

  auto start = alice->signals("download.start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(sorv_test::wire(start[0].front()),
            sorv_test::wire(sorv_test::M({{"hash", T(h)},
                                        {"status", T("active")},
                                        {"progress", CborValue::floating(0.0)},
                                        {"filename", T("photo.jpg")},
                                        {"size", sorv_test::U(200000)}})));
  EXPECT_EQ(*alice->signals("download.complete")[0].front().get("progress"), CborValue::floating(1.0));
  auto list = alice->page().call("transfer.list", A());
  ASSERT_TRUE(list.ok());
  const CborValue* e = list.value->get(h);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*e->get("status"), T("completed"));
  EXPECT_EQ(*e->get("progress"), CborValue::floating(1.0));
  EXPECT_EQ(*e->get("bytesTransferred"), sorv_test::U(200000));
  EXPECT_EQ(*e->get("totalBytes"), sorv_test::U(200000));
  auto held = alice->blobs().read(h);
  ASSERT_TRUE(held.ok()) << held.error().text;
  // Compares the bytes themselves, beyond the sizes and states checked so far.
  EXPECT_EQ(Bytes(held->data(), held->data() + held->size()), content);

  // B's page saw the upload from its start to its end.
  ASSERT_TRUE(bob->wait_signal("upload.progress",
                               [](const CborValue& m) { return *m.get("done") == CborValue::boolean(true); }, 1, limit));
  auto uploads = bob->signals("upload.progress");
  // The first upload signal comes before any byte is sent and the last one carries the full size.
  // On Bob's side the remote uid is Alice's.
  EXPECT_EQ(*uploads.front().front().get("sent"), sorv_test::U(0));
  EXPECT_EQ(*uploads.front().front().get("done"), CborValue::boolean(false));
  EXPECT_EQ(*uploads.back().front().get("sent"), sorv_test::U(200000));
  EXPECT_EQ(*uploads.back().front().get("ruid"), CborValue::bytes(alice->uid()));
}

TEST_F(TransferHub, ABlobThatDoesNotMatchItsHashIsRefused) {
  const std::string h = bob_holds(content_of(1000), "a.bin");
  const std::string other = bob_holds(content_of(1000, 7), "b.bin");
  const auto root = bob->folder() / "files";
  // Puts the second file's bytes under the first file's name, while Bob's store goes on offering
  // them as `h`. Both contents are 1,000 bytes long, so the size gives nothing away and the hash
  // alone can expose the swap.
  std::filesystem::copy_file(root / *bob->blobs().file_name(other), root / *bob->blobs().file_name(h),
                             std::filesystem::copy_options::overwrite_existing);

  // Has to exist before the add, since the failure line is written while the download runs.
  sorv_test::CaptureStderr log;
  ASSERT_TRUE(alice->page().call("transfer.add", A({T(h)})).ok());
  ASSERT_TRUE(alice->wait_signal("download.failed", of_hash(h), 1, limit));
  // The text names the hash of the bytes that arrived, which is `other`, next to the one that was
  // asked for.
  EXPECT_NE(log.text().find(" failed for " + h + ": hash mismatch: got " + other), std::string::npos) << log.text();
  auto list = alice->page().call("transfer.list", A());
  EXPECT_EQ(*list.value->get(h)->get("status"), T("failed"));
  EXPECT_FALSE(alice->blobs().has(h));
  EXPECT_EQ(alice_ingests(), 0u);
}

TEST_F(TransferHub, AFileWaitsWhileBIsOffline) {
  const std::string h = bob_holds(content_of(5000, 3), "later.bin");
  // The link is cut and the offline signal awaited before the add; otherwise Alice could still
  // start the fetch from a peer about to vanish.
  hub.unlink(a, alice->uid(), b, bob->uid());
  ASSERT_TRUE(alice->wait_signal("peer.offline", [](const CborValue&) { return true; }, 1, limit));
  ASSERT_TRUE(alice->page().call("transfer.add", A({T(h)})).ok());
  ASSERT_TRUE(alice->wait_signal("download.nopeer", of_hash(h), 1, limit));

  link();
  ASSERT_TRUE(alice->wait_signal("download.complete", of_hash(h), 1, limit));
  auto list = alice->page().call("transfer.list", A());
  // One attempt without a peer followed by one requeue when Bob returned gives a count of 1. The
  // page did not have to add the file again.
  EXPECT_EQ(*list.value->get(h)->get("retryCount"), sorv_test::U(1));
  EXPECT_TRUE(alice->blobs().has(h));
}

// A pull that stored a message whose attachment Alice lacks queues it, and
// the file comes from the peer that holds it.
struct AttachmentAfterPull : TransferHub {
  // Leaves out `start`, so that the documents and the pull list are in place before sync begins.
  void SetUp() override { make(); }
};

TEST_F(AttachmentAfterPull, AStoredMessageBringsItsAttachment) {
  using sorv_test::B;
  using sorv_test::M;
  using sorv_test::U;
  const std::string h = bob_holds(content_of(30000, 5), "photo.jpg");
  // Alice appears under `share` by her uid in hex and among the members by its bytes. The comment
  // below has no user list of its own; its `share` refers to the parent.
  const base::Id32 root = bob->create(
      "discussion",
      M({{"uid", B(bob_id.uid)}, {"time", U(1000)}, {"name", T("Trip")},
         {"share", M({{"users", M({{base::to_hex(alice_id.uid), CborValue::boolean(true)}})}})},
         {"write", M({{"*", T("uid")}, {"$child", M({{"comment", M({{"$create", T("any")}, {"*", T("uid")}})}})}})},
         {"members", A({M({{"userId", B(bob_id.uid)}, {"role", T("admin")}}),
                        M({{"userId", B(alice_id.uid)}, {"role", T("member")}})})}}),
      bob_id.uid);
  bob->create("comment",
              M({{"uid", B(bob_id.uid)}, {"time", U(2000)}, {"parent", CborValue::bytes(root)}, {"comment", T("look")},
                 {"files", A({M({{"hash", B(*base::from_hex(h))}, {"name", T("photo.jpg")}, {"type", T("image/jpeg")}})})},
                 {"share", M({{"ref", T("parent")}})}}),
              bob_id.uid);
  alice->pull({root});
  sorv_test::CaptureStderr log;
  // Passing true is what this test is about: it lets Alice's finished pull lead to a look for
  // missing attachments. Nothing here calls `transfer.add`, so the download can come from no other
  // place.
  start(true);

  ASSERT_TRUE(alice->wait_signal("download.complete", of_hash(h), 1, limit));
  EXPECT_TRUE(alice->blobs().has(h));
  auto list = alice->page().call("transfer.list", A());
  ASSERT_TRUE(list.ok()) << list.describe();
  EXPECT_EQ(*list.value->get(h)->get("priority"), sorv_test::I(0));
  const auto lines = log.lines();
  // The line is matched whole, so the count has to be exactly 1 for the one file of the one
  // comment.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[transfer] auto-enqueued 1 missing attachment(s)"), lines.end());
}

}  // namespace
}  // namespace backend
