// The swap's pieces on one connection context whose transport the test
// holds: the last frame (checked against OpenSSL's GCM), the swap token,
// the swap request as it may arrive over uTP, the pre-swap buffer, and the
// order of the last frame behind a relay frame that went out in part.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "api_fixture.h"
#include "fake_wire.h"
#include "core.h"
#include "peer/peer_ice.h"
#include "peer/peer_link.h"
#include "peer/utp_transport.h"

using namespace sorvtest;

namespace {

// What the relay transport was given. The swap replaces the connection's
// transport handle, so its sends reach the test's wire through this pointer.
Wire* g_wire = nullptr;

// Returns whatever the wire accepted, so a wire with a limit looks to the core like a transport
// that takes only part of a write. g_wire must point at a live Wire before anything is sent.
ssize_t capture(sorv_connection*, const uint8_t* data, size_t len) { return g_wire->take(data, len); }

// The step of 7 is odd, so no value repeats within 256 bytes: s[0] is 3, s[16] is 115, s[32] is
// 227. A key or IV cut from the wrong offset therefore shows up as a mismatch.
Bytes secret() {
  Bytes s(SORV_DH_BYTES);
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<uint8_t>(i * 7 + 3);
  return s;
}

// With no plaintext and no additional data the final call writes nothing to out, and the tag
// depends on key and IV alone. The cipher is chosen first and the IV length set before the IV
// itself is passed in, an order OpenSSL needs.
Bytes gcm_tag_of_nothing(const uint8_t key[16], const uint8_t iv[12]) {
  Bytes tag(16);
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(x, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(x, nullptr, nullptr, key, iv);
  uint8_t out[16];
  EVP_EncryptFinal_ex(x, out, &n);
  EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(x);
  return tag;
}

// Works on a copy, so the connection's own IV is not moved. It steps with the core's increment, so
// a test states how many frames were sealed and not how the counter is laid out.
Bytes iv_plus(const uint8_t* iv, int k) {
  Bytes v(iv, iv + 12);
  for (int j = 0; j < k; j++) sorv_peer_iv_next(v.data());
  return v;
}

class SwapTest : public ::testing::Test {
 protected:
  ApiCore core;
  Wire wire;
  sorv_connection* c = nullptr;
  Bytes luid = Bytes(32, 0x11), ruid = Bytes(32, 0x22);
  Bytes s = secret();

  void SetUp() override {
    ASSERT_TRUE(core.started);
    g_wire = &wire;
    ASSERT_EQ(sorv_ice_conn_table_init(core.core()), 0);
    c = make(1);
    ASSERT_NE(c, nullptr);
  }
  void TearDown() override { g_wire = nullptr; }

  // Builds a connection that is already up, with no handshake. outgoing is set before the keys are
  // derived, because the two ends take their sending key from different parts of the secret.
  // Returns null when the core has no connection to give, which callers assert on.
  sorv_connection* make(uint8_t outgoing) {
    sorv_connection* x = sorv_core_connection_alloc(core.core(), luid.data(), ruid.data());
    if (!x) return nullptr;
    x->state = SORV_CONN_CONNECTED;
    x->protocol_state = SORV_PSTATE_RUNNING;
    x->transport_state = SORV_TSTATE_WAIT_FRAME_LEN;
    x->relayed = 1;
    x->outgoing = outgoing;
    sorv_peer_set_keys(x, s.data());
    x->send = capture;
    return x;
  }

  // A slot of the smaller side, connected, waiting for the swap request.
  sorv_ice_conn* waiting_slot() {
    // Uses entry 0 on each call and sets only the fields below; anything else, such as a partly
    // read request, stays from earlier use unless the caller clears it.
    sorv_ice_conn* t = sorv_ice_conn_table(core.core());
    sorv_ice_conn* slot = &t[0];
    slot->in_use = 1;
    slot->ice_state = SORV_ICE_CONNECTED;
    memcpy(slot->luid, luid.data(), 32);
    memcpy(slot->ruid, ruid.data(), 32);
    slot->relay_conn = c;
    slot->upgrade_state = SORV_UPGRADE_NONE;
    return slot;
  }

  // Eleven bytes: the two-byte prefix, the type byte and the eight-byte token. Type 0x14 is the
  // one accepted; the default can be overridden to build a refused request.
  Bytes request(const uint8_t* token, uint8_t type = 0x14) {
    Bytes r = {'S', '.', type};
    r.insert(r.end(), token, token + 8);
    return r;
  }

  void read(sorv_ice_conn* slot, const Bytes& b) { sorv_ice_utp_on_read(core.core(), nullptr, b.data(), b.size(), slot); }
};

TEST_F(SwapTest, LastFrameIsAnEmptyTypeOneFrameUnderTheOutgoingKeyAndAdvancesTheIv) {
  // The outgoing side's key and IV are the first 16 and the next 12 bytes.
  Bytes iv0(c->out_iv, c->out_iv + 12);
  ASSERT_EQ(sorv_ice_send_last_frame(c), 0);
  // The length is big-endian and counts the tag: an empty payload leaves 16, or 0x10, so the whole
  // frame is 5 + 16 = 21 bytes.
  Bytes expected = {0x21, 0x00, 0x00, 0x00, 0x10};
  Bytes tag = gcm_tag_of_nothing(s.data(), iv0.data());
  expected.insert(expected.end(), tag.begin(), tag.end());
  EXPECT_EQ(wire.out, expected);
  // One frame uses up one IV. GCM must not see the same IV twice under one key, so the step has to
  // happen even for an empty frame.
  EXPECT_EQ(Bytes(c->out_iv, c->out_iv + 12), iv_plus(iv0.data(), 1));
  EXPECT_EQ(Bytes(s.begin() + 16, s.begin() + 28), iv0);
  // A connection that is not up sends none.
  c->state = SORV_CONN_IN_MAKING;
  wire.out.clear();
  EXPECT_EQ(sorv_ice_send_last_frame(c), -1);
  EXPECT_TRUE(wire.out.empty());
}

TEST_F(SwapTest, BothEndsComputeTheSameTokenFromTheirKeys) {
  sorv_connection* other = make(0);
  ASSERT_NE(other, nullptr);
  uint8_t t1[8], t2[8];
  sorv_ice_swap_token(c, t1);
  sorv_ice_swap_token(other, t2);
  uint8_t x[16], digest[32];
  // XOR gives the same result whichever half an end sends with, which is why both directions
  // agree. For i = 0 it is 3 ^ 227 = 224.
  for (int i = 0; i < 16; i++) x[i] = static_cast<uint8_t>(s[i] ^ s[32 + i]);
  SHA256(x, sizeof x, digest);
  EXPECT_EQ(Bytes(t1, t1 + 8), Bytes(digest, digest + 8));
  EXPECT_EQ(Bytes(t2, t2 + 8), Bytes(digest, digest + 8));
}

TEST_F(SwapTest, ARequestInPiecesIsAssembledAndWhatFollowsItIsHeldBack) {
  sorv_ice_conn* slot = waiting_slot();
  uint8_t token[8];
  sorv_ice_swap_token(c, token);
  Bytes req = request(token);
  // Four bytes hold the prefix, the type and one token byte, too little to act on, so nothing may
  // be sent or changed yet.
  read(slot, Bytes(req.begin(), req.begin() + 4));
  EXPECT_TRUE(wire.out.empty());
  EXPECT_EQ(slot->upgrade_state, SORV_UPGRADE_NONE);
  Bytes rest(req.begin() + 4, req.end());
  rest.insert(rest.end(), {'t', 'a', 'i', 'l'});
  read(slot, rest);
  // The last frame went out on the relay, then the output switched.
  ASSERT_EQ(wire.out.size(), SORV_LAST_FRAME_BYTES);
  EXPECT_EQ(wire.out[0], 0x21);
  EXPECT_EQ(slot->upgrade_state, SORV_UPGRADE_SENT_LAST);
  EXPECT_EQ(slot->swap_target, c);
  EXPECT_TRUE(slot->outgoing_swapped);
  EXPECT_EQ(c->send, sorv_write_to_utp);
  // The second read carried 7 request bytes and 4 more. Only those 4 are kept, in order, with no
  // part of the request among them.
  ASSERT_EQ(slot->pending_utp_bytes, 4u);
  EXPECT_EQ(memcmp(slot->preswap, "tail", 4), 0);
  // Until the swap ends, frames wait.
  uint8_t ping[] = {0xA1, 0x64, 'p', 'i', 'n', 'g', 0xF5};
  // -2 means the frame was not taken at all, unlike the -3 of a frame that was begun and is still
  // partly held.
  EXPECT_EQ(sorv_core_connection_send_frame(core.core(), c, ping, sizeof ping), -2);
  EXPECT_TRUE(sorv_ice_upgrade_in_progress(core.core(), c));
}

TEST_F(SwapTest, ABadRequestFailsTheSlotAndLeavesTheRelayedConnectionAsItWas) {
  uint8_t token[8];
  sorv_ice_swap_token(c, token);
  uint8_t wrong[8];
  memcpy(wrong, token, 8);
  // One flipped bit is enough for the token to match no connection.
  wrong[0] ^= 1;
  struct Case {
    const char* name;
    Bytes req;
  } cases[] = {
      {"wrong magic", request(token, 0x13)},
      {"wrong prefix", [&] { Bytes r = request(token); r[0] = 'X'; return r; }()},
      {"unknown token", request(wrong)},
  };
  for (const Case& k : cases) {
    sorv_ice_conn* slot = waiting_slot();
    slot->ice_state = SORV_ICE_CONNECTED;
    // The request is assembled across reads, so a leftover length would make the next case's bytes
    // continue an older request.
    slot->swap_request_len = 0;
    read(slot, k.req);
    EXPECT_EQ(slot->ice_state, SORV_ICE_FAILED) << k.name;
    EXPECT_TRUE(wire.out.empty()) << k.name;
    EXPECT_EQ(c->send, capture) << k.name;
    EXPECT_TRUE(c->relayed) << k.name;
    EXPECT_EQ(slot->swap_target, nullptr) << k.name;
    EXPECT_FALSE(sorv_ice_upgrade_in_progress(core.core(), c)) << k.name;
    *slot = sorv_ice_conn{};
  }
}

TEST_F(SwapTest, TheLastFrameFollowsARelayFrameThatWentOutInPartWholeAndTheOutputSwitchesAfterIt) {
  sorv_ice_conn* slot = waiting_slot();
  uint8_t ping[] = {0xA1, 0x64, 'p', 'i', 'n', 'g', 0xF5};
  // The ping frame is 5 + 7 + 16 = 28 bytes, so with room for 10 the rest stays with the
  // connection and the send reports -3.
  wire.limit = 10;
  Bytes iv0(c->out_iv, c->out_iv + 12);
  ASSERT_EQ(sorv_core_connection_send_frame(core.core(), c, ping, sizeof ping), -3);
  wire.limit = 0;  // the relay transport takes nothing more for now
  uint8_t token[8];
  sorv_ice_swap_token(c, token);
  read(slot, request(token));
  // The state says the last frame is made, while outgoing_swapped says the relay has been emptied.
  // Switching send before that would put the rest of the ping frame on uTP and break the relay
  // stream.
  EXPECT_EQ(slot->upgrade_state, SORV_UPGRADE_SENT_LAST);
  EXPECT_FALSE(slot->outgoing_swapped) << "not while the relay holds part of a frame";
  EXPECT_EQ(c->send, capture);
  wire.limit = SIZE_MAX;
  sorv_core_connection_flush(core.core(), c);
  // The ping frame whole, then the last frame under the next IV.
  size_t frame = 5 + sizeof ping + 16;
  ASSERT_EQ(wire.out.size(), frame + SORV_LAST_FRAME_BYTES);
  Bytes last(wire.out.begin() + static_cast<long>(frame), wire.out.end());
  Bytes expected = {0x21, 0x00, 0x00, 0x00, 0x10};
  // The ping frame was sealed with iv0, so the last frame takes the IV one step on, although both
  // wait in the same backlog.
  Bytes tag = gcm_tag_of_nothing(s.data(), iv_plus(iv0.data(), 1).data());
  expected.insert(expected.end(), tag.begin(), tag.end());
  EXPECT_EQ(last, expected);
  EXPECT_EQ(wire.out[0], 0x20);
  EXPECT_TRUE(slot->outgoing_swapped);
  EXPECT_EQ(c->send, sorv_write_to_utp);
}

TEST_F(SwapTest, PreSwapDataBeyondItsCapFailsTheSlotAndClosesTheConnection) {
  sorv_ice_conn* slot = waiting_slot();
  uint8_t token[8];
  sorv_ice_swap_token(c, token);
  // The request has to be complete first; until then incoming bytes would be read as part of it
  // and not counted as held data.
  read(slot, request(token));
  ASSERT_EQ(slot->upgrade_state, SORV_UPGRADE_SENT_LAST);
  Bytes chunk(1 << 20, 0x5A);
  // 64 chunks of 1 MiB fill the buffer exactly to its cap, which is still allowed; the single byte
  // after it is what fails.
  for (int i = 0; i < 64; i++) read(slot, chunk);
  EXPECT_EQ(slot->pending_utp_bytes, SORV_ICE_PRESWAP_MAX);
  EXPECT_NE(slot->ice_state, SORV_ICE_FAILED);
  read(slot, Bytes{1});
  EXPECT_EQ(slot->ice_state, SORV_ICE_FAILED);
  EXPECT_NE(c->state, SORV_CONN_CONNECTED);
}

TEST_F(SwapTest, ALastFrameNoSlotIsSwappingChangesNothing) {
  // waiting_slot was not called, so no table entry names this connection and the call finds
  // nothing to finish.
  sorv_ice_swap_to_utp(core.core(), c);
  EXPECT_TRUE(wire.out.empty());
  EXPECT_EQ(c->send, capture);
  EXPECT_TRUE(c->relayed);
}

}  // namespace
