// The peer link inside one process: two cores whose connection contexts talk
// over test transports (bytes collected in memory and handed across by the
// test), so every step of the hello, the key agreement, the proofs, the
// handshake and the running frames can be looked at and tampered with.
// OpenSSL and libsodium check the cipher and the hashes independently.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core.h"
#include "app/app_server.h"
#include "app/login.h"
#include "store/host_key.h"
#include "store/identity_db.h"
#include "store/apps_db.h"
#include "impaired_link.hpp"
#include "peer/peer.h"
#include "peer/peer_c2c.h"
#include "peer/peer_link.h"
#include "peer/rpc.h"
#include "fake_wire.h"
#include "test_util.h"
#include "peer/utp_transport.h"

namespace peer_link_test {

using namespace sorvtest;

namespace {

// Not a socket: the loop and the close leave the transport alone.
void attach(sorv_core_ctx* core, sorv_connection* c, Wire* w) {
  c->transport_kind = SORV_TRANSPORT_KIND_UTP;
  sorv_core_connection_set_send(core, c, Wire::send, w);
}

struct Id {
  Bytes uid;
  uint8_t pk[32];
  uint8_t sk[64];
  Bytes signer_id() const {
    Bytes h(32);
    crypto_hash_sha256(h.data(), pk, 32);
    return h;
  }
};

Id make_id(uint8_t tag) {
  Id id;
  id.uid.assign(32, static_cast<uint8_t>(0x40 + tag));
  uint8_t seed[32];
  memset(seed, tag, sizeof seed);
  crypto_sign_seed_keypair(id.pk, id.sk, seed);
  return id;
}

void put_identity(sorv_core_ctx* core, const Id& id, bool with_private, const char* name = "peer") {
  sorv_identity rec{};
  memcpy(rec.uid, id.uid.data(), 32);
  snprintf(rec.name, sizeof rec.name, "%s", name);
  sorv_signer& s = rec.signers[0];
  memcpy(s.pubkey, id.pk, 32);
  snprintf(s.name, sizeof s.name, "laptop");
  if (with_private) {
    memcpy(s.privkey, id.sk, 64);
    s.has_privkey = 1;
    rec.has_privkey = 1;
  }
  rec.signer_count = 1;
  ASSERT_EQ(sorv_identity_put(core, &rec), 0);
}

// A started pool with its host key.
struct Side {
  TestCore t;
  Side() {
    sorv_connmgr_init(t.core);
    uint8_t hid[32];
    sorv_core_get_host_id(t.core, hid);
  }
  sorv_core_ctx* core() { return t.core; }
};

const uint8_t kZero[32] = {};

// Client `a` (identity ida) dialling server `b` (identity idb) over two
// wires; pump() hands bytes across until nothing moves.
struct Link {
  Side a, b;
  Id ida = make_id(1), idb = make_id(2);
  Wire wa, wb;
  sorv_connection* ca = nullptr;
  sorv_connection* cb = nullptr;
  bool bytewise = false;

  explicit Link(bool contact_request = false, bool server_knows_client = true) {
    put_identity(a.core(), ida, true, "alice");
    put_identity(a.core(), idb, false, "bob");
    put_identity(b.core(), idb, true, "bob");
    if (server_knows_client) put_identity(b.core(), ida, false, "alice");
    ca = sorv_core_connection_alloc(a.core(), ida.uid.data(), idb.uid.data());
    cb = sorv_core_connection_alloc(b.core(), kZero, kZero);
    attach(a.core(), ca, &wa);
    attach(b.core(), cb, &wb);
    ca->contact_request = contact_request ? 1 : 0;
  }
  void start() {
    sorv_core_connection_event(b.core(), cb, SORV_CONN_EV_ACCEPTED);
    sorv_core_connection_event(a.core(), ca, SORV_CONN_EV_CONNECTED);
  }
  static bool deliver(sorv_core_ctx* core, sorv_connection* to, Wire& from, bool bytewise) {
    if (from.out.empty() || to->state == SORV_CONN_IDLE) return false;
    Bytes bytes;
    bytes.swap(from.out);
    size_t step = bytewise ? 1 : bytes.size();
    for (size_t i = 0; i < bytes.size() && to->state != SORV_CONN_IDLE; i += step) {
      sorv_core_connection_feed(core, to, bytes.data() + i, std::min(step, bytes.size() - i));
      sorv_core_connection_process_input(core, to);
    }
    return true;
  }
  void pump() {
    for (int i = 0; i < 100000; i++) {
      bool moved = deliver(b.core(), cb, wa, bytewise);
      moved |= deliver(a.core(), ca, wb, bytewise);
      if (ca->output_pending) {
        sorv_core_connection_flush(a.core(), ca);
        moved = true;
      }
      if (cb->output_pending) {
        sorv_core_connection_flush(b.core(), cb);
        moved = true;
      }
      if (!moved) return;
    }
  }
  bool both_running() const {
    return ca->protocol_state == SORV_PSTATE_RUNNING && cb->protocol_state == SORV_PSTATE_RUNNING;
  }
};

// AES-128-GCM by OpenSSL: ciphertext followed by the tag.
Bytes openssl_seal(const uint8_t key[16], const uint8_t iv[12], const Bytes& pt) {
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  Bytes out(pt.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(x, EVP_aes_128_gcm(), nullptr, key, iv);
  EVP_EncryptUpdate(x, out.data(), &n, pt.data(), static_cast<int>(pt.size()));
  EVP_EncryptFinal_ex(x, out.data() + n, &m);
  EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, 16, out.data() + pt.size());
  EVP_CIPHER_CTX_free(x);
  return out;
}

// The plaintext, or empty with ok false when the tag does not match.
Bytes openssl_open(const uint8_t key[16], const uint8_t iv[12], const Bytes& sealed, bool* ok) {
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  size_t n = sealed.size() - 16;
  Bytes out(n + 1);
  int a = 0, b = 0;
  EVP_DecryptInit_ex(x, EVP_aes_128_gcm(), nullptr, key, iv);
  EVP_DecryptUpdate(x, out.data(), &a, sealed.data(), static_cast<int>(n));
  Bytes tag(sealed.end() - 16, sealed.end());
  EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  *ok = EVP_DecryptFinal_ex(x, out.data() + a, &b) == 1;
  EVP_CIPHER_CTX_free(x);
  out.resize(n);
  return out;
}

// S with S[i] = i mod 256: key 00..0f and IV 10..1b one way, key 20..2f and
// IV 30..3b the other.
Bytes counting_secret() {
  Bytes s(SORV_DH_BYTES);
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<uint8_t>(i);
  return s;
}

const Bytes kPing = {0xbf, 0x64, 0x70, 0x69, 0x6e, 0x67, 0xf5, 0xff};
const Bytes kPingFalse = {0xbf, 0x64, 0x70, 0x69, 0x6e, 0x67, 0xf4, 0xff};
const Bytes kPong = {0xbf, 0x64, 0x70, 0x6f, 0x6e, 0x67, 0xf5, 0xff};

// Two running contexts of one core keyed from the same secret: `tx` is the
// client side, `rx` the server side, so what tx seals rx opens and the other
// way round.
struct Running {
  Side side;
  Wire wtx, wrx;
  sorv_connection* tx;
  sorv_connection* rx;
  explicit Running(int state = SORV_PSTATE_RUNNING) {
    Bytes s = counting_secret();
    tx = sorv_core_connection_alloc(side.core(), kZero, kZero);
    rx = sorv_core_connection_alloc(side.core(), kZero, kZero);
    attach(side.core(), tx, &wtx);
    attach(side.core(), rx, &wrx);
    tx->outgoing = 1;
    for (sorv_connection* c : {tx, rx}) {
      sorv_peer_set_keys(c, s.data());
      c->protocol_state = state;
      c->transport_state = SORV_TSTATE_WAIT_FRAME_LEN;
    }
  }
  void feed_rx(const Bytes& b) {
    sorv_core_connection_feed(side.core(), rx, b.data(), b.size());
    sorv_core_connection_process_input(side.core(), rx);
  }
  std::string& log() { return side.t.out; }
};

Bytes running_header(uint32_t len, uint8_t first = 0x20) {
  return {first, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
          static_cast<uint8_t>(len)};
}

bool all_zero(const sorv_connection* c) {
  const auto* p = reinterpret_cast<const uint8_t*>(c);
  return std::all_of(p, p + sizeof *c, [](uint8_t b) { return b == 0; });
}

}  // namespace

// ---- frames -------------------------------------------------------------------

TEST(PeerFrames, APingIsSealedExactlyAsOpenSslSealsIt) {
  Running r;
  ASSERT_EQ(sorv_core_connection_send_frame(r.side.core(), r.tx, kPing.data(), kPing.size()), 0);
  const uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const uint8_t iv[12] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b};
  Bytes want = {0x20, 0x00, 0x00, 0x00, 0x18};
  Bytes sealed = openssl_seal(key, iv, kPing);
  want.insert(want.end(), sealed.begin(), sealed.end());
  EXPECT_EQ(r.wtx.out, want);
  EXPECT_EQ(r.tx->bytes_out, want.size());
  // Before the handshake ends the header is the 2-byte length.
  Running early(SORV_PSTATE_HANDSHAKE);
  ASSERT_EQ(sorv_core_connection_send_frame(early.side.core(), early.tx, kPing.data(), kPing.size()), 0);
  Bytes want2 = {0x00, 0x18};
  want2.insert(want2.end(), sealed.begin(), sealed.end());
  EXPECT_EQ(early.wtx.out, want2);
}

