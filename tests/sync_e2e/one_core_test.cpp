// Alice's and Bob's `quorin` on one real core: what Alice shares reaches
// Bob whole and only that, quick edits in few pulls, a restart resumes from
// the stored cursor, a tampered envelope from a third peer is refused, a
// tree past 5 MiB arrives in pages, a forum both follow crosses, an
// accepted invitee is admitted, a message's attached picture follows it,
// Bob's search follows what arrives and is deleted, and the card of
// Alice's public channel reaches Bob and leaves once she deleted the
// channel; Bob's backup goes to Alice, who lends him storage. The checks
// run in order on one setup.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "sorv-sdk/app.hpp"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/login_fixtures.hpp"
#include "sync_world.hpp"

namespace sync_e2e {
namespace {

using sorv_test::AdminClient;
using sorv_test::CoreProcess;

// A peer app of the same protocol, granted Mallory (a contact of Bob's),
// that answers every sync call itself: no documents to discover, and for
// one root a single envelope whose data had a byte flipped after hashing.
// It remembers the `since` of every pull of that root by Bob, and can tell
// Bob its documents changed.
class Mallory {
 public:
  static constexpr uint64_t kReceivedAt = 7;

  Mallory(std::unique_ptr<sdk::App> app, base::Bytes uid, base::Bytes bob, base::Id32 root)
      : app_(std::move(app)), uid_(std::move(uid)), bob_(std::move(bob)), root_(root) {
    reader_ = std::thread([this] { serve(); });
  }
  ~Mallory() {
    stop_ = true;
    reader_.join();
  }

  std::vector<uint64_t> pulls() {
    std::lock_guard lk(lock_);
    return pulls_;
  }
  const base::Id32& tampered() const { return hash_; }
  // "document.changed" on each of Bob's subscriptions to Mallory's signals
  // (more than his sync engine may watch them).
  bool tell_changed() {
    std::lock_guard lk(lock_);
    bool told = false;
    for (uint64_t id : subscriptions_)
      told = send(*bob_peer_, CborValue::map({{CborValue::text("sig"), CborValue::uinteger(id)},
                                              {CborValue::text("data"),
                                               CborValue::array({CborValue::text("document.changed")})}})) ||
             told;
    return told;
  }

 private:
  CborValue envelope() {
    const base::Bytes data = cbor::encode_to_vec(CborValue::map(
        {{CborValue::text("_type"), CborValue::text("comment")},
         {CborValue::text("comment"), CborValue::text("from Mallory")},
         {CborValue::text("parent"), CborValue::bytes(base::ByteView(root_))},
         {CborValue::text("uid"), CborValue::bytes(uid_)}}));
    const auto digest = base::sha256(data);
    std::copy(digest.begin(), digest.end(), hash_.begin());
    base::Bytes flipped = data;
    flipped[flipped.size() / 2] ^= 0x01;
    return CborValue::map(
        {{CborValue::text("hash"), CborValue::bytes(base::ByteView(hash_))},
         {CborValue::text("data"), CborValue::bytes(flipped)},
         {CborValue::text("time"), CborValue::integer(1000)},
         {CborValue::text("receivedAt"), CborValue::integer(kReceivedAt)},
         {CborValue::text("signed"),
          CborValue::array({CborValue::map({{CborValue::text("uid"), CborValue::bytes(uid_)},
                                            {CborValue::text("algo"), CborValue::text("ed25519")},
                                            {CborValue::text("sign"), CborValue::bytes(base::Bytes(64, 0x5a))}})})}});
  }

  bool send(const sdk::Peer& to, const CborValue& frame) {
    CborValue target = CborValue::map({{CborValue::text("luid"), CborValue::bytes(to.luid)},
                                       {CborValue::text("ruid"), CborValue::bytes(to.ruid)},
                                       {CborValue::text("rhid"), CborValue::bytes(to.rhid)},
                                       {CborValue::text("rsid"), CborValue::bytes(to.rsid)},
                                       {CborValue::text("protocol"), CborValue::text(to.protocol)}});
    return app_->client()
        .one_shot("peer.send", CborValue::array({std::move(target), CborValue::bytes(cbor::encode_to_vec(frame))}))
        .ok();
  }

  void answer(const sdk::Peer& to, const CborValue& id, CborValue data) {
    send(to, CborValue::map({{CborValue::text("ack"), id}, {CborValue::text("data"), std::move(data)}}));
  }

