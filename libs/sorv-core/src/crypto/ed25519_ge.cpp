// Field and group arithmetic of Ed25519 (radix 2^51 field, extended twisted
// Edwards coordinates). Constant-time routines avoid branches and memory
// indices that depend on secret values; the *_vartime ones take public input.
#include "ed25519_internal.h"
#include <mbedtls/platform_util.h>

#include "sha512.h"

namespace {

// Holds sums of five limb products, even with the factor 19, with room to spare.
typedef unsigned __int128 u128;

// A field element is five limbs of 51 bits, h[0] the lowest. Five times 51 is 255 and p = 2^255 -
// 19, so whatever overflows the top limb re-enters at the bottom multiplied by 19.
constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;

// d = -121665/121666, 2d and sqrt(-1) mod p.
const sorv_fe kD = {0x34dca135978a3ULL, 0x1a8283b156ebdULL, 0x5e7a26001c029ULL, 0x739c663a03cbbULL,
               0x52036cee2b6ffULL};
const sorv_fe kD2 = {0x69b9426b2f159ULL, 0x35050762add7aULL, 0x3cf44c0038052ULL, 0x6738cc7407977ULL,
                0x2406d9dc56dffULL};
const sorv_fe kSqrtM1 = {0x61b274a0ea0b0ULL, 0x0d5a5fc8f189dULL, 0x7ef5e9cbd0c60ULL,
                    0x78595a6804c9eULL, 0x2b8324804fc1dULL};

// The base point's encoding: y = 4/5, x even.
const uint8_t kBaseBytes[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};

inline uint64_t load64_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void store64_le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// ---- field ---------------------------------------------------------------

inline void fe_0(sorv_fe h) { h[0] = h[1] = h[2] = h[3] = h[4] = 0; }

inline void fe_1(sorv_fe h) {
  h[0] = 1;
  h[1] = h[2] = h[3] = h[4] = 0;
}

inline void fe_copy(sorv_fe h, const sorv_fe f) {
  for (int i = 0; i < 5; ++i) h[i] = f[i];
}

// Brings the limbs back to 51 bits. The last step carries from h[0] into h[1] without going on, so
// h[1] may end at 2^51 itself: the result is weakly reduced, not canonical.
inline void fe_carry(sorv_fe h) {
  uint64_t c;
  c = h[0] >> 51;
  h[0] &= kMask51;
  h[1] += c;
  c = h[1] >> 51;
  h[1] &= kMask51;
  h[2] += c;
  c = h[2] >> 51;
  h[2] &= kMask51;
  h[3] += c;
  c = h[3] >> 51;
  h[3] &= kMask51;
  h[4] += c;
  c = h[4] >> 51;
  h[4] &= kMask51;
  h[0] += 19 * c;
  c = h[0] >> 51;
  h[0] &= kMask51;
  h[1] += c;
}

inline void fe_add(sorv_fe h, const sorv_fe f, const sorv_fe g) {
  for (int i = 0; i < 5; ++i) h[i] = f[i] + g[i];
  fe_carry(h);
}

// f + 2p - g keeps every limb non-negative for weakly reduced g.
inline void fe_sub(sorv_fe h, const sorv_fe f, const sorv_fe g) {
  // The constants are the limbs of 2p, 2^52 - 38 and then 2^52 - 2 four times. A limb of g above
  // them would wrap around.
  h[0] = (f[0] + 0xfffffffffffdaULL) - g[0];
  h[1] = (f[1] + 0xffffffffffffeULL) - g[1];
  h[2] = (f[2] + 0xffffffffffffeULL) - g[2];
  h[3] = (f[3] + 0xffffffffffffeULL) - g[3];
  h[4] = (f[4] + 0xffffffffffffeULL) - g[4];
  fe_carry(h);
}

inline void fe_neg(sorv_fe h, const sorv_fe f) {
  sorv_fe zero;
  fe_0(zero);
  fe_sub(h, zero, f);
}

// Each carry is cut to 64 bits, so the inputs must stay below 2^115, as the sums from fe_mul and
// fe_sq do. h1 is left unmasked and can end slightly above 2^51.
inline void fe_reduce_wide(sorv_fe h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += static_cast<uint64_t>(r0 >> 51);
  uint64_t h0 = static_cast<uint64_t>(r0) & kMask51;
  r2 += static_cast<uint64_t>(r1 >> 51);
  uint64_t h1 = static_cast<uint64_t>(r1) & kMask51;
  r3 += static_cast<uint64_t>(r2 >> 51);
  uint64_t h2 = static_cast<uint64_t>(r2) & kMask51;
  r4 += static_cast<uint64_t>(r3 >> 51);
  uint64_t h3 = static_cast<uint64_t>(r3) & kMask51;
  uint64_t c = static_cast<uint64_t>(r4 >> 51);
  uint64_t h4 = static_cast<uint64_t>(r4) & kMask51;
  h0 += c * 19;
  h1 += h0 >> 51;
  h0 &= kMask51;
  h[0] = h0;
  h[1] = h1;
  h[2] = h2;
  h[3] = h3;
  h[4] = h4;
}

inline void fe_mul(sorv_fe h, const sorv_fe f, const sorv_fe g) {
  // The limbs are read into locals first, so h may be the same element as f or g.
  const uint64_t f0 = f[0], f1 = f[1], f2 = f[2], f3 = f[3], f4 = f[4];
  const uint64_t g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3], g4 = g[4];
  const uint64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
  // Products whose limb indexes add up to 5 or more wrap past 2^255 and take the factor 19: f1 *
  // g4 lands in r0 as 19 * f1 * g4.
  u128 r0 = (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 +
            (u128)f4 * g1_19;
  u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 +
            (u128)f4 * g2_19;
  u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 +
            (u128)f4 * g3_19;
  u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4_19;
  u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
  fe_reduce_wide(h, r0, r1, r2, r3, r4);
}

inline void fe_sq(sorv_fe h, const sorv_fe f) {
  const uint64_t f0 = f[0], f1 = f[1], f2 = f[2], f3 = f[3], f4 = f[4];
  const uint64_t f0_2 = 2 * f0, f1_2 = 2 * f1;
  const uint64_t f1_38 = 38 * f1, f2_38 = 38 * f2, f3_38 = 38 * f3;
  const uint64_t f3_19 = 19 * f3, f4_19 = 19 * f4;
  // Mirrored products are computed once and doubled. f1 * f4 occurs twice and also wraps, hence 2
  // * 19 = 38.
  u128 r0 = (u128)f0 * f0 + (u128)f1_38 * f4 + (u128)f2_38 * f3;
  u128 r1 = (u128)f0_2 * f1 + (u128)f2_38 * f4 + (u128)f3_19 * f3;
  u128 r2 = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)f3_38 * f4;
  u128 r3 = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4_19 * f4;
  u128 r4 = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
  fe_reduce_wide(h, r0, r1, r2, r3, r4);
}

