// CBOR writer and path reader over tinycbor.
//
// The writer keeps a stack of open containers over a caller-owned buffer and
// never allocates. Its error flag is sticky: after the first failure (buffer
// too small, too deep, a call in the wrong place) every call returns -1 and
// sorv_cbor_writer_finish returns 0, so callers write a whole document and test
// only the final length. Containers are always indefinite-length.
//
// The reader checks that a buffer's root is a map or an array and finds
// values by a dotted path of map keys and array indexes ("hosts.0.name").
// Values point into the caller's buffer, which must outlive them. The value
// helpers carry the prefix sorv_ in front of tinycbor's naming, so a name
// tinycbor already uses never means two things.
#pragma once

#include <cbor.h>

#include <cstddef>
#include <cstdint>

constexpr int SORV_CBOR_WRITER_MAX_LEVELS = 16;

struct sorv_cbor_writer {
  CborEncoder root;
  CborEncoder stack[SORV_CBOR_WRITER_MAX_LEVELS];
  bool is_array[SORV_CBOR_WRITER_MAX_LEVELS];
  int level;  // -1 while no root container is open
  uint8_t* buf;
  size_t size;
  size_t pos;
  int error;  // 0 or -1, sticky
};

int sorv_cbor_writer_init_map(sorv_cbor_writer* w, uint8_t* buf, size_t size);
// The same with an array at the root (list answers).
int sorv_cbor_writer_init_array(sorv_cbor_writer* w, uint8_t* buf, size_t size);
int sorv_cbor_writer_init(sorv_cbor_writer* w, uint8_t* buf, size_t size);
int sorv_cbor_writer_root_map(sorv_cbor_writer* w);
int sorv_cbor_writer_root_array(sorv_cbor_writer* w);
int sorv_cbor_writer_root_text(sorv_cbor_writer* w, const char* text);
int sorv_cbor_writer_root_bool(sorv_cbor_writer* w, int value);
int sorv_cbor_writer_root_null(sorv_cbor_writer* w);
int sorv_cbor_writer_put_text(sorv_cbor_writer* w, const char* key, const char* text);
int sorv_cbor_writer_put_text_n(sorv_cbor_writer* w, const char* key, const char* text, size_t len);
int sorv_cbor_writer_put_bytes(sorv_cbor_writer* w, const char* key, const uint8_t* data, size_t len);
int sorv_cbor_writer_put_int(sorv_cbor_writer* w, const char* key, int32_t value);
int sorv_cbor_writer_put_uint64(sorv_cbor_writer* w, const char* key, uint64_t value);
int sorv_cbor_writer_put_bool(sorv_cbor_writer* w, const char* key, int value);
int sorv_cbor_writer_put_raw(sorv_cbor_writer* w, const char* key, const uint8_t* encoded, size_t len);
int sorv_cbor_writer_begin_map(sorv_cbor_writer* w, const char* key);
int sorv_cbor_writer_begin_array(sorv_cbor_writer* w, const char* key);
int sorv_cbor_writer_begin_map_item(sorv_cbor_writer* w);
int sorv_cbor_writer_add_text(sorv_cbor_writer* w, const char* text);
int sorv_cbor_writer_add_bytes(sorv_cbor_writer* w, const uint8_t* data, size_t len);
int sorv_cbor_writer_add_raw(sorv_cbor_writer* w, const uint8_t* encoded, size_t len);
int sorv_cbor_writer_end(sorv_cbor_writer* w);
size_t sorv_cbor_writer_finish(sorv_cbor_writer* w);
uint8_t* sorv_cbor_writer_buffer(sorv_cbor_writer* w);

struct sorv_cbor_reader {
  CborParser parser;
  CborValue root;
  int error;
};

int sorv_cbor_reader_init(sorv_cbor_reader* r, const uint8_t* buf, size_t len);
int sorv_cbor_reader_find(sorv_cbor_reader* r, const uint8_t* buf, size_t len, const char* path, CborValue* out);
int sorv_cbor_reader_array_item(sorv_cbor_reader* r, const uint8_t* buf, size_t len, int index, CborValue* out);

// Length of the first complete, well-formed CBOR item at the start of the
// buffer; 0 when there is none.
size_t sorv_cbor_encoded_length(const uint8_t* buf, size_t len);

// The head of a byte string of `len` bytes in its shortest form, as the
// writer encodes it; returns its size (1 to 9). With the string's bytes after
// it, it is the whole item, so a large string can be sent from where it lies.
size_t sorv_cbor_byte_string_head(uint64_t len, uint8_t out[9]);

// tinycbor type codes: 0x00 integer, 0x40 bytes, 0x60 text, 0x80 array,
// 0xA0 map, 0xF5 boolean, 0xF6 null, 0xFF invalid.
int sorv_cbor_value_type(const CborValue* v);
int sorv_cbor_value_copy_text(const CborValue* v, char* buf, size_t size, size_t* out_len);
int sorv_cbor_value_copy_bytes(const CborValue* v, uint8_t* buf, size_t size, size_t* out_len);
int sorv_cbor_value_get_int(const CborValue* v, int32_t* out);
int sorv_cbor_value_get_int64(const CborValue* v, int64_t* out);
int sorv_cbor_value_get_bool(const CborValue* v, bool* out);
int sorv_cbor_value_enter_array(const CborValue* v, CborValue* it);
int sorv_cbor_value_advance(CborValue* it);
bool sorv_cbor_value_at_end(const CborValue* it);
int sorv_cbor_value_map_find(const CborValue* v, const char* key, CborValue* out);
int sorv_cbor_value_get_bytes_length(const CborValue* v, size_t* out_len);
const uint8_t* sorv_cbor_value_bytes_ptr(const CborValue* v, size_t* out_len);
// Text contents inside the caller's buffer (definite-length only).
const char* sorv_cbor_value_text_ptr(const CborValue* v, size_t* out_len);
// The encoded bytes of one value (head and contents) inside the caller's
// buffer: pointer and length; null when it is not well-formed.
const uint8_t* sorv_cbor_value_encoded(const CborValue* v, size_t* out_len);

// Writes a 32-byte id under a key (uids, signer ids, host ids, ssids).
inline void sorv_api_put_id(sorv_cbor_writer* w, const char* key, const uint8_t id[32]) { sorv_cbor_writer_put_bytes(w, key, id, 32); }