TEST(PeerFrames, TheIvCountsUpPerFrameHandedToTheTransport) {
  Running r;
  const uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const uint8_t base[4] = {0x10, 0x11, 0x12, 0x13};
  auto iv_of = [&](std::initializer_list<uint8_t> counter) {
    Bytes iv(base, base + 4);
    iv.insert(iv.end(), counter);
    return iv;
  };
  // The counter's carry runs across its eight bytes.
  memcpy(r.tx->out_iv + 4, iv_of({0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}).data() + 4, 8);
  struct Step {
    const char* what;
    size_t limit;
    bool fail;
    int want;
    Bytes iv_used;  // empty: nothing on the wire
    Bytes iv_after;
  };
  const Bytes rolled = iv_of({0, 0, 0, 1, 0, 0, 0, 0});
  const std::vector<Step> steps = {
      {"sent whole", SIZE_MAX, false, 0, iv_of({0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}), rolled},
      {"transport error keeps the IV", SIZE_MAX, true, -4, {}, rolled},
      {"taken in part advances it", 7, false, -3, rolled, iv_of({0, 0, 0, 1, 0, 0, 0, 1})},
      {"refused while a frame is pending", SIZE_MAX, false, -2, {}, iv_of({0, 0, 0, 1, 0, 0, 0, 1})},
  };
  for (const Step& s : steps) {
    r.wtx.out.clear();
    r.wtx.limit = s.limit;
    r.wtx.fail = s.fail;
    EXPECT_EQ(sorv_core_connection_send_frame(r.side.core(), r.tx, kPing.data(), kPing.size()), s.want) << s.what;
    EXPECT_EQ(Bytes(r.tx->out_iv, r.tx->out_iv + 12), s.iv_after) << s.what;
    if (s.iv_used.empty()) {
      EXPECT_TRUE(r.wtx.out.empty()) << s.what;
      continue;
    }
    Bytes sealed = openssl_seal(key, s.iv_used.data(), kPing);
    Bytes want = {0x20, 0x00, 0x00, 0x00, 0x18};
    want.insert(want.end(), sealed.begin(), sealed.end());
    want.resize(std::min(want.size(), s.limit));
    EXPECT_EQ(r.wtx.out, want) << s.what;
  }
  // The pending rest goes out with the flush; then frames are taken again.
  r.wtx.limit = SIZE_MAX;
  sorv_core_connection_flush(r.side.core(), r.tx);
  EXPECT_EQ(r.wtx.out.size(), 5u + 24u - 7u);
  EXPECT_EQ(r.tx->output_pending, 0);
  EXPECT_EQ(sorv_core_connection_send_frame(r.side.core(), r.tx, kPing.data(), kPing.size()), 0);
}

TEST(PeerFrames, TheSenderRefusesWhatThePeerCannotTake) {
  struct Case {
    const char* what;
    int state;
    size_t len;
    int want;
  };
  const std::vector<Case> cases = {
      {"fills the peer's input exactly", SORV_PSTATE_RUNNING, SORV_PEER_RING_BYTES - 16, 0},
      {"one byte over the peer's input", SORV_PSTATE_RUNNING, SORV_PEER_RING_BYTES - 15, 1},
      {"a 2-byte header's largest", SORV_PSTATE_HANDSHAKE, 0xFFFF - 16, 0},
      {"over a 2-byte header", SORV_PSTATE_HANDSHAKE, 0xFFFF - 15, 1},
  };
  for (const Case& k : cases) {
    Running r(k.state);
    Bytes big(k.len, 0x5a);
    EXPECT_EQ(sorv_core_connection_send_frame(r.side.core(), r.tx, big.data(), big.size()), k.want) << k.what;
    EXPECT_EQ(r.wtx.out.empty(), k.want != 0) << k.what;
  }
}

TEST(PeerFrames, SendingIsRefusedOnContextsThatCannotSend) {
  Running r;
  r.tx->send = nullptr;
  EXPECT_EQ(sorv_core_connection_send_frame(r.side.core(), r.tx, kPing.data(), kPing.size()), 1);
  EXPECT_TRUE(r.side.t.printed("Can't send, the connection's send function is NULL\n"));
  r.rx->keyed = 0;
  EXPECT_EQ(sorv_core_connection_send_frame(r.side.core(), r.rx, kPing.data(), kPing.size()), 1);
  EXPECT_TRUE(r.side.t.printed("Set key failed (out)\n"));
  r.rx->state = SORV_CONN_CLOSING;
  EXPECT_EQ(sorv_core_connection_send_frame(r.side.core(), r.rx, kPing.data(), kPing.size()), 1);
  EXPECT_TRUE(r.side.t.printed("Attempt to send data on a connection which is already closing down\n"));
  sorv_connection idle{};
  EXPECT_EQ(sorv_core_connection_send_frame(r.side.core(), &idle, kPing.data(), kPing.size()), 1);
  EXPECT_TRUE(r.side.t.printed("Attempt to send data on a connection which is not connected\n"));
}

TEST(PeerFrames, RunningMessagesAreAnsweredOrIgnored) {
  struct Case {
    const char* what;
    Bytes plaintext;
    uint8_t first;  // header byte
    bool pong;
    const char* log;  // or null
  };
  const Bytes unknown = {0xbf, 0x63, 0x61, 0x62, 0x63, 0xf5, 0xff};
  const std::vector<Case> cases = {
      {"ping true", kPing, 0x20, true, nullptr},
      {"ping false", kPingFalse, 0x20, true, nullptr},
      {"pong", kPong, 0x20, false, nullptr},
      {"unknown key", unknown, 0x20, false, "Unknown message on wire! First bytes: bf 63 61 62 63 f5 ff 00\n"},
      {"last frame of a relayed link: its ping is not read", kPing, 0x21, false,
       "LAST frame received on relay connection\n"},
  };
  for (const Case& k : cases) {
    Running r;
    ASSERT_EQ(sorv_core_connection_send_frame(r.side.core(), r.tx, k.plaintext.data(), k.plaintext.size()), 0);
    r.wtx.out[0] = k.first;
    r.feed_rx(r.wtx.out);
    EXPECT_EQ(r.rx->state, SORV_CONN_IN_MAKING) << k.what;
    EXPECT_EQ(r.rx->frame_type, 0) << k.what;
    if (k.log) {
      EXPECT_TRUE(r.side.t.printed(k.log)) << k.what << "\n" << r.log();
    }
    if (!k.pong) {
      EXPECT_TRUE(r.wrx.out.empty()) << k.what;
      continue;
    }
    // {pong: true} under the server-to-client key and IV.
    const Bytes s = counting_secret();
    ASSERT_EQ(r.wrx.out.size(), 5u + 24u) << k.what;
    bool ok = false;
    Bytes pt = openssl_open(s.data() + 32, s.data() + 48, Bytes(r.wrx.out.begin() + 5, r.wrx.out.end()), &ok);
    EXPECT_TRUE(ok) << k.what;
    EXPECT_EQ(pt, kPong) << k.what;
  }
}

TEST(PeerFrames, FramesRunAsSoonAsTheirLastByteArrives) {
  Running r;
  Bytes two;
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(sorv_core_connection_send_frame(r.side.core(), r.tx, kPing.data(), kPing.size()), 0);
    two.insert(two.end(), r.wtx.out.begin(), r.wtx.out.end());
    r.wtx.out.clear();
  }
  // Both frames of one feed run in one pass.
  r.feed_rx(two);
  EXPECT_EQ(r.wrx.out.size(), 2 * (5u + 24u));
  // One fed byte by byte runs on its last byte only.
  r.wrx.out.clear();
  ASSERT_EQ(sorv_core_connection_send_frame(r.side.core(), r.tx, kPing.data(), kPing.size()), 0);
  for (size_t i = 0; i < r.wtx.out.size(); i++) {
    EXPECT_TRUE(r.wrx.out.empty()) << i;
    r.feed_rx(Bytes{r.wtx.out[i]});
  }
  EXPECT_EQ(r.wrx.out.size(), 5u + 24u);
}

// Frames of mixed sizes back to back, the way a stream of payloads comes
// over a relay: each is opened whole and handled in order, whether it is
// smaller or larger than the last one (the buffer kept between frames
// grows, or a frame too large to keep one for gets its own), and whether it
// arrives in one piece or in many.
TEST(PeerFrames, FramesOfMixedSizesArriveWholeAndInOrder) {
  const std::vector<uint32_t> sizes = {100, 70000, 10, 300000, 65600, 200000, 64, 262200};
  // {"kNN": bytes(size)}: an unknown message whose logged first bytes carry
  // its number.
  auto message = [](size_t i, uint32_t size) {
    Bytes m = {0xbf, 0x63, 'k', static_cast<uint8_t>('0' + i / 10), static_cast<uint8_t>('0' + i % 10), 0x5a,
               static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
               static_cast<uint8_t>(size)};
    m.resize(m.size() + size, static_cast<uint8_t>(i));
    m.push_back(0xff);
    return m;
  };
  for (size_t piece : {SIZE_MAX, size_t{7001}}) {
    Running r;
    r.log().clear();  // the set-up's own lines
    Bytes stream;
    std::string expected;
    for (size_t i = 0; i < sizes.size(); i++) {
      Bytes m = message(i, sizes[i]);
      ASSERT_EQ(sorv_core_connection_send_frame(r.side.core(), r.tx, m.data(), m.size()), 0) << i;
      stream.insert(stream.end(), r.wtx.out.begin(), r.wtx.out.end());
      r.wtx.out.clear();
      char line[96];
      snprintf(line, sizeof line, "Unknown message on wire! First bytes: bf 63 6b %02x %02x 5a %02x %02x\n",
               '0' + static_cast<int>(i / 10), '0' + static_cast<int>(i % 10), sizes[i] >> 24 & 0xff,
               sizes[i] >> 16 & 0xff);
      expected += line;
    }
    for (size_t at = 0; at < stream.size(); at += piece) {
      size_t n = std::min(piece, stream.size() - at);
      r.feed_rx(Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n)));
    }
    EXPECT_EQ(r.rx->state, SORV_CONN_IN_MAKING) << piece;
    EXPECT_EQ(r.log(), expected) << piece;
    // What the link keeps between frames stays bounded.
    EXPECT_LE(r.rx->rx_spare_cap, SORV_LINK_SPARE_MAX) << piece;
    EXPECT_LE(r.tx->tx_spare_cap, SORV_LINK_SPARE_MAX) << piece;
  }
}

// A stream of frames several times the input ring's size, read the way
// the loop reads a socket (64 KiB at a time), so frames wrap around the
// ring's end; and, while some frames are being handled where they lie, more
// bytes arrive and are handled from inside that handler. Every frame is
// opened whole (a changed byte would fail its tag and close the link) and
// handled once, in order, and the bytes of a frame being handled are never
// the writer's to reuse.
namespace nested_input {
struct State {
  Running* r = nullptr;
  Bytes stream;
  size_t at = 0;
  bool inside = false;
  int nested = 0;
  int handled_in_place = 0;  // frames whose bytes were held in the ring while handled
};
State* state = nullptr;

void feed(State& s, size_t n) {
  n = std::min(n, s.stream.size() - s.at);
  Bytes piece(s.stream.begin() + static_cast<long>(s.at), s.stream.begin() + static_cast<long>(s.at + n));
  s.at += n;  // before handling: a nested feed takes the bytes after these
  s.r->feed_rx(piece);
}

void print(void* user, int, const char* text, size_t len) {
  static_cast<TestCore*>(user)->out.append(text, len);
  State& s = *state;
  if (s.inside || len < 52 || strncmp(text, "Unknown message", 15) != 0) return;  // the line, not its line break
  if (s.r->rx->input.held > 0) s.handled_in_place++;
  // Frames whose number ends in 0, 3, 6 or 9 take in what arrived meanwhile.
  if (s.at >= s.stream.size() || (text[51] - '0') % 3 != 0) return;
  s.inside = true;
  s.nested++;
  feed(s, std::min<size_t>(150000, sorv_ring_buffer_free_space(&s.r->rx->input)));
  s.inside = false;
}
}  // namespace nested_input