// h = f^(2^n)
inline void fe_sqn(sorv_fe h, const sorv_fe f, int n) {
  // One squaring is done before the loop, so n must be at least 1.
  fe_sq(h, f);
  for (int i = 1; i < n; ++i) fe_sq(h, h);
}

// Leaves t = z^(2^250 - 1) and z11 = z^11, the common part of the two
// exponentiation chains below.
void fe_pow_2_250_1(sorv_fe t, sorv_fe z11, const sorv_fe z) {
  sorv_fe z2, z9, a, b;
  fe_sq(z2, z);         // 2
  fe_sqn(a, z2, 2);     // 8
  fe_mul(z9, a, z);     // 9
  fe_mul(z11, z9, z2);  // 11
  fe_sq(a, z11);        // 22
  // The notes give the exponent of z reached so far: 22 + 9 = 31 = 2^5 - 1. Squaring n times and
  // multiplying back then lengthens the run of one bits.
  fe_mul(a, a, z9);     // 2^5 - 1
  fe_sqn(b, a, 5);
  fe_mul(a, b, a);  // 2^10 - 1
  fe_sqn(b, a, 10);
  fe_mul(b, b, a);  // 2^20 - 1
  sorv_fe t20;
  fe_copy(t20, b);
  fe_sqn(b, b, 20);
  fe_mul(b, b, t20);  // 2^40 - 1
  fe_sqn(b, b, 10);
  fe_mul(a, b, a);  // 2^50 - 1
  fe_sqn(b, a, 50);
  fe_mul(b, b, a);  // 2^100 - 1
  sorv_fe t100;
  fe_copy(t100, b);
  fe_sqn(b, b, 100);
  fe_mul(b, b, t100);  // 2^200 - 1
  fe_sqn(b, b, 50);
  fe_mul(t, b, a);  // 2^250 - 1
}

