// Local discovery in one core driven by the test: the datagrams it reads
// (and the lines it logs for bad ones), the table its walk keeps under the
// test's clock, whom it dials, and what it broadcasts. The broadcast and the
// local address go through hooks the test replaces, so nothing leaves the
// process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "store/host_key.h"
#include "store/identity_db.h"
#include "peer/nearby.h"
#include "peer/peer.h"
#include "peer/peer_link.h"
#include "peer/peer_seam.h"

namespace nearby_test {

using namespace sorvtest;

namespace {

// What the core sent through its datagram hook, and the local address it is
// told.
struct Radio {
  // Address and port are kept in host byte order, converted on capture, so a test can compare them
  // with plain numbers such as 9090.
  struct Sent {
    Bytes data;
    uint32_t to_addr;
    uint16_t to_port;
  };
  std::vector<Sent> sent;
  // Turned off, this makes fake_local fail with -1, the case of a host without a usable IPv4
  // address.
  bool has_local = true;
  uint8_t local[4] = {10, 1, 2, 3};
};
// The hooks are plain functions that ignore their context pointer, so they find the radio here.
// The NearbyCore constructor sets it and the destructor clears it, which allows one NearbyCore at
// a time: a second one alive would take over the captures of the first.
Radio* g_radio = nullptr;

// Stands in for the system's sendto. It copies the payload, since the buffer belongs to the
// caller, and returns the full length so that the core takes the datagram as sent.
ssize_t capture_sendto(void*, int, const void* buf, size_t len, const void* addr, unsigned) {
  const auto* in = static_cast<const sockaddr_in*>(addr);
  const auto* p = static_cast<const uint8_t*>(buf);
  g_radio->sent.push_back({Bytes(p, p + len), ntohl(in->sin_addr.s_addr), ntohs(in->sin_port)});
  return static_cast<ssize_t>(len);
}

int fake_local(void*, uint8_t out[4]) {
  if (!g_radio->has_local) return -1;
  memcpy(out, g_radio->local, 4);
  return 0;
}

// Counts across the whole process and is not reset by the fixture, so a test that installs
// count_signal sets it to zero itself.
int g_nearby_signals = 0;
void count_signal(sorv_core_ctx*, const char* name) {
  if (std::string(name) == "nearby") g_nearby_signals++;
}

// A core started with the given options (broadcast and listen decided by
// the test), its radio and an admin app with one identity.
struct NearbyCore {
  // Declared before the core, and so destroyed after it, because members go in reverse order.
  Radio radio;
  TestCore t;
  std::string sock;
  // Stays false when the core does not start or the admin login is not approved. Tests assert it
  // first, as admin may then be null and the identity fields are empty.
  bool started = false;
  std::unique_ptr<ApiApp> admin;
  Bytes uid, hid, signer;
  int port = 0;

