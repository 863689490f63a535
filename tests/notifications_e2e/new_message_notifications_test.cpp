// New-message notifications end to end: Alice's `quorin` and Bob's, each on
// a core of its own and each on a session bus of its own with a recording
// notification server, Bob's messages in Alice's discussion reaching her
// desktop, folding into one notification, and reading withdrawing it.
// (On one core both identities hold their private keys, so each would
// count as the other's own: two cores are needed.)
#include <gtest/gtest.h>

#include "sorv-testing/deadlines.hpp"
#include "sorv-testing/session_bus.hpp"
#include "two_cores.hpp"

namespace sync_e2e {
namespace {

using sorv_test::NotificationServer;
using sorv_test::PrivateBus;
using Calls = NotificationServer::Calls;

// The bound on each wait for the other side over loopback.
const std::chrono::milliseconds kWait = sorv_test::scaled(20s);

CborValue bytes(base::ByteView b) { return CborValue::bytes(base::Bytes(b.begin(), b.end())); }

// Bob's comment in `root`, written through his page.
base::Id32 comment_of(Pair& pair, User& bob, const base::Id32& root, const std::string& text) {
  return id_of(pair.call(bob, "document.add",
                         CborValue::array({CborValue::bytes(bob.uid), CborValue::text("comment"),
                                           pair.message_doc(root, text)})));
}

TEST(NewMessageNotifications, AContactsMessagesFoldIntoOneNotificationThatReadingWithdraws) {
  PrivateBus alice_bus, bob_bus;
  ASSERT_FALSE(alice_bus.address().empty() || bob_bus.address().empty()) << "dbus-daemon did not start";
  NotificationServer alice_desktop(alice_bus.address()), bob_desktop(bob_bus.address());
  ASSERT_TRUE(alice_desktop.ready() && bob_desktop.ready());

  // Declared after the servers: the programs end before them.
  TwoCoreWorld world;
  world.alice_bus = alice_bus.address();
  world.bob_bus = bob_bus.address();
  ASSERT_NO_FATAL_FAILURE(world.set_up());
  Pair& pair = *world.pair;
  User& alice = world.alice;
  User& bob = world.bob;

  const base::Id32 trip = pair.discussion("Trip", true);
  ASSERT_TRUE(pair.converged(trip)) << bob.proc->output();

  comment_of(pair, bob, trip, "hello");
  ASSERT_TRUE(alice_desktop.wait([](const Calls& c) { return !c.notifies.empty(); }, kWait))
      << alice.proc->output();
  const auto first = alice_desktop.notifies().front();
  EXPECT_EQ(first.app_name, "Quorin");
  EXPECT_EQ(first.replaces_id, 0u);
  EXPECT_EQ(first.summary, "New message in Trip");
  EXPECT_EQ(first.body, "Bob: hello");

  // The second folds into the first; the server lists markup, so the
  // message's own markup reaches it escaped.
  const base::Id32 second = comment_of(pair, bob, trip, "<b>x</b> & y");
  ASSERT_TRUE(alice_desktop.wait([](const Calls& c) { return c.notifies.size() >= 2; }, kWait))
      << alice.proc->output();
  const auto folded = alice_desktop.notifies();
  ASSERT_EQ(folded.size(), 2u);
  EXPECT_EQ(folded[1].replaces_id, first.answered);
  EXPECT_EQ(folded[1].summary, "New message in Trip");
  EXPECT_EQ(folded[1].body, "Bob: &lt;b&gt;x&lt;/b&gt; &amp; y\n2 new messages");

  // Reading up to the second message withdraws the notification. Its
  // creation time, as the rendered row has it, is the document's `time`.
  const CborValue doc = pair.call(alice, "document.get", CborValue::array({bytes(second)}));
  const CborValue* created = doc.get("time");
  ASSERT_TRUE(created && created->as_i64()) << doc.debug();
  pair.call(alice, "readCursor.mark",
            CborValue::array({CborValue::bytes(alice.uid), bytes(trip), CborValue::integer(*created->as_i64())}));
  ASSERT_TRUE(alice_desktop.wait([](const Calls& c) { return !c.closes.empty(); }, kWait)) << alice.proc->output();
  EXPECT_EQ(alice_desktop.closes(), std::vector<uint32_t>{first.answered});

  // Bob's own messages raise nothing on his desktop.
  EXPECT_TRUE(bob_desktop.calls().notifies.empty()) << bob.proc->output();
}

}  // namespace
}  // namespace sync_e2e