TEST(PeerFrames, FramesAroundTheRingsEndAndFramesArrivingWhileOneIsHandledRunOnceInOrder) {
  Running r;
  r.log().clear();
  nested_input::State s;
  s.r = &r;
  std::string expected;
  const int kFrames = 90;
  for (int i = 0; i < kFrames; i++) {
    uint32_t size = 60000 + 997 * static_cast<uint32_t>(i);
    Bytes m = {0xbf, 0x63, 'k', static_cast<uint8_t>('0' + i / 10), static_cast<uint8_t>('0' + i % 10), 0x5a,
               static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
               static_cast<uint8_t>(size)};
    m.resize(m.size() + size, static_cast<uint8_t>(i));
    m.push_back(0xff);
    ASSERT_EQ(sorv_core_connection_send_frame(r.side.core(), r.tx, m.data(), m.size()), 0) << i;
    s.stream.insert(s.stream.end(), r.wtx.out.begin(), r.wtx.out.end());
    r.wtx.out.clear();
    char line[96];
    snprintf(line, sizeof line, "Unknown message on wire! First bytes: bf 63 6b %02x %02x 5a %02x %02x\n", '0' + i / 10,
             '0' + i % 10, size >> 24 & 0xff, size >> 16 & 0xff);
    expected += line;
  }
  ASSERT_GT(s.stream.size(), 2u * SORV_PEER_RING_BYTES);
  nested_input::state = &s;
  sorv_core_ctx* core = r.side.core();
  auto saved = core->hooks.print;
  core->hooks.print = nested_input::print;
  while (s.at < s.stream.size() && r.rx->state == SORV_CONN_IN_MAKING) nested_input::feed(s, 65536);
  core->hooks.print = saved;
  nested_input::state = nullptr;
  EXPECT_EQ(r.rx->state, SORV_CONN_IN_MAKING);
  // A line's break is printed after the line, so a nested frame's line may
  // come between them; the lines themselves are in order.
  auto lines = [](std::string t) {
    std::erase(t, '\n');
    return t;
  };
  EXPECT_EQ(lines(r.log()), lines(expected));
  EXPECT_GT(s.nested, 10);
  EXPECT_GT(s.handled_in_place, kFrames / 2);
  // Every loan came back: the ring is empty and whole again.
  EXPECT_EQ(sorv_ring_buffer_used(&r.rx->input), 0u);
  EXPECT_EQ(sorv_ring_buffer_free_space(&r.rx->input), SORV_PEER_RING_BYTES);
}

TEST(PeerFrames, BadFramesCloseTheConnection) {
  struct Case {
    const char* what;
    int state;
    Bytes header;  // empty: a sealed ping with one tag bit flipped
    std::vector<const char*> logs;
  };
  const std::vector<Case> cases = {
      {"flipped tag bit", SORV_PSTATE_RUNNING, {},
       {"Auth tag check fail, auth: print_array len: 16:\n  ", "Auth tag check fail, check: print_array len: 16:\n  ",
        "There was an error while decrypting Sorv message\n"}},
      {"too short for its tag (5-byte header)", SORV_PSTATE_RUNNING, running_header(15),
       {"Encrypted frame of 15 bytes is shorter than its tag, closing connection\n"}},
      {"too short for its tag (2-byte header)", SORV_PSTATE_HANDSHAKE, {0x00, 0x0f},
       {"Encrypted frame of 15 bytes is shorter than its tag, closing connection\n"}},
      {"larger than the input buffer", SORV_PSTATE_RUNNING, running_header(SORV_PEER_RING_BYTES + 1),
       {"Frame of 4194305 bytes is larger than the input buffer (4194304), closing connection\n"}},
  };
  for (const Case& k : cases) {
    Running r(k.state);
    Bytes in = k.header;
    if (in.empty()) {
      ASSERT_EQ(sorv_core_connection_send_frame(r.side.core(), r.tx, kPing.data(), kPing.size()), 0);
      in = r.wtx.out;
      in.back() ^= 0x01;
    }
    r.feed_rx(in);
    EXPECT_EQ(r.rx->state, SORV_CONN_IDLE) << k.what;
    for (const char* l : k.logs) EXPECT_TRUE(r.side.t.printed(l)) << k.what << "\n" << r.log();
    EXPECT_TRUE(r.wrx.out.empty()) << k.what;
  }
  // A frame that fills the input buffer exactly is waited for.
  Running r;
  r.feed_rx(running_header(SORV_PEER_RING_BYTES));
  EXPECT_EQ(r.rx->state, SORV_CONN_IN_MAKING);
  EXPECT_EQ(r.rx->transport_state, SORV_TSTATE_WAIT_PAYLOAD);
}

// ---- key schedule -------------------------------------------------------------

TEST(PeerKeys, TheSecretIsCutIntoKeysIvsAndProofHashes) {
  Running r;
  const Bytes s = counting_secret();
  // IVs: the client's outgoing is the server's incoming, 16..27; the other
  // direction 48..59.
  EXPECT_EQ(Bytes(r.tx->out_iv, r.tx->out_iv + 12), Bytes(s.begin() + 16, s.begin() + 28));
  EXPECT_EQ(Bytes(r.rx->in_iv, r.rx->in_iv + 12), Bytes(s.begin() + 16, s.begin() + 28));
  EXPECT_EQ(Bytes(r.rx->out_iv, r.rx->out_iv + 12), Bytes(s.begin() + 48, s.begin() + 60));
  EXPECT_EQ(Bytes(r.tx->in_iv, r.tx->in_iv + 12), Bytes(s.begin() + 48, s.begin() + 60));
  // Keys: what each side seals opens under OpenSSL with 0..15 and 32..47.
  ASSERT_EQ(sorv_core_connection_send_frame(r.side.core(), r.rx, kPing.data(), kPing.size()), 0);
  bool ok = false;
  EXPECT_EQ(openssl_open(s.data() + 32, s.data() + 48, Bytes(r.wrx.out.begin() + 5, r.wrx.out.end()), &ok), kPing);
  EXPECT_TRUE(ok);
  for (const char* label : {"client", "server"}) {
    Bytes m(label, label + 6);
    m.insert(m.end(), s.begin(), s.end());
    Bytes h(32);
    crypto_hash_sha256(h.data(), m.data(), m.size());
    const uint8_t* mine = label[0] == 'c' ? r.tx->client_hash : r.tx->server_hash;
    const uint8_t* theirs = label[0] == 'c' ? r.rx->client_hash : r.rx->server_hash;
    EXPECT_EQ(Bytes(mine, mine + 32), h) << label;
    EXPECT_EQ(Bytes(theirs, theirs + 32), h) << label;
  }
}

