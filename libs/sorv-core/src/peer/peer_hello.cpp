// The start of a peer connection: the client's hello, the Diffie-Hellman
// exchange over the 3072-bit MODP group, the keys and IVs cut from the
// shared secret, and each side's Ed25519 proof that it holds a signer of the
// identity it claims.
#include <mbedtls/dhm.h>

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "crypto/crypto.h"
#include "peer_link.h"

namespace {

// Prime and generator as big-endian bytes, the form mbedtls_mpi_read_binary takes. Both peers must
// load the same group or their secrets won't match.
const uint8_t kModp3072[] = MBEDTLS_DHM_RFC3526_MODP_3072_P_BIN;
const uint8_t kGenerator[] = MBEDTLS_DHM_RFC3526_MODP_3072_G_BIN;

// Adapts the core's random source to the callback Mbed TLS expects, where 0 means success. p is
// the core, passed as the last argument of the calls that take this function.
int core_random(void* p, unsigned char* out, size_t len) {
  sorv_platform_fill_random(static_cast<sorv_core_ctx*>(p), out, len);
  return 0;
}

// A DH context with the group loaded; null after logging on failure.
mbedtls_dhm_context* new_dh(sorv_core_ctx* core, int line) {
  auto* dh = static_cast<mbedtls_dhm_context*>(malloc(sizeof(mbedtls_dhm_context)));
  if (!dh) {
    sorv_platform_printf(core, "Failed allocation near line %d\n", line);
    return nullptr;
  }
  // The context and both numbers are initialised before anything can fail, so the frees below are
  // valid on each path.
  mbedtls_dhm_init(dh);
  mbedtls_mpi p, g;
  mbedtls_mpi_init(&p);
  mbedtls_mpi_init(&g);
  // Each step runs only if the one before it returned 0, and r keeps the first error.
  int r = mbedtls_mpi_read_binary(&p, kModp3072, sizeof kModp3072);
  if (r == 0) r = mbedtls_mpi_read_binary(&g, kGenerator, sizeof kGenerator);
  if (r == 0) r = mbedtls_dhm_set_group(dh, &p, &g);
  // mbedtls_dhm_set_group copies both numbers into the context, so the local ones can go whether
  // it worked or not.
  mbedtls_mpi_free(&p);
  mbedtls_mpi_free(&g);
  if (r != 0) {
    sorv_platform_printf(core, "Error setting up DHM group, closing connection\n");
    mbedtls_dhm_free(dh);
    free(dh);
    return nullptr;
  }
  return dh;
}

// Releases the context kept on the connection between the hello and the client's public value.
// Clearing the pointer makes a second call do nothing.
void free_dh(sorv_connection* c) {
  if (!c->dh) return;
  mbedtls_dhm_free(static_cast<mbedtls_dhm_context*>(c->dh));
  free(c->dh);
  c->dh = nullptr;
}

// The own public value, 384 bytes big-endian; the private value is drawn
// over the whole group from the core's random source.
bool make_public(sorv_core_ctx* core, mbedtls_dhm_context* dh, uint8_t out[SORV_DH_BYTES]) {
  int r = mbedtls_dhm_make_public(dh, static_cast<int>(SORV_DH_BYTES), out, SORV_DH_BYTES, core_random, core);
  if (r != 0) {
    sorv_platform_printf(core, "Error writing DHM own public %hhx\n", static_cast<unsigned char>(-r));
    return false;
  }
  return true;
}

// S, left-padded to 384 bytes (the library drops leading zero bytes), then
// keys and proof hashes. The DH context is freed either way.
bool derive(sorv_core_ctx* core, sorv_connection* c, mbedtls_dhm_context* dh) {
  // Needs a context that already holds the own private value and the peer's public one. dh isn't
  // released in here: client_dh and server_dh do that after the call.
  uint8_t s[SORV_DH_BYTES];
  size_t n = 0;
  int r = mbedtls_dhm_calc_secret(dh, s, sizeof s, &n, core_random, core);
  if (r != 0 || n > sizeof s) {
    sorv_platform_printf(core, "Error deriving shared secret %x\n", static_cast<unsigned>(-r));
    return false;
  }
  // Keys are cut at fixed offsets, so a short secret has to sit at the end of the buffer. With n
  // at 383 the bytes move up by one and s[0] becomes 0; with 384 both calls change nothing. The
  // ranges overlap, hence memmove.
  memmove(s + (sizeof s - n), s, n);
  memset(s, 0, sizeof s - n);
  sorv_peer_set_keys(c, s);
  // Keys, IVs and proof hashes have been taken from the secret by now, so the stack copy is wiped.
  sorv_zeroize(s, sizeof s);
  return true;
}

// Finds the signer this side named to the peer, by identity and signer id. One without a private
// key is treated as missing, because it can't produce the proof.
const sorv_signer* own_signer(sorv_core_ctx* core, sorv_connection* c) {
  const sorv_signer* s = sorv_identity_find_signer(core, c->luid, c->local_signer_id);
  if (!s || !s->has_privkey) {
    sorv_platform_printf(core, "Could not find local signer with privkey\n");
    return nullptr;
  }
  return s;
}

// Signs the 32-byte proof hash and sends the 64-byte signature as an encrypted frame, so the keys
// must be set. A partly written frame counts as sent. SORV_SEND_WAIT is a failure here, as no
// later step would send the signature again.
bool send_signature(sorv_core_ctx* core, sorv_connection* c, const sorv_signer* s, const uint8_t hash[32]) {
  uint8_t sig[64];
  sorv_ed25519_sign(sig, hash, 32, s->privkey);
  int r = sorv_core_connection_send_frame_impl(core, c, sig, sizeof sig);
  if (r == SORV_SEND_DONE || r == SORV_SEND_PARTIAL) return true;
  sorv_platform_printf(core, "Signature send failed (ret=%d), closing connection\n", r);
  return false;
}

// Opens a signature frame into 64 bytes and, on a normal connection, checks
// it against the peer's signer over the given hash.
bool check_signature(sorv_core_ctx* core, sorv_connection* c, const uint8_t* payload, size_t len,
                     const uint8_t hash[32], const char* decrypt_fail, const char* verify_fail) {
  // The length test comes first because the subtraction after it is unsigned. Plaintext over 64
  // bytes is refused by the decrypt call.
  uint8_t sig[64] = {};
  if (len < SORV_GCM_TAG_BYTES ||
      sorv_core_connection_decrypt(core, c, payload, len - SORV_GCM_TAG_BYTES, payload + len - SORV_GCM_TAG_BYTES,
                                   SORV_GCM_TAG_BYTES, sig, sizeof sig) != 0) {
    sorv_platform_printf(core, "%s\n", decrypt_fail);
    return false;
  }
  // For a contact request it is enough that the frame opened under the derived keys; accept_hello
  // looks up no stored signer for one either.
  if (c->contact_request) return true;
  const sorv_signer* remote = sorv_identity_find_signer(core, c->ruid, c->remote_signer_id);
  if (!remote) {
    sorv_platform_printf(core, "Could not find remote signer in identity\n");
    return false;
  }
  if (sorv_ed25519_verify(sig, hash, 32, remote->pubkey) != 1) {
    sorv_platform_printf(core, "%s\n", verify_fail);
    return false;
  }
  return true;
}

// Only writes to the log: the signer id the client presented next to the ones stored for its
// identity, each cut to two bytes. The parsed record is released on both paths, also when loading
// failed.
void log_stale_signer(sorv_core_ctx* core, const sorv_connection* c) {
  sorv_identity rec{};
  if (sorv_identity_get(core, c->ruid, &rec) != SORV_IDENTITY_OK) {
    sorv_platform_printf(core,
                         "Client signer not found in their identity (uid %02x%02x.., signer %02x%02x.., contact load "
                         "failed)\n",
                         c->ruid[0], c->ruid[1], c->remote_signer_id[0], c->remote_signer_id[1]);
    sorv_identity_free_parsed(&rec);
    return;
  }
  sorv_platform_printf(core,
                       "Client signer not found in their identity: contact '%s' (uid %02x%02x..) presented signer "
                       "%02x%02x.. \xe2\x80\x94 we know %d signer(s):\n",
                       rec.name, c->ruid[0], c->ruid[1], c->remote_signer_id[0], c->remote_signer_id[1],
                       rec.signer_count);
  // Bounded by the count and by SORV_MAX_SIGNERS, so a larger count in the record doesn't run the
  // loop past that limit.
  for (int i = 0; i < rec.signer_count && i < SORV_MAX_SIGNERS; i++) {
    uint8_t id[32];
    sorv_signer_id(&rec.signers[i], id);
    sorv_platform_printf(core, "  known signer %d: %02x%02x.. '%s'\n", i, id[0], id[1], rec.signers[i].name);
  }
  sorv_platform_printf(core,
                       "  \xe2\x86\x92 likely a stale contact; re-exchange/re-import it to pick up the peer's new "
                       "device key\n");
  sorv_identity_free_parsed(&rec);
}

// The hello's checks; false after logging (the caller closes).
bool accept_hello(sorv_core_ctx* core, sorv_connection* c, const uint8_t* h) {
  // Layout: two marker bytes, one byte with version and type, then four 32-byte ids at offsets 3,
  // 35, 67 and 99, ending at 131.
  if (h[0] != 'S' || h[1] != '.') {
    sorv_platform_printf(core, "Bad connection attempt\n");
    return false;
  }
  // The high half of the byte is the version and the low half the type: 0x12 is version 1 with
  // type 2, a normal connection, and 0x13 is version 1 with type 3, a contact request.
  if ((h[2] >> 4) != 1) {
    sorv_platform_printf(core, "Bad version attempted\n");
    return false;
  }
  int type = h[2] & 0x0f;
  if (type != 2 && type != 3) {
    sorv_platform_printf(core, "Unknown connection type 0x%x\n", type);
    return false;
  }
  // The client writes the ids from its own view, so its remote identity at offset 3 is the local
  // one here and its local identity at 67 is the remote one.
  memcpy(c->luid, h + 3, 32);
  memcpy(c->ruid, h + 67, 32);
  memcpy(c->remote_signer_id, h + 99, 32);
  if (type == 3) {
    c->contact_request = 1;
  } else {
    // A normal connection needs both identities stored and the presented signer listed under the
    // remote one. A contact request skips these three lookups but still needs a local signer
    // below.
    if (!sorv_identity_exists(core, c->luid)) {
      sorv_platform_printf(core, "Local identity not found\n");
      return false;
    }
    if (!sorv_identity_exists(core, c->ruid)) {
      sorv_platform_printf(core, "Remote identity not found\n");
      return false;
    }
    if (!sorv_identity_find_signer(core, c->ruid, c->remote_signer_id)) {
      log_stale_signer(core, c);
      return false;
    }
  }
  const sorv_signer* own = sorv_identity_get_private_signer(core, c->luid);
  if (!own) {
    sorv_platform_printf(core, "No local signer found for identity\n");
    return false;
  }
  // Remembered because the reply carries this id and own_signer later looks up the key that signs
  // the proof by it.
  sorv_signer_id(own, c->local_signer_id);
  return true;
}

// Client, state dh: the server's signer id and public value.
void client_dh(sorv_core_ctx* core, sorv_connection* c, const uint8_t* p, size_t len) {
  // Checked before any read: the payload has to hold a 32-byte signer id and a full public value.
  if (len < 32 + SORV_DH_BYTES) {
    sorv_platform_printf(core, "DH response too short: %d\n", static_cast<int>(len));
    sorv_core_connection_close_impl(core, c);
    return;
  }
  // Stored before the lookup, as check_signature uses it later to find the key for the server's
  // proof.
  memcpy(c->remote_signer_id, p, 32);
  if (!c->contact_request && !sorv_identity_find_signer(core, c->ruid, c->remote_signer_id)) {
    sorv_platform_printf(core, "Server signer not found in their identity\n");
    sorv_core_connection_close_impl(core, c);
    return;
  }
  mbedtls_dhm_context* dh = new_dh(core, 642);
  if (!dh) {
    sorv_core_connection_close_impl(core, c);
    return;
  }
  // The first two bytes are the big-endian length of what follows: 0x0180 is 384, the size of the
  // public value.
  uint8_t out[2 + SORV_DH_BYTES] = {0x01, 0x80};
  bool ok = true;
  if (mbedtls_dhm_read_public(dh, p + 32, len - 32) != 0) {
    sorv_platform_printf(core, "Error reading DHM peer public \n");
    ok = false;
  }
  // The order matters: make_public draws the private value that derive needs, and the public value
  // goes out raw because no keys exist until derive has run. The first failure skips the rest.
  ok = ok && make_public(core, dh, out + 2);
  ok = ok && sorv_peer_send_raw(core, c, out, sizeof out) == 0;
  ok = ok && derive(core, c, dh);
  // Freed on success and failure alike. Unlike the server, the client finishes the exchange within
  // one call and never stores the context on the connection.
  mbedtls_dhm_free(dh);
  free(dh);
  if (!ok) {
    sorv_core_connection_close_impl(core, c);
    return;
  }
  c->protocol_state = SORV_PSTATE_ID_VERIFY_SEND_CLIENT_HASH;
}

// Server, state server_dh: the client's public value.
void server_dh(sorv_core_ctx* core, sorv_connection* c, const uint8_t* p, size_t len) {
  // Created by sorv_peer_read_hello, which also drew the private value for the public one already
  // sent. A new context here would give another secret than the client's.
  auto* dh = static_cast<mbedtls_dhm_context*>(c->dh);
  if (!dh) {
    sorv_core_connection_close_impl(core, c);
    return;
  }
  if (mbedtls_dhm_read_public(dh, p, len) != 0) sorv_platform_printf(core, "Error reading DHM peer public \n");
  bool ok = derive(core, c, dh);
  free_dh(c);
  // A failed derivation also leaves own null, so the single test below covers both failures.
  const sorv_signer* own = ok ? own_signer(core, c) : nullptr;
  if (!own) {
    sorv_core_connection_close_impl(core, c);
    return;
  }
  // Set before the send, so nothing is written to the connection after a close. The next payload
  // is then taken as the client's proof.
  c->protocol_state = SORV_PSTATE_SERVER_VERIFY_CLIENT_HASH;
  if (!send_signature(core, c, own, c->server_hash)) sorv_core_connection_close_impl(core, c);
}

// Client, state id_verify_send_client_hash: its own proof goes out before
// the server's is checked.
void client_verify(sorv_core_ctx* core, sorv_connection* c, const uint8_t* p, size_t len) {
  // p is the server's signature frame, which arrived without waiting for the client's. Each side
  // signs the hash named after itself and checks the other one.
  const sorv_signer* own = own_signer(core, c);
  if (!own || !send_signature(core, c, own, c->client_hash) ||
      !check_signature(core, c, p, len, c->server_hash, "Decryption fails in server hash check",
                       "Server hash signature check fail")) {
    sorv_core_connection_close_impl(core, c);
    return;
  }
  c->protocol_state = SORV_PSTATE_HANDSHAKE;
}

// Server, state server_verify_client_hash: then the handshake, in the same
// step.
void server_verify(sorv_core_ctx* core, sorv_connection* c, const uint8_t* p, size_t len) {
  if (!check_signature(core, c, p, len, c->client_hash, "Decryption fails in client hash check",
                       "Client hash signature check fail")) {
    sorv_core_connection_close_impl(core, c);
    return;
  }
  // Must be set before the call: if the send has to wait, the connection stays in this state and
  // the handshake step can run again from it.
  c->protocol_state = SORV_PSTATE_SERVER_SEND_HANDSHAKE;
  sorv_peer_server_send_handshake(core, c);
}

}  // namespace

