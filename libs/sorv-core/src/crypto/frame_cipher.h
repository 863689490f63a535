// AES-128-GCM of the peer frames: one keyed context per direction of a
// connection, sealing or opening a whole frame under a 12-byte IV with no
// additional data and a 16-byte tag. The cipher is OpenSSL's EVP, so the
// frames go through the processor's AES and carry-less multiply instructions
// where it has them; the bytes are those of any other AES-128-GCM.
//
// A context is used by the one thread that owns its connection. A zeroed
// context is valid and unkeyed; sorv_frame_cipher_free returns it to that.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SORV_FRAME_KEY_BYTES = 16;
constexpr size_t SORV_FRAME_IV_BYTES = 12;
constexpr size_t SORV_FRAME_TAG_BYTES = 16;

struct sorv_frame_cipher {
  void* evp;  // EVP_CIPHER_CTX*, keyed; null until sorv_frame_cipher_key
};

// Keys (or re-keys) the context; false when the library cannot.
bool sorv_frame_cipher_key(sorv_frame_cipher* c, const uint8_t key[SORV_FRAME_KEY_BYTES]);
// Frees the keyed state; the key schedule does not outlive the context.
void sorv_frame_cipher_free(sorv_frame_cipher* c);

// Encrypts len bytes of pt into ct (the same buffer or one that does not
// overlap it; pt may be null when len is 0) and writes the tag. 0, or -1 when
// the context is not keyed or the library fails.
int sorv_frame_seal(sorv_frame_cipher* c, const uint8_t iv[SORV_FRAME_IV_BYTES], const uint8_t* pt, size_t len,
                    uint8_t* ct, uint8_t tag[SORV_FRAME_TAG_BYTES]);

// One stretch of a plaintext given in pieces.
struct sorv_frame_piece {
  const uint8_t* data;
  size_t len;
};

// The same for a plaintext given as `count` pieces one after the other: ct
// receives their encryption in one run, as if they had been one buffer, so a
// frame is sealed from where its parts lie without gathering them first.
int sorv_frame_seal_pieces(sorv_frame_cipher* c, const uint8_t iv[SORV_FRAME_IV_BYTES], const sorv_frame_piece* pieces,
                           int count, uint8_t* ct, uint8_t tag[SORV_FRAME_TAG_BYTES]);

enum sorv_frame_open_result {
  SORV_FRAME_OPENED = 0,
  SORV_FRAME_TAG_MISMATCH = 1,  // pt is zeroed; `computed` holds the tag the bytes should have had
  SORV_FRAME_OPEN_ERROR = -1,   // not keyed, or the library failed; pt is zeroed
};

// Decrypts len bytes of ct into pt and checks the tag in constant time.
// `computed` (may be null) receives the tag of the ciphertext as received,
// for the log of a frame that fails.
sorv_frame_open_result sorv_frame_open(sorv_frame_cipher* c, const uint8_t iv[SORV_FRAME_IV_BYTES], const uint8_t* ct,
                                       size_t len, const uint8_t tag[SORV_FRAME_TAG_BYTES], uint8_t* pt,
                                       uint8_t computed[SORV_FRAME_TAG_BYTES]);