// h = z^(p - 2) = 1/z
void fe_invert(sorv_fe h, const sorv_fe z) {
  sorv_fe t, z11;
  fe_pow_2_250_1(t, z11, z);
  fe_sqn(t, t, 5);     // 2^255 - 2^5
  // The exponent is (2^250 - 1) * 32 + 11 = 2^255 - 21 = p - 2. An input of zero gives zero, not
  // an error.
  fe_mul(h, t, z11);   // 2^255 - 21
}

// h = z^((p - 5) / 8) = z^(2^252 - 3)
void fe_pow22523(sorv_fe h, const sorv_fe z) {
  sorv_fe t, z11;
  fe_pow_2_250_1(t, z11, z);
  fe_sqn(t, t, 2);  // 2^252 - 4
  fe_mul(h, t, z);  // 2^252 - 3
}

void fe_frombytes(sorv_fe h, const uint8_t s[32]) {
  h[0] = load64_le(s) & kMask51;
  // Limb 1 starts at bit 51, which is byte 6 and shift 3; the other limbs start at bits 102, 153
  // and 204. Values from p upwards are not refused, so p itself decodes to a form of zero.
  h[1] = (load64_le(s + 6) >> 3) & kMask51;
  h[2] = (load64_le(s + 12) >> 6) & kMask51;
  h[3] = (load64_le(s + 19) >> 1) & kMask51;
  h[4] = (load64_le(s + 24) >> 12) & kMask51;  // bit 255 is dropped
}

// Canonical encoding: the unique representative below p.
void fe_tobytes(uint8_t s[32], const sorv_fe f) {
  sorv_fe t;
  fe_copy(t, f);
  fe_carry(t);
  // q = 1 exactly when t >= p, i.e. t + 19 reaches 2^255.
  uint64_t q = (t[0] + 19) >> 51;
  q = (t[1] + q) >> 51;
  q = (t[2] + q) >> 51;
  q = (t[3] + q) >> 51;
  q = (t[4] + q) >> 51;
  // Adding 19 and dropping bit 255 subtracts p. For t = p, q is 1, the sum is 2^255, and the last
  // mask leaves 0.
  t[0] += 19 * q;
  t[1] += t[0] >> 51;
  t[0] &= kMask51;
  t[2] += t[1] >> 51;
  t[1] &= kMask51;
  t[3] += t[2] >> 51;
  t[2] &= kMask51;
  t[4] += t[3] >> 51;
  t[3] &= kMask51;
  t[4] &= kMask51;
  // The 51 bits of limb 0 leave room for 13 bits of limb 1 in the first word; the remaining shifts
  // continue the same packing.
  store64_le(s, t[0] | (t[1] << 51));
  store64_le(s + 8, (t[1] >> 13) | (t[2] << 38));
  store64_le(s + 16, (t[2] >> 26) | (t[3] << 25));
  store64_le(s + 24, (t[3] >> 39) | (t[4] << 12));
}

int fe_isnegative(const sorv_fe f) {
  uint8_t s[32];
  // Parity means something only on the canonical form: p is odd, so adding it to a value would
  // flip the answer.
  fe_tobytes(s, f);
  return s[0] & 1;
}

