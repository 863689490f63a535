// The core's DHT node in one process under the test's clock: its states,
// the presence items it publishes (checked with OpenSSL's SHA-256 and
// libsodium's Ed25519) and the items it accepts from a lookup. Every
// datagram the node sends goes through a hook the test replaces, so nothing
// leaves the process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "dht/dht.h"
#include "peer/dht_glue.h"
#include "store/identity_db.h"
#include "peer/peer.h"
#include "peer/peer_seam.h"
#include "peer/presence.h"
#include "store/store.h"

using namespace sorvtest;

namespace {

// Keeps the datagrams the node would have sent, in sending order, with the destination written as
// "ip:port".
struct Outbox {
  struct Sent {
    Bytes data;
    std::string to;
  };
  std::vector<Sent> sent;
  // Looks for the text in the raw bytes of the datagram, so a bencoded token can be matched
  // without a parser. The destination must be equal in full, port included.
  size_t count_to(const std::string& to, const std::string& contains) const {
    size_t n = 0;
    for (const auto& s : sent)
      if (s.to == to && std::string(s.data.begin(), s.data.end()).find(contains) != std::string::npos) n++;
    return n;
  }
};
// A plain pointer, because the hook is a bare function with no link to its fixture. With two cores
// alive, the datagrams of both land in the outbox of the one built last.
Outbox* g_outbox = nullptr;

// Stands in for sendto. It reads the address as IPv4 and reports the full length as sent, so the
// caller sees a complete send; with no outbox set the datagram is dropped and still counts as
// sent.
ssize_t capture_sendto(void*, int, const void* buf, size_t len, const void* addr, unsigned) {
  const auto* in = static_cast<const sockaddr_in*>(addr);
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
  const auto* p = static_cast<const uint8_t*>(buf);
  if (g_outbox) g_outbox->sent.push_back({Bytes(p, p + len), std::string(host) + ":" + std::to_string(ntohs(in->sin_port))});
  return static_cast<ssize_t>(len);
}

// A core with the test's clock and datagram hook, an admin app and
// (optionally) one identity.
struct DhtCore {
  Outbox outbox;
  TestCore t;
  std::string sock;
  bool started = false;
  std::unique_ptr<ApiApp> admin;
  Bytes uid, hid;
  int port = 0;

