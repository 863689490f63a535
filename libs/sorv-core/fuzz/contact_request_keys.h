// The identities of the contact-request fuzz target, shared with its seed
// maker so seeds can carry signatures that verify: Bob is the core's own
// identity, Carol the peer on the other end of the contact-request link.
#pragma once

#include <cstring>

#include "cbor_helpers.h"
#include "fuzz_core.h"
#include "crypto/ed25519_front.h"
#include "crypto/sha256.h"

namespace sorvfuzz {

inline const FuzzKey& bob_key() {
  static const FuzzKey k(0x0B);
  return k;
}
inline const FuzzKey& carol_key() {
  static const FuzzKey k(0x0C);
  return k;
}
constexpr uint8_t kBobUid[32] = {0xB0, 0xB0};
constexpr uint8_t kCarolUid[32] = {0xCA, 0x01};
constexpr char kJoinCode[] = "123456";

// Carol's identity document: her signer and one host on loopback.
inline Bytes carol_document() {
  return cbor([](sorv_cbor_writer& w) {
    uint8_t hid[32] = {0x4C};
    sorv_cbor_writer_put_bytes(&w, "uid", kCarolUid, 32);
    sorv_cbor_writer_put_text(&w, "name", "carol");
    sorv_cbor_writer_begin_array(&w, "signers");
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_bytes(&w, "pubkey", carol_key().pub, 32);
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_begin_array(&w, "hosts");
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_bytes(&w, "host_id", hid, 32);
    sorv_cbor_writer_begin_array(&w, "transports");
    sorv_cbor_writer_add_text(&w, "sorv://127.0.0.1:1");
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_end(&w);
  });
}

inline Bytes join_meta(const char* code) {
  return cbor([&](sorv_cbor_writer& w) {
    sorv_cbor_writer_put_text(&w, "type", "join-identity");
    sorv_cbor_writer_put_text(&w, "code", code);
  });
}

// Carol's cert, signed by her.
inline Bytes carol_cert(const Bytes& meta = {0xA0}) {
  Bytes doc = carol_document();
  uint8_t sig[64], id[32];
  sorv_ed25519_sign(sig, doc.data(), doc.size(), carol_key().priv);
  sorv_sha256(carol_key().pub, 32, id);
  return cbor([&](sorv_cbor_writer& w) {
    sorv_cbor_writer_put_bytes(&w, "data", doc.data(), doc.size());
    sorv_cbor_writer_put_bytes(&w, "meta", meta.data(), meta.size());
    sorv_cbor_writer_begin_array(&w, "signatures");
    sorv_cbor_writer_begin_map_item(&w);
    sorv_cbor_writer_put_bytes(&w, "uid", id, 32);
    sorv_cbor_writer_put_bytes(&w, "sign", sig, 64);
    sorv_cbor_writer_end(&w);
    sorv_cbor_writer_end(&w);
  });
}

// What the core holds before the input, by flag bits of the first byte.
enum : uint8_t {
  kModeMask = 3,           // 0, 3 contactRequest; 1 contactRequestResult; 2 an answer to ours
  kFlagJoinWindow = 4,     // Bob's join window is open
  kFlagCarolContact = 8,   // Carol is Bob's contact
  kFlagOutgoing = 16,      // Bob's request to Carol is stored
  kFlagJoinMeta = 32,      // the link carries a join meta
};

}  // namespace sorvfuzz
