/*
 * Computes SHA-512 over input that may arrive in pieces of any size. A context carries the
 * eight-word state, the byte count and a partly filled block from one update to the next; each
 * full block goes through compress, which folds it into the state. Call init, then update as often
 * as needed, then final, which pads the message, writes the digest and wipes the context. The
 * one-shot function runs the same sequence on a local context.
 */
#include "sha512.h"

#include <cstring>

namespace {

// Entry t is added in round t of compress, so the order matters as much as the values.
const uint64_t kRound[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

const uint64_t kInitial[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// n must stay between 1 and 63, because n = 0 would shift by 64, which is undefined; the callers
// pass constants from 1 to 61.
inline uint64_t rotr(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

// Building the word byte by byte gives the same result on any host byte order and needs no
// alignment, so update can pass caller data from any address.
inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

inline void store_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Folds one block into state: the 16 message words are expanded to 80, one per round, and the
// rounds run on copies of the state. Additions wrap modulo 2^64, as the algorithm requires.
void compress(uint64_t state[8], const uint8_t block[SORV_SHA512_BLOCK_BYTES]) {
  uint64_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = load_be64(block + 8 * t);
  // Each word depends only on earlier ones, reaching back at most 16 places, so w can be filled in
  // a single ascending pass; t = 16 reads w[0], w[1], w[9] and w[14].
  for (int t = 16; t < 80; ++t) {
    uint64_t s0 = rotr(w[t - 15], 1) ^ rotr(w[t - 15], 8) ^ (w[t - 15] >> 7);
    uint64_t s1 = rotr(w[t - 2], 19) ^ rotr(w[t - 2], 61) ^ (w[t - 2] >> 6);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 80; ++t) {
    uint64_t s1 = rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41);
    uint64_t ch = (e & f) ^ (~e & g);
    uint64_t t1 = h + s1 + ch + kRound[t] + w[t];
    uint64_t s0 = rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39);
    uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint64_t t2 = s0 + maj;
    // The shift runs from h down to a so that each variable takes its neighbour's old value. e
    // must be set from d before d is overwritten, and a comes last because b needs the old a.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The rounds' result is added to the incoming state instead of replacing it; without this step
  // the rounds could be run backwards.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
  // The schedule holds the block, which may be secret (a seed, a prefix).
  sorv_ed25519::wipe(w, sizeof w);
}

}  // namespace

void sorv_ed25519::wipe(void* data, size_t length) {
  std::memset(data, 0, length);
  // The compiler must assume the asm reads the zeroed memory, so the store
  // to a buffer that is about to die cannot be dropped.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

// The block's contents are left alone, since block_used = 0 marks them all as unfilled.
void sorv_sha512_init(sorv_sha512_ctx* ctx) {
  std::memcpy(ctx->state, kInitial, sizeof kInitial);
  ctx->length_low = 0;
  ctx->length_high = 0;
  ctx->block_used = 0;
}

void sorv_sha512_update(sorv_sha512_ctx* ctx, const uint8_t* data, size_t length) {
  if (length == 0) return;
  uint64_t before = ctx->length_low;
  ctx->length_low += length;
  // The unsigned sum wraps on overflow and is then smaller than before, which signals a carry into
  // the high half of the byte count.
  if (ctx->length_low < before) ++ctx->length_high;

  // Earlier leftovers must be completed first to keep the bytes in order. With 100 bytes buffered
  // and 50 arriving, 28 fill the block, it is compressed, and the other 22 end up buffered below.
  if (ctx->block_used > 0) {
    size_t take = SORV_SHA512_BLOCK_BYTES - ctx->block_used;
    if (take > length) take = length;
    std::memcpy(ctx->block + ctx->block_used, data, take);
    ctx->block_used += take;
    data += take;
    length -= take;
    if (ctx->block_used < SORV_SHA512_BLOCK_BYTES) return;
    compress(ctx->state, ctx->block);
    ctx->block_used = 0;
  }
  // Whole blocks are compressed straight from the caller's memory, without a copy through the
  // context.
  while (length >= SORV_SHA512_BLOCK_BYTES) {
    compress(ctx->state, data);
    data += SORV_SHA512_BLOCK_BYTES;
    length -= SORV_SHA512_BLOCK_BYTES;
  }
  if (length > 0) {
    std::memcpy(ctx->block, data, length);
    ctx->block_used = length;
  }
}

void sorv_sha512_final(sorv_sha512_ctx* ctx, uint8_t out[SORV_SHA512_BYTES]) {
  // Length in bits as a 128-bit big-endian number.
  uint64_t bits_high = (ctx->length_high << 3) | (ctx->length_low >> 61);
  uint64_t bits_low = ctx->length_low << 3;

  // There is always room for this byte, because update compresses a block as soon as it is full
  // and so leaves block_used at 127 or less.
  ctx->block[ctx->block_used++] = 0x80;
  // The last 16 bytes of the final block belong to the length. With 111 bytes buffered, the marker
  // makes 112 and the length still fits; with 112 it makes 113, so this block is zero-filled and
  // compressed, and the length goes into another one.
  if (ctx->block_used > SORV_SHA512_BLOCK_BYTES - 16) {
    std::memset(ctx->block + ctx->block_used, 0, SORV_SHA512_BLOCK_BYTES - ctx->block_used);
    compress(ctx->state, ctx->block);
    ctx->block_used = 0;
  }
  std::memset(ctx->block + ctx->block_used, 0, SORV_SHA512_BLOCK_BYTES - 16 - ctx->block_used);
  store_be64(ctx->block + SORV_SHA512_BLOCK_BYTES - 16, bits_high);
  store_be64(ctx->block + SORV_SHA512_BLOCK_BYTES - 8, bits_low);
  compress(ctx->state, ctx->block);

  for (int i = 0; i < 8; ++i) store_be64(out + 8 * i, ctx->state[i]);
  // The wipe also clears the state words, so the context needs a new init before it can hash
  // again.
  sorv_ed25519::wipe(ctx, sizeof *ctx);
}

void sorv_sha512(const uint8_t* data, size_t length, uint8_t out[SORV_SHA512_BYTES]) {
  sorv_sha512_ctx ctx;
  sorv_sha512_init(&ctx);
  sorv_sha512_update(&ctx, data, length);
  sorv_sha512_final(&ctx, out);
}