  void serve() {
    while (!stop_) {
      auto got = app_->events().recv_for(std::chrono::milliseconds(100));
      if (!got.value) continue;
      const sdk::AppEvent& e = *got.value;
      if (e.kind != sdk::AppEvent::Kind::Frame) continue;
      auto frame = cbor::decode(base::ByteView(e.data));
      if (!frame.ok() || !frame->get("op") || !frame->get("id")) continue;
      const std::string op = frame->get("op")->as_text() ? *frame->get("op")->as_text() : "";
      const CborValue id = *frame->get("id");
      const CborValue* args = frame->get("args");
      const bool from_bob = e.peer.ruid == bob_;
      if (op == "document.pull" && args && args->as_array() && args->as_array()->size() >= 2) {
        const auto& a = *args->as_array();
        const bool ours = a[0].as_bytes() && *a[0].as_bytes() == base::Bytes(root_.begin(), root_.end());
        const uint64_t since = a[1].as_u64().value_or(~0ull);
        if (ours && from_bob) {
          std::lock_guard lk(lock_);
          pulls_.push_back(since);
        }
        // One page: the envelope comes after any cursor below its own.
        answer(e.peer, id, ours && since < kReceivedAt ? CborValue::array({envelope()}) : CborValue::array());
      } else if (op == "signals") {
        if (from_bob && id.as_u64()) {
          std::lock_guard lk(lock_);
          subscriptions_.push_back(*id.as_u64());
          bob_peer_ = e.peer;
        }
      } else {
        answer(e.peer, id, CborValue::array());
      }
    }
  }

  std::unique_ptr<sdk::App> app_;
  base::Bytes uid_, bob_;
  base::Id32 root_;
  base::Id32 hash_{};
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<uint64_t> pulls_;
  std::vector<uint64_t> subscriptions_;
  std::optional<sdk::Peer> bob_peer_;
  std::thread reader_;
};

struct World {
  std::unique_ptr<CoreProcess> core = std::make_unique<CoreProcess>();
  std::unique_ptr<AdminClient> admin;
  User alice{"Alice", {}, {}, {}};
  User bob{"Bob", {}, {}, {}};
  std::unique_ptr<Pair> pair;
  bool ready = false;

  void set_up() {
    auto a = AdminClient::login(core->socket_path());
    ASSERT_TRUE(a.ok()) << a.error().display() << core->output();
    admin = std::move(a).value();
    for (User* u : {&alice, &bob}) {
      auto id = admin->create_identity(u->name);
      ASSERT_TRUE(id.ok()) << id.error().display();
      u->uid = id->uid;
    }
    // Each program once to register it, the grants, then both for good.
    for (User* u : {&alice, &bob}) ASSERT_NO_FATAL_FAILURE(register_app(*admin, *u, core->socket_path()));
    for (User* u : {&alice, &bob}) ASSERT_NO_FATAL_FAILURE(start_app(*u));
    pair = std::make_unique<Pair>(alice, bob, [this] { (void)core->output(); });
    ready = true;
  }

  ~World() {
    for (User* u : {&alice, &bob}) {
      u->page.reset();
      if (u->proc) u->proc->stop();
    }
  }
};

World* world = nullptr;

class OneCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World();
    world->set_up();
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(world && world->ready) << "the setup failed"; }
  Pair& pair() { return *world->pair; }
};

TEST_F(OneCore, ASharedDiscussionArrivesWhole) { pair().shared_discussion_arrives(); }

TEST_F(OneCore, AnUnsharedDiscussionNeverArrives) { pair().unshared_discussion_stays(); }

TEST_F(OneCore, TenQuickEditsArriveInAtMostAPullEach) { pair().quick_edits_arrive_in_few_pulls(); }

TEST_F(OneCore, ARestartResumesFromTheStoredCursor) { pair().restart_resumes_from_the_cursor(); }