// Cuts the secret into one key and IV for each direction and computes the swap token and both
// proof hashes. s must be the full padded secret, and c->outgoing must already tell client from
// server.
void sorv_peer_set_keys(sorv_connection* c, const uint8_t s[SORV_DH_BYTES]) {
  // Client to server: key 0..15, IV 16..27; server to client: 32..47, 48..59.
  const uint8_t* c2s = s;
  const uint8_t* s2c = s + 32;
  // The choice is mirrored on the two ends: the client sends with bytes 0 to 15 and the server
  // receives with the same bytes.
  const uint8_t* out = c->outgoing ? c2s : s2c;
  const uint8_t* in = c->outgoing ? s2c : c2s;
  // If either key fails to load, keyed stays 0 and both sending and decrypting refuse to work.
  bool ok = sorv_frame_cipher_key(&c->out_gcm, out) && sorv_frame_cipher_key(&c->in_gcm, in);
  c->keyed = ok ? 1 : 0;
  memcpy(c->out_iv, out + 16, 12);
  memcpy(c->in_iv, in + 16, 12);
  uint8_t x[16];
  uint8_t digest[32];
  // XOR gives the same result with the operands swapped, so both ends reach the same token
  // although their in and out keys are exchanged.
  for (int i = 0; i < 16; i++) x[i] = static_cast<uint8_t>(in[i] ^ out[i]);
  sorv_sha256_ctx t;
  sorv_sha256_start(&t);
  sorv_sha256_update(&t, x, sizeof x);
  sorv_sha256_finish(&t, digest);
  memcpy(c->swap_token, digest, sizeof c->swap_token);
  sorv_zeroize(x, sizeof x);
  sorv_zeroize(&t, sizeof t);
  static const char kClient[] = "client";
  static const char kServer[] = "server";
  sorv_sha256_ctx h;
  sorv_sha256_start(&h);
  // Both sides compute both hashes, each over a role word and the whole secret. The differing
  // words keep one side's signature from passing as the other's. Length 6 leaves out the
  // terminating zero.
  sorv_sha256_update(&h, reinterpret_cast<const uint8_t*>(kClient), 6);
  sorv_sha256_update(&h, s, SORV_DH_BYTES);
  sorv_sha256_finish(&h, c->client_hash);
  sorv_sha256_start(&h);
  sorv_sha256_update(&h, reinterpret_cast<const uint8_t*>(kServer), 6);
  sorv_sha256_update(&h, s, SORV_DH_BYTES);
  sorv_sha256_finish(&h, c->server_hash);
  sorv_zeroize(&h, sizeof h);
}

