// The canonical encoder as it was before it learned to order keys before
// encoding values and to hash as it writes. Tests compare the encoder of
// today against it on generated documents: the bytes (and so every stored
// hash) must stay exactly these.
#pragma once

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "base/cbor.hpp"

namespace cbor_reference {

using base::Bytes;
using cbor::CborValue;

namespace detail {

inline void put_head(Bytes& out, uint8_t major, uint64_t arg) {
  uint8_t mt = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    out.push_back(mt | static_cast<uint8_t>(arg));
    return;
  }
  uint8_t head[9];
  size_t n;
  if (arg <= 0xff) {
    head[0] = mt | 24;
    n = 1;
  } else if (arg <= 0xffff) {
    head[0] = mt | 25;
    n = 2;
  } else if (arg <= 0xffffffffULL) {
    head[0] = mt | 26;
    n = 4;
  } else {
    head[0] = mt | 27;
    n = 8;
  }
  for (size_t i = 0; i < n; ++i) head[1 + i] = static_cast<uint8_t>(arg >> (8 * (n - 1 - i)));
  out.insert(out.end(), head, head + 1 + n);
}

// Narrowing is decided on the bits, never by the FPU: a float is written in
// the narrowest width from which widening gives back all 64 bits.
inline bool double_to_half(uint64_t bits, uint16_t& half) {
  uint64_t sign = bits >> 63;
  int exp = static_cast<int>((bits >> 52) & 0x7ff);
  uint64_t mant = bits & 0xfffffffffffffULL;
  uint16_t s = static_cast<uint16_t>(sign << 15);
  if (exp == 0x7ff) {  // infinity or NaN
    if (mant & ((1ULL << 42) - 1)) return false;
    half = static_cast<uint16_t>(s | 0x7c00 | (mant >> 42));
    return true;
  }
  if (exp == 0) {  // zero or double subnormal (far below half's range)
    if (mant != 0) return false;
    half = s;
    return true;
  }
  int e = exp - 1023;
  if (e >= -14 && e <= 15) {
    if (mant & ((1ULL << 42) - 1)) return false;
    half = static_cast<uint16_t>(s | ((e + 15) << 10) | (mant >> 42));
    return true;
  }
  if (e >= -24 && e < -14) {
    uint64_t sig = mant | (1ULL << 52);
    int shift = 28 - e;  // 42..52
    if (sig & ((1ULL << shift) - 1)) return false;
    half = static_cast<uint16_t>(s | (sig >> shift));
    return true;
  }
  return false;
}

inline bool double_to_single(uint64_t bits, uint32_t& single) {
  uint64_t sign = bits >> 63;
  int exp = static_cast<int>((bits >> 52) & 0x7ff);
  uint64_t mant = bits & 0xfffffffffffffULL;
  uint32_t s = static_cast<uint32_t>(sign << 31);
  if (exp == 0x7ff) {
    if (mant & ((1ULL << 29) - 1)) return false;
    single = s | 0x7f800000u | static_cast<uint32_t>(mant >> 29);
    return true;
  }
  if (exp == 0) {
    if (mant != 0) return false;
    single = s;
    return true;
  }
  int e = exp - 1023;
  if (e >= -126 && e <= 127) {
    if (mant & ((1ULL << 29) - 1)) return false;
    single = s | (static_cast<uint32_t>(e + 127) << 23) | static_cast<uint32_t>(mant >> 29);
    return true;
  }
  if (e >= -149 && e < -126) {
    uint64_t sig = mant | (1ULL << 52);
    int shift = -97 - e;  // 30..52
    if (sig & ((1ULL << shift) - 1)) return false;
    single = s | static_cast<uint32_t>(sig >> shift);
    return true;
  }
  return false;
}

inline void put_float(Bytes& out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  uint16_t h;
  uint32_t f;
  if (double_to_half(bits, h)) {
    out.push_back(0xf9);
    out.push_back(static_cast<uint8_t>(h >> 8));
    out.push_back(static_cast<uint8_t>(h));
  } else if (double_to_single(bits, f)) {
    out.push_back(0xfa);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(f >> s));
  } else {
    out.push_back(0xfb);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(bits >> s));
  }
}

template <bool Canonical>
inline void encode_into(const CborValue& v, Bytes& out);

// Entry order for the canonical form: by the canonical bytes of each key,
// each key encoded once per map, stable for duplicates.
inline std::vector<size_t> canonical_order(const CborValue::Map& m, std::vector<Bytes>& keys) {
  keys.resize(m.size());
  for (size_t i = 0; i < m.size(); ++i) encode_into<true>(m[i].first, keys[i]);
  std::vector<size_t> idx(m.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    return std::lexicographical_compare(keys[a].begin(), keys[a].end(), keys[b].begin(), keys[b].end());
  });
  return idx;
}