int fe_isnonzero(const sorv_fe f) {
  uint8_t s[32];
  fe_tobytes(s, f);
  uint8_t acc = 0;
  for (int i = 0; i < 32; ++i) acc |= s[i];
  return acc != 0;
}

// f = g when b is 1, unchanged when b is 0, without a branch.
inline void fe_cmov(sorv_fe f, const sorv_fe g, uint64_t b) {
  // All ones for b = 1 and zero for b = 0; any other b would mix the two values.
  const uint64_t mask = 0 - b;
  for (int i = 0; i < 5; ++i) f[i] ^= mask & (f[i] ^ g[i]);
}

// Fully reduced limbs, as the tables hold them.
void fe_canonical(sorv_fe h, const sorv_fe f) {
  uint8_t s[32];
  fe_tobytes(s, f);
  fe_frombytes(h, s);
}

// ---- group ---------------------------------------------------------------

void ge_p2_0(sorv_ge_p2* h) {
  fe_0(h->X);
  fe_1(h->Y);
  fe_1(h->Z);
}

void ge_p3_0(sorv_ge_p3* h) {
  fe_0(h->X);
  fe_1(h->Y);
  fe_1(h->Z);
  fe_0(h->T);
}

// The neutral point (0, 1) in table form, which is what select_base yields for a digit of zero.
void ge_precomp_0(sorv_ge_precomp* h) {
  fe_1(h->yplusx);
  fe_1(h->yminusx);
  fe_0(h->xy2d);
}

// In the p1p1 form x = X/Z and y = Y/T, so this brings both over the denominator Z * T. Leaving
// out the product X * Y saves a multiplication when only a doubling follows.
inline void ge_p1p1_to_p2(sorv_ge_p2* r, const sorv_ge_p1p1* p) {
  fe_mul(r->X, p->X, p->T);
  fe_mul(r->Y, p->Y, p->Z);
  fe_mul(r->Z, p->Z, p->T);
}

inline void ge_p1p1_to_p3(sorv_ge_p3* r, const sorv_ge_p1p1* p) {
  fe_mul(r->X, p->X, p->T);
  fe_mul(r->Y, p->Y, p->Z);
  fe_mul(r->Z, p->Z, p->T);
  // The extra coordinate T = XY/Z, which the additions read and doublings do not.
  fe_mul(r->T, p->X, p->Y);
}

inline void ge_p3_to_p2(sorv_ge_p2* r, const sorv_ge_p3* p) {
  fe_copy(r->X, p->X);
  fe_copy(r->Y, p->Y);
  fe_copy(r->Z, p->Z);
}

inline void ge_p3_to_cached(sorv_ge_cached* r, const sorv_ge_p3* p) {
  fe_add(r->YplusX, p->Y, p->X);
  fe_sub(r->YminusX, p->Y, p->X);
  fe_copy(r->Z, p->Z);
  fe_mul(r->T2d, p->T, kD2);
}

// r = 2p
inline void ge_p2_dbl(sorv_ge_p1p1* r, const sorv_ge_p2* p) {
  sorv_fe t0;
  fe_sq(r->X, p->X);
  fe_sq(r->Z, p->Y);
  fe_sq(r->T, p->Z);
  fe_add(r->T, r->T, r->T);
  fe_add(r->Y, p->X, p->Y);
  fe_sq(t0, r->Y);
  // Needs Y^2 still in r->Z, so it must come before the next line overwrites that.
  fe_add(r->Y, r->Z, r->X);
  fe_sub(r->Z, r->Z, r->X);
  // (X + Y)^2 - (X^2 + Y^2) = 2XY.
  fe_sub(r->X, t0, r->Y);
  fe_sub(r->T, r->T, r->Z);
}

inline void ge_p3_dbl(sorv_ge_p1p1* r, const sorv_ge_p3* p) {
  sorv_ge_p2 q;
  ge_p3_to_p2(&q, p);
  ge_p2_dbl(r, &q);
}