  // Starts the core, logs an admin in and, unless with_identity is false, creates the identity
  // "alice". Without an identity, uid, hid and signer stay empty and port stays 0, which suits
  // tests that look at the table alone.
  explicit NearbyCore(std::vector<std::string> opts, bool with_identity = true) {
    // The radio and both hooks have to be in place before the start: with broadcasting on,
    // creating the identity below already sends an announcement, and it must land in the radio
    // rather than on the network.
    g_radio = &radio;
    t.core->hooks.sock_sendto = capture_sendto;
    t.core->hooks.local_ipv4 = fake_local;
    sock = t.dir.file("core.sock");
    std::vector<std::string> args = {"sorv-core", "-n", "-p", "0", "-t", "unix:" + sock};
    args.insert(args.end(), opts.begin(), opts.end());
    started = start_core(t.core, args);
    if (!started) return;
    // The callback runs one turn of the core. Test and core share a thread, so the core makes
    // progress on a request when the app calls this.
    admin = std::make_unique<ApiApp>([this] { sorv_core_run_once(t.core); }, sock, "admin");
    if (admin->login({"quorin"}, true) != "approved") {
      started = false;
      return;
    }
    if (!with_identity) return;
    uid = create_identity(*admin, "alice", &hid, &port);
    // create_identity hands back the uid, host id and port but not the signer's public key, so
    // that is read from the exported document.
    Reply doc = admin->call("identity.export", [&](sorv_cbor_writer& w) { sorv_cbor_writer_add_bytes(&w, uid.data(), 32); });
    find_bytes(doc.data(), "signers.0.pubkey", &signer);
  }
  ~NearbyCore() {
    // The admin goes while the core that its callback runs and the radio that the hooks write to
    // are both still there.
    admin.reset();
    g_radio = nullptr;
  }
  sorv_core_ctx* core() { return t.core; }
  const sorv_nearby_entry* table() { return sorv_nearby_get_table(t.core); }
  // Adds up the in_use flags, each 0 or 1, over the whole table, so gaps between used slots do not
  // matter.
  int in_use() {
    int n = 0;
    for (int i = 0; i < SORV_NEARBY_ENTRIES; i++) n += table()[i].in_use;
    return n;
  }
  // Hands a datagram straight to the receiver, with no socket involved. The source port is 9090,
  // which differs from the 37009 in the default transport, so a stored port shows which of the two
  // the core took.
  void hear(const Bytes& d, const uint8_t from[4] = kSource) { sorv_nearby_receive(t.core, from, 9090, d.data(), d.size()); }
  static constexpr uint8_t kSource[4] = {192, 168, 7, 9};
  // Connection contexts in use towards ruid.
  std::vector<const sorv_connection*> contexts_to(const Bytes& ruid) {
    std::vector<const sorv_connection*> out;
    // The connection array may not be allocated yet. The null test in the loop condition then ends
    // the loop at once and the result is empty.
    for (int i = 0; t.core->peer->connections && i < SORV_CONNECTIONS; i++) {
      const sorv_connection& c = t.core->peer->connections[i];
      // Idle slots can hold the ruid of an earlier connection, so the state is checked as well.
      // The pointers returned lead into the core's own array and mean nothing once a slot is
      // closed or reused.
      if (c.state != SORV_CONN_IDLE && !memcmp(c.ruid, ruid.data(), 32)) out.push_back(&c);
    }
    return out;
  }
  // Imports an identity with one signer and no hosts, as a contact of ours.
  bool add_contact(const Bytes& ruid, const Bytes& pubkey) {
    Bytes doc = cbor_map([&](sorv_cbor_writer& w) {
      sorv_cbor_writer_put_bytes(&w, "uid", ruid.data(), 32);
      sorv_cbor_writer_put_text(&w, "name", "bob");
      sorv_cbor_writer_begin_array(&w, "signers");
      sorv_cbor_writer_begin_map_item(&w);
      sorv_cbor_writer_put_bytes(&w, "pubkey", pubkey.data(), 32);
      sorv_cbor_writer_end(&w);
      sorv_cbor_writer_end(&w);
    });
    return sorvtest::add_contact(*admin, uid, doc, ruid);
  }
};

// A signer id is the SHA-256 of the signer's public key. The dial tests use this to announce a
// matching id, and the announce test to check the one the core sends.
Bytes sha256(const Bytes& b) {
  Bytes out(32);
  crypto_hash_sha256(out.data(), b.data(), b.size());
  return out;
}

// An id or key made of one repeated byte: 32 bytes is the size the core expects, and different
// fill values give ids that cannot be confused.
Bytes filled(uint8_t v) { return Bytes(32, v); }

// A datagram's fields; an absent one is left out of the map.
struct Announce {
  // The defaults form a complete announcement that the core stores; a test changes just the field
  // it is about. The default signer id is not the hash of the default public key, so a test that
  // wants a contact dialled must set both.
  std::optional<std::string> name = "bob";
  std::optional<Bytes> uid = filled(0xB1);
  std::optional<Bytes> signer_id = filled(0x51);
  std::optional<Bytes> suid;
  std::optional<Bytes> shid = filled(0x41);
  std::optional<Bytes> pubkey = filled(0x9B);
  std::vector<std::string> transports = {"sorv://192.168.7.9:37009"};
  // Tells a missing transports key apart from an array with nothing in it, which clearing the
  // vector gives.
  bool has_transports = true;
  std::optional<bool> claim;
  std::optional<std::string> product;
  std::string magic = "S.";