namespace {

// Per core: the 384-byte draws of its random source (DH private values)
// are taken from its plan while it lasts; everything else from the system.
std::deque<Bytes>* g_plans[2];

template <int N>
int planned_random(void*, uint8_t* buf, size_t len) {
  std::deque<Bytes>& plan = *g_plans[N];
  if (!plan.empty() && plan.front().size() == len) {
    memcpy(buf, plan.front().data(), len);
    plan.pop_front();
    return 0;
  }
  return sorv_os_random(nullptr, buf, len);
}

Bytes big_endian_384(uint32_t v) {
  Bytes b(SORV_DH_BYTES, 0);
  for (int i = 0; i < 4; i++) b[SORV_DH_BYTES - 1 - static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

}  // namespace

TEST(PeerKeys, ASecretWithLeadingZerosIsPaddedAndBothSidesAgree) {
  // The group library draws a private value as a number in [3, p) and takes
  // one off: drawing 3 and 1501 gives private values 2 and 1500, so S is
  // 2^3000, eight bytes short of the full 384.
  std::deque<Bytes> client_plan = {big_endian_384(3)}, server_plan = {big_endian_384(1501)};
  g_plans[0] = &client_plan;
  g_plans[1] = &server_plan;
  Link l;
  l.a.t.core->hooks.random = planned_random<0>;
  l.b.t.core->hooks.random = planned_random<1>;
  l.start();
  l.pump();
  ASSERT_TRUE(l.both_running()) << l.a.t.out << l.b.t.out;
  EXPECT_TRUE(client_plan.empty());
  EXPECT_TRUE(server_plan.empty());
  Bytes s(SORV_DH_BYTES, 0);
  s[SORV_DH_BYTES - 376] = 0x01;  // 2^3000: bit 3000 of a big-endian 3072-bit number
  Bytes m = {'c', 'l', 'i', 'e', 'n', 't'};
  m.insert(m.end(), s.begin(), s.end());
  Bytes h(32);
  crypto_hash_sha256(h.data(), m.data(), m.size());
  EXPECT_EQ(Bytes(l.ca->client_hash, l.ca->client_hash + 32), h);
  EXPECT_EQ(Bytes(l.cb->client_hash, l.cb->client_hash + 32), h);
  EXPECT_EQ(Bytes(l.cb->in_iv, l.cb->in_iv + 4), Bytes(s.begin() + 16, s.begin() + 20));
}

// ---- hello, key agreement, proofs ----------------------------------------------

TEST(PeerHello, ATwoCoreSetUpEndsRunningOnBothSides) {
  for (bool bytewise : {false, true}) {
    Link l;
    l.bytewise = bytewise;
    if (bytewise) l.wa.limit = l.wb.limit = 1;
    l.start();
    // The hello: magic, version 1 type 2, then ruid, rhid, luid, signer id.
    ASSERT_GE(l.wa.out.size(), bytewise ? 1u : SORV_PEER_HELLO_BYTES);
    if (!bytewise) {
      EXPECT_EQ(Bytes(l.wa.out.begin(), l.wa.out.begin() + 3), (Bytes{'S', '.', 0x12}));
      EXPECT_EQ(Bytes(l.wa.out.begin() + 3, l.wa.out.begin() + 35), l.idb.uid);
      EXPECT_EQ(Bytes(l.wa.out.begin() + 67, l.wa.out.begin() + 99), l.ida.uid);
      EXPECT_EQ(Bytes(l.wa.out.begin() + 99, l.wa.out.begin() + 131), l.ida.signer_id());
    }
    l.pump();
    ASSERT_TRUE(l.both_running()) << bytewise << "\n" << l.a.t.out << l.b.t.out;
    uint8_t ha[32], hb[32];
    sorv_core_get_host_id(l.a.core(), ha);
    sorv_core_get_host_id(l.b.core(), hb);
    EXPECT_EQ(Bytes(l.ca->rhid, l.ca->rhid + 32), Bytes(hb, hb + 32));
    EXPECT_EQ(Bytes(l.cb->rhid, l.cb->rhid + 32), Bytes(ha, ha + 32));
    EXPECT_EQ(Bytes(l.cb->ruid, l.cb->ruid + 32), l.ida.uid);
    EXPECT_EQ(Bytes(l.cb->luid, l.cb->luid + 32), l.idb.uid);
    EXPECT_EQ(Bytes(l.ca->remote_signer_id, l.ca->remote_signer_id + 32), l.idb.signer_id());
    EXPECT_EQ(l.cb->dh, nullptr);
    // Each side raised its connection-up event.
    for (sorv_core_ctx* core : {l.a.core(), l.b.core()}) {
      sorv_event* ev = sorv_event_pop(core);
      ASSERT_NE(ev, nullptr);
      EXPECT_EQ(ev->type, SORV_EVENT_CONNECTION_UP);
      sorv_event_dispatch(core, ev);
    }
    EXPECT_EQ(l.ca->state, SORV_CONN_CONNECTED);
    EXPECT_EQ(l.cb->state, SORV_CONN_CONNECTED);
    // Each side asked the other for its services on the way up.
    l.pump();
    // Running: a ping one way comes back as a pong.
    uint32_t in_before = l.ca->bytes_in;
    ASSERT_EQ(sorv_core_connection_send_frame(l.a.core(), l.ca, kPing.data(), kPing.size()) == 0 ||
                  l.ca->output_pending,
              true);
    l.pump();
    EXPECT_EQ(l.ca->bytes_in, in_before + 5 + 24);
    EXPECT_FALSE(l.a.t.printed("Unknown message")) << l.a.t.out;
  }
}

TEST(PeerHello, BadHellosAreRefusedBeforeAnyKeyWork) {
  struct Case {
    const char* what;
    std::function<void(Bytes&, const Id&, const Id&)> change;
    std::vector<std::string> logs;
  };
  const Id stranger = make_id(9);
  const std::vector<Case> cases = {
      {"version 2", [](Bytes& h, const Id&, const Id&) { h[2] = 0x22; }, {"Bad version attempted\n"}},
      {"type 4", [](Bytes& h, const Id&, const Id&) { h[2] = 0x14; }, {"Unknown connection type 0x4\n"}},
      {"wrong magic", [](Bytes& h, const Id&, const Id&) { h[1] = ','; }, {"Bad connection attempt\n"}},
      {"unknown source",
       [&](Bytes& h, const Id&, const Id&) { std::copy(stranger.uid.begin(), stranger.uid.end(), h.begin() + 67); },
       {"Remote identity not found\n"}},
      {"unknown destination",
       [&](Bytes& h, const Id&, const Id&) { std::copy(stranger.uid.begin(), stranger.uid.end(), h.begin() + 3); },
       {"Local identity not found\n"}},
      {"stale signer",
       [&](Bytes& h, const Id&, const Id&) {
         Bytes sid = stranger.signer_id();
         std::copy(sid.begin(), sid.end(), h.begin() + 99);
       },
       {"Client signer not found in their identity: contact 'alice' (uid 4141..) presented signer ",
        " \xe2\x80\x94 we know 1 signer(s):\n  known signer 0: ",
        "  \xe2\x86\x92 likely a stale contact; re-exchange/re-import it to pick up the peer's new device key\n"}},
  };
  for (const Case& k : cases) {
    Link l;
    l.start();
    Bytes hello = l.wa.out;
    l.wa.out.clear();
    ASSERT_EQ(hello.size(), SORV_PEER_HELLO_BYTES);
    k.change(hello, l.ida, l.idb);
    sorv_core_connection_feed(l.b.core(), l.cb, hello.data(), hello.size());
    sorv_core_connection_process_input(l.b.core(), l.cb);
    EXPECT_EQ(l.cb->state, SORV_CONN_IDLE) << k.what;
    EXPECT_TRUE(l.wb.out.empty()) << k.what;
    for (const std::string& s : k.logs) EXPECT_TRUE(l.b.t.printed(s)) << k.what << "\n" << l.b.t.out;
  }
}

TEST(PeerHello, BadKeyExchangeMessagesCloseTheClient) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;  // on the server's DH reply with its header
    const char* log;
  };
  const std::vector<Case> cases = {
      {"one byte short",
       [](Bytes& r) {
         r.pop_back();
         r[1] = 0x9f;
       },
       "DH response too short: 415\n"},
      {"unknown server signer", [](Bytes& r) { r[2] ^= 0xff; }, "Server signer not found in their identity\n"},
  };
  for (const Case& k : cases) {
    Link l;
    l.start();
    Link::deliver(l.b.core(), l.cb, l.wa, false);
    ASSERT_EQ(l.wb.out.size(), 418u);
    EXPECT_EQ(l.wb.out[0], 0x01);
    EXPECT_EQ(l.wb.out[1], 0xA0);
    k.change(l.wb.out);
    Link::deliver(l.a.core(), l.ca, l.wb, false);
    EXPECT_EQ(l.ca->state, SORV_CONN_IDLE) << k.what;
    EXPECT_TRUE(l.a.t.printed(k.log)) << k.what << "\n" << l.a.t.out;
  }
}

TEST(PeerHello, AWrongProofClosesTheSideThatChecksIt) {
  // The client signs with a key that is not its signer's: its signature
  // does not verify on the server.
  Link l;
  Id forged = make_id(0x77);
  memcpy(forged.sk + 32, l.ida.pk, 32);  // seed of one key, public half of the other
  sorv_identity* rec = sorv_identity_find(l.a.core(), l.ida.uid.data());
  ASSERT_NE(rec, nullptr);
  memcpy(rec->signers[0].privkey, forged.sk, 64);
  l.start();
  l.pump();
  EXPECT_TRUE(l.b.t.printed("Client hash signature check fail\n")) << l.b.t.out;
  EXPECT_EQ(l.cb->state, SORV_CONN_IDLE);
  EXPECT_NE(l.ca->protocol_state, SORV_PSTATE_RUNNING);
}

TEST(PeerHello, AContactRequestCompletesWithoutIdentityChecks) {
  // The server knows nothing of the client, and the client's signature is
  // made with a key that does not match its public half.
  Link l(true, false);
  sorv_identity* rec = sorv_identity_find(l.a.core(), l.ida.uid.data());
  ASSERT_NE(rec, nullptr);
  rec->signers[0].privkey[0] ^= 0x55;
  l.start();
  EXPECT_EQ(l.wa.out[2], 0x13);
  l.pump();
  ASSERT_TRUE(l.both_running()) << l.a.t.out << l.b.t.out;
  EXPECT_EQ(l.cb->contact_request, 1);
  EXPECT_EQ(l.cb->state, SORV_CONN_IN_MAKING);
  EXPECT_EQ(l.ca->state, SORV_CONN_CONNECTED);
  EXPECT_EQ(sorv_event_pop(l.a.core()), nullptr);
  EXPECT_EQ(sorv_event_pop(l.b.core()), nullptr);
  // No lookup answers with it.
  EXPECT_EQ(sorv_core_connection_find(l.a.core(), l.ca->luid, l.ca->ruid, l.ca->rhid), nullptr);
  EXPECT_EQ(sorv_core_connection_find_exact(l.a.core(), l.ca->luid, l.ca->ruid, l.ca->rhid), nullptr);
  EXPECT_FALSE(sorv_core_connection_check_existing(l.a.core(), l.ca->luid, l.ca->ruid));
}

TEST(PeerHello, FramesInStatesThatTakeNoneAreDropped) {
  Running r(SORV_PSTATE_INITIAL);
  r.rx->protocol_state = SORV_PSTATE_INITIAL;
  r.feed_rx({0x00, 0x02, 0xaa, 0xbb});
  EXPECT_TRUE(r.side.t.printed("PROTO_STATE_INITIAL: id 2\nillegal protocol state reached, connection id 2\n"))
      << r.log();
  r.rx->protocol_state = SORV_PSTATE_ID_VERIFY_SERVER_HASH;
  r.feed_rx({0x00, 0x10});
  r.feed_rx(Bytes(16, 0));
  EXPECT_EQ(r.rx->state, SORV_CONN_IN_MAKING);
}

// ---- handshake -------------------------------------------------------------------

TEST(PeerHandshake, TheHandshakeCarriesHostTransportsFrameSizeAndRelay) {
  Running r;
  uint8_t host[32];
  sorv_core_get_host_id(r.side.core(), host);
  for (bool relayed : {false, true}) {
    r.tx->relayed = relayed;
    uint8_t buf[500];
    size_t n = sorv_core_build_handshake(r.side.core(), r.tx, buf, sizeof buf);
    ASSERT_GT(n, 0u);
    Bytes doc(buf, buf + n);
    Bytes want = {0xbf, 0x64, 'h', 'o', 's', 't', 0x58, 0x20};
    want.insert(want.end(), host, host + 32);
    const Bytes transports = {0x6a, 't', 'r', 'a', 'n', 's', 'p', 'o', 'r', 't', 's', 0x9f, 0xff};
    const Bytes frame_kb = {0x6c, 'm', 'a', 'x', '_', 'f', 'r', 'a', 'm', 'e', '_', 'k', 'b', 0x19, 0x10, 0x00};
    want.insert(want.end(), transports.begin(), transports.end());
    want.insert(want.end(), frame_kb.begin(), frame_kb.end());
    if (relayed) {
      const Bytes relay = {0x65, 'r', 'e', 'l', 'a', 'y', 0xf5};
      want.insert(want.end(), relay.begin(), relay.end());
    }
    want.push_back(0xff);
    EXPECT_EQ(doc, want) << relayed;
  }
}

namespace {

// A client in the handshake state given the server handshake `doc`.
struct ClientHandshake {
  Running r{SORV_PSTATE_HANDSHAKE};
  explicit ClientHandshake(const Bytes& doc) {
    // rx plays the client here: it reads what tx (the server side's keys
    // mirrored) sends. Swap roles so the receiver is the outgoing one.
    std::swap(r.tx, r.rx);
    std::swap(r.wtx, r.wrx);
    attach(r.side.core(), r.tx, &r.wtx);
    attach(r.side.core(), r.rx, &r.wrx);
    EXPECT_EQ(sorv_core_connection_send_frame(r.side.core(), r.tx, doc.data(), doc.size()), 0);
    r.feed_rx(r.wtx.out);
  }
};

Bytes handshake_doc(bool frame_kb, bool banned, size_t pad = 0) {
  return cbor_map([&](sorv_cbor_writer& w) {
    Bytes host(32, 0x33);
    sorv_cbor_writer_put_bytes(&w, "host", host.data(), 32);
    if (frame_kb) sorv_cbor_writer_put_int(&w, "max_frame_kb", 4096);
    if (banned) sorv_cbor_writer_put_bool(&w, "banned", 1);
    if (pad) {
      Bytes p(pad, 0);
      sorv_cbor_writer_put_bytes(&w, "pad", p.data(), p.size());
    }
  });
}

// A plain handshake padded to exactly n bytes.
Bytes handshake_of_size(size_t n) {
  for (size_t pad = 1; pad < n; pad++) {
    Bytes d = handshake_doc(true, false, pad);
    if (d.size() == n) return d;
  }
  return {};
}

}  // namespace