// r = p + q
inline void ge_add(sorv_ge_p1p1* r, const sorv_ge_p3* p, const sorv_ge_cached* q) {
  // The formula also holds when p and q are equal or one is neutral, and
  // sorv_ed25519_compute_base_tables relies on that. The output fields double as scratch space, so
  // the order of the lines matters.
  sorv_fe t0;
  fe_add(r->X, p->Y, p->X);
  fe_sub(r->Y, p->Y, p->X);
  fe_mul(r->Z, r->X, q->YplusX);
  fe_mul(r->Y, r->Y, q->YminusX);
  fe_mul(r->T, q->T2d, p->T);
  fe_mul(r->X, p->Z, q->Z);
  fe_add(t0, r->X, r->X);
  fe_sub(r->X, r->Z, r->Y);
  fe_add(r->Y, r->Z, r->Y);
  fe_add(r->Z, t0, r->T);
  fe_sub(r->T, t0, r->T);
}

// r = p - q
inline void ge_sub(sorv_ge_p1p1* r, const sorv_ge_p3* p, const sorv_ge_cached* q) {
  sorv_fe t0;
  fe_add(r->X, p->Y, p->X);
  fe_sub(r->Y, p->Y, p->X);
  // Negating q swaps its Y + X and Y - X and flips the sign of T2d, which is why the last two
  // lines trade add and subtract compared with ge_add.
  fe_mul(r->Z, r->X, q->YminusX);
  fe_mul(r->Y, r->Y, q->YplusX);
  fe_mul(r->T, q->T2d, p->T);
  fe_mul(r->X, p->Z, q->Z);
  fe_add(t0, r->X, r->X);
  fe_sub(r->X, r->Z, r->Y);
  fe_add(r->Y, r->Z, r->Y);
  fe_sub(r->Z, t0, r->T);
  fe_add(r->T, t0, r->T);
}

// r = p + q for an affine q
inline void ge_madd(sorv_ge_p1p1* r, const sorv_ge_p3* p, const sorv_ge_precomp* q) {
  sorv_fe t0;
  fe_add(r->X, p->Y, p->X);
  fe_sub(r->Y, p->Y, p->X);
  fe_mul(r->Z, r->X, q->yplusx);
  fe_mul(r->Y, r->Y, q->yminusx);
  fe_mul(r->T, q->xy2d, p->T);
  // An affine q has Z = 1, so a doubling replaces the multiplication of the two Z values.
  fe_add(t0, p->Z, p->Z);
  fe_sub(r->X, r->Z, r->Y);
  fe_add(r->Y, r->Z, r->Y);
  fe_add(r->Z, t0, r->T);
  fe_sub(r->T, t0, r->T);
}

// r = p - q for an affine q
inline void ge_msub(sorv_ge_p1p1* r, const sorv_ge_p3* p, const sorv_ge_precomp* q) {
  sorv_fe t0;
  fe_add(r->X, p->Y, p->X);
  fe_sub(r->Y, p->Y, p->X);
  fe_mul(r->Z, r->X, q->yminusx);
  fe_mul(r->Y, r->Y, q->yplusx);
  fe_mul(r->T, q->xy2d, p->T);
  fe_add(t0, p->Z, p->Z);
  fe_sub(r->X, r->Z, r->Y);
  fe_add(r->Y, r->Z, r->Y);
  fe_sub(r->Z, t0, r->T);
  fe_add(r->T, t0, r->T);
}

// 1 when b == c, else 0, without a branch.
inline uint64_t ct_equal(uint8_t b, uint8_t c) {
  uint32_t x = static_cast<uint8_t>(b ^ c);
  // Only 0 wraps to 0xffffffff and so has its top bit set. Bytes 3 and 5 differ by 6, which
  // becomes 5 and gives 0.
  x -= 1;
  return x >> 31;
}

// 1 when b < 0, else 0.
inline uint64_t ct_negative(int8_t b) {
  return static_cast<uint64_t>(static_cast<int64_t>(b)) >> 63;
}

inline void ge_precomp_cmov(sorv_ge_precomp* t, const sorv_ge_precomp* u, uint64_t b) {
  fe_cmov(t->yplusx, u->yplusx, b);
  fe_cmov(t->yminusx, u->yminusx, b);
  fe_cmov(t->xy2d, u->xy2d, b);
}