// Opens the connection from the client's side. The hello has a fixed size and goes out raw,
// without the length prefix that the later messages carry.
void sorv_peer_send_hello(sorv_core_ctx* core, sorv_connection* c) {
  uint8_t h[SORV_PEER_HELLO_BYTES];
  h[0] = 'S';
  h[1] = '.';
  h[2] = c->contact_request ? 0x13 : 0x12;
  memcpy(h + 3, c->ruid, 32);
  memcpy(h + 35, c->rhid, 32);
  memcpy(h + 67, c->luid, 32);
  memcpy(h + 99, c->local_signer_id, 32);
  if (sorv_peer_send_raw(core, c, h, sizeof h) != 0) sorv_core_connection_close_impl(core, c);
}

// The server's first step, to be run once the whole hello is in the input ring. It checks the
// hello, draws the Diffie-Hellman values and replies with its signer id and public value.
void sorv_peer_read_hello(sorv_core_ctx* core, sorv_connection* c) {
  uint8_t h[SORV_PEER_HELLO_BYTES];
  sorv_ring_buffer_read(&c->input, h, sizeof h);
  if (!accept_hello(core, c, h)) {
    sorv_core_connection_close_impl(core, c);
    return;
  }
  mbedtls_dhm_context* dh = new_dh(core, 642);
  if (!dh) {
    sorv_core_connection_close_impl(core, c);
    return;
  }
  // From here the connection holds the context; server_dh uses it when the client's public value
  // arrives and then frees it.
  c->dh = dh;
  // 0x01a0 is 416: 32 bytes of signer id and 384 of public value. client_dh reads them at offsets
  // 0 and 32 of its payload, without this prefix.
  uint8_t reply[2 + 32 + SORV_DH_BYTES] = {0x01, 0xA0};
  memcpy(reply + 2, c->local_signer_id, 32);
  if (!make_public(core, dh, reply + 34)) {
    sorv_core_connection_close_impl(core, c);
    return;
  }
  // Later input is read as length-prefixed frames instead of a bare hello. Both states are set
  // before the send, so a failed send's close is the last thing to touch the connection.
  c->transport_state = SORV_TSTATE_WAIT_FRAME_LEN;
  c->protocol_state = SORV_PSTATE_SERVER_DH;
  if (sorv_peer_send_raw(core, c, reply, sizeof reply) != 0) sorv_core_connection_close_impl(core, c);
}