  // Puts the two magic bytes in front of the CBOR map. The keys follow the order in which the core
  // writes its own announcements, with claim and then meta at the end.
  Bytes bytes() const {
    Bytes map = cbor_map([&](sorv_cbor_writer& w) {
      if (name) sorv_cbor_writer_put_text(&w, "name", name->c_str());
      if (uid) sorv_cbor_writer_put_bytes(&w, "uid", uid->data(), uid->size());
      if (signer_id) sorv_cbor_writer_put_bytes(&w, "signerId", signer_id->data(), signer_id->size());
      if (suid) sorv_cbor_writer_put_bytes(&w, "suid", suid->data(), suid->size());
      if (shid) sorv_cbor_writer_put_bytes(&w, "shid", shid->data(), shid->size());
      if (pubkey) sorv_cbor_writer_put_bytes(&w, "pubkey", pubkey->data(), pubkey->size());
      if (has_transports) {
        sorv_cbor_writer_begin_array(&w, "transports");
        for (const auto& t : transports) sorv_cbor_writer_add_text(&w, t.c_str());
        sorv_cbor_writer_end(&w);
      }
      if (claim) sorv_cbor_writer_put_bool(&w, "claim", *claim);
      if (product) {
        sorv_cbor_writer_begin_map(&w, "meta");
        sorv_cbor_writer_put_text(&w, "product", product->c_str());
        sorv_cbor_writer_end(&w);
      }
    });
    Bytes out(magic.begin(), magic.end());
    out.insert(out.end(), map.begin(), map.end());
    return out;
  }
};

// The keys of a CBOR map, in the order they were written.
std::vector<std::string> keys_of(const uint8_t* p, size_t n) {
  std::vector<std::string> keys;
  CborParser parser;
  CborValue map, it;
  if (cbor_parser_init(p, n, 0, &parser, &map) != CborNoError || !cbor_value_is_map(&map)) return keys;
  cbor_value_enter_container(&map, &it);
  while (!cbor_value_at_end(&it)) {
    char k[32];
    size_t kn = sizeof k;
    // Copying the key also moves the iterator on to its value. The advance below then skips that
    // value whole, arrays and maps included, and arrives at the next key.
    if (cbor_value_copy_text_string(&it, k, &kn, &it) != CborNoError) break;
    keys.emplace_back(k, kn);
    cbor_value_advance(&it);
  }
  return keys;
}

}  // namespace

// ---- datagrams ---------------------------------------------------------------------

TEST(NearbyDatagrams, EachDatagramIsStoredOrDroppedWithItsLine) {
  // With no identity there are no contacts either, so a stored datagram has nobody to dial, as the
  // last check of the test confirms.
  NearbyCore n({"-b", "-l"}, false);
  ASSERT_TRUE(n.started) << n.t.out;
  struct Case {
    const char* what;
    Announce a;
    std::string line;     // logged; empty: nothing
    bool stored;
    Bytes uid;            // stored under
    uint8_t addr[4];
    uint16_t port;
  };
  // Builds a case from the default announcement plus one change, so that a rejection can be put
  // down to that change.
  auto with = [](auto change) {
    Announce a;
    change(a);
    return a;
  };
  const std::string dash = "\xE2\x80\x94";
  // The lengths sit on the limits: a name of 47 bytes is stored and one of 48 is not, and the long
  // transport is 25 characters of address plus 39 of filler, 64 in all. Cases that lack two fields
  // pin the order of the checks: shid before pubkey, pubkey before name. Reordering them in the
  // core changes which line is logged.
  std::vector<Case> cases = {
      {"a whole announcement", Announce{}, "", true, filled(0xB1), {192, 168, 7, 9}, 37009},
      {"the signer id only as suid",
       with([](Announce& a) {
         a.signer_id.reset();
         a.suid = filled(0x52);
       }),
       "", true, filled(0xB1), {192, 168, 7, 9}, 37009},
      {"no uid: stored under the signer id", with([](Announce& a) { a.uid.reset(); }), "", true, filled(0x51),
       {192, 168, 7, 9}, 37009},
      {"a uid of 31 bytes counts as none", with([](Announce& a) { a.uid = Bytes(31, 0xB1); }), "", true, filled(0x51),
       {192, 168, 7, 9}, 37009},
      {"a relay transport: the source address, port 0",
       with([](Announce& a) { a.transports = {"relay://1.2.3.4:5"}; }), "", true, filled(0xB1),
       {192, 168, 7, 9}, 0},
      {"a name of 47 bytes", with([](Announce& a) { a.name = std::string(47, 'n'); }), "", true, filled(0xB1),
       {192, 168, 7, 9}, 37009},
      {"neither signerId nor suid",
       with([](Announce& a) { a.signer_id.reset(); }), "Malformed nearby message (no signerId or suid)\n", false, {}, {}, 0},
      {"a signer id of 31 bytes",
       with([](Announce& a) { a.signer_id = Bytes(31, 1); }), "Malformed nearby message (no signerId or suid)\n", false,
       {}, {}, 0},
      {"no shid and no pubkey: shid first",
       with([](Announce& a) {
         a.shid.reset();
         a.pubkey.reset();
       }),
       "Malformed nearby message (no shid)\n", false, {}, {}, 0},
      {"no pubkey and no name: pubkey first",
       with([](Announce& a) {
         a.pubkey.reset();
         a.name.reset();
       }),
       "Malformed nearby message (no pubkey)\n", false, {}, {}, 0},
      {"a name of 48 bytes counts as none", with([](Announce& a) { a.name = std::string(48, 'n'); }),
       "Malformed nearby message (no name)\n", false, {}, {}, 0},
      {"no transports", with([](Announce& a) { a.has_transports = false; }),
       "No transport in nearby discovery message\n", false, {}, {}, 0},
      {"an empty transport list", with([](Announce& a) { a.transports.clear(); }),
       "No transport in nearby discovery message\n", false, {}, {}, 0},
      {"a first transport of 64 bytes",
       with([](Announce& a) { a.transports = {"sorv://192.168.7.9:37009/" + std::string(39, 'x')}; }),
       "No transport in nearby discovery message\n", false, {}, {}, 0},
      {"an address of three parts", with([](Announce& a) { a.transports = {"sorv://1.2.3:40000"}; }),
       "nearby: 'bob' advertises unusable transport 'sorv://1.2.3:40000' " + dash + " ignoring\n", false, {}, {}, 0},
      {"port 0", with([](Announce& a) { a.transports = {"sorv://1.2.3.4:0"}; }),
       "nearby: 'bob' advertises transport 'sorv://1.2.3.4:0' with unparseable port " + dash + " ignoring\n", false, {},
       {}, 0},
      {"no port", with([](Announce& a) { a.transports = {"sorv://1.2.3.4"}; }),
       "nearby: 'bob' advertises transport 'sorv://1.2.3.4' with unparseable port " + dash + " ignoring\n", false, {},
       {}, 0},
      {"two bytes", with([](Announce& a) { a.magic = "S."; }), "", false, {}, {}, 0},
      {"S without the dot", with([](Announce& a) { a.magic = "S,"; }), "", false, {}, {}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Clearing the table and taking the pending output gives each case a fresh start; otherwise
    // the entry count and the exact comparison of the logged line would include what earlier cases
    // left.
    sorv_nearby_table_clear(n.core());
    n.t.take();
    Bytes d = k.a.bytes();
    // Announce appends a map in any case, so the datagram that is nothing but the magic is written
    // out here.
    if (std::string(k.what) == "two bytes") d = {'S', '.'};
    n.hear(d);
    EXPECT_EQ(n.t.take(), k.line);
    ASSERT_EQ(n.in_use(), k.stored ? 1 : 0);
    if (!k.stored) continue;
    // In an empty table a new entry goes into the highest slot, so that is where the one stored
    // entry is looked for.
    const sorv_nearby_entry& e = n.table()[SORV_NEARBY_ENTRIES - 1];
    ASSERT_TRUE(e.in_use);
    EXPECT_EQ(Bytes(e.uid, e.uid + 32), k.uid);
    EXPECT_EQ(Bytes(e.addr, e.addr + 4), Bytes(k.addr, k.addr + 4));
    EXPECT_EQ(e.port, k.port);
    EXPECT_EQ(e.kind, SORV_NEARBY_HOST);
  }
  EXPECT_TRUE(n.contexts_to(filled(0xB1)).empty());
}

TEST(NearbyDatagrams, ClaimAndProductReachTheListing) {
  NearbyCore n({"-b", "-l"}, false);
  ASSERT_TRUE(n.started) << n.t.out;
  Announce a;
  a.claim = true;
  a.product = "studio";
  n.hear(a.bytes());
  // Some fields change their name on the way to the listing: uid becomes ruid, shid becomes rhid,
  // and the product inside meta becomes class.
  Reply r = n.admin->call("nearby.list");
  ASSERT_EQ(r.array_size(""), 1u);
  EXPECT_EQ(r.text("0.type"), "local");
  EXPECT_EQ(r.text("0.name"), "bob");
  EXPECT_EQ(r.bytes("0.ruid"), filled(0xB1));
  EXPECT_EQ(r.bytes("0.rhid"), filled(0x41));
  EXPECT_EQ(r.bytes("0.pubkey"), filled(0x9B));
  EXPECT_EQ(r.text("0.transports.0"), "sorv://192.168.7.9:37009");
  EXPECT_EQ(r.boolean("0.claim"), 1);
  EXPECT_EQ(r.text("0.class"), "studio");
}

// ---- the table under the test's clock ------------------------------------------------

TEST(NearbyTable, OneEntryPerSenderAndSignalsOnlyForNewsNameOrClaim) {
  NearbyCore n({"-b", "-l"}, false);
  ASSERT_TRUE(n.started) << n.t.out;
  // Replaced after the start, so the count covers what the datagrams below cause and nothing from
  // starting up.
  n.core()->peer_calls.signals_emit = count_signal;
  g_nearby_signals = 0;
  struct Step {
    const char* what;
    std::string name;
    bool claim;
    int signals;  // after the step, in all
    std::string stored_name;
    bool stored_claim;
  };
  // The signal counts are running totals. The first datagram brings the total to 1, its exact
  // repeat leaves it there, and the new name raises it to 2 and is written into the existing
  // entry.
  const Step steps[] = {
      {"first datagram", "bob", false, 1, "bob", false},
      {"the same again", "bob", false, 1, "bob", false},
      {"a new name", "bobby", false, 2, "bobby", false},
      {"the claim flag changes; the stored flag stays", "bobby", true, 3, "bobby", false},
      {"the same again", "bobby", true, 4, "bobby", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    Announce a;
    a.name = s.name;
    if (s.claim) a.claim = true;
    n.hear(a.bytes());
    EXPECT_EQ(n.in_use(), 1);
    EXPECT_EQ(g_nearby_signals, s.signals);
    // An entry is found by identity and host together, so both ids have to match.
    const sorv_nearby_entry* e = sorv_nearby_find_host(n.core(), filled(0xB1).data(), filled(0x41).data());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->name), s.stored_name);
    EXPECT_EQ(e->claim, s.stored_claim);
  }
  // Another host of the same identity is an entry of its own.
  Announce other;
  // The uid is unchanged and the host id goes from 0x41 to 0x42, which is enough for a second
  // entry.
  other.shid = filled(0x42);
  n.hear(other.bytes());
  EXPECT_EQ(n.in_use(), 2);
}

TEST(NearbyTable, AnEntrySilentOverThirtySecondsGoesAtTheNextDatagramsWalk) {
  struct Case {
    uint32_t silent;
    bool freed;
  };
  // The two cases lie on either side of the limit: after exactly 30 seconds the entry is kept,
  // after 31 it is freed.
  for (const Case& k : {Case{30, false}, Case{31, true}}) {
    SCOPED_TRACE(k.silent);
    NearbyCore n({"-b", "-l"}, false);
    ASSERT_TRUE(n.started) << n.t.out;
    Announce first;
    first.shid = filled(0x01);
    n.hear(first.bytes());
    // Moves the core's clock without running the core, so the entry can be freed by nothing but
    // the walk that the next datagram sets off.
    n.core()->seconds += k.silent;
    // Counting starts after the first datagram, so its own signal is left out of the totals below.
    n.core()->peer_calls.signals_emit = count_signal;
    g_nearby_signals = 0;
    Announce later;
    later.shid = filled(0x02);
    n.hear(later.bytes());
    EXPECT_EQ(sorv_nearby_find_host(n.core(), filled(0xB1).data(), filled(0x01).data()) != nullptr, !k.freed);
    EXPECT_NE(sorv_nearby_find_host(n.core(), filled(0xB1).data(), filled(0x02).data()), nullptr);
    // The later datagram signals once for its new entry. When the walk also frees the old one,
    // that adds a second signal.
    EXPECT_EQ(g_nearby_signals, k.freed ? 2 : 1);
  }
}

TEST(NearbyTable, AFullTableStoresNothingNew) {
  NearbyCore n({"-b", "-l"}, false);
  ASSERT_TRUE(n.started) << n.t.out;
  for (int i = 0; i < SORV_NEARBY_ENTRIES; i++) {
    Announce a;
    // Host ids run from 1 up to the table size. The rest of the test relies on this: 0xEE (238)
    // must be unused and 5 must be present, so the size has to stay between 5 and 237.
    a.shid = filled(static_cast<uint8_t>(i + 1));
    n.hear(a.bytes());
  }
  ASSERT_EQ(n.in_use(), SORV_NEARBY_ENTRIES);
  n.t.take();
  Announce extra;
  extra.shid = filled(0xEE);
  n.hear(extra.bytes());
  // The newcomer does not push out an older entry, and the empty output checked below shows that
  // the datagram path drops it without a line, unlike sorv_nearby_table_add on a full table.
  EXPECT_EQ(n.in_use(), SORV_NEARBY_ENTRIES);
  EXPECT_EQ(sorv_nearby_find_host(n.core(), filled(0xB1).data(), filled(0xEE).data()), nullptr);
  EXPECT_EQ(n.t.take(), "");
  // A known sender is still refreshed.
  n.core()->seconds += 10;
  // Ten seconds is well under the thirty-second limit, so the walk leaves the entry in place and
  // the datagram renews last_seen instead of creating an entry.
  Announce known;
  known.shid = filled(5);
  n.hear(known.bytes());
  EXPECT_EQ(sorv_nearby_find_host(n.core(), filled(0xB1).data(), filled(5).data())->last_seen, n.core()->seconds);
}

TEST(NearbyTable, AddedEntriesOwnCopiesAndAFullTableDropsTheNextWithALine) {
  NearbyCore n({"-b", "-l"}, false);
  ASSERT_TRUE(n.started) << n.t.out;
  for (int i = 0; i < SORV_NEARBY_ENTRIES; i++) {
    uint8_t meta[3] = {1, 2, static_cast<uint8_t>(i)};
    char product[8] = "desk";
    sorv_nearby_entry e{};
    e.kind = SORV_NEARBY_CONTACT_REQUEST;
    memset(e.uid, i + 1, 32);
    // The entry passed in merely points at these stack buffers, which end with each turn of the
    // loop, so the table has to copy what they hold.
    e.meta = meta;
    e.meta_len = sizeof meta;
    e.product_meta = product;
    sorv_nearby_table_add(n.core(), &e);
    // The caller's buffers may go; the table's copies stay.
    memset(meta, 0xEE, sizeof meta);
    // Seven bytes are overwritten and the final zero stays, so a table that had kept the pointer
    // would show a string of x rather than "desk".
    memset(product, 'x', sizeof product - 1);
  }
  // The highest slot holds the entry added last, recognisable by its third meta byte, the table
  // size minus one.
  const sorv_nearby_entry& last = n.table()[SORV_NEARBY_ENTRIES - 1];
  ASSERT_TRUE(last.in_use);
  ASSERT_EQ(last.meta_len, 3u);
  EXPECT_EQ(Bytes(last.meta, last.meta + 3), (Bytes{1, 2, SORV_NEARBY_ENTRIES - 1}));
  EXPECT_STREQ(last.product_meta, "desk");
  n.t.take();
  sorv_nearby_entry extra{};
  extra.kind = SORV_NEARBY_CONTACT_REQUEST;
  sorv_nearby_table_add(n.core(), &extra);
  EXPECT_EQ(n.t.take(), "Dropped a nearby entry due to memory being full.\n");
  // Clearing through the API has to empty a completely full table, including entries that own
  // copies of meta and product.
  EXPECT_EQ(n.admin->call("nearby.clear").boolean(""), 1);
  EXPECT_EQ(n.in_use(), 0);
}

TEST(NearbyTable, OwnBroadcastIsStoredHiddenFromTheListAndNeverDialled) {
  NearbyCore n({"-l"});
  ASSERT_TRUE(n.started) << n.t.out;
  ASSERT_FALSE(n.radio.sent.empty());  // identity.create announced
  // The latest capture is a real announcement of this core, so it carries the core's own uid and
  // host id, and replaying it imitates hearing one's own broadcast.
  Bytes own = n.radio.sent.back().data;
  n.hear(own, n.radio.local);
  EXPECT_EQ(n.in_use(), 1);
  EXPECT_NE(sorv_nearby_find_host(n.core(), n.uid.data(), n.hid.data()), nullptr);
  // The entry is in the table, as the lookup above shows, so it is the listing that leaves it out
  // and not the receiver.
  EXPECT_EQ(n.admin->call("nearby.list").array_size(""), 0u);
  EXPECT_TRUE(n.contexts_to(n.uid).empty());
}

// ---- whom a datagram dials ------------------------------------------------------------

TEST(NearbyDial, AContactHeardIsDialledUnlessItIsConnectedDirectly) {
  // Where the contact says it listens: a socket nobody accepts on is enough,
  // the test only looks at the connection contexts.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is zero, so the system picks a free one, which getsockname then reads
  // back for the transport string.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes incoming connections into the backlog by itself, so a dial to this port
  // succeeds although nothing calls accept.
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t alen = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen);
  const uint16_t port = ntohs(a.sin_port);
  const std::string transport = "sorv://127.0.0.1:" + std::to_string(port);