// t = b * sorv_ed25519_base_table[pos][.] for b in [-8, 8]: every entry of the row is
// read whatever b is, and the sign is applied by a conditional move.
void select_base(sorv_ge_precomp* t, int pos, int8_t b) {
  const uint64_t bnegative = ct_negative(b);
  const int8_t bmask = static_cast<int8_t>(-static_cast<int>(bnegative));
  // For b = -3 the mask is -1 and this is -3 + 6 = 3; for b = 3 the mask is 0 and b stays.
  const uint8_t babs = static_cast<uint8_t>(b - 2 * (bmask & b));
  ge_precomp_0(t);
  // Entry j holds j + 1 times the row's point. A digit of 0 matches none and leaves the neutral
  // point.
  for (int j = 0; j < 8; ++j) ge_precomp_cmov(t, &sorv_ed25519_base_table[pos][j], ct_equal(babs, j + 1));
  sorv_ge_precomp minus_t;
  fe_copy(minus_t.yplusx, t->yminusx);
  fe_copy(minus_t.yminusx, t->yplusx);
  fe_neg(minus_t.xy2d, t->xy2d);
  ge_precomp_cmov(t, &minus_t, bnegative);
}

// Width-5 signed sliding window: digits are 0 or odd in [-15, 15].
void slide(int8_t r[256], const uint8_t a[32]) {
  for (int i = 0; i < 256; ++i) r[i] = 1 & (a[i >> 3] >> (i & 7));
  for (int i = 0; i < 256; ++i) {
    if (!r[i]) continue;
    for (int b = 1; b <= 6 && i + b < 256; ++b) {
      if (!r[i + b]) continue;
      // Five one bits, 31, show both cases: the first digit grows through 3 and 7 to 15, then 15 +
      // 16 is too large, so it becomes 15 - 16 = -1 and a one is carried to position 5, giving 32
      // - 1.
      const int shifted = r[i + b] * (1 << b);
      if (r[i] + shifted <= 15) {
        r[i] = static_cast<int8_t>(r[i] + shifted);
        r[i + b] = 0;
      } else if (r[i] - shifted >= -15) {
        r[i] = static_cast<int8_t>(r[i] - shifted);
        // Ripples the carry up to the first zero. Scalars below 2^253 leave room for it; past
        // position 255 it would be lost.
        for (int k = i + b; k < 256; ++k) {
          if (!r[k]) {
            r[k] = 1;
            break;
          }
          r[k] = 0;
        }
      } else {
        break;
      }
    }
  }
}

void p3_to_precomp(sorv_ge_precomp* out, const sorv_ge_p3* p) {
  sorv_fe recip, x, y, t;
  // Tables hold affine points, so each entry costs a full inversion.
  fe_invert(recip, p->Z);
  fe_mul(x, p->X, recip);
  fe_mul(y, p->Y, recip);
  fe_add(t, y, x);
  fe_canonical(out->yplusx, t);
  fe_sub(t, y, x);
  fe_canonical(out->yminusx, t);
  fe_mul(t, x, y);
  fe_mul(t, t, kD2);
  fe_canonical(out->xy2d, t);
}

}  // namespace

void sorv_ge_p3_tobytes(uint8_t s[32], const sorv_ge_p3* h) {
  sorv_fe recip, x, y;
  fe_invert(recip, h->Z);
  fe_mul(x, h->X, recip);
  fe_mul(y, h->Y, recip);
  fe_tobytes(s, y);
  // fe_tobytes leaves bit 255 clear, so the XOR simply stores the sign of x there.
  s[31] ^= static_cast<uint8_t>(fe_isnegative(x) << 7);
}

void sorv_ge_tobytes(uint8_t s[32], const sorv_ge_p2* h) {
  sorv_fe recip, x, y;
  fe_invert(recip, h->Z);
  fe_mul(x, h->X, recip);
  fe_mul(y, h->Y, recip);
  fe_tobytes(s, y);
  s[31] ^= static_cast<uint8_t>(fe_isnegative(x) << 7);
}