// Writes a map's entries in canonical order straight into `out`: each entry
// is encoded where it lands, and only a map whose keys were not already in
// order is rearranged afterwards, through one copy of its own bytes. Keys
// compare by the bytes just written, so no key is encoded twice.
inline void encode_canonical_entries(const CborValue::Map& m, Bytes& out) {
  struct Segment {
    size_t start, key_len, end;
  };
  const size_t base = out.size();
  // Documents are maps of a handful of entries: keep their segments on the
  // stack and only spill larger maps to the heap.
  constexpr size_t kInline = 16;
  Segment inline_segs[kInline];
  std::vector<Segment> heap_segs;
  Segment* segs = inline_segs;
  if (m.size() > kInline) {
    heap_segs.resize(m.size());
    segs = heap_segs.data();
  }
  size_t count = 0;
  bool sorted = true;
  // Keys are a few bytes long: a plain loop beats a library compare here.
  auto key_less = [&](const Segment& a, const Segment& b) {
    const uint8_t* pa = out.data() + a.start;
    const uint8_t* pb = out.data() + b.start;
    size_t n = a.key_len < b.key_len ? a.key_len : b.key_len;
    for (size_t i = 0; i < n; ++i)
      if (pa[i] != pb[i]) return pa[i] < pb[i];
    return a.key_len < b.key_len;
  };
  for (const auto& [k, e] : m) {
    Segment s{out.size(), 0, 0};
    encode_into<true>(k, out);
    s.key_len = out.size() - s.start;
    encode_into<true>(e, out);
    s.end = out.size();
    if (count > 0 && key_less(s, segs[count - 1])) sorted = false;
    segs[count++] = s;
  }
  if (sorted) return;
  if (count <= kInline) {
    // Stable insertion sort: small maps, no scratch allocation.
    for (size_t i = 1; i < count; ++i) {
      Segment cur = segs[i];
      size_t j = i;
      while (j > 0 && key_less(cur, segs[j - 1])) {
        segs[j] = segs[j - 1];
        --j;
      }
      segs[j] = cur;
    }
  } else {
    std::stable_sort(segs, segs + count, key_less);
  }
  // Nested maps are finished by now, so one scratch buffer per thread serves
  // every level without being overwritten while in use.
  thread_local Bytes scratch;
  scratch.assign(out.begin() + base, out.end());
  size_t at = base;
  for (size_t i = 0; i < count; ++i) {
    const Segment& s = segs[i];
    std::copy(scratch.begin() + (s.start - base), scratch.begin() + (s.end - base), out.begin() + at);
    at += s.end - s.start;
  }
  if (scratch.capacity() > (1u << 20)) Bytes().swap(scratch);
}

template <bool Canonical>
inline void encode_into(const CborValue& v, Bytes& out) {
  switch (v.kind()) {
    case CborValue::Kind::Integer: {
      const auto* i = v.as_integer();
      put_head(out, i->negative ? 1 : 0, i->arg);
      break;
    }
    case CborValue::Kind::Bytes: {
      const auto& b = *v.as_bytes();
      put_head(out, 2, b.size());
      out.insert(out.end(), b.begin(), b.end());
      break;
    }
    case CborValue::Kind::Text: {
      const auto& t = *v.as_text();
      put_head(out, 3, t.size());
      out.insert(out.end(), t.begin(), t.end());
      break;
    }
    case CborValue::Kind::Float:
      put_float(out, *v.as_float());
      break;
    case CborValue::Kind::Bool:
      out.push_back(*v.as_bool() ? 0xf5 : 0xf4);
      break;
    case CborValue::Kind::Null:
      out.push_back(0xf6);
      break;
    case CborValue::Kind::Tag:
      put_head(out, 6, v.as_tag()->tag);
      encode_into<Canonical>(*v.as_tag()->value, out);
      break;
    case CborValue::Kind::Array: {
      const auto& a = *v.as_array();
      put_head(out, 4, a.size());
      for (const auto& e : a) encode_into<Canonical>(e, out);
      break;
    }
    case CborValue::Kind::Map: {
      const auto& m = *v.as_map();
      put_head(out, 5, m.size());
      if constexpr (Canonical) {
        encode_canonical_entries(m, out);
      } else {
        for (const auto& [k, e] : m) {
          encode_into<false>(k, out);
          encode_into<false>(e, out);
        }
      }
      break;
    }
  }
}

}  // namespace detail

// The canonical bytes of `v` as the old encoder wrote them.
inline Bytes to_canonical_vec(const CborValue& v) {
  Bytes out;
  detail::encode_into<true>(v, out);
  return out;
}

}  // namespace cbor_reference