TEST(PeerHandshake, TheClientReadsTheServersHandshake) {
  struct Case {
    const char* what;
    Bytes doc;
    bool open;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"plain", handshake_doc(true, false), true, nullptr},
      {"no frame size", handshake_doc(false, false), false,
       "Peer doesn't support max_frame_kb negotiation, closing connection\n"},
      {"banned", handshake_doc(true, true), false, "Note: We are banned from the remote host (outgoing connection)\n"},
      {"257 bytes", handshake_of_size(257), false, "Decrypt fails in Sorv handshake\n"},
      {"256 bytes", handshake_of_size(256), true, nullptr},
  };
  for (const Case& k : cases) {
    ClientHandshake h(k.doc);
    sorv_connection* client = h.r.rx;
    if (k.log) {
      EXPECT_TRUE(h.r.side.t.printed(k.log)) << k.what << "\n" << h.r.log();
    }
    EXPECT_EQ(client->state != SORV_CONN_IDLE, k.open) << k.what << " (" << k.doc.size() << " bytes)\n" << h.r.log();
    if (!k.open) continue;
    EXPECT_EQ(client->protocol_state, SORV_PSTATE_RUNNING) << k.what;
    EXPECT_EQ(Bytes(client->rhid, client->rhid + 32), Bytes(32, 0x33)) << k.what;
    EXPECT_FALSE(h.r.wrx.out.empty()) << k.what;  // its own handshake
  }
}

TEST(PeerHandshake, TheServerReadsTheClientsAnswer) {
  struct Case {
    const char* what;
    Bytes doc;
    int state_after;  // protocol state, or -1 closed
    const char* log;
  };
  Bytes short_host = cbor_map([](sorv_cbor_writer& w) {
    Bytes host(31, 0x33);
    sorv_cbor_writer_put_bytes(&w, "host", host.data(), host.size());
  });
  Bytes text_host = cbor_map([](sorv_cbor_writer& w) { sorv_cbor_writer_put_text(&w, "host", "h"); });
  const std::vector<Case> cases = {
      {"plain", handshake_doc(true, false), SORV_PSTATE_RUNNING, nullptr},
      {"banned", handshake_doc(true, true), -1, "Note: We are banned from the remote host (incoming connection)\n"},
      {"short host", short_host, SORV_PSTATE_SERVER_HANDSHAKE_READ_REPLY,
       "We could not get the host field from client handshake, invalid len. Expected 32, got 31\n"},
      {"text host", text_host, SORV_PSTATE_SERVER_HANDSHAKE_READ_REPLY,
       "We could not get the host field from client handshake, invalid type\n"},
  };
  for (const Case& k : cases) {
    Running r(SORV_PSTATE_SERVER_HANDSHAKE_READ_REPLY);
    r.tx->protocol_state = SORV_PSTATE_HANDSHAKE;
    ASSERT_EQ(sorv_core_connection_send_frame(r.side.core(), r.tx, k.doc.data(), k.doc.size()), 0);
    r.feed_rx(r.wtx.out);
    if (k.log) {
      EXPECT_TRUE(r.side.t.printed(k.log)) << k.what << "\n" << r.log();
    }
    if (k.state_after < 0) {
      EXPECT_EQ(r.rx->state, SORV_CONN_IDLE) << k.what;
      continue;
    }
    EXPECT_EQ(r.rx->protocol_state, k.state_after) << k.what;
    sorv_event* ev = sorv_event_pop(r.side.core());
    EXPECT_EQ(ev != nullptr, k.state_after == SORV_PSTATE_RUNNING) << k.what;
  }
}

TEST(PeerHandshake, AHandshakeHeldBackByPendingOutputGoesOutWhenItDrains) {
  Running r(SORV_PSTATE_SERVER_VERIFY_CLIENT_HASH);
  // The server's own earlier frame is still partly unsent.
  r.rx->protocol_state = SORV_PSTATE_HANDSHAKE;
  r.wrx.limit = 3;
  ASSERT_EQ(sorv_core_connection_send_frame(r.side.core(), r.rx, kPing.data(), kPing.size()), -3);
  r.rx->protocol_state = SORV_PSTATE_SERVER_SEND_HANDSHAKE;
  sorv_peer_server_send_handshake(r.side.core(), r.rx);
  EXPECT_EQ(r.rx->protocol_state, SORV_PSTATE_SERVER_SEND_HANDSHAKE);
  r.wrx.limit = SIZE_MAX;
  sorv_core_connection_flush(r.side.core(), r.rx);
  EXPECT_EQ(r.rx->protocol_state, SORV_PSTATE_SERVER_HANDSHAKE_READ_REPLY);
  // The ping's rest, then the handshake frame behind it.
  ASSERT_GT(r.wrx.out.size(), 2u + 24u + 2u);
  size_t at = 2 + 24;
  uint32_t len = static_cast<uint32_t>(r.wrx.out[at]) << 8 | r.wrx.out[at + 1];
  EXPECT_EQ(r.wrx.out.size(), at + 2 + len);
}

// ---- pool ------------------------------------------------------------------------

TEST(PeerPool, TheHundredAndFirstContextIsRefused) {
  Side s;
  std::vector<sorv_connection*> taken;
  for (int i = 0; i < SORV_CONNECTIONS; i++) {
    sorv_connection* c = sorv_core_connection_alloc(s.core(), kZero, kZero);
    ASSERT_NE(c, nullptr) << i;
    EXPECT_EQ(c->id, i + 1);
    taken.push_back(c);
  }
  EXPECT_EQ(sorv_core_connection_alloc(s.core(), kZero, kZero), nullptr);
  EXPECT_TRUE(s.t.printed("No vacant sorv context found\n"));
  for (sorv_connection* c : taken) EXPECT_EQ(c->state, SORV_CONN_IN_MAKING);
  // A closed context is all zeros again; its id is not given out again.
  Wire w;
  attach(s.core(), taken[5], &w);
  const uint8_t junk[3] = {1, 2, 3};
  sorv_core_connection_feed(s.core(), taken[5], junk, sizeof junk);
  sorv_core_connection_close(s.core(), taken[5]);
  EXPECT_TRUE(all_zero(taken[5]));
  sorv_connection* again = sorv_core_connection_alloc(s.core(), kZero, kZero);
  EXPECT_EQ(again, taken[5]);
  EXPECT_EQ(again->id, SORV_CONNECTIONS + 1);
  EXPECT_EQ(sorv_core_connection_rx_free(s.core(), again), SORV_PEER_RING_BYTES);
  EXPECT_EQ(sorv_core_connection_validate(s.core(), again), again);
  EXPECT_EQ(sorv_core_connection_validate(s.core(), reinterpret_cast<uint8_t*>(again) + 1), nullptr);
}

TEST(PeerPool, LookupsPickTheRightContext) {
  Side s;
  const Bytes luid(32, 1), ruid(32, 2), rhid(32, 3);
  auto open = [&](int state, uint32_t last_input, bool contact_request = false) {
    sorv_connection* c = sorv_core_connection_alloc(s.core(), luid.data(), ruid.data());
    memcpy(c->rhid, rhid.data(), 32);
    c->state = state;
    c->last_input = last_input;
    c->contact_request = contact_request;
    return c;
  };
  sorv_connection* request = open(SORV_CONN_CONNECTED, 50, true);
  EXPECT_EQ(sorv_core_connection_find(s.core(), luid.data(), ruid.data(), rhid.data()), nullptr);
  EXPECT_FALSE(sorv_core_connection_check_existing(s.core(), luid.data(), ruid.data()));
  sorv_connection* closing = open(SORV_CONN_CLOSING, 40);
  EXPECT_EQ(sorv_core_connection_find_exact(s.core(), luid.data(), ruid.data(), rhid.data()), closing);
  EXPECT_FALSE(sorv_core_connection_check_existing(s.core(), luid.data(), ruid.data()));
  EXPECT_TRUE(s.t.printed("Found a connection which is closing down, continuing search..\n"));
  sorv_connection* older = open(SORV_CONN_CONNECTED, 10);
  sorv_connection* newer = open(SORV_CONN_CONNECTED, 20);
  sorv_connection* tie = open(SORV_CONN_CONNECTED, 20);
  EXPECT_EQ(sorv_core_connection_find(s.core(), luid.data(), ruid.data(), rhid.data()), tie);
  newer->last_input = 30;
  EXPECT_EQ(sorv_core_connection_find(s.core(), luid.data(), ruid.data(), rhid.data()), newer);
  (void)older;
  (void)request;
  // Any rhid counts for an existing connection; one in making says so.
  Side t;
  sorv_connection* making = sorv_core_connection_alloc(t.core(), luid.data(), ruid.data());
  making->rhid[0] = 9;
  EXPECT_TRUE(sorv_core_connection_check_existing(t.core(), luid.data(), ruid.data()));
  EXPECT_TRUE(t.t.printed("Already connecting\n"));
}

TEST(PeerPool, InputThatCannotFitClosesTheConnection) {
  Running r;
  Bytes big(SORV_PEER_RING_BYTES + 1, 0);
  sorv_core_connection_feed(r.side.core(), r.rx, big.data(), big.size());
  EXPECT_EQ(r.rx->state, SORV_CONN_IDLE);
  EXPECT_TRUE(r.side.t.printed("No space in ring buffer, for message of len = 4194305. The ringbuffer currently "
                               "has 4194304 free bytes. Not going any further\n"));
}

TEST(PeerPool, ARelaySessionSendsItsJoinThenWaitsForTheHello) {
  Side s;
  Wire w;
  sorv_relay_client rc{};
  for (int i = 0; i < 10; i++) rc.session_id[i] = static_cast<uint8_t>(0xa0 + i);
  sorv_connection* c = sorv_core_connection_alloc(s.core(), kZero, kZero);
  attach(s.core(), c, &w);
  c->relay_client = &rc;
  sorv_core_connection_event(s.core(), c, SORV_CONN_EV_RELAY_SESSION);
  Bytes want = {'S', '.', 0x17};
  for (int i = 0; i < 10; i++) want.push_back(static_cast<uint8_t>(0xa0 + i));
  EXPECT_EQ(w.out, want);
  EXPECT_EQ(c->transport_state, SORV_TSTATE_SERVER_WAIT_INITIAL);
}

namespace {

// A socket that takes `script[i]` bytes on call i (negative: fails with that
// errno).
std::vector<int> g_script;
size_t g_call;
ssize_t scripted_send(int, const void*, size_t len, int) {
  if (g_call >= g_script.size()) {
    errno = EAGAIN;
    return -1;
  }
  int step = g_script[g_call++];
  if (step < 0) {
    errno = -step;
    return -1;
  }
  return std::min(static_cast<ssize_t>(step), static_cast<ssize_t>(len));
}

}  // namespace

