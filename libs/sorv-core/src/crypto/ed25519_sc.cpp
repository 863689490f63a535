// Arithmetic modulo the group order L = 2^252 + 27742317777372353535851937790883648493.
// Scalars are five limbs of radix 2^52 and products are reduced by
// Montgomery reduction with R = 2^260. Every routine here runs in constant
// time: the signing scalar and nonce pass through it.
#include "ed25519_internal.h"
#include <mbedtls/platform_util.h>

#include "sha512.h"

namespace {

typedef unsigned __int128 u128;

constexpr uint64_t kMask52 = (uint64_t(1) << 52) - 1;

struct Scalar52 {
  uint64_t v[5];
};

const Scalar52 kL = {{0x2631a5cf5d3edULL, 0xdea2f79cd6581ULL, 0x000000014def9ULL, 0, 0x0100000000000ULL}};
// -1/L mod 2^52
constexpr uint64_t kLFactor = 0x51da312547e1bULL;
// R mod L and R^2 mod L
const Scalar52 kR = {{0xf48bd6721e6edULL, 0x3bab5ac67e45aULL, 0xfffffeb35e51bULL, 0xfffffffffffffULL,
                      0x00fffffffffffULL}};
const Scalar52 kRR = {{0x9d265e952d13bULL, 0xd63c715bea69fULL, 0x5be65cb687604ULL, 0x3dceec73d217fULL,
                       0x009411b7c309aULL}};

// The 52 bits starting at bit `start` of a little-endian number of `words`
// 64-bit words (bits past the end read as zero).
uint64_t bits52(const uint64_t* w, int words, int start) {
  const int word = start / 64, off = start % 64;
  uint64_t v = w[word] >> off;
  if (off > 12 && word + 1 < words) v |= w[word + 1] << (64 - off);
  return v & kMask52;
}

void load_words(uint64_t* w, const uint8_t* bytes, int words) {
  for (int k = 0; k < words; ++k) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[8 * k + i];
    w[k] = v;
  }
}

Scalar52 from_bytes(const uint8_t b[32]) {
  uint64_t w[4];
  load_words(w, b, 4);
  Scalar52 s;
  for (int i = 0; i < 5; ++i) s.v[i] = bits52(w, 4, 52 * i);
  return s;
}

void to_bytes(uint8_t out[32], const Scalar52& s) {
  const uint64_t w[4] = {
      s.v[0] | (s.v[1] << 52),
      (s.v[1] >> 12) | (s.v[2] << 40),
      (s.v[2] >> 24) | (s.v[3] << 28),
      (s.v[3] >> 36) | (s.v[4] << 16),
  };
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 8; ++i) out[8 * k + i] = static_cast<uint8_t>(w[k] >> (8 * i));
}

// a - b, plus b again when that went below zero: a - b mod b-ish, for
// a < 2b. Used with b = L.
Scalar52 sub(const Scalar52& a, const Scalar52& b) {
  Scalar52 d;
  uint64_t borrow = 0;
  for (int i = 0; i < 5; ++i) {
    borrow = a.v[i] - (b.v[i] + (borrow >> 63));
    d.v[i] = borrow & kMask52;
  }
  const uint64_t underflow = 0 - (borrow >> 63);
  uint64_t carry = 0;
  for (int i = 0; i < 5; ++i) {
    carry = (carry >> 52) + d.v[i] + (b.v[i] & underflow);
    d.v[i] = carry & kMask52;
  }
  return d;
}

// (a + b) mod L for a, b < L.
Scalar52 add(const Scalar52& a, const Scalar52& b) {
  Scalar52 s;
  uint64_t carry = 0;
  for (int i = 0; i < 5; ++i) {
    carry = a.v[i] + b.v[i] + (carry >> 52);
    s.v[i] = carry & kMask52;
  }
  return sub(s, kL);
}

// One step of the reduction: the multiple n of L that clears the low limb.
inline u128 reduce_step(u128 sum, uint64_t& n) {
  n = (static_cast<uint64_t>(sum) * kLFactor) & kMask52;
  return (sum + static_cast<u128>(n) * kL.v[0]) >> 52;
}

inline u128 carry_step(u128 sum, uint64_t& limb) {
  limb = static_cast<uint64_t>(sum) & kMask52;
  return sum >> 52;
}

// z / R mod L for a 9-limb product z < R * L; the result is below L.
Scalar52 montgomery_reduce(const u128 z[9]) {
  const uint64_t* l = kL.v;  // l[3] is zero, so its products are left out
  uint64_t n0, n1, n2, n3, n4;
  u128 c = reduce_step(z[0], n0);
  c = reduce_step(c + z[1] + (u128)n0 * l[1], n1);
  c = reduce_step(c + z[2] + (u128)n0 * l[2] + (u128)n1 * l[1], n2);
  c = reduce_step(c + z[3] + (u128)n1 * l[2] + (u128)n2 * l[1], n3);
  c = reduce_step(c + z[4] + (u128)n0 * l[4] + (u128)n2 * l[2] + (u128)n3 * l[1], n4);
  Scalar52 r;
  c = carry_step(c + z[5] + (u128)n1 * l[4] + (u128)n3 * l[2] + (u128)n4 * l[1], r.v[0]);
  c = carry_step(c + z[6] + (u128)n2 * l[4] + (u128)n4 * l[2], r.v[1]);
  c = carry_step(c + z[7] + (u128)n3 * l[4], r.v[2]);
  c = carry_step(c + z[8] + (u128)n4 * l[4], r.v[3]);
  r.v[4] = static_cast<uint64_t>(c);
  return sub(r, kL);
}

// a * b / R mod L, for a * b < R * L.
Scalar52 montgomery_mul(const Scalar52& a, const Scalar52& b) {
  u128 z[9] = {};
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) z[i + j] += static_cast<u128>(a.v[i]) * b.v[j];
  Scalar52 r = montgomery_reduce(z);
  mbedtls_platform_zeroize(z, sizeof z);
  return r;
}

}  // namespace

void sorv_sc_reduce(uint8_t out[32], const uint8_t in[64]) {
  uint64_t w[8];
  load_words(w, in, 8);
  Scalar52 lo, hi;  // in = lo + hi * 2^260
  for (int i = 0; i < 5; ++i) {
    lo.v[i] = bits52(w, 8, 52 * i);
    hi.v[i] = bits52(w, 8, 260 + 52 * i);
  }
  // lo * R / R and hi * R^2 / R = hi * 2^260, both mod L.
  Scalar52 r = add(montgomery_mul(lo, kR), montgomery_mul(hi, kRR));
  to_bytes(out, r);
  mbedtls_platform_zeroize(w, sizeof w);
  mbedtls_platform_zeroize(&lo, sizeof lo);
  mbedtls_platform_zeroize(&hi, sizeof hi);
  mbedtls_platform_zeroize(&r, sizeof r);
}

void sorv_sc_muladd(uint8_t s[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]) {
  Scalar52 sa = from_bytes(a), sb = from_bytes(b), sc = from_bytes(c);
  // a * b / R, then times R^2 / R restores a * b mod L.
  Scalar52 ab = montgomery_mul(montgomery_mul(sa, sb), kRR);
  Scalar52 r = add(ab, sc);
  to_bytes(s, r);
  mbedtls_platform_zeroize(&sb, sizeof sb);
  mbedtls_platform_zeroize(&sc, sizeof sc);
  mbedtls_platform_zeroize(&ab, sizeof ab);
  mbedtls_platform_zeroize(&r, sizeof r);
}

