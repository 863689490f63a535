#include "cert.h"

#include <cstring>

#include "cbor_helpers.h"
#include "host_key.h"
#include "sha256.h"
#include "store/store.h"
#include "platform/platform.h"

void sorv_signing_digest(const uint8_t* data, size_t len, const uint8_t* claim, size_t claim_len, uint8_t out[32]) {
  sorv_sha256(data, len, out);
  if (claim && claim_len > 0) {
    uint8_t h2[32];
    sorv_sha256(claim, claim_len, h2);
    for (int i = 0; i < 32; i++) out[i] ^= h2[i];
  }
}

int sorv_digest_sign(const sorv_signer* signer, const uint8_t* data, size_t len, const uint8_t* claim,
                     size_t claim_len, uint8_t sig[64]) {
  if (!signer || !signer->has_privkey) return -1;
  if (!data || len == 0) return -2;
  uint8_t h[32];
  sorv_signing_digest(data, len, claim, claim_len, h);
  return sorv_ed25519_sign(sig, h, 32, signer->privkey) == 0 ? 0 : -1;
}

bool sorv_digest_verify(const uint8_t pubkey[32], const uint8_t* data, size_t len, const uint8_t* claim,
                        size_t claim_len, const uint8_t sig[64]) {
  uint8_t h[32];
  sorv_signing_digest(data, len, claim, claim_len, h);
  return sorv_ed25519_verify(sig, h, 32, pubkey) == 1;
}

bool sorv_cert_create(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t* meta, size_t meta_len, uint8_t* out,
                      size_t* size) {
  const sorv_signer* signer = sorv_identity_get_private_signer(core, luid);
  if (!signer) {
    sorv_platform_printf(core, "Could not find local signer with privkey\n");
    return false;
  }
  if (meta_len > 1024) {
    sorv_platform_printf(core, "Meta data too large: %zu\n", meta_len);
    return false;
  }
  uint8_t doc[2048];
  size_t doc_len = 0;
  if (sorv_identity_export_document(core, luid, doc, sizeof doc, &doc_len) != 0) {
    sorv_platform_printf(core, "Could not export identity\n");
    return false;
  }
  static const uint8_t kEmptyMap = 0xA0;
  if (!meta || meta_len == 0) {
    meta = &kEmptyMap;
    meta_len = 1;
  }
  uint8_t sig[64], id[32];
  sorv_ed25519_sign(sig, doc, doc_len, signer->privkey);
  sorv_signer_id(signer, id);
  sorv_cbor_writer w;
  sorv_cbor_writer_init_map(&w, out, *size);
  sorv_cbor_writer_put_bytes(&w, "data", doc, doc_len);
  sorv_cbor_writer_put_bytes(&w, "meta", meta, meta_len);
  sorv_cbor_writer_begin_array(&w, "signatures");
  sorv_cbor_writer_begin_map_item(&w);
  sorv_cbor_writer_put_bytes(&w, "uid", id, 32);
  sorv_cbor_writer_put_bytes(&w, "sign", sig, 64);
  sorv_cbor_writer_end(&w);
  sorv_cbor_writer_end(&w);
  size_t n = sorv_cbor_writer_finish(&w);
  if (n == 0) {
    sorv_platform_printf(core, "Could not properly write the signed cert CBOR\n");
    return false;
  }
  *size = n;
  return true;
}