// Solves the curve equation for x from the encoded y, with x^2 = u / v. On -1 `h` is already
// partly written and must not be used.
int sorv_ge_frombytes_negate_vartime(sorv_ge_p3* h, const uint8_t s[32]) {
  sorv_fe u, v, v3, vxx, check;
  fe_frombytes(h->Y, s);
  fe_1(h->Z);
  fe_sq(u, h->Y);
  fe_mul(v, u, kD);
  fe_sub(u, u, h->Z);  // u = y^2 - 1
  fe_add(v, v, h->Z);  // v = d y^2 + 1

  fe_sq(v3, v);
  fe_mul(v3, v3, v);  // v^3
  fe_sq(h->X, v3);
  fe_mul(h->X, h->X, v);
  fe_mul(h->X, h->X, u);  // u v^7
  fe_pow22523(h->X, h->X);
  fe_mul(h->X, h->X, v3);
  fe_mul(h->X, h->X, u);  // x = u v^3 (u v^7)^((p-5)/8)

  fe_sq(vxx, h->X);
  fe_mul(vxx, vxx, v);
  fe_sub(check, vxx, u);
  // A candidate with v x^2 = u is a root. One with v x^2 = -u becomes a root when multiplied by
  // sqrt(-1). Otherwise no point has this y.
  if (fe_isnonzero(check)) {
    fe_add(check, vxx, u);
    if (fe_isnonzero(check)) return -1;
    fe_mul(h->X, h->X, kSqrtM1);
  }
  // Negating here yields -A; an x of zero stays zero whatever the sign bit.
  if (fe_isnegative(h->X) == (s[31] >> 7)) fe_neg(h->X, h->X);
  fe_mul(h->T, h->X, h->Y);
  return 0;
}

void sorv_ge_scalarmult_base(sorv_ge_p3* h, const uint8_t a[32]) {
  int8_t e[64];
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<int8_t>(a[i] & 15);
    e[2 * i + 1] = static_cast<int8_t>((a[i] >> 4) & 15);
  }
  // Recode into signed digits in [-8, 8].
  int8_t carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = static_cast<int8_t>(e[i] + carry);
    // A digit of 13 gives carry 1 and becomes -3, while 7 stays as it is.
    carry = static_cast<int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<int8_t>(e[i] - carry * 16);
  }
  // The last digit is not recoded, so a[31] must be at most 127: its high nibble is then at most
  // 7, and 8 with the carry, which is the largest digit select_base takes.
  e[63] = static_cast<int8_t>(e[63] + carry);

  sorv_ge_p1p1 r;
  sorv_ge_p2 s;
  sorv_ge_precomp t;
  ge_p3_0(h);
  // Digit 2k + 1 weighs 16 * 256^k. Adding the odd digits first and multiplying the sum by 16 lets
  // them share the 32 rows with the even digits.
  for (int i = 1; i < 64; i += 2) {
    select_base(&t, i / 2, e[i]);
    ge_madd(&r, h, &t);
    ge_p1p1_to_p3(h, &r);
  }
  // Four doublings multiply by 16. The middle results skip T; the last one needs it for the
  // additions that follow.
  ge_p3_dbl(&r, h);
  ge_p1p1_to_p2(&s, &r);
  ge_p2_dbl(&r, &s);
  ge_p1p1_to_p2(&s, &r);
  ge_p2_dbl(&r, &s);
  ge_p1p1_to_p2(&s, &r);
  ge_p2_dbl(&r, &s);
  ge_p1p1_to_p3(h, &r);
  for (int i = 0; i < 64; i += 2) {
    select_base(&t, i / 2, e[i]);
    ge_madd(&r, h, &t);
    ge_p1p1_to_p3(h, &r);
  }
  // The digits spell out the scalar and `t` reflects the last one, and both may be secret.
  mbedtls_platform_zeroize(e, sizeof e);
  mbedtls_platform_zeroize(&t, sizeof t);
}