  uint8_t bob_pk[32], bob_sk[64];
  // The secret key is not used afterwards; the call simply needs somewhere to write it.
  crypto_sign_keypair(bob_pk, bob_sk);
  const Bytes bob_key(bob_pk, bob_pk + 32), bob = filled(0xB0), bob_host = filled(0xB7);

  // The contexts column includes the connection the test sets up beforehand. A relayed connection
  // therefore ends at 2, the old one plus a new direct dial, while a direct one or one in the
  // making stays at 1.
  struct Case {
    const char* what;
    bool contact;
    bool right_signer;
    std::string transport;
    int existing;  // -1 none, 0 connected directly, 1 connected through a relay, 2 in making
    size_t contexts;  // to bob afterwards
  };
  const Case cases[] = {
      {"a contact not connected", true, true, transport, -1, 1},
      {"a stranger", false, true, transport, -1, 0},
      {"a contact announcing another signer", true, false, transport, -1, 0},
      {"a contact announcing a relay transport", true, true, "relay://127.0.0.1:5", -1, 0},
      {"a contact connected through a relay", true, true, transport, 1, 2},
      {"a contact connected directly", true, true, transport, 0, 1},
      {"a contact being connected", true, true, transport, 2, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    NearbyCore n({"-b", "-l"});
    ASSERT_TRUE(n.started) << n.t.out;
    if (k.contact) {
      ASSERT_TRUE(n.add_contact(bob, bob_key));
    }
    if (k.existing >= 0) {
      sorv_connection* c = sorv_core_connection_alloc(n.core(), n.uid.data(), bob.data());
      ASSERT_NE(c, nullptr);
      memcpy(c->rhid, bob_host.data(), 32);
      // The state has to be set by hand: contexts_to skips idle slots, and the state together with
      // relayed is what sets the three existing cases apart.
      c->state = k.existing == 2 ? SORV_CONN_IN_MAKING : SORV_CONN_CONNECTED;
      c->relayed = k.existing == 1;
    }
    Announce an;
    an.uid = bob;
    an.shid = bob_host;
    an.pubkey = bob_key;
    // The contact was imported with bob_key, so its id is the hash of that key. The other value
    // belongs to no signer of the contact, although the pubkey in the datagram is still the right
    // one.
    an.signer_id = k.right_signer ? sha256(bob_key) : filled(0x77);
    an.transports = {k.transport};
    n.hear(an.bytes());
    auto contexts = n.contexts_to(bob);
    EXPECT_EQ(contexts.size(), k.contexts) << n.t.out;
    // The entry is stored in each case, stranger and wrong signer included: whether to dial is
    // decided apart from whether to remember.
    EXPECT_NE(sorv_nearby_find_host(n.core(), bob.data(), bob_host.data()), nullptr);
    if (k.existing < 0 && k.contexts == 1) {
      const sorv_connection* c = contexts[0];
      // The port must be the one from the announced transport, not the 9090 the datagram came
      // from.
      EXPECT_EQ(c->remote_port, port);
      EXPECT_FALSE(c->relayed);
      EXPECT_EQ(Bytes(c->rhid, c->rhid + 32), bob_host);
      EXPECT_EQ(Bytes(c->remote_signer_id, c->remote_signer_id + 32), sha256(bob_key));
    }
    // Contexts the test made up have no transport: close them before the
    // core goes.
    for (int i = 0; i < SORV_CONNECTIONS; i++)
      if (n.core()->peer->connections[i].state != SORV_CONN_IDLE)
        sorv_core_connection_close(n.core(), &n.core()->peer->connections[i]);
  }
  close(listener);
}

TEST(NearbyDial, ANearbyAddressWinsOverTheContactsDirectTransports) {
  NearbyCore n({"-b", "-l"});
  ASSERT_TRUE(n.started) << n.t.out;
  uint8_t pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  const Bytes key(pk, pk + 32), bob = filled(0xC0), bob_host = filled(0xC7);
  // bob's record lists a direct transport at port 1.
  Bytes doc = contact_document(bob, "bob", key, bob_host, 1);
  ASSERT_TRUE(sorvtest::add_contact(*n.admin, n.uid, doc, bob));
  // Heard on the local network at another port (not from a contact's
  // signer, so the datagram itself dials nothing).
  Announce an;
  an.uid = bob;
  an.shid = bob_host;
  an.signer_id = filled(0x77);
  an.transports = {"sorv://127.0.0.1:2"};
  n.hear(an.bytes());
  ASSERT_TRUE(n.contexts_to(bob).empty());
  // Two addresses are now known for bob, port 1 from his record and port 2 from the table. The
  // port of the resulting context shows which one was taken, so nothing needs to listen on either.
  EXPECT_EQ(sorv_connmgr_connect_contact(n.core(), n.uid.data(), bob.data(), nullptr), 1);
  auto contexts = n.contexts_to(bob);
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(contexts[0]->remote_port, 2);
  for (int i = 0; i < SORV_CONNECTIONS; i++)
    if (n.core()->peer->connections[i].state != SORV_CONN_IDLE)
      sorv_core_connection_close(n.core(), &n.core()->peer->connections[i]);
}

namespace {

int g_dials = 0;
// Counts the attempt and then makes the real connect, so the core goes on as it would without the
// hook.
int counting_connect(void*, int fd, const void* addr, unsigned len) {
  g_dials++;
  return connect(fd, static_cast<const sockaddr*>(addr), len);
}

}  // namespace

TEST(NearbyDial, AContactRequestGoesOnlyToAnEntryWithADirectTransport) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t alen = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen);
  const std::string direct = "sorv://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  struct Case {
    const char* what;
    std::string transport;
    bool dialled;
  };
  const Case cases[] = {
      {"a direct transport", direct, true},
      {"a relay transport (stored with port 0)", "relay://127.0.0.1:5", false},
      {"a transport of another kind (stored with port 0)", "ice:whatever", false},
  };
  const Bytes bob = filled(0xD0), bob_host = filled(0xD7);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    NearbyCore n({"-b", "-l"});
    ASSERT_TRUE(n.started) << n.t.out;
    // Installed and zeroed after the start, so the count covers the datagram and the contact
    // request alone.
    n.core()->hooks.sock_connect = counting_connect;
    g_dials = 0;
    // A stranger: hearing it dials nothing by itself.
    Announce an;
    an.uid = bob;
    an.shid = bob_host;
    an.transports = {k.transport};
    n.hear(an.bytes());
    const sorv_nearby_entry* e = sorv_nearby_find_host(n.core(), bob.data(), bob_host.data());
    ASSERT_NE(e, nullptr);
    // A transport that is not direct still gives an entry, with port 0 as the mark that there is
    // nothing to dial. The request below is refused for such an entry.
    EXPECT_EQ(e->port == 0, !k.dialled);
    ASSERT_EQ(g_dials, 0);
    // The arguments go by position: our own uid, the other identity, then its host. The last two
    // are the pair the entry is stored under.
    Reply r = n.admin->call("nearby.contactRequest", [&](sorv_cbor_writer& w) {
      sorv_cbor_writer_add_bytes(&w, n.uid.data(), 32);
      sorv_cbor_writer_add_bytes(&w, bob.data(), 32);
      sorv_cbor_writer_add_bytes(&w, bob_host.data(), 32);
    });
    if (k.dialled) {
      EXPECT_EQ(r.boolean(""), 1) << r.msg();
      EXPECT_EQ(g_dials, 1);
      ASSERT_EQ(n.contexts_to(bob).size(), 1u);
      EXPECT_TRUE(n.contexts_to(bob)[0]->contact_request);
    } else {
      EXPECT_EQ(r.code(), 304);
      EXPECT_EQ(r.msg(), "Nearby entry has an unusable transport.");
      EXPECT_TRUE(n.t.printed("nearby: 'bob' advertises unusable transport \xE2\x80\x94 not dialling\n")) << n.t.out;
      // The refusal comes before any connect, and the check after it shows that no connection
      // context is left behind.
      EXPECT_EQ(g_dials, 0);
      EXPECT_TRUE(n.contexts_to(bob).empty());
    }
    for (int i = 0; i < SORV_CONNECTIONS; i++)
      if (n.core()->peer->connections[i].state != SORV_CONN_IDLE)
        sorv_core_connection_close(n.core(), &n.core()->peer->connections[i]);
  }
  close(listener);
}