  // `with_admin` false: no app logs in (a copied folder's core knows its
  // first admin app only).
  explicit DhtCore(std::vector<std::string> extra, bool with_identity = true, const std::string& files = "",
                   bool with_admin = true) {
    // The outbox, the folder and the hook must be in place before start_core, because the node can
    // already send while it starts: the bootstrap test finds its first ping before the clock has
    // moved.
    g_outbox = &outbox;
    if (!files.empty()) snprintf(t.core->files_dir, sizeof t.core->files_dir, "%s", files.c_str());
    t.core->hooks.sock_sendto = capture_sendto;
    sock = t.dir.file("core.sock");
    std::vector<std::string> args = {"sorv-core", "-b", "-l", "-n", "-p", "0", "-t", "unix:" + sock};
    args.insert(args.end(), extra.begin(), extra.end());
    started = start_core(t.core, args);
    // Without an admin, started tells only whether the core came up. With one it ends up true only
    // if the login was approved too, so a single ASSERT_TRUE(c.started) in a test covers both
    // steps.
    if (!started || !with_admin) return;
    // The callback gives the core one pass of its loop, which lets the app and the core take turns
    // in the same thread while the app waits for a reply.
    admin = std::make_unique<ApiApp>([this] { sorv_core_run_once(t.core); }, sock, "admin");
    started = admin->login({"quorin"}, true) == "approved";
    if (started && with_identity) uid = create_identity(*admin, "alice", &hid, &port);
  }
  // The app goes first because its callback uses t.core. The pointer is nulled after the free,
  // since the member t is destroyed only after this body and must not find a dangling core. The
  // outbox stays reachable until the core is gone.
  ~DhtCore() {
    admin.reset();
    sorv_core_free(t.core);
    t.core = nullptr;
    g_outbox = nullptr;
  }
  sorv_core_ctx* core() { return t.core; }
  sorv_dht_ctx* dht() { return t.core->peer->dht; }
  // Moves the clock in steps of one second with one pass after each step, so a timer fires in the
  // second it is due. A single jump of n seconds would give the core only one pass for the whole
  // span.
  void seconds(int n) {
    for (int i = 0; i < n; i++) {
      t.advance_seconds(1);
      sorv_core_run_once(t.core);
    }
  }
  // Copies the identity's private signer into the form the presence calls take. It needs a core
  // built with an identity: uid must hold 32 bytes and the signer must exist. The private key is
  // libsodium's 64-byte Ed25519 form.
  sorv_presence_signer signer() {
    sorv_presence_signer s{};
    const sorv_signer* p = sorv_identity_get_private_signer(t.core, uid.data());
    memcpy(s.uid, uid.data(), 32);
    memcpy(s.pubkey, p->pubkey, 32);
    memcpy(s.privkey, p->privkey, 64);
    s.has_private = true;
    return s;
  }
};

// Computes the expected target independently of the core: SHA-256 over 40 bytes, the 32 of the uid
// and then the 8 letters of "presence" without a terminating zero.
Bytes openssl_target(const Bytes& uid) {
  Bytes in = uid;
  const char* p = "presence";
  in.insert(in.end(), p, p + 8);
  Bytes out(32);
  SHA256(in.data(), in.size(), out.data());
  return out;
}

Bytes filled(uint8_t v) { return Bytes(32, v); }

// Builds a host entry with all other fields zero. A transport text is cut at 63 characters, and
// the number of transports is not checked, so it must fit the entry's array.
sorv_host_entry host(uint8_t id, std::vector<std::string> transports, bool is_public = true) {
  sorv_host_entry e{};
  memset(e.host_id, id, 32);
  for (size_t i = 0; i < transports.size(); i++) snprintf(e.transports[i], 64, "%s", transports[i].c_str());
  e.transport_count = static_cast<uint8_t>(transports.size());
  e.is_public = is_public;
  return e;
}

// The identity's hosts become exactly `hosts`, in this order (the list
// keeps the newest first).
void set_hosts(sorv_core_ctx* core, const Bytes& uid, const std::vector<sorv_host_entry>& hosts) {
  // Hosts the identity already has stay in the list and only lose their public flag, which keeps
  // them out of the published item. The new ones are added back to front: for {1, 2, 3} the order
  // is 3, 2, 1, which leaves 1 at the head. A failed ASSERT here ends this helper, not the calling
  // test.
  sorv_identity* id = sorv_identity_find(core, uid.data());
  for (sorv_host_entry* h = id->hosts; h; h = h->next) h->is_public = 0;
  for (auto it = hosts.rbegin(); it != hosts.rend(); ++it) ASSERT_EQ(sorv_identity_update_host(core, uid.data(), &*it), 0);
}

struct StoredItem {
  Bytes value;
  uint64_t seq = 0;
};
// Fetches what the node itself holds under the target, or nullopt if there is nothing. The value
// is copied out of the engine's memory, so the result stays valid after the item is replaced or
// the core is freed.
std::optional<StoredItem> stored(sorv_core_ctx* core, const Bytes& target) {
  const dht_mutable_item* item = dht_find_mutable(core->peer->dht->engine, target.data());
  if (!item) return std::nullopt;
  const uint8_t* v;
  size_t n;
  StoredItem out;
  dht_mutable_item_get(item, nullptr, &out.seq, &v, &n, nullptr);
  out.value.assign(v, v + n);
  return out;
}

// "presence" || ts (8 bytes, big-endian) || cbor, written out here by hand.
Bytes signed_message(uint64_t ts, const Bytes& cbor) {
  Bytes m = {'p', 'r', 'e', 's', 'e', 'n', 'c', 'e'};
  // Highest byte first: 1700000000 is 0x6553F100 and becomes 00 00 00 00 65 53 F1 00.
  for (int i = 7; i >= 0; i--) m.push_back(static_cast<uint8_t>(ts >> (8 * i)));
  m.insert(m.end(), cbor.begin(), cbor.end());
  return m;
}

// An item as another core would publish it, signed with sk.
struct ItemSpec {
  // The defaults describe an acceptable item apart from sid and hosts, which the test fills in. A
  // test for a refusal then changes one aspect, and sid is a free-length byte string so that a
  // wrong length can be written.
  int64_t v = 3;
  Bytes sid;
  uint64_t ts = 1700000000;
  int64_t f = 3;
  std::vector<std::pair<Bytes, std::vector<std::string>>> hosts;
  bool break_signature = false;
};
// Writes the CBOR map with counted containers, signs it and returns the map followed by the 64
// signature bytes. Encoder results are not checked, so the item has to fit the 1024-byte buffer.
Bytes make_item(const ItemSpec& s, const uint8_t sk[64]) {
  uint8_t buf[1024];
  CborEncoder root, map, list;
  cbor_encoder_init(&root, buf, sizeof buf, 0);
  // The count is written into the header up front and must equal the pairs that follow: v, sid,
  // ts, f and hosts. A new key needs a higher number here, and the same holds for the 2 of each
  // host map.
  cbor_encoder_create_map(&root, &map, 5);
  cbor_encode_text_stringz(&map, "v");
  cbor_encode_int(&map, s.v);
  cbor_encode_text_stringz(&map, "sid");
  cbor_encode_byte_string(&map, s.sid.data(), s.sid.size());
  cbor_encode_text_stringz(&map, "ts");
  cbor_encode_uint(&map, s.ts);
  cbor_encode_text_stringz(&map, "f");
  cbor_encode_int(&map, s.f);
  cbor_encode_text_stringz(&map, "hosts");
  cbor_encoder_create_array(&map, &list, s.hosts.size());
  for (const auto& [hid, texts] : s.hosts) {
    CborEncoder hm, t;
    cbor_encoder_create_map(&list, &hm, 2);
    cbor_encode_text_stringz(&hm, "hid");
    cbor_encode_byte_string(&hm, hid.data(), hid.size());
    cbor_encode_text_stringz(&hm, "t");
    cbor_encoder_create_array(&hm, &t, texts.size());
    for (const auto& x : texts) cbor_encode_text_stringz(&t, x.c_str());
    cbor_encoder_close_container(&hm, &t);
    cbor_encoder_close_container(&list, &hm);
  }
  // Containers are closed from the inside out, since closing one hands the write position back to
  // its parent.
  cbor_encoder_close_container(&map, &list);
  cbor_encoder_close_container(&root, &map);
  Bytes cbor(buf, buf + cbor_encoder_get_buffer_size(&root, buf));
  // The signature covers "presence" and the time as well as the map, but only the map and the
  // signature go into the value. A reader has to rebuild the prefix from the ts inside the map.
  Bytes msg = signed_message(s.ts, cbor);
  uint8_t sig[64];
  crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
  if (s.break_signature) sig[10] ^= 1;
  Bytes value = cbor;
  value.insert(value.end(), sig, sig + 64);
  return value;
}

// Tells three outcomes of a lookup apart: no callback at all, a callback with a null presence, and
// a callback with an item.
struct Found {
  int calls = 0;
  bool with_result = false;
  sorv_presence p{};
};
// Copies the presence, so the test can look at it after the callback has returned.
void on_found(sorv_core_ctx*, const uint8_t*, const sorv_presence* p, void* data) {
  auto* f = static_cast<Found*>(data);
  f->calls++;
  f->with_result = p != nullptr;
  if (p) f->p = *p;
}

// Imports an identity with one signer (its public key pk) as a contact.
bool add_contact(DhtCore& c, const Bytes& ruid, const uint8_t pk[32]) {
  Bytes doc = cbor_map([&](sorv_cbor_writer& w) {
    sorv_cbor_writer_put_bytes(&w, "uid", ruid.data(), 32);
    sorv_cbor_writer_put_text(&w, "name", "bob");
    sorv_cbor_writer_begin_array(&w, "signers");
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_bytes(&w, "pubkey", pk, 32);
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_end(&w);
  });
  return sorvtest::add_contact(*c.admin, c.uid, doc, ruid);
}

// Puts `count` good nodes (answered just now) into the routing table.
void add_good_nodes(DhtCore& c, int count, int first = 1) {
  for (int i = first - 1; i < first - 1 + count; i++) {
    uint8_t id[32];
    randombytes_buf(id, sizeof id);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(6881);
    sa.sin_addr.s_addr = htonl(0x0A090000u + static_cast<uint32_t>(i + 1));  // 10.9.0.x
    ASSERT_NE(dht_insert_node(c.dht()->engine, id, reinterpret_cast<sockaddr*>(&sa), sizeof sa, 2), nullptr);
  }
}

}  // namespace