// Hands one payload to the handler for the current state, and the handler sets the next state. A
// client goes from DH through its signature check and the handshake to running; a server goes from
// SERVER_DH through the client's signature, its own handshake and the reply to running. The
// payload isn't const because running frames are opened in place.
void sorv_core_protocol_process(sorv_core_ctx* core, sorv_connection* c, uint8_t* payload, size_t len) {
  switch (c->protocol_state) {
    case SORV_PSTATE_DH: client_dh(core, c, payload, len); break;
    case SORV_PSTATE_ID_VERIFY_SEND_CLIENT_HASH: client_verify(core, c, payload, len); break;
    case SORV_PSTATE_HANDSHAKE: sorv_peer_client_handshake(core, c, payload, len); break;
    case SORV_PSTATE_RUNNING: sorv_peer_running(core, c, payload, len); break;
    case SORV_PSTATE_SERVER_DH: server_dh(core, c, payload, len); break;
    case SORV_PSTATE_SERVER_VERIFY_CLIENT_HASH: server_verify(core, c, payload, len); break;
    case SORV_PSTATE_SERVER_SEND_HANDSHAKE: sorv_peer_server_send_handshake(core, c); break;
    case SORV_PSTATE_SERVER_HANDSHAKE_READ_REPLY: sorv_peer_server_read_reply(core, c, payload, len); break;
    // Also reached after a failed decryption, which puts the connection back into this state. The
    // payload is dropped.
    case SORV_PSTATE_INITIAL:
      sorv_platform_printf(core, "PROTO_STATE_INITIAL: id %d\n", c->id);
      sorv_platform_printf(core, "illegal protocol state reached, connection id %d\n", c->id);
      break;
    default: sorv_platform_printf(core, "illegal protocol state reached, connection id %d\n", c->id); break;
  }
}
