/*
 * Builds a world of two cores, one per user, and takes it down again. Setup opens both cores and
 * creates the identities, then either exchanges contact documents or only names loopback addresses
 * in the users' own, and last registers and starts the programs. A failed fatal check returns
 * early and leaves `ready` false, which later tests look at.
 */
#include "two_cores.hpp"

#include <gtest/gtest.h>

namespace sync_e2e {

namespace {

// `user` of `home` as a contact of `other` on `away`'s core: the
// identity's exported document with `home`'s loopback node address.
void add_contact(CoreSide& home, const User& user, CoreSide& away, const User& other) {
  auto exported = home.call("identity.export", {CborValue::bytes(user.uid)});
  ASSERT_TRUE(exported.ok() && exported->as_map()) << (exported.ok() ? exported->debug() : exported.error().display());
  CborValue doc = std::move(exported).value();
  CborValue host = CborValue::map(
      {{CborValue::text("host_id"), CborValue::bytes(home.hid)},
       {CborValue::text("transports"),
        CborValue::array({CborValue::text("sorv://127.0.0.1:" + std::to_string(home.port))})}});
  // Replaces whatever hosts the export carried, so the importing core is given one host with one
  // loopback address.
  if (CborValue* hosts = doc.get("hosts"))
    *hosts = CborValue::array({std::move(host)});
  else
    doc.as_map()->emplace_back(CborValue::text("hosts"), CborValue::array({std::move(host)}));
  auto imported = away.call("identity.contact.import", {CborValue::bytes(cbor::encode_to_vec(doc))});
  ASSERT_TRUE(imported.ok()) << imported.error().display();
  // The first uid is the identity that gains the contact, the second the contact itself; the
  // import above only handed over the document.
  auto added = away.call("identity.contact.add", {CborValue::bytes(other.uid), CborValue::bytes(user.uid)});
  ASSERT_TRUE(added.ok()) << added.error().display();
}

// The user's own host entry naming `home`'s loopback node address: what a
// document the core exports then tells the people it reaches. Nothing else
// here would name a transport (no relay, no nearby discovery).
void name_loopback(CoreSide& home, const User& user) {
  // The key here is `hostId`, whereas the document in add_contact() uses `host_id`; the two are
  // not interchangeable.
  CborValue host = CborValue::map(
      {{CborValue::text("hostId"), CborValue::bytes(home.hid)},
       {CborValue::text("transports"),
        CborValue::array({CborValue::text("sorv://127.0.0.1:" + std::to_string(home.port))})}});
  auto updated = home.call("identity.update", {CborValue::bytes(user.uid),
                                               CborValue::map({{CborValue::text("hosts"), CborValue::array({host})}})});
  ASSERT_TRUE(updated.ok()) << updated.error().display();
}

}  // namespace

void TwoCoreWorld::set_up() {
  // Both sides must be through this loop before the contact step, which reads each core's host id
  // and port and both uids.
  for (auto [side, user] : {std::pair{&one, &alice}, std::pair{&two, &bob}}) {
    ASSERT_NO_FATAL_FAILURE(side->open());
    auto id = side->admin->create_identity(user->name);
    ASSERT_TRUE(id.ok()) << id.error().display();
    user->uid = id->uid;
  }
  if (make_contacts) {
    ASSERT_NO_FATAL_FAILURE(add_contact(one, alice, two, bob));
    ASSERT_NO_FATAL_FAILURE(add_contact(two, bob, one, alice));
  } else {
    ASSERT_NO_FATAL_FAILURE(name_loopback(one, alice));
    ASSERT_NO_FATAL_FAILURE(name_loopback(two, bob));
  }
  ASSERT_NO_FATAL_FAILURE(register_app(*one.admin, alice, one.core->socket_path(), alice_bus));
  ASSERT_NO_FATAL_FAILURE(register_app(*two.admin, bob, two.core->socket_path(), bob_bus));
  for (User* u : {&alice, &bob}) ASSERT_NO_FATAL_FAILURE(open_pages ? start_app(*u) : start_program(*u));

  if (make_contacts) {
    ASSERT_TRUE(link());
  }
  // The callback keeps `this`, so the world must stay at its address while `pair` is in use.
  pair = std::make_unique<Pair>(alice, bob, [this] { drain(); });
  ready = true;
}

bool TwoCoreWorld::link() {
  auto connected = one.call("connection.connect", {CborValue::bytes(alice.uid), CborValue::bytes(bob.uid)});
  EXPECT_TRUE(connected.ok()) << connected.error().display() << one.core->output();
  return connected.ok();
}

void TwoCoreWorld::drain() {
  (void)one.core->output();
  (void)two.core->output();
}

TwoCoreWorld::~TwoCoreWorld() {
  // Also runs after a setup that stopped halfway, when a user may have no program yet. The page
  // goes before the program that serves it.
  for (User* u : {&alice, &bob}) {
    u->page.reset();
    if (u->proc) u->proc->stop();
  }
}

}  // namespace sync_e2e
