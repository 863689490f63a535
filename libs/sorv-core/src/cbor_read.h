// Small checked readers over tinycbor values, for input from apps, peers and
// files: a string is only handed out when its bytes lie wholly inside the
// buffer and it has a definite length; every reader returns false instead of
// reading past the end.
#pragma once

#include <cbor.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cbor_helpers.h"


inline bool sorv_rd_string_in_buffer(const CborValue* v) {
  CborValue next = *v;
  return cbor_value_is_length_known(v) && cbor_value_advance(&next) == CborNoError;
}

inline const uint8_t* sorv_rd_string_data(const CborValue* v, size_t* n) {
  if (cbor_value_get_string_length(v, n) != CborNoError) return nullptr;
  const uint8_t* head = cbor_value_get_next_byte(v);
  switch (head[0] & 0x1f) {
    case 24: return head + 2;
    case 25: return head + 3;
    case 26: return head + 5;
    case 27: return head + 9;
    default: return head + 1;
  }
}

inline bool sorv_rd_bytes(const CborValue* v, const uint8_t** p, size_t* n) {
  if (!cbor_value_is_byte_string(v) || !sorv_rd_string_in_buffer(v)) return false;
  *p = sorv_rd_string_data(v, n);
  return *p != nullptr;
}

inline bool sorv_rd_text(const CborValue* v, const char** p, size_t* n) {
  if (!cbor_value_is_text_string(v) || !sorv_rd_string_in_buffer(v)) return false;
  *p = reinterpret_cast<const char*>(sorv_rd_string_data(v, n));
  return *p != nullptr;
}

// A byte string of exactly n bytes, copied.
inline bool sorv_rd_bytes_n(const CborValue* v, uint8_t* out, size_t n) {
  const uint8_t* p;
  size_t len;
  if (!sorv_rd_bytes(v, &p, &len) || len != n) return false;
  memcpy(out, p, n);
  return true;
}

// Text of at most cap-1 bytes, copied with a NUL; false (and empty) otherwise.
inline bool sorv_rd_text_copy(const CborValue* v, char* out, size_t cap) {
  const char* p;
  size_t len;
  out[0] = '\0';
  if (!sorv_rd_text(v, &p, &len) || len >= cap) return false;
  memcpy(out, p, len);
  out[len] = '\0';
  return true;
}

// Looks several keys up in one walk over a map: out[i] becomes the value of
// the first key equal to keys[i] and bit i of the result is set. A key that
// is not there, or that follows a malformed entry, is not found; a value of
// an unknown type is not found either. Text keys of definite length are
// compared in place, which is most of the walk's cost saved against asking
// the parser library once per key.
inline uint32_t sorv_rd_find_many(const CborValue* map, const char* const* keys, int nkeys, CborValue* out) {
  uint32_t found = 0, seen = 0;
  CborValue it;
  if (nkeys <= 0 || nkeys > 32 || !cbor_value_is_map(map) || cbor_value_enter_container(map, &it) != CborNoError)
    return 0;
  const uint32_t all = nkeys == 32 ? 0xFFFFFFFFu : (1u << nkeys) - 1;
  while (!cbor_value_at_end(&it) && seen != all) {
    // A tag on a key is looked through, as the library's lookup does.
    if (cbor_value_skip_tag(&it) != CborNoError) break;
    const uint8_t* kp = nullptr;
    size_t kn = 0;
    bool text = cbor_value_is_text_string(&it);
    CborValue key = it;
    if (text && cbor_value_is_length_known(&it)) kp = sorv_rd_string_data(&it, &kn);
    if (cbor_value_advance(&it) != CborNoError || cbor_value_at_end(&it)) break;
    // `it` is at the value now; a definite key's bytes were inside the buffer
    // since the parser could step over them.
    int match = -1;
    for (int i = 0; i < nkeys && match < 0 && text; i++) {
      if (seen & (1u << i)) continue;
      bool eq = false;
      if (kp)
        eq = kn == strlen(keys[i]) && memcmp(kp, keys[i], kn) == 0;
      else if (cbor_value_text_string_equals(&key, keys[i], &eq) != CborNoError)
        return found;
      if (eq) match = i;
    }
    if (match >= 0) {
      seen |= 1u << match;  // the first key decides, as a lookup of it alone would
      if (cbor_value_get_type(&it) != CborInvalidType) {
        out[match] = it;
        found |= 1u << match;
      }
    }
    // Stepping over a tag alone would land on the tagged item and take it
    // for the next key.
    if (cbor_value_skip_tag(&it) != CborNoError || cbor_value_advance(&it) != CborNoError) break;
  }
  return found;
}

inline bool sorv_rd_find(const CborValue* map, const char* key, CborValue* out) { return sorv_rd_find_many(map, &key, 1, out) == 1; }

// The head at buf[*pos]: major type, argument (a length or count) and
// whether it opens an indefinite-length item; false when it does not fit.
inline bool sorv_rd_read_head(const uint8_t* buf, size_t len, size_t* pos, uint8_t* major, uint64_t* arg, bool* indefinite) {
  if (*pos >= len) return false;
  const uint8_t h = buf[(*pos)++];
  const uint8_t info = h & 0x1f;
  *major = h >> 5;
  *indefinite = info == 31;
  *arg = info;
  if (info < 24 || info == 31) return true;
  if (info > 27) return false;
  const size_t n = size_t{1} << (info - 24);
  if (len - *pos < n) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = v << 8 | buf[*pos + i];
  *pos += n;
  *arg = v;
  return true;
}

