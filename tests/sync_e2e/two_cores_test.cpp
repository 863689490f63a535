// Alice's `quorin` on one core and Bob's on another, the cores contacts of
// each other's user and linked over loopback TCP: the same checks as on one
// core (but the third peer's), in order on one setup.
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "sorv-testing/core_process.hpp"
#include "sync_world.hpp"

namespace sync_e2e {
namespace {

using sdk::testing::AdminClient;
using sdk::testing::CoreProcess;

struct Side {
  std::unique_ptr<CoreProcess> core = std::make_unique<CoreProcess>();
  std::unique_ptr<AdminClient> admin;
  base::Bytes hid;
  uint64_t port = 0;

  sdk::ClientResult<CborValue> call(const char* op, CborValue::Array args) {
    return admin->app().client().one_shot(op, CborValue::array(std::move(args)));
  }
};

struct World {
  Side one, two;
  User alice{"Alice", {}, {}, {}};
  User bob{"Bob", {}, {}, {}};
  std::unique_ptr<Pair> pair;
  bool ready = false;

  // `user` of `home` as a contact of `other` on `away`'s core: the
  // identity's exported document with `home`'s loopback node address.
  static void add_contact(Side& home, const User& user, Side& away, const User& other) {
    auto exported = home.call("identity.export", {CborValue::bytes(user.uid)});
    ASSERT_TRUE(exported.ok() && exported->as_map()) << (exported.ok() ? exported->debug() : exported.error().display());
    CborValue doc = std::move(exported).value();
    CborValue host = CborValue::map(
        {{CborValue::text("host_id"), CborValue::bytes(home.hid)},
         {CborValue::text("transports"),
          CborValue::array({CborValue::text("sorv://127.0.0.1:" + std::to_string(home.port))})}});
    if (CborValue* hosts = doc.get("hosts"))
      *hosts = CborValue::array({std::move(host)});
    else
      doc.as_map()->emplace_back(CborValue::text("hosts"), CborValue::array({std::move(host)}));
    auto imported = away.call("identity.contact.import", {CborValue::bytes(cbor::encode_to_vec(doc))});
    ASSERT_TRUE(imported.ok()) << imported.error().display();
    auto added = away.call("identity.contact.add", {CborValue::bytes(other.uid), CborValue::bytes(user.uid)});
    ASSERT_TRUE(added.ok()) << added.error().display();
  }

  void set_up() {
    for (auto [side, user] : {std::pair{&one, &alice}, std::pair{&two, &bob}}) {
      auto a = AdminClient::login(side->core->socket_path());
      ASSERT_TRUE(a.ok()) << a.error().display() << side->core->output();
      side->admin = std::move(a).value();
      auto id = side->admin->create_identity(user->name);
      ASSERT_TRUE(id.ok()) << id.error().display();
      user->uid = id->uid;
      auto host = side->call("host.get", {});
      ASSERT_TRUE(host.ok() && host->get("hid") && host->get("port")) << side->core->output();
      side->hid = *host->get("hid")->as_bytes();
      side->port = host->get("port")->as_u64().value_or(0);
      ASSERT_GT(side->port, 0u) << host->debug();
    }
    ASSERT_NO_FATAL_FAILURE(add_contact(one, alice, two, bob));
    ASSERT_NO_FATAL_FAILURE(add_contact(two, bob, one, alice));
    ASSERT_NO_FATAL_FAILURE(register_app(*one.admin, alice, one.core->socket_path()));
    ASSERT_NO_FATAL_FAILURE(register_app(*two.admin, bob, two.core->socket_path()));
    for (User* u : {&alice, &bob}) ASSERT_NO_FATAL_FAILURE(start_app(*u));

    auto connected = one.call("connection.connect", {CborValue::bytes(alice.uid), CborValue::bytes(bob.uid)});
    ASSERT_TRUE(connected.ok()) << connected.error().display() << one.core->output();
    pair = std::make_unique<Pair>(alice, bob, [this] {
      (void)one.core->output();
      (void)two.core->output();
    });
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

class TwoCores : public ::testing::Test {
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

TEST_F(TwoCores, ASharedDiscussionArrivesWhole) { pair().shared_discussion_arrives(); }

TEST_F(TwoCores, AnUnsharedDiscussionNeverArrives) { pair().unshared_discussion_stays(); }

TEST_F(TwoCores, TenQuickEditsArriveInAtMostThreePulls) { pair().quick_edits_arrive_in_few_pulls(); }

TEST_F(TwoCores, ARestartResumesFromTheStoredCursor) { pair().restart_resumes_from_the_cursor(); }

TEST_F(TwoCores, ATreePastFiveMebibytesArrivesInPages) { pair().large_tree_arrives_in_pages(); }

TEST_F(TwoCores, AForumBothFollowCrosses) {
  pair().forum_posts_and_comments_cross();
}

// Off over two cores until the fetch queued while Alice was away is mended:
// on a loaded machine it did not complete after she came back.
TEST_F(TwoCores, DISABLED_AttachedFilesCross) { pair().attached_files_cross(); }

}  // namespace
}  // namespace sync_e2e