// ---- items -----------------------------------------------------------------------------

TEST(PresenceItem, TheTargetIsTheSha256OfUidAndPresence) {
  for (uint8_t fill : {0x00, 0x5A, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(fill));
    Bytes uid = filled(fill);
    // Breaks the uniform fill, so that reading the uid in reverse order would give a different
    // hash.
    uid[31] = 0x01;
    uint8_t target[32];
    sorv_presence_target(uid.data(), target);
    EXPECT_EQ(Bytes(target, target + 32), openssl_target(uid));
  }
}

namespace {

// True when every map and array in the value (itself included) is written
// with indefinite length.
bool indefinite_throughout(CborValue* v) {
  // A plain value is only stepped over; a container is entered and its elements are checked
  // recursively. Leaving it moves v past its end, so after a successful call the caller stands
  // behind the whole value.
  if (!cbor_value_is_container(v)) return cbor_value_advance(v) == CborNoError;
  if (cbor_value_is_length_known(v)) return false;
  CborValue it;
  if (cbor_value_enter_container(v, &it) != CborNoError) return false;
  while (!cbor_value_at_end(&it))
    if (!indefinite_throughout(&it)) return false;
  return cbor_value_leave_container(v, &it) == CborNoError;
}

}  // namespace

// Encodes one item with the core and one by hand with the same content, then demands that the
// check reads the same presence from both.
TEST(PresenceItem, WrittenWithIndefiniteContainersAndReadInEitherForm) {
  DhtCore c({"-d", "0"});
  ASSERT_TRUE(c.started) << c.t.out;
  sorv_presence_signer s = c.signer();
  Bytes sid(32);
  crypto_hash_sha256(sid.data(), s.pubkey, 32);
  const uint32_t ts = 1700000123;
  // A host behind a relay, one with no relay and one whose relay has no port.
  sorv_presence_host hosts[3] = {};
  const char* relay_hosts[] = {"10.0.0.5", "", "10.0.0.6"};
  const uint16_t relay_ports[] = {40000, 0, 0};
  for (int i = 0; i < 3; i++) {
    memset(hosts[i].host_id, 0x31 + i, 32);
    snprintf(hosts[i].relay_host, sizeof hosts[i].relay_host, "%s", relay_hosts[i]);
    hosts[i].relay_port = relay_ports[i];
  }
  uint8_t buf[SORV_PRESENCE_CBOR_MAX];
  size_t n = sorv_presence_encode(sid.data(), ts, hosts, 3, buf, sizeof buf);
  ASSERT_GT(n, 0u);
  Bytes written(buf, buf + n);
  {
    CborParser p;
    CborValue root;
    ASSERT_EQ(cbor_parser_init(buf, n, 0, &p, &root), CborNoError);
    EXPECT_TRUE(indefinite_throughout(&root));
    // The walk has moved root past the outer map, so this shows that no bytes follow it.
    EXPECT_TRUE(cbor_value_at_end(&root));
  }

  // The same item with counted containers, as older cores publish it.
  ItemSpec counted;
  counted.sid = sid;
  counted.ts = ts;
  // Only the first host has a relay text. The other two get an empty list, which is what a missing
  // host name or a port of 0 has to read back as.
  counted.hosts = {{filled(0x31), {"relay://10.0.0.5:40000"}}, {filled(0x32), {}}, {filled(0x33), {}}};
  Bytes old_form = make_item(counted, s.privkey);

  Bytes msg = signed_message(ts, written);
  uint8_t sig[64];
  crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), s.privkey);
  Bytes new_form = written;
  new_form.insert(new_form.end(), sig, sig + 64);
  // If both forms were the same bytes, the loop below would test one form twice and prove nothing
  // about the other.
  ASSERT_NE(new_form, old_form);

  for (const Bytes* value : {&new_form, &old_form}) {
    SCOPED_TRACE(value == &new_form ? "indefinite" : "counted");
    sorv_presence p{};
    ASSERT_TRUE(sorv_presence_check(c.core(), c.uid.data(), value->data(), value->size(), &p));
    EXPECT_EQ(p.ts, static_cast<int32_t>(ts));
    EXPECT_EQ(p.f, 3);
    ASSERT_EQ(p.host_count, 3);
    for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Bytes(p.hosts[i].host_id, p.hosts[i].host_id + 32), filled(static_cast<uint8_t>(0x31 + i)));
      EXPECT_EQ(std::string(p.hosts[i].relay_host), i == 0 ? "10.0.0.5" : "");
      EXPECT_EQ(p.hosts[i].relay_port, i == 0 ? 40000 : 0);
    }
  }
  // A flipped bit in the written item no longer verifies.
  Bytes damaged = new_form;
  // The middle byte lies in the CBOR part, since the three host ids alone take 96 bytes against 64
  // for the signature. The damage therefore hits signed content.
  damaged[damaged.size() / 2] ^= 0x01;
  sorv_presence p{};
  EXPECT_FALSE(sorv_presence_check(c.core(), c.uid.data(), damaged.data(), damaged.size(), &p));
}