TEST_F(OneCore, ATamperedEnvelopeFromAThirdPeerIsDropped) {
  World& w = *world;
  const base::Id32 root = pair().shared_root();
  auto mallory_id = w.admin->create_identity("Mallory");
  ASSERT_TRUE(mallory_id.ok()) << mallory_id.error().display();
  const base::Bytes mallory = mallory_id->uid;
  auto added = w.admin->app().client().one_shot(
      "identity.contact.add", CborValue::array({CborValue::bytes(w.bob.uid), CborValue::bytes(mallory)}));
  ASSERT_TRUE(added.ok()) << added.error().display();

  // Mallory's app logs in once to be approved and granted, then again with
  // the grant in place.
  sdk::ConnectOptions options;
  options.credential = sorv_test::test_credential(0x4d);
  options.protocols = {"quorin"};
  auto connect = [&]() -> sdk::ClientResult<std::unique_ptr<sdk::App>> {
    auto fd = sdk::connect_local(w.core->socket_path());
    if (!fd.ok()) return fd.error();
    return sdk::App::connect(std::move(fd).value(), "mallory", options, std::nullopt);
  };
  base::Id32 app_id{};
  {
    sdk::ClientResult<std::unique_ptr<sdk::App>> first = sdk::ClientError::no_data();
    std::thread login([&] { first = connect(); });
    auto approved = w.admin->approve_when_pending(kStart);
    login.join();
    ASSERT_TRUE(approved.ok() && approved.value() == 1);
    ASSERT_TRUE(first.ok()) << first.error().display();
    app_id = first.value()->app_id();
    ASSERT_TRUE(w.admin->grant(app_id, mallory).ok());
    ASSERT_TRUE(w.admin->set_contacts(app_id, mallory).ok());
  }
  ASSERT_TRUE(wait_app_offline(*w.admin, app_id, kStart));

  const std::set<std::string> before = pair().tree_hashes(w.bob, root);
  const size_t mark = w.bob.proc->output().size();
  auto app = connect();
  ASSERT_TRUE(app.ok()) << app.error().display();
  Mallory peer(std::move(app).value(), mallory, w.bob.uid, root);

  const std::string line = "[sync] envelope hash mismatch for ";
  auto dropped = pair().wait_line(w.bob, line, " \xe2\x80\x94 dropped", mark);
  ASSERT_TRUE(dropped) << w.bob.proc->output().substr(mark);
  EXPECT_EQ(*dropped, line + hex_of(peer.tampered()).substr(0, 12) + " \xe2\x80\x94 dropped");
  EXPECT_EQ(pair().tree_hashes(w.bob, root), before);
  EXPECT_TRUE(pair().call(w.bob, "document.get", CborValue::array({CborValue::bytes(base::ByteView(peer.tampered()))}))
                  .is_null());

  // The next pull from Mallory asks from the same place. The run that
  // dropped it ends by asking for the page after it, which is empty.
  auto until = std::chrono::steady_clock::now() + kStep;
  auto paged = [&] {
    for (uint64_t since : peer.pulls())
      if (since == Mallory::kReceivedAt) return true;
    return false;
  };
  while (!paged() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(paged());
  const size_t asked = peer.pulls().size();
  until = std::chrono::steady_clock::now() + kStep;
  bool told = false;
  while (peer.pulls().size() <= asked && std::chrono::steady_clock::now() < until) {
    if (!told) told = peer.tell_changed();
    std::this_thread::sleep_for(100ms);
  }
  const auto pulls = peer.pulls();
  ASSERT_GT(pulls.size(), asked) << w.bob.proc->output().substr(mark);
  EXPECT_EQ(pulls[asked], pulls[0]);
}

TEST_F(OneCore, ATreePastFiveMebibytesArrivesInPages) { pair().large_tree_arrives_in_pages(); }

TEST_F(OneCore, AForumBothFollowCrosses) {
  pair().forum_posts_and_comments_cross();
}

TEST_F(OneCore, AnAcceptedInviteeIsAdmittedAndReceivesTheDiscussion) {
  pair().invitee_is_admitted_and_receives_the_context();
}

TEST_F(OneCore, AttachedFilesCross) { pair().attached_files_cross(); }

TEST_F(OneCore, BobsSearchFindsWhatArrivedAndLosesWhatWasDeleted) { pair().search_follows_synced_documents(); }

TEST_F(OneCore, AChannelsCardReachesBobAndLeavesWithTheChannel) { pair().channel_card_reaches_bob_and_leaves(); }

TEST_F(OneCore, BobsBackupGoesToAliceWhoLendsHimStorage) {
  World& w = *world;
  pair().backup_goes_to_a_lending_contact([&w] {
    ASSERT_NO_FATAL_FAILURE(register_app(*w.admin, w.bob, w.core->socket_path()));
    ASSERT_NO_FATAL_FAILURE(start_app(w.bob));
  });
}

}  // namespace
}  // namespace sync_e2e
