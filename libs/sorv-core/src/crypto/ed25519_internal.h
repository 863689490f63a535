// Curve arithmetic behind ed25519.h, shared by its source files and the
// tests. Nothing outside the Ed25519 sources and their tests includes this.
//
// Field elements of GF(2^255 - 19) are five unsigned limbs of radix 2^51.
// Every routine leaves its output weakly reduced (each limb below
// 2^51 + 2^13) and accepts such inputs, so outputs chain without extra
// carries. Points are on the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2
// in the usual representations: projective (p2), extended (p3), completed
// (p1p1), affine precomputed (y+x, y-x, 2dxy) and cached (Y+X, Y-X, Z, 2dT).
#pragma once

#include <cstddef>
#include <cstdint>


typedef uint64_t sorv_fe[5];

struct sorv_ge_p2 {
  sorv_fe X, Y, Z;
};
struct sorv_ge_p3 {
  sorv_fe X, Y, Z, T;
};
struct sorv_ge_p1p1 {
  sorv_fe X, Y, Z, T;
};
struct sorv_ge_precomp {
  sorv_fe yplusx, yminusx, xy2d;
};
struct sorv_ge_cached {
  sorv_fe YplusX, YminusX, Z, T2d;
};

// sorv_ed25519_base_table[i][j] = (j + 1) * 256^i * B; sorv_ed25519_base_odd[j] = (2j + 1) * B.
// Limbs are fully reduced. Made by sorv_ed25519_compute_base_tables.
extern const sorv_ge_precomp sorv_ed25519_base_table[32][8];
extern const sorv_ge_precomp sorv_ed25519_base_odd[8];

// h = a * B in constant time (no branch or table index depends on a).
// Requires a[31] <= 127.
void sorv_ge_scalarmult_base(sorv_ge_p3* h, const uint8_t a[32]);

// r = a * A + b * B, variable time (public inputs only). Scalars may be any
// 256-bit value whose top bit is clear.
void sorv_ge_double_scalarmult_vartime(sorv_ge_p2* r, const uint8_t a[32], const sorv_ge_p3* A,
                                  const uint8_t b[32]);

// Decodes s as a point and negates it. A y of p or more and an x of zero
// with the sign bit set decode like their reduced forms. -1 when s is not
// on the curve.
int sorv_ge_frombytes_negate_vartime(sorv_ge_p3* h, const uint8_t s[32]);

void sorv_ge_p3_tobytes(uint8_t s[32], const sorv_ge_p3* h);
void sorv_ge_tobytes(uint8_t s[32], const sorv_ge_p2* h);

// Recomputes the two base tables from the base point.
void sorv_ed25519_compute_base_tables(sorv_ge_precomp table[32][8], sorv_ge_precomp odd[8]);

// out = in mod L for a 512-bit little-endian in.
void sorv_sc_reduce(uint8_t out[32], const uint8_t in[64]);
// s = (a * b + c) mod L; a and c below L, b any value below 2^255.
// Constant time.
void sorv_sc_muladd(uint8_t s[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]);