TEST(PresencePublish, EachPublicHostTakesItsOwnRelayOrTheFirstConfiguredOne) {
  DhtCore c({"-d", "0"});
  ASSERT_TRUE(c.started) << c.t.out;
  sorv_relay_list* relays = sorv_store_relays(c.core());
  snprintf(relays->entries[0], 64, "203.0.113.7:40000");
  snprintf(relays->entries[1], 64, "198.51.100.9:41000");
  relays->count = 2;
  set_hosts(c.core(), c.uid,
            {host(1, {"sorv://192.168.1.2:37009", "relay://10.0.0.5:40000"}), host(2, {"sorv://192.168.1.3:37009"}),
             host(3, {"sorv://192.168.1.4:37009"}), host(4, {"relay://10.0.0.6:40000"}, false)});
  // The test's clock stands still during the publish, so this second must show up both as the
  // item's sequence number and as the signed time.
  const int64_t now = c.t.now_usec / 1000000;
  sorv_presence_signer s = c.signer();
  ASSERT_EQ(sorv_dht_publish_presence(c.core(), &s), 0) << c.t.out;

  auto item = stored(c.core(), openssl_target(c.uid));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->seq, static_cast<uint64_t>(now));
  ASSERT_GT(item->value.size(), 64u);
  // Splits off the 64-byte signature at the end. The size check above keeps the iterators inside
  // the value.
  Bytes cbor(item->value.begin(), item->value.end() - 64);
  Bytes sig(item->value.end() - 64, item->value.end());
  Bytes msg = signed_message(static_cast<uint64_t>(now), cbor);
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), s.pubkey), 0);

  int64_t v = 0;
  Bytes sid;
  std::string t;
  sorv_cbor_reader r;
  CborValue x;
  ASSERT_EQ(sorv_cbor_reader_find(&r, cbor.data(), cbor.size(), "v", &x), 0);
  sorv_cbor_value_get_int64(&x, &v);
  EXPECT_EQ(v, 3);
  uint8_t expect_sid[32];
  crypto_hash_sha256(expect_sid, s.pubkey, 32);
  EXPECT_TRUE(find_bytes(cbor, "sid", &sid) && sid == Bytes(expect_sid, expect_sid + 32));
  const char* expected[] = {"relay://10.0.0.5:40000", "relay://203.0.113.7:40000", "relay://203.0.113.7:40000"};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    Bytes hid;
    std::string path = "hosts." + std::to_string(i);
    EXPECT_TRUE(find_bytes(cbor, (path + ".hid").c_str(), &hid) && hid == filled(static_cast<uint8_t>(i + 1)));
    EXPECT_TRUE(find_text(cbor, (path + ".t.0").c_str(), &t));
    EXPECT_EQ(t, expected[i]);
  }
  // Item indexes start at 0, so hosts.3 would be the fourth host, the one that is not public.
  EXPECT_FALSE(find_bytes(cbor, "hosts.3.hid", &sid));
}