// Computes r = a * A + b * B with one shared run of doublings. Branches and table indexes follow
// the digits, so neither scalar may be secret.
void sorv_ge_double_scalarmult_vartime(sorv_ge_p2* r, const uint8_t a[32], const sorv_ge_p3* A,
                                  const uint8_t b[32]) {
  int8_t aslide[256], bslide[256];
  sorv_ge_cached Ai[8];  // A, 3A, 5A, ..., 15A
  sorv_ge_p1p1 t;
  sorv_ge_p3 u, A2;

  slide(aslide, a);
  slide(bslide, b);

  ge_p3_to_cached(&Ai[0], A);
  ge_p3_dbl(&t, A);
  ge_p1p1_to_p3(&A2, &t);
  for (int i = 1; i < 8; ++i) {
    // Each step adds 2A to the previous odd multiple, so Ai[i] is (2i + 1) * A.
    ge_add(&t, &A2, &Ai[i - 1]);
    ge_p1p1_to_p3(&u, &t);
    ge_p3_to_cached(&Ai[i], &u);
  }

  ge_p2_0(r);
  // Leading zero digits are skipped; if both scalars are zero, r stays the neutral point.
  int i = 255;
  while (i >= 0 && !aslide[i] && !bslide[i]) --i;
  for (; i >= 0; --i) {
    ge_p2_dbl(&t, r);
    if (aslide[i] > 0) {
      ge_p1p1_to_p3(&u, &t);
      // Digits are odd, so halving gives the index: 7 / 2 = 3, and Ai[3] is 7A.
      ge_add(&t, &u, &Ai[aslide[i] / 2]);
    } else if (aslide[i] < 0) {
      ge_p1p1_to_p3(&u, &t);
      ge_sub(&t, &u, &Ai[(-aslide[i]) / 2]);
    }
    if (bslide[i] > 0) {
      ge_p1p1_to_p3(&u, &t);
      ge_madd(&t, &u, &sorv_ed25519_base_odd[bslide[i] / 2]);
    } else if (bslide[i] < 0) {
      ge_p1p1_to_p3(&u, &t);
      ge_msub(&t, &u, &sorv_ed25519_base_odd[(-bslide[i]) / 2]);
    }
    ge_p1p1_to_p2(r, &t);
  }
}

void sorv_ed25519_compute_base_tables(sorv_ge_precomp table[32][8], sorv_ge_precomp odd[8]) {
  sorv_ge_p3 base, row, p, neg;
  sorv_ge_p1p1 t;
  sorv_ge_cached c;
  // The decoder yields -B; negate back.
  sorv_ge_frombytes_negate_vartime(&neg, kBaseBytes);
  fe_neg(base.X, neg.X);
  fe_copy(base.Y, neg.Y);
  fe_copy(base.Z, neg.Z);
  fe_neg(base.T, neg.T);

  row = base;  // 256^i * B
  for (int i = 0; i < 32; ++i) {
    ge_p3_to_cached(&c, &row);
    p = row;
    for (int j = 0; j < 8; ++j) {
      p3_to_precomp(&table[i][j], &p);
      // In the first round p equals the row's point, so this addition is a doubling.
      ge_add(&t, &p, &c);
      ge_p1p1_to_p3(&p, &t);
    }
    // Eight doublings multiply by 256 and move on to the next row.
    for (int k = 0; k < 8; ++k) {
      ge_p3_dbl(&t, &row);
      ge_p1p1_to_p3(&row, &t);
    }
  }

  sorv_ge_p3 two_b;
  ge_p3_dbl(&t, &base);
  ge_p1p1_to_p3(&two_b, &t);
  ge_p3_to_cached(&c, &two_b);
  p = base;
  for (int j = 0; j < 8; ++j) {
    // odd[j] is (2j + 1) * B, matching the halved-digit index used in
    // sorv_ge_double_scalarmult_vartime.
    p3_to_precomp(&odd[j], &p);
    ge_add(&t, &p, &c);
    ge_p1p1_to_p3(&p, &t);
  }
}