TEST(PeerPool, TcpSendReportsAFailureOnlyWhenNothingWasTaken) {
  struct Case {
    const char* what;
    std::vector<int> script;
    ssize_t want;
  };
  const std::vector<Case> cases = {
      {"all at once", {100}, 100},
      {"in pieces", {30, 30, 40}, 100},
      {"until it would block", {30, -EAGAIN}, 30},
      {"interrupted, then all", {-EINTR, 100}, 100},
      {"error after a partial send", {30, -ECONNRESET}, 30},
      {"error first", {-EPIPE}, -1},
  };
  const Bytes data(100, 0x11);
  for (const Case& k : cases) {
    g_script = k.script;
    g_call = 0;
    EXPECT_EQ(sorv_port_send_all(scripted_send, 3, data.data(), data.size()), k.want) << k.what;
  }
}

// ---- dialling ----------------------------------------------------------------------

namespace {

struct Dial {
  std::string addr;
  int port;
};
std::vector<Dial> g_dials;
int g_connect_errno = EINPROGRESS;

int recording_connect(void*, int, const void* addr, unsigned) {
  const auto* sa = static_cast<const sockaddr_in*>(addr);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
  g_dials.push_back({text, ntohs(sa->sin_port)});
  errno = g_connect_errno;
  return -1;
}

sorv_host_entry host_with(uint8_t id, std::initializer_list<const char*> transports) {
  sorv_host_entry h{};
  memset(h.host_id, id, 32);
  for (const char* t : transports) snprintf(h.transports[h.transport_count++], 64, "%s", t);
  return h;
}

int connect_contact(Side& s, const Id& l, const Id& r, const uint8_t* rhid = nullptr) {
  return sorv_connmgr_connect_contact(s.core(), l.uid.data(), r.uid.data(), rhid);
}

}  // namespace

TEST(PeerDial, AContactsHostsAreDialledByTheirFirstDirectTransport) {
  Side s;
  s.t.core->hooks.sock_connect = recording_connect;
  g_connect_errno = EINPROGRESS;
  g_dials.clear();
  const Id me = make_id(1), friend_ = make_id(2), stranger = make_id(3);
  put_identity(s.core(), me, true);
  put_identity(s.core(), friend_, false);
  put_identity(s.core(), stranger, false);
  ASSERT_EQ(sorv_identity_add_contact(s.core(), me.uid.data(), friend_.uid.data()), 1);
  sorv_host_entry relayed = host_with(0xa1, {"relay://1.2.3.4:5", "sorv://10.0.0.1:4000", "sorv://10.0.0.2:4001"});
  sorv_host_entry unusable = host_with(0xa2, {"relay://1.2.3.4:5", "sorv://10.0.0.3"});
  ASSERT_EQ(sorv_identity_update_host(s.core(), friend_.uid.data(), &relayed), 0);
  ASSERT_EQ(sorv_identity_update_host(s.core(), friend_.uid.data(), &unusable), 0);

  EXPECT_EQ(connect_contact(s, friend_, me), 0);   // not a local identity
  EXPECT_EQ(connect_contact(s, me, stranger), 0);  // not a contact
  EXPECT_TRUE(g_dials.empty());
  // Both hosts are tried: the first direct address that has a port wins;
  // a host without one is reached through its relay (newest host first).
  EXPECT_EQ(connect_contact(s, me, friend_), 2);
  ASSERT_EQ(g_dials.size(), 2u);
  EXPECT_EQ(g_dials[0].addr, "1.2.3.4");
  EXPECT_EQ(g_dials[0].port, 5);
  EXPECT_EQ(g_dials[1].addr, "10.0.0.1");
  EXPECT_EQ(g_dials[1].port, 4000);
  sorv_connection* c = sorv_core_connection_find_exact(s.core(), me.uid.data(), friend_.uid.data(), relayed.host_id);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->transport_state, SORV_TSTATE_CONNECTING);
  EXPECT_EQ(c->state, SORV_CONN_IN_MAKING);
  EXPECT_EQ(Bytes(c->remote_addr, c->remote_addr + 4), (Bytes{10, 0, 0, 1}));
  // A connection to that host exists: nothing new; a named host alone.
  EXPECT_EQ(connect_contact(s, me, friend_, relayed.host_id), 1);
  EXPECT_EQ(g_dials.size(), 2u);
  EXPECT_EQ(connect_contact(s, me, friend_, unusable.host_id), 1);
  EXPECT_EQ(g_dials.size(), 2u);
  // An identity dials its own other hosts too.
  sorv_host_entry other_device = host_with(0xb1, {"sorv://10.0.0.9:37009"});
  ASSERT_EQ(sorv_identity_update_host(s.core(), me.uid.data(), &other_device), 0);
  EXPECT_EQ(connect_contact(s, me, me, other_device.host_id), 1);
  ASSERT_EQ(g_dials.size(), 3u);
  EXPECT_EQ(g_dials[2].addr, "10.0.0.9");
}

// A peer link's socket sends each write at once: the end of a frame, or a
// short answer after one, is not held back until the peer acknowledges
// what is still in flight (a round trip, or a delayed ack's tens of ms).
TEST(PeerDial, ADialledLinkSendsEachWriteAtOnce) {
  Side s;
  s.t.core->hooks.sock_connect = recording_connect;
  g_connect_errno = EINPROGRESS;
  g_dials.clear();
  const Id me = make_id(1), friend_ = make_id(2);
  put_identity(s.core(), me, true);
  put_identity(s.core(), friend_, false);
  const uint8_t addr[4] = {127, 0, 0, 1};
  ASSERT_EQ(sorv_connmgr_open(s.core(), me.uid.data(), friend_.uid.data(), nullptr, addr, 9), 0);
  ASSERT_EQ(g_dials.size(), 1u);
  sorv_connection* c = nullptr;
  for (int i = 0; i < SORV_CONNECTIONS && !c; i++)
    if (s.core()->peer->connections[i].state != SORV_CONN_IDLE) c = &s.core()->peer->connections[i];
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->transport, nullptr);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(static_cast<sorv_tcp_handle*>(c->transport)->sock, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
}

TEST(PeerDial, OpeningNeedsKnownIdentitiesAndGivesBackAContextThatCannotConnect) {
  Side s;
  s.t.core->hooks.sock_connect = recording_connect;
  g_dials.clear();
  const Id me = make_id(1), friend_ = make_id(2), stranger = make_id(3);
  put_identity(s.core(), me, true);
  put_identity(s.core(), friend_, false);
  const uint8_t addr[4] = {127, 0, 0, 1};
  EXPECT_EQ(sorv_connmgr_open(s.core(), me.uid.data(), stranger.uid.data(), nullptr, addr, 9), -1);
  EXPECT_TRUE(s.t.printed("Cannot connect: identity not found\n"));
  g_connect_errno = ENETUNREACH;
  EXPECT_EQ(sorv_connmgr_open(s.core(), me.uid.data(), friend_.uid.data(), nullptr, addr, 9), -1);
  EXPECT_TRUE(s.t.printed("Unhandled connect() error: ")) << s.t.out;
  for (int i = 0; i < SORV_CONNECTIONS; i++) EXPECT_EQ(s.t.core->peer->connections[i].state, SORV_CONN_IDLE) << i;
  g_connect_errno = EINPROGRESS;
  EXPECT_EQ(sorv_connmgr_open(s.core(), me.uid.data(), friend_.uid.data(), nullptr, addr, 9), 0);
  // Without a host id, any connection in making for the pair is enough.
  EXPECT_EQ(sorv_connmgr_open(s.core(), me.uid.data(), friend_.uid.data(), nullptr, addr, 9), 0);
  EXPECT_EQ(g_dials.size(), 2u);
  EXPECT_TRUE(s.t.printed("Already connecting\n"));
}

// ---- upkeep ------------------------------------------------------------------------

namespace {

// A running link whose client side `a` is checked at chosen core seconds.
struct Upkeep : Link {
  Upkeep() {
    start();
    pump();
    ca->state = SORV_CONN_CONNECTED;
    cb->state = SORV_CONN_CONNECTED;
  }
  void check_at(uint32_t t) {
    a.t.core->seconds = t;
    sorv_connmgr_check_connections(a.core());
  }
  bool pinged() {
    bool any = !wa.out.empty();
    return any;
  }
};

}  // namespace

TEST(PeerUpkeep, AnIdlePeerIsPingedAndAnUnansweredPingEndsTheLink) {
  Upkeep u;
  ASSERT_TRUE(u.both_running());
  const uint32_t t0 = u.ca->last_input;
  u.check_at(t0 + 10);
  EXPECT_FALSE(u.pinged());
  u.check_at(t0 + 11);
  ASSERT_TRUE(u.pinged());
  EXPECT_EQ(u.ca->last_ping, t0 + 11);
  // The answer counts as input: no ping again for the next 10 s.
  u.a.t.core->seconds = t0 + 12;
  u.pump();
  EXPECT_EQ(u.ca->last_input, t0 + 12);
  u.check_at(t0 + 22);
  EXPECT_FALSE(u.pinged());
  u.check_at(t0 + 23);
  ASSERT_TRUE(u.pinged());
  // This one is not answered: one ping only, closed at the first check past
  // 40 s of silence.
  u.wa.out.clear();
  u.check_at(t0 + 30);
  EXPECT_FALSE(u.pinged());
  u.check_at(t0 + 52);
  EXPECT_EQ(u.ca->state, SORV_CONN_CONNECTED);
  u.check_at(t0 + 53);
  EXPECT_EQ(u.ca->state, SORV_CONN_IDLE);
  EXPECT_TRUE(u.a.t.printed("Connection lost: ping timeout (eagain=0, out buffer pending=0)\n")) << u.a.t.out;
}

TEST(PeerUpkeep, AStalledWriteEndsTheLinkUnpinged) {
  Upkeep u;
  ASSERT_TRUE(u.both_running());
  const uint32_t t0 = u.ca->last_input;
  u.wa.limit = 3;
  const uint8_t ping[] = {0xbf, 0x64, 0x70, 0x69, 0x6e, 0x67, 0xf5, 0xff};
  ASSERT_EQ(sorv_core_connection_send_frame(u.a.core(), u.ca, ping, sizeof ping), -3);
  u.wa.out.clear();
  u.wa.limit = 0;
  for (uint32_t t = t0 + 1; t <= t0 + 40; t++) u.check_at(t);
  EXPECT_FALSE(u.pinged());
  EXPECT_EQ(u.ca->state, SORV_CONN_CONNECTED);
  u.check_at(t0 + 41);
  EXPECT_EQ(u.ca->state, SORV_CONN_IDLE);
  EXPECT_TRUE(u.a.t.printed("Connection lost: write stalled, no input for 40s, closing connection 0\n")) << u.a.t.out;
}