// Covers the limit from above, a single host, and an identity whose only host is not public.
TEST(PresencePublish, AtMostEightPublicHostsAndNoneMeansNothingPublished) {
  struct Case {
    int public_hosts;
    int published;  // hosts in the item; -1: no item
  };
  for (const Case& k : {Case{9, 8}, Case{1, 1}, Case{0, -1}}) {
    SCOPED_TRACE(k.public_hosts);
    DhtCore c({"-d", "0"});
    ASSERT_TRUE(c.started) << c.t.out;
    std::vector<sorv_host_entry> hosts;
    for (int i = 0; i < k.public_hosts; i++) hosts.push_back(host(static_cast<uint8_t>(i + 1), {}));
    hosts.push_back(host(0x60, {}, false));
    set_hosts(c.core(), c.uid, hosts);
    // Published through dht.announce: an identity without public hosts
    // counts as announced.
    c.dht()->state = SORV_DHT_STATE_READY;
    // The state was set by hand because this core has no nodes, and dht.announce answers 500 until
    // the DHT is ready.
    Reply r = c.admin->call("dht.announce");
    EXPECT_EQ(r.integer("announced"), 1);
    EXPECT_EQ(r.boolean("success"), 1);
    auto item = stored(c.core(), openssl_target(c.uid));
    ASSERT_EQ(item.has_value(), k.published >= 0);
    // Only the case without public hosts gets past the check above with no item, and it has
    // nothing further to inspect.
    if (!item) continue;
    Bytes cbor(item->value.begin(), item->value.end() - 64);
    sorv_cbor_reader rd;
    CborValue hv;
    ASSERT_EQ(sorv_cbor_reader_find(&rd, cbor.data(), cbor.size(), "hosts", &hv), 0);
    size_t n = 0;
    CborValue it;
    ASSERT_EQ(cbor_value_enter_container(&hv, &it), CborNoError);
    // Steps over one whole host map at a time, so n ends up as the number of hosts.
    for (; !cbor_value_at_end(&it); n++) ASSERT_EQ(cbor_value_advance(&it), CborNoError);
    EXPECT_EQ(static_cast<int>(n), k.published);
    Bytes last;
    EXPECT_TRUE(find_bytes(cbor, ("hosts." + std::to_string(n - 1) + ".hid").c_str(), &last));
    // Host ids count from 1 in list order, so the last of n hosts carries id n. With nine public
    // hosts the last one is 8: the limit drops the end of the list, not its start.
    EXPECT_EQ(last, filled(static_cast<uint8_t>(n)));
    std::string t;
    EXPECT_FALSE(find_text(cbor, "hosts.0.t.0", &t));  // no relay anywhere: empty t
  }
}