// ---- what is broadcast ----------------------------------------------------------------

TEST(NearbyAnnounce, TheDatagramNamesIdentityHostAndTransportInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> opts;
    bool claim;
  };
  for (const Case& k : {Case{"plain", {"-l"}, false}, Case{"with -i", {"-l", "-i"}, true}}) {
    SCOPED_TRACE(k.what);
    NearbyCore n(k.opts);
    ASSERT_TRUE(n.started) << n.t.out;
    // Creating the identity has already broadcast once, so the radio is emptied for the count of
    // one to stand for the admin's call.
    n.radio.sent.clear();
    ASSERT_EQ(n.admin->call("nearby.announce").boolean(""), 1);
    ASSERT_EQ(n.radio.sent.size(), 1u);
    const Radio::Sent& s = n.radio.sent[0];
    EXPECT_EQ(s.to_addr, 0xFFFFFFFFu);
    EXPECT_EQ(s.to_port, 9090);
    ASSERT_GE(s.data.size(), 3u);
    EXPECT_LE(s.data.size(), 332u);
    EXPECT_EQ(s.data[0], 'S');
    EXPECT_EQ(s.data[1], '.');
    // The CBOR map starts after the two magic bytes, which would make the parser fail.
    Bytes map(s.data.begin() + 2, s.data.end());
    std::vector<std::string> keys = {"name", "uid", "signerId", "suid", "shid", "pubkey", "transports"};
    if (k.claim) keys.push_back("claim");
    EXPECT_EQ(keys_of(map.data(), map.size()), keys);
    std::string name, transport;
    Bytes v;
    EXPECT_TRUE(find_text(map, "name", &name) && name == "alice");
    EXPECT_TRUE(find_bytes(map, "uid", &v) && v == n.uid);
    // The signerId and the suid carry the same value, the hash of the public key. A receiver
    // accepts an announcement with either of them, as the datagram cases show.
    EXPECT_TRUE(find_bytes(map, "signerId", &v) && v == sha256(n.signer));
    EXPECT_TRUE(find_bytes(map, "suid", &v) && v == sha256(n.signer));
    EXPECT_TRUE(find_bytes(map, "shid", &v) && v == n.hid);
    EXPECT_TRUE(find_bytes(map, "pubkey", &v) && v == n.signer);
    EXPECT_TRUE(find_text(map, "transports.0", &transport));
    // The host part comes from the local address hook and the port is the one the core really
    // listens on, since it was started with port 0.
    EXPECT_EQ(transport, "sorv://10.1.2.3:" + std::to_string(n.port));
  }
}