TEST(PeerUpkeep, ASetUpLivesFortySecondsAfterItsLastInput) {
  struct Case {
    const char* what;
    bool receiving;
  };
  for (const Case& k : {Case{"still receiving", true}, Case{"stalled", false}}) {
    Side s;
    Wire w;
    sorv_connection* c = sorv_core_connection_alloc(s.core(), kZero, kZero);
    attach(s.core(), c, &w);
    sorv_core_connection_event(s.core(), c, SORV_CONN_EV_ACCEPTED);
    const uint32_t t0 = c->last_input;
    for (uint32_t t = t0 + 1; t <= t0 + 60; t++) {
      s.t.core->seconds = t;
      if (k.receiving && t % 20 == 0) {
        const uint8_t byte = 0;
        sorv_core_connection_feed(s.core(), c, &byte, 1);
      }
      sorv_connmgr_check_connections(s.core());
      if (c->state == SORV_CONN_IDLE) {
        EXPECT_EQ(t, t0 + 41) << k.what;
        break;
      }
    }
    EXPECT_EQ(c->state == SORV_CONN_IN_MAKING, k.receiving) << k.what;
    EXPECT_EQ(s.t.printed("Connection setup timeout (IN_MAKING 40s). Closing connection 0 (luid: 00 00, ruid: 00 00, "
                          "transport=utp, via_relay=0, outgoing=0, remote=0.0.0.0:0)\n"),
              !k.receiving)
        << k.what << s.t.out;
  }
}

// ---- passes ------------------------------------------------------------------------

namespace {

// A core with identity `me`, contacts `pinned` and `other` (each with one
// direct host) and an app record that may pin.
struct Passes {
  Side s;
  Id me = make_id(1), pinned = make_id(2), other = make_id(3);
  sorv_host_entry pinned_host = host_with(0xc2, {"sorv://10.0.0.2:4002"});
  sorv_host_entry other_host = host_with(0xc3, {"sorv://10.0.0.3:4003"});
  uint8_t ssid[32];

  Passes() {
    s.t.core->hooks.sock_connect = recording_connect;
    g_connect_errno = EINPROGRESS;
    g_dials.clear();
    put_identity(s.core(), me, true);
    put_identity(s.core(), pinned, false);
    put_identity(s.core(), other, false);
    sorv_identity_add_contact(s.core(), me.uid.data(), pinned.uid.data());
    sorv_identity_add_contact(s.core(), me.uid.data(), other.uid.data());
    sorv_identity_update_host(s.core(), pinned.uid.data(), &pinned_host);
    sorv_identity_update_host(s.core(), other.uid.data(), &other_host);
    memset(ssid, 0x5a, sizeof ssid);
    const char protocols[1][SORV_PROTO_MAX + 1] = {"chat"};
    sorv_apps_set_approved(s.core(), ssid, "chat", protocols, 1, false);
  }
  void pin(uint8_t policy) {
    sorv_pin p{};
    memcpy(p.luid, me.uid.data(), 32);
    memcpy(p.ruid, pinned.uid.data(), 32);
    p.policy = policy;
    ASSERT_GE(sorv_apps_pin(s.core(), ssid, &p), 0);
  }
  std::vector<std::string> dialled() {
    std::vector<std::string> out;
    for (const Dial& d : g_dials) out.push_back(d.addr + ":" + std::to_string(d.port));
    return out;
  }
};

}  // namespace

TEST(PeerPasses, PinsDecideWhatIsDialledUnasked) {
  struct Case {
    const char* what;
    int policy;  // -1: no pin
    std::vector<std::string> full_pass, pin_timer;
  };
  const std::vector<Case> cases = {
      {"no pins: every contact", -1, {"10.0.0.2:4002", "10.0.0.3:4003"}, {}},
      {"always: the pinned contact, on both timers", 0, {"10.0.0.2:4002"}, {"10.0.0.2:4002"}},
      {"eager: the pinned contact, on passes only", 1, {"10.0.0.2:4002"}, {}},
  };
  for (const Case& k : cases) {
    Passes p;
    if (k.policy >= 0) p.pin(static_cast<uint8_t>(k.policy));
    sorv_connmgr_connect_all(p.s.core());
    EXPECT_EQ(p.dialled(), k.full_pass) << k.what;
    // The pin timer runs on a fresh pool.
    sorv_core_close_all_connections(p.s.core());
    g_dials.clear();
    sorv_connmgr_connect_pins(p.s.core());
    EXPECT_EQ(p.dialled(), k.pin_timer) << k.what;
  }
  // A non-contact is not dialled on request.
  Passes p;
  const Id stranger = make_id(9);
  put_identity(p.s.core(), stranger, false);
  EXPECT_EQ(sorv_connmgr_connect_contact(p.s.core(), p.me.uid.data(), stranger.uid.data(), nullptr), 0);
  EXPECT_TRUE(g_dials.empty());
}

TEST(PeerPasses, APresenceResultAddsRelayHostsButNeverThisOne) {
  Passes p;
  uint8_t own[32];
  sorv_core_get_host_id(p.s.core(), own);
  sorv_presence found{};
  found.host_count = 4;
  memcpy(found.hosts[0].host_id, own, 32);
  snprintf(found.hosts[0].relay_host, sizeof found.hosts[0].relay_host, "9.9.9.9");
  found.hosts[0].relay_port = 7;
  memset(found.hosts[1].host_id, 0xd1, 32);
  snprintf(found.hosts[1].relay_host, sizeof found.hosts[1].relay_host, "5.6.7.8");
  found.hosts[1].relay_port = 4444;
  memset(found.hosts[2].host_id, 0xd2, 32);  // no relay
  memset(found.hosts[3].host_id, 0xd3, 32);
  snprintf(found.hosts[3].relay_host, sizeof found.hosts[3].relay_host, "5.6.7.9");  // no port
  sorv_connmgr_presence_found(p.s.core(), p.other.uid.data(), nullptr, nullptr);
  sorv_connmgr_presence_found(p.s.core(), p.other.uid.data(), &found, nullptr);
  EXPECT_EQ(sorv_identity_find_host(p.s.core(), p.other.uid.data(), own), nullptr);
  EXPECT_EQ(sorv_identity_find_host(p.s.core(), p.other.uid.data(), found.hosts[2].host_id), nullptr);
  EXPECT_EQ(sorv_identity_find_host(p.s.core(), p.other.uid.data(), found.hosts[3].host_id), nullptr);
  const sorv_host_entry* h = sorv_identity_find_host(p.s.core(), p.other.uid.data(), found.hosts[1].host_id);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->transport_count, 1);
  EXPECT_STREQ(h->transports[0], "relay://5.6.7.8:4444");
  EXPECT_STREQ(h->role, "dht");
  // Nothing was opened; the next pass dials the relay.
  EXPECT_TRUE(g_dials.empty());
  sorv_connmgr_connect_all(p.s.core());
  std::vector<std::string> d = p.dialled();
  EXPECT_NE(std::find(d.begin(), d.end(), "5.6.7.8:4444"), d.end());
}

// ---- over uTP ----------------------------------------------------------------------

namespace {

// Two cores whose ICE agents are joined by an impaired datagram link on a
// virtual clock. What one agent sends, the other core takes as its ICE layer
// would: on the socket bound to that agent, or as a stream it accepts.
struct UtpLink {
  struct Agent {
    int index;
    Side* side;
    Agent* peer;
    UtpLink* link;
    sorv_ice_agent* ptr() { return reinterpret_cast<sorv_ice_agent*>(this); }
  };

  Side a, b;
  Id ida = make_id(1), idb = make_id(2);
  Agent agent_a{0, &a, &agent_b, this}, agent_b{3, &b, &agent_a, this};
  utptest::Impairment imp{0.05, 0.01, 0.05, 5000};  // 5% loss, some duplicates and reordering
  utptest::ImpairedLink<Agent*> path{11};
  sorv_utp_socket* sa = nullptr;
  sorv_connection* ca = nullptr;
  sorv_connection* cb = nullptr;

  static const sorv_utp_ice_ops* ops() {
    static const sorv_utp_ice_ops o = {
        [](sorv_core_ctx*, sorv_ice_agent* agent, const uint8_t* data, size_t len) {
          auto* from = reinterpret_cast<Agent*>(agent);
          from->link->path.transmit(static_cast<uint64_t>(from->side->t.now_usec), from->link->imp, data, len, from->peer);
          return 0;
        },
        [](sorv_core_ctx*, const sorv_ice_agent* agent) { return reinterpret_cast<const Agent*>(agent)->index; },
        nullptr,
    };
    return &o;
  }

  UtpLink() {
    put_identity(a.core(), ida, true, "alice");
    put_identity(a.core(), idb, false, "bob");
    put_identity(b.core(), idb, true, "bob");
    put_identity(b.core(), ida, false, "alice");
    for (Side* s : {&a, &b}) {
      sorv_c2c_init_impl(s->core());
      EXPECT_EQ(sorv_utp_init_impl(s->core()), 0);
      sorv_utp_set_ice_ops(s->core(), ops());
    }
  }

  // Alice's side: a stream opened over her agent carries an outgoing
  // connection, which says hello once the stream is up.
  void open() {
    sa = sorv_utp_socket_open_ice(a.core(), agent_a.ptr());
    ASSERT_NE(sa, nullptr);
    ca = sorv_core_connection_alloc(a.core(), ida.uid.data(), idb.uid.data());
    ASSERT_NE(ca, nullptr);
    ca->transport_kind = SORV_TRANSPORT_KIND_UTP;
    sorv_utp_socket_set_callbacks(
        sa,
        [](sorv_core_ctx* core, sorv_utp_socket*, void* c) {
          sorv_core_connection_event(core, static_cast<sorv_connection*>(c), SORV_CONN_EV_CONNECTED);
        },
        [](sorv_core_ctx* core, sorv_utp_socket*, const uint8_t* d, size_t n, void* c) {
          sorv_core_connection_feed(core, static_cast<sorv_connection*>(c), d, n);
          sorv_core_connection_process_input(core, static_cast<sorv_connection*>(c));
        },
        [](sorv_core_ctx* core, sorv_utp_socket*, void* user) {
          auto* c = static_cast<sorv_connection*>(user);
          if (c->output_pending) sorv_core_connection_flush(core, c);
        },
        [](sorv_core_ctx* core, sorv_utp_socket*, int, void* c) { gone(core, static_cast<sorv_connection*>(c)); },
        [](sorv_core_ctx* core, sorv_utp_socket*, void* c) { gone(core, static_cast<sorv_connection*>(c)); }, ca);
    sorv_core_connection_set_send(a.core(), ca, sorv_write_to_utp, sa);
  }
  static void gone(sorv_core_ctx* core, sorv_connection* c) {
    c->state = SORV_CONN_CLOSING;
    c->transport = nullptr;
    sorv_core_connection_event(core, c, SORV_CONN_EV_CLOSED);
  }