// Whether the key item in buf[pos, end), already measured whole, is a text
// equal to `key`; tags before it are looked through.
inline bool sorv_rd_key_equals(const uint8_t* buf, size_t end, size_t pos, const char* key) {
  uint8_t major;
  uint64_t arg;
  bool indefinite;
  do {
    if (!sorv_rd_read_head(buf, end, &pos, &major, &arg, &indefinite)) return false;
  } while (major == 6);
  if (major != 3) return false;
  const size_t klen = strlen(key);
  if (!indefinite) return arg == klen && memcmp(buf + pos, key, klen) == 0;
  size_t off = 0;
  while (pos < end && buf[pos] != 0xFF) {
    if (!sorv_rd_read_head(buf, end, &pos, &major, &arg, &indefinite) || arg > klen - off) return false;
    if (memcmp(buf + pos, key + off, static_cast<size_t>(arg)) != 0) return false;
    off += static_cast<size_t>(arg);
    pos += static_cast<size_t>(arg);
  }
  return off == klen;
}

// find_many over a whole buffer whose root is a map, stepping over keys and
// values with the hand-written item measure instead of the parser library
// (a request's payload is walked over once, not once per lookup). out[i]
// lives on parsers[i], which must outlive it; ends[i], when given, is the
// byte after the value, or null when the value is malformed.
inline uint32_t sorv_rd_find_many_in(const uint8_t* buf, size_t len, const char* const* keys, int nkeys, CborParser* parsers,
                             CborValue* out, const uint8_t** ends) {
  if (!buf || len == 0 || nkeys <= 0 || nkeys > 32) return 0;
  size_t pos = 0;
  uint8_t major;
  uint64_t count;
  bool indefinite;
  if (!sorv_rd_read_head(buf, len, &pos, &major, &count, &indefinite) || major != 5) return 0;
  const uint32_t all = nkeys == 32 ? 0xFFFFFFFFu : (1u << nkeys) - 1;
  uint32_t found = 0, seen = 0;
  for (uint64_t entry = 0; seen != all; entry++) {
    if (indefinite ? pos >= len || buf[pos] == 0xFF : entry == count) break;
    const size_t klen = sorv_cbor_encoded_length(buf + pos, len - pos);
    if (klen == 0) break;
    const size_t key_at = pos;
    pos += klen;
    if (pos >= len || buf[pos] == 0xFF) break;  // a key without its value
    int match = -1;
    for (int i = 0; i < nkeys && match < 0; i++)
      if (!(seen & (1u << i)) && sorv_rd_key_equals(buf, pos, key_at, keys[i])) match = i;
    const size_t vlen = sorv_cbor_encoded_length(buf + pos, len - pos);
    if (match >= 0) {
      seen |= 1u << match;  // the first key decides, as a lookup of it alone would
      if (cbor_parser_init(buf + pos, len - pos, 0, &parsers[match], &out[match]) == CborNoError &&
          cbor_value_get_type(&out[match]) != CborInvalidType) {
        found |= 1u << match;
        if (ends) ends[match] = vlen ? buf + pos + vlen : nullptr;
      }
    }
    if (vlen == 0) break;
    pos += vlen;
  }
  return found;
}

inline bool sorv_rd_integer(const CborValue* v, int64_t* out) {
  return cbor_value_is_integer(v) && cbor_value_get_int64_checked(v, out) == CborNoError;
}

inline bool sorv_rd_uinteger(const CborValue* v, uint64_t* out) {
  return cbor_value_is_unsigned_integer(v) && cbor_value_get_uint64(v, out) == CborNoError;
}

inline bool sorv_rd_boolean(const CborValue* v, bool* out) {
  return cbor_value_is_boolean(v) && cbor_value_get_boolean(v, out) == CborNoError;
}

inline bool sorv_rd_enter(const CborValue* container, CborValue* it) {
  return cbor_value_is_container(container) && cbor_value_enter_container(container, it) == CborNoError;
}

inline bool sorv_rd_next(CborValue* it) { return cbor_value_advance(it) == CborNoError; }
inline bool sorv_rd_at_end(const CborValue* it) { return cbor_value_at_end(it); }

// The encoded bytes of a value inside its buffer.
inline const uint8_t* sorv_rd_encoded(const CborValue* v, size_t* n) {
  CborValue nx = *v;
  const uint8_t* start = cbor_value_get_next_byte(v);
  if (cbor_value_advance(&nx) != CborNoError) return nullptr;
  *n = static_cast<size_t>(cbor_value_get_next_byte(&nx) - start);
  return start;
}

// Root value of a whole buffer that must be a map or an array.
inline bool sorv_rd_root(CborParser* p, CborValue* v, const uint8_t* buf, size_t len) {
  if (!buf || len == 0) return false;
  if (cbor_parser_init(buf, len, 0, p, v) != CborNoError) return false;
  return cbor_value_is_map(v) || cbor_value_is_array(v);
}