TEST(NearbyAnnounce, WithBroadcastingOffOnlyAnAdminsAnnounceSends) {
  NearbyCore n({"-b", "-l"});
  ASSERT_TRUE(n.started) << n.t.out;
  // identity.create ran in the fixture; a new signer announces too.
  EXPECT_EQ(n.admin->call("identity.signer.create", [&](sorv_cbor_writer& w) {
    sorv_cbor_writer_add_bytes(&w, n.uid.data(), 32);
  }).ok(), true);
  // Twelve seconds span two of the five-second announce intervals, so a core that still broadcast
  // on its timer would be caught.
  for (int i = 0; i < 12; i++) {
    n.t.advance_seconds(1);
    sorv_core_run_once(n.core());
  }
  EXPECT_TRUE(n.radio.sent.empty());
  ASSERT_EQ(n.admin->call("nearby.announce").boolean(""), 1);
  EXPECT_EQ(n.radio.sent.size(), 1u);
}

TEST(NearbyAnnounce, BroadcastingOnAnnouncesEveryFiveSeconds) {
  NearbyCore n({"-l"});
  ASSERT_TRUE(n.started) << n.t.out;
  n.radio.sent.clear();
  // The clock moves one second per turn of the core, so each interval is seen as it falls due: ten
  // seconds at one announcement every five make two.
  for (int i = 0; i < 10; i++) {
    n.t.advance_seconds(1);
    sorv_core_run_once(n.core());
  }
  EXPECT_EQ(n.radio.sent.size(), 2u);
}

TEST(NearbyAnnounce, WithoutALocalAddressNothingIsSent) {
  NearbyCore n({"-l"});
  ASSERT_TRUE(n.started) << n.t.out;
  n.radio.sent.clear();
  // Switched off after the fixture is built, so the core has its identity and the missing address
  // is the one thing that stops the announcement.
  n.radio.has_local = false;
  n.t.take();
  // The reply is true even with nothing sent; the log line is what tells the two outcomes apart.
  EXPECT_EQ(n.admin->call("nearby.announce").boolean(""), 1);
  EXPECT_TRUE(n.radio.sent.empty());
  EXPECT_TRUE(n.t.printed("Could not get Host IP addr\n")) << n.t.out;
}

}  // namespace nearby_test