  // Delivers what has fallen due; Bob's core binds the stream it accepts to
  // a connection context.
  void deliver() {
    Agent* to;
    std::vector<uint8_t> d;
    while (path.pop_due(static_cast<uint64_t>(a.t.now_usec), &to, &d)) {
      sorv_core_ctx* core = to->side->core();
      sorv_utp_socket* bound = nullptr;
      sorv_utp_socket* pool = sorv_utp_socket_pool_impl(core);
      for (int i = 0; i < SORV_UTP_SOCKETS && !bound; i++)
        if (pool[i].in_use && pool[i].ice_agent == to->ptr()) bound = &pool[i];
      if (bound) {
        sorv_utp_feed_ice_datagram(core, bound, d.data(), d.size());
      } else if (sorv_utp_socket* s = sorv_utp_accept_ice_datagram(core, to->ptr(), d.data(), d.size())) {
        sorv_utp_on_accept(core, s, nullptr);
        cb = static_cast<sorv_connection*>(s->user);
      }
    }
  }
  // One millisecond on both clocks.
  void step() {
    a.t.now_usec += 1000;
    b.t.now_usec += 1000;
    deliver();
    for (Side* s : {&a, &b}) {
      sorv_utp_check_timeouts_impl(s->core());
      while (sorv_event* ev = sorv_event_pop(s->core())) sorv_event_dispatch(s->core(), ev);
    }
  }
  // Virtual time runs until `done` or a virtual minute is over.
  bool run(const std::function<bool()>& done) {
    for (int i = 0; i < 60000 && !done(); i++) step();
    return done();
  }
  int in_use(Side& s) {
    int n = 0;
    for (int i = 0; i < SORV_UTP_SOCKETS; i++) n += sorv_utp_socket_pool_impl(s.core())[i].in_use;
    return n;
  }
};

// Answers in the order the calling core hears them.
struct Order {
  std::vector<int> acked;
  int refused = 0;
  struct Call {
    Order* order;
    int n;
  };
  std::deque<Call> calls;
  static void take(sorv_rpc_client_entry* e, void*, const uint8_t* f, size_t n) {
    auto* call = static_cast<Call*>(e->cb_ctx);
    Bytes frame(f, f + n);
    sorv_cbor_reader r;
    CborValue v;
    if (sorv_cbor_reader_find(&r, frame.data(), frame.size(), "ack", &v) == 0)
      call->order->acked.push_back(call->n);
    else
      call->order->refused++;
  }
};

}  // namespace

TEST(PeerLinkOverUtp, HelloKeysProofsAndHandshakeRunOverALossyPathAndFramesKeepTheirOrder) {
  UtpLink l;
  l.open();
  ASSERT_TRUE(l.run([&] {
    return l.cb && l.ca->state == SORV_CONN_CONNECTED && l.cb->state == SORV_CONN_CONNECTED;
  })) << l.a.t.out << l.b.t.out;
  for (sorv_connection* c : {l.ca, l.cb}) {
    EXPECT_EQ(c->protocol_state, SORV_PSTATE_RUNNING);
    EXPECT_EQ(c->transport_kind, SORV_TRANSPORT_KIND_UTP);
  }
  EXPECT_EQ(Bytes(l.cb->ruid, l.cb->ruid + 32), l.ida.uid);
  EXPECT_EQ(l.cb->remote_port, 20003) << "the pseudo address of agent 3";
  // 1,000 payloads of up to 3 KiB, at most 32 unanswered at a time: Bob's
  // core answers each as it reads it, so the answers come back in the order
  // the requests arrived.
  Order order;
  const Bytes rsid(32, 0x11), nobody(32, 0x77);
  int sent = 0;
  ASSERT_TRUE(l.run([&] {
    while (sent < 1000 && sent - static_cast<int>(order.acked.size()) - order.refused < 32) {
      Bytes payload(100 + (static_cast<size_t>(sent) * 37) % 3000, static_cast<uint8_t>(sent));
      uint8_t args[3200];
      CborEncoder e, arr;
      cbor_encoder_init(&e, args, sizeof args, 0);
      cbor_encoder_create_array(&e, &arr, 4);
      cbor_encode_byte_string(&arr, rsid.data(), 32);
      cbor_encode_byte_string(&arr, nobody.data(), 32);
      cbor_encode_text_stringz(&arr, "chat");
      cbor_encode_byte_string(&arr, payload.data(), payload.size());
      cbor_encoder_close_container(&e, &arr);
      order.calls.push_back({&order, sent});
      if (!sorv_rpc_client_request(&l.ca->client, "send", args, cbor_encoder_get_buffer_size(&e, args), Order::take,
                                   &order.calls.back()))
        return true;
      sent++;
    }
    return static_cast<int>(order.acked.size()) + order.refused == 1000;
  })) << sent << " sent, " << order.acked.size() << " answered\n" << l.a.t.out << l.b.t.out;
  ASSERT_EQ(sent, 1000) << l.a.t.out;
  EXPECT_EQ(order.refused, 0);
  ASSERT_EQ(order.acked.size(), 1000u);
  for (int i = 0; i < 1000; i++) ASSERT_EQ(order.acked[static_cast<size_t>(i)], i);
  EXPECT_EQ(l.ca->state, SORV_CONN_CONNECTED);
  EXPECT_EQ(l.cb->state, SORV_CONN_CONNECTED);
  EXPECT_GT(l.path.dropped, l.path.transmitted / 40) << "the path lost datagrams";

  // Alice's core closes the connection: its stream ends, Bob's connection
  // ends with it, and both pools are empty again.
  sorv_core_connection_close(l.a.core(), l.ca);
  EXPECT_TRUE(l.run([&] { return l.cb->state == SORV_CONN_IDLE && l.in_use(l.a) == 0 && l.in_use(l.b) == 0; }))
      << l.a.t.out << l.b.t.out;
}

// An app that reads nothing for a while: what Bob's core holds for it, not
// the stream's buffers, decides when Alice's sender has to wait.
struct StalledApp {
  static inline std::string received;
  static inline bool reading = false;
  static ssize_t read(sorv_core_ctx*, int, void*, size_t) {
    errno = EAGAIN;
    return -1;
  }
  static ssize_t write(sorv_core_ctx*, int, const void* data, size_t len) {
    if (!reading) {
      errno = EAGAIN;
      return -1;
    }
    received.append(static_cast<const char*>(data), len);
    return static_cast<ssize_t>(len);
  }
  static void close(sorv_core_ctx*, int) {}
  static constexpr sorv_app_transport_ops ops = {SORV_TRANSPORT_CUSTOM, nullptr, nullptr, read, write, close, nullptr};
};

TEST(PeerLinkOverUtp, AnAppThatStopsReadingHoldsTheSenderBackAndLosesNothing) {
  UtpLink l;
  l.imp = utptest::Impairment{0.01, 0, 0.01, 5000};
  StalledApp::received.clear();
  StalledApp::reading = false;
  // Bob's app, allowed to hear from any peer, on slot 0.
  const Bytes ssid(32, 0x5A);
  ASSERT_NE(sorv_apps_set_approved(l.b.core(), ssid.data(), "sink", nullptr, 0, true), nullptr);
  ASSERT_EQ(sorv_app_transport_add_ops(l.b.core(), &StalledApp::ops, ""), 0);
  ASSERT_EQ(sorv_app_slot_take(l.b.core(), 100, 0), 0);
  ASSERT_GE(sorv_service_register(l.b.core(), sorv_apps_find(l.b.core(), ssid.data())), 0);
  sorv_app_slot_set_login(l.b.core(), 0, ssid.data());
  l.open();
  ASSERT_TRUE(l.run([&] { return l.cb && l.ca->state == SORV_CONN_CONNECTED && l.cb->state == SORV_CONN_CONNECTED; }))
      << l.a.t.out << l.b.t.out;

  // Alice sends more than an app may leave unread, each payload tagged
  // with its number.
  constexpr int kPayloads = 3500;  // of 12 KiB: 41 MiB
  constexpr size_t kSize = 12 * 1024;
  const Bytes from(32, 0x11);
  int sent = 0, answered = 0;
  auto tag = [](int i) {
    char t[9];
    snprintf(t, sizeof t, "#%07d", i);
    return std::string(t, 8);
  };
  auto send_more = [&] {
    while (sent < kPayloads && sent - answered < 32) {
      Bytes payload(kSize, static_cast<uint8_t>(sent));
      std::string t = tag(sent);
      std::copy(t.begin(), t.end(), payload.begin());
      std::vector<uint8_t> args(payload.size() + 200);
      CborEncoder e, arr;
      cbor_encoder_init(&e, args.data(), args.size(), 0);
      cbor_encoder_create_array(&e, &arr, 4);
      cbor_encode_byte_string(&arr, from.data(), 32);
      cbor_encode_byte_string(&arr, ssid.data(), 32);
      cbor_encode_text_stringz(&arr, "bulk");
      cbor_encode_byte_string(&arr, payload.data(), payload.size());
      cbor_encoder_close_container(&e, &arr);
      if (!sorv_rpc_client_request(
              &l.ca->client, "send", args.data(), cbor_encoder_get_buffer_size(&e, args.data()),
              [](sorv_rpc_client_entry* en, void*, const uint8_t*, size_t) { ++*static_cast<int*>(en->cb_ctx); },
              &answered))
        return;
      sent++;
    }
  };
  // While the app reads nothing, Bob's core stops taking the stream in
  // before the app's queue reaches its limit; the link stays up through
  // ten virtual seconds of it.
  const sorv_app_slot& app = l.b.core()->app->server.slots[0];
  for (int i = 0; i < 10000 && !app.out.dead; i++) {
    send_more();
    l.step();
  }
  ASSERT_FALSE(app.out.dead) << l.b.t.out;
  EXPECT_LT(answered, kPayloads) << "nothing held the sender back";
  EXPECT_GT(sorv_app_out_queued(l.b.core(), 0), SORV_APP_BACKLOG) << "the app was never behind";
  EXPECT_LE(sorv_app_out_queued(l.b.core(), 0), SORV_APP_OUT_LIMIT);
  EXPECT_EQ(l.ca->state, SORV_CONN_CONNECTED);
  EXPECT_EQ(l.cb->state, SORV_CONN_CONNECTED);

  // The app reads again: every payload reaches it, in order.
  StalledApp::reading = true;
  ASSERT_TRUE(l.run([&] {
    send_more();
    sorv_app_out_flush(l.b.core(), 0);
    return answered == kPayloads && sorv_app_out_queued(l.b.core(), 0) == 0;
  })) << answered << " answered\n" << l.a.t.out << l.b.t.out;
  EXPECT_FALSE(app.out.dead);
  size_t at = 0;
  for (int i = 0; i < kPayloads; i++) {
    size_t found = StalledApp::received.find(tag(i), at);
    ASSERT_NE(found, std::string::npos) << "payload " << i;
    at = found + kSize;
  }
}

}  // namespace peer_link_test
