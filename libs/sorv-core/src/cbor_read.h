// Small checked readers over tinycbor values, for input from apps, peers and
// files: a string is only handed out when its bytes lie wholly inside the
// buffer and it has a definite length; every reader returns false instead of
// reading past the end.
#pragma once

#include <cbor.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sorv::rd {

inline bool string_in_buffer(const CborValue* v) {
  CborValue next = *v;
  return cbor_value_is_length_known(v) && cbor_value_advance(&next) == CborNoError;
}

inline const uint8_t* string_data(const CborValue* v, size_t* n) {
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

inline bool bytes(const CborValue* v, const uint8_t** p, size_t* n) {
  if (!cbor_value_is_byte_string(v) || !string_in_buffer(v)) return false;
  *p = string_data(v, n);
  return *p != nullptr;
}

inline bool text(const CborValue* v, const char** p, size_t* n) {
  if (!cbor_value_is_text_string(v) || !string_in_buffer(v)) return false;
  *p = reinterpret_cast<const char*>(string_data(v, n));
  return *p != nullptr;
}

// A byte string of exactly n bytes, copied.
inline bool bytes_n(const CborValue* v, uint8_t* out, size_t n) {
  const uint8_t* p;
  size_t len;
  if (!bytes(v, &p, &len) || len != n) return false;
  memcpy(out, p, n);
  return true;
}

// Text of at most cap-1 bytes, copied with a NUL; false (and empty) otherwise.
inline bool text_copy(const CborValue* v, char* out, size_t cap) {
  const char* p;
  size_t len;
  out[0] = '\0';
  if (!text(v, &p, &len) || len >= cap) return false;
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
inline uint32_t find_many(const CborValue* map, const char* const* keys, int nkeys, CborValue* out) {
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
    if (text && cbor_value_is_length_known(&it)) kp = string_data(&it, &kn);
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

inline bool find(const CborValue* map, const char* key, CborValue* out) { return find_many(map, &key, 1, out) == 1; }

inline bool integer(const CborValue* v, int64_t* out) {
  return cbor_value_is_integer(v) && cbor_value_get_int64_checked(v, out) == CborNoError;
}

inline bool uinteger(const CborValue* v, uint64_t* out) {
  return cbor_value_is_unsigned_integer(v) && cbor_value_get_uint64(v, out) == CborNoError;
}

inline bool boolean(const CborValue* v, bool* out) {
  return cbor_value_is_boolean(v) && cbor_value_get_boolean(v, out) == CborNoError;
}

inline bool enter(const CborValue* container, CborValue* it) {
  return cbor_value_is_container(container) && cbor_value_enter_container(container, it) == CborNoError;
}

inline bool next(CborValue* it) { return cbor_value_advance(it) == CborNoError; }
inline bool at_end(const CborValue* it) { return cbor_value_at_end(it); }

// The encoded bytes of a value inside its buffer.
inline const uint8_t* encoded(const CborValue* v, size_t* n) {
  CborValue nx = *v;
  const uint8_t* start = cbor_value_get_next_byte(v);
  if (cbor_value_advance(&nx) != CborNoError) return nullptr;
  *n = static_cast<size_t>(cbor_value_get_next_byte(&nx) - start);
  return start;
}

// Root value of a whole buffer that must be a map or an array.
inline bool root(CborParser* p, CborValue* v, const uint8_t* buf, size_t len) {
  if (!buf || len == 0) return false;
  if (cbor_parser_init(buf, len, 0, p, v) != CborNoError) return false;
  return cbor_value_is_map(v) || cbor_value_is_array(v);
}

}  // namespace sorv::rd