// ---- lookups ----------------------------------------------------------------------------

TEST(PresenceLookup, OnlyAVerifiedItemReachesTheCaller) {
  // Stores an item directly in the node's own engine and then looks it up, once for each way an
  // item can pass or fail. The first key pair belongs to the contact, the second to a signer the
  // contact does not list.
  uint8_t pk[32], sk[64], other_pk[32], other_sk[64];
  crypto_sign_keypair(pk, sk);
  crypto_sign_keypair(other_pk, other_sk);
  Bytes sid(32), other_sid(32);
  crypto_hash_sha256(sid.data(), pk, 32);
  crypto_hash_sha256(other_sid.data(), other_pk, 32);
  const Bytes bob = filled(0xB0);
  auto valid = [&] {
    ItemSpec s;
    s.sid = sid;
    // The first host mixes in a transport that is no relay, the second has two relays, and the
    // third has a text of 8 + 130 + 2 = 140 characters.
    s.hosts = {{filled(0x21), {"sorv://1.2.3.4:5", "relay://relay.example:40000"}},
               {filled(0x22), {"relay://10.0.0.1:1", "relay://10.0.0.2:2"}},
               {filled(0x23), {"relay://" + std::string(130, 'h') + ":3"}}};
    return s;
  };
  struct Case {
    const char* what;
    std::optional<ItemSpec> item;  // none: nothing stored
    const uint8_t* signing_key;
    // A refused item leads to no callback, while a search that finds nothing calls back with a
    // null presence. The two flags keep these apart.
    bool callback;
    bool result;
  };
  ItemSpec v2 = valid(), short_sid = valid(), stranger = valid(), bad_sig = valid();
  v2.v = 2;
  short_sid.sid.resize(31);
  // The item is also signed with the second key, so its signature matches its sid and the
  // contact's list of signers is the reason left for refusing it.
  stranger.sid = other_sid;
  bad_sig.break_signature = true;
  const Case cases[] = {
      {"a valid item", valid(), sk, true, true},
      {"version 2", v2, sk, false, false},
      {"a sid of 31 bytes", short_sid, sk, false, false},
      {"a signer the contact does not have", stranger, other_sk, false, false},
      {"a broken signature", bad_sig, sk, false, false},
      {"no item at all: the search ends empty", std::nullopt, sk, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DhtCore c({"-d", "0"});
    ASSERT_TRUE(c.started) << c.t.out;
    ASSERT_TRUE(add_contact(c, bob, pk));
    c.dht()->state = SORV_DHT_STATE_READY;
    Bytes target = openssl_target(bob);
    if (k.item) {
      Bytes value = make_item(*k.item, k.signing_key);
      // The engine accepts the bad items as well, as the expected 1 shows, so refusing them is up
      // to the lookup. The sequence number 7 is unrelated to the item's time, which is read from
      // the map.
      ASSERT_EQ(dht_store_mutable(c.dht()->engine, target.data(), 7, value.data(), value.size()), 1);
    }
    Found f;
    // Empties the captured output, so that the check after the lookup sees only what the lookup
    // printed. A refused item must not print anything either.
    c.t.take();
    ASSERT_EQ(sorv_dht_lookup_presence(c.core(), bob.data(), 0, on_found, &f), 0);
    // The count is read without another pass of the core: with no nodes to ask, the lookup
    // finishes inside the call.
    EXPECT_EQ(f.calls, k.callback ? 1 : 0);
    EXPECT_EQ(f.with_result, k.result);
    EXPECT_EQ(c.t.take(), "");
    if (!k.result) continue;
    EXPECT_EQ(Bytes(f.p.uid, f.p.uid + 32), bob);
    EXPECT_EQ(f.p.ts, 1700000000);
    EXPECT_EQ(f.p.f, 3);
    ASSERT_EQ(f.p.host_count, 3);
    EXPECT_EQ(Bytes(f.p.hosts[0].host_id, f.p.hosts[0].host_id + 32), filled(0x21));
    EXPECT_EQ(std::string(f.p.hosts[0].relay_host), "relay.example");
    EXPECT_EQ(f.p.hosts[0].relay_port, 40000);
    // The last relay text of a host wins.
    EXPECT_EQ(std::string(f.p.hosts[1].relay_host), "10.0.0.2");
    EXPECT_EQ(f.p.hosts[1].relay_port, 2);
    // A text over 127 characters is skipped.
    EXPECT_EQ(std::string(f.p.hosts[2].relay_host), "");
    EXPECT_EQ(f.p.hosts[2].relay_port, 0);
  }
}

TEST(PresenceLookup, AnUnknownContactIsRefusedWithItsLine) {
  DhtCore c({"-d", "0"});
  ASSERT_TRUE(c.started) << c.t.out;
  c.dht()->state = SORV_DHT_STATE_READY;
  Found f;
  c.t.take();
  EXPECT_EQ(sorv_dht_lookup_presence(c.core(), filled(0xDD).data(), 0, on_found, &f), -1);
  EXPECT_EQ(c.t.take(), "DHT presence: Contact not found or has no signers\n");
  // Not ready: refused without a word.
  c.dht()->state = SORV_DHT_BOOTSTRAPPING;
  EXPECT_EQ(sorv_dht_lookup_presence(c.core(), c.uid.data(), 0, on_found, &f), -1);
  // Covers both refusals above: a lookup that returns -1 does not call back.
  EXPECT_EQ(f.calls, 0);
}

TEST(PresenceLookup, TheLimitedLookupSkipsWithinItsWindowAndKeepsSixteenUids) {
  DhtCore c({"-d", "0"});
  ASSERT_TRUE(c.started) << c.t.out;
  uint8_t pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  const Bytes bob = filled(0xB0);
  ASSERT_TRUE(add_contact(c, bob, pk));
  c.dht()->state = SORV_DHT_STATE_READY;
  Found f;
  // Returns 0 when the lookup ran, 1 when it was skipped because the uid was noted less than 120
  // seconds ago, and -1 when it failed.
  auto limited = [&](const Bytes& uid) { return sorv_dht_lookup_presence(c.core(), uid.data(), 120, on_found, &f); };
  EXPECT_EQ(limited(bob), 0);
  EXPECT_EQ(limited(bob), 1);
  c.t.advance_seconds(119);
  EXPECT_EQ(limited(bob), 1);
  c.t.advance_seconds(1);
  // Exactly 120 seconds after the first lookup the window is over. The skip at 119 seconds did not
  // extend it, or this call would still return 1.
  EXPECT_EQ(limited(bob), 0);
  // Fifteen more uids fill the ring; each is noted even though its lookup
  // fails (no such contact).
  for (int i = 1; i <= 15; i++) EXPECT_EQ(limited(filled(static_cast<uint8_t>(i))), -1);
  // Bob and the fifteen others make sixteen, so his entry is still there. This skip does not move
  // him to a newer place in the ring.
  EXPECT_EQ(limited(bob), 1);
  // The seventeenth distinct uid takes the oldest entry: bob's.
  EXPECT_EQ(limited(filled(0x40)), -1);
  // The next oldest uid is still noted, so the new one displaced a single entry.
  EXPECT_EQ(limited(filled(1)), 1);
  // No time has passed since his last lookup, so only the loss of his entry lets this one run.
  EXPECT_EQ(limited(bob), 0);
}

// ---- states -----------------------------------------------------------------------------

TEST(DhtStates, PortZeroBindsAPortTheSystemChoosesAndTheNodeIdIsNoUid) {
  // One identity, copied to two folders: two devices of one user.
  TempDir first;
  // Kept outside the block because the first core must be gone before its folder is copied and
  // used again.
  Bytes uid;
  {
    DhtCore c({}, true, first.path());
    ASSERT_TRUE(c.started) << c.t.out;
    uid = c.uid;
  }
  TempDir second;
  std::filesystem::copy(first.path(), second.path(), std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(second.file("core.sock"));
  DhtCore a({"-d", "0"}, false, first.path(), false), b({"-d", "0"}, false, second.path(), false);
  ASSERT_TRUE(a.started && b.started) << a.t.out << b.t.out;
  for (DhtCore* c : {&a, &b}) {
    EXPECT_TRUE(c->t.printed("DHT initialized on port 0 (random)\n")) << c->t.out;
    ASSERT_NE(c->dht(), nullptr);
    // Port 0 was only the request; the field holds the port that was really bound.
    EXPECT_NE(c->dht()->port, 0);
    EXPECT_NE(Bytes(c->dht()->node_id, c->dht()->node_id + 32), uid);
    EXPECT_EQ(sorv_dht_get_state(c->core()), SORV_DHT_BOOTSTRAPPING);
  }
  // Both cores hold the same identity, so a node id derived from the uid would be equal on the two
  // devices.
  EXPECT_NE(Bytes(a.dht()->node_id, a.dht()->node_id + 32), Bytes(b.dht()->node_id, b.dht()->node_id + 32));
}

// The hook swallows the pings, so no answer arrives and the routing table stays empty. Pings are
// due at 0, 30 and 60 seconds, and the check at 29 shows that the second one is not early.
TEST(DhtStates, WithoutNodesTheBootstrapNodeIsPingedEveryThirtySeconds) {
  DhtCore c({"-d", "0", "-B", "10.9.9.9:6881"}, false);
  ASSERT_TRUE(c.started) << c.t.out;
  EXPECT_TRUE(c.t.printed("DHT bootstrap initiated from 10.9.9.9:6881\n")) << c.t.out;
  // A ping query names its method as the bencoded string "4:ping", which is visible in the raw
  // datagram.
  auto pings = [&] { return c.outbox.count_to("10.9.9.9:6881", "4:ping"); };
  EXPECT_EQ(pings(), 1u);
  c.seconds(29);
  EXPECT_EQ(pings(), 1u);
  c.seconds(1);
  EXPECT_EQ(pings(), 2u);
  c.seconds(30);
  EXPECT_EQ(pings(), 3u);
}

// Walks through the states on one core: one good node starts a search for the own id, repeated
// after 15 seconds; four make the node ready; none sends it back to bootstrapping.
TEST(DhtStates, FewGoodNodesSearchTheOwnIdReadyAtFourAndBackWhenNoneIsLeft) {
  DhtCore c({"-d", "0"});
  ASSERT_TRUE(c.started) << c.t.out;
  add_good_nodes(c, 1);
  c.seconds(1);
  EXPECT_EQ(c.admin->call("dht.status").text("state"), "bootstrapping");
  const int64_t first = c.dht()->last_own_search;
  EXPECT_EQ(first, c.t.now_usec / 1000000);
  // At 14 seconds the time of the last search is unchanged, and the next second brings the new
  // one.
  c.seconds(14);
  EXPECT_EQ(c.dht()->last_own_search, first);
  c.seconds(1);
  EXPECT_EQ(c.dht()->last_own_search, first + 15);

  // Having one node is not enough: the call is refused until the state is ready.
  Reply refused = c.admin->call("dht.announce");
  EXPECT_EQ(refused.code(), 500);
  EXPECT_EQ(refused.msg(), "DHT not ready.");

  // The first node may have stopped counting as good after three
  // unanswered queries; four fresh ones make four at least.
  add_good_nodes(c, 4, 2);
  c.seconds(1);
  Reply status = c.admin->call("dht.status");
  EXPECT_EQ(status.text("state"), "ready");
  // The count may be 4 or 5, depending on whether the first node still counts as good.
  EXPECT_GE(status.integer("goodNodes"), 4);
  // The first pass in state ready published this identity.
  EXPECT_TRUE(stored(c.core(), openssl_target(c.uid)).has_value());

  // Two hours of silence: no node is good any more.
  c.t.advance_seconds(7300);
  // 7300 seconds is 100 more than two hours. The jump itself runs no pass, so this one second is
  // what makes the core look at its nodes again.
  c.seconds(1);
  EXPECT_EQ(c.admin->call("dht.status").text("state"), "bootstrapping");
}

// Publishes directly, which works while the node is still bootstrapping, unlike dht.announce. The
// list must then show the one item with its full 32-byte target and the publishing second as its
// sequence number.
TEST(DhtApi, TheMutableListShowsWholeTargets) {
  DhtCore c({"-d", "0"});
  ASSERT_TRUE(c.started) << c.t.out;
  sorv_presence_signer s = c.signer();
  ASSERT_EQ(sorv_dht_publish_presence(c.core(), &s), 0);
  Reply r = c.admin->call("dht.mutable.list");
  EXPECT_EQ(r.integer("count"), 1);
  EXPECT_EQ(r.bytes("items.0.target"), openssl_target(c.uid));
  EXPECT_EQ(r.integer("items.0.seq"), c.t.now_usec / 1000000);
}
