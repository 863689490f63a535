#include "cbor_helpers.h"

#include <cstdlib>
#include <cstring>

// ---- writer ---------------------------------------------------------------

namespace {

// tinycbor calls this for every encoded piece; keeping the buffer ourselves
// lets raw, already-encoded items be appended as they are.
CborError append_bytes(void* token, const void* data, size_t len, CborEncoderAppendType) {
  auto* w = static_cast<sorv_cbor_writer*>(token);
  if (len > w->size - w->pos) return CborErrorOutOfMemory;
  if (len) memcpy(w->buf + w->pos, data, len);
  w->pos += len;
  return CborNoError;
}

int fail(sorv_cbor_writer* w) {
  w->error = -1;
  return -1;
}

int check(sorv_cbor_writer* w, CborError err) { return err == CborNoError ? 0 : fail(w); }

// The open container, or null when none (a call that needs one fails).
CborEncoder* current(sorv_cbor_writer* w) {
  if (w->error || w->level < 0) return nullptr;
  return &w->stack[w->level];
}

int put_key(sorv_cbor_writer* w, CborEncoder* enc, const char* key) {
  if (!key) return fail(w);
  return check(w, cbor_encode_text_string(enc, key, strlen(key)));
}

void reset(sorv_cbor_writer* w, uint8_t* buf, size_t size) {
  memset(w, 0, sizeof *w);
  w->buf = buf;
  w->size = buf ? size : 0;
  w->level = -1;
  cbor_encoder_init_writer(&w->root, append_bytes, w);
}

int open_root(sorv_cbor_writer* w, bool array) {
  if (w->error || w->level != -1) return -1;
  CborError err = array ? cbor_encoder_create_array(&w->root, &w->stack[0], CborIndefiniteLength)
                        : cbor_encoder_create_map(&w->root, &w->stack[0], CborIndefiniteLength);
  if (err != CborNoError) return fail(w);
  w->level = 0;
  w->is_array[0] = array;
  return 0;
}

int begin(sorv_cbor_writer* w, const char* key, bool array, bool keyless) {
  CborEncoder* enc = current(w);
  if (!enc) return -1;
  if (w->level + 1 >= SORV_CBOR_WRITER_MAX_LEVELS) return fail(w);
  if (keyless && !w->is_array[w->level]) return fail(w);
  if (!keyless && !w->is_array[w->level] && put_key(w, enc, key) != 0) return -1;
  CborEncoder* child = &w->stack[w->level + 1];
  CborError err = array ? cbor_encoder_create_array(enc, child, CborIndefiniteLength)
                        : cbor_encoder_create_map(enc, child, CborIndefiniteLength);
  if (err != CborNoError) return fail(w);
  w->level++;
  w->is_array[w->level] = array;
  return 0;
}

}  // namespace

int sorv_cbor_writer_init(sorv_cbor_writer* w, uint8_t* buf, size_t size) {
  reset(w, buf, size);
  return 0;
}

int sorv_cbor_writer_init_map(sorv_cbor_writer* w, uint8_t* buf, size_t size) {
  reset(w, buf, size);
  return open_root(w, false);
}

int sorv_cbor_writer_init_array(sorv_cbor_writer* w, uint8_t* buf, size_t size) {
  reset(w, buf, size);
  return open_root(w, true);
}

int sorv_cbor_writer_root_map(sorv_cbor_writer* w) { return open_root(w, false); }
int sorv_cbor_writer_root_array(sorv_cbor_writer* w) { return open_root(w, true); }

int sorv_cbor_writer_root_text(sorv_cbor_writer* w, const char* text) {
  if (w->error || w->level != -1) return -1;
  return check(w, cbor_encode_text_string(&w->root, text, strlen(text)));
}

int sorv_cbor_writer_root_bool(sorv_cbor_writer* w, int value) {
  if (w->error || w->level != -1) return -1;
  return check(w, cbor_encode_boolean(&w->root, value != 0));
}

int sorv_cbor_writer_root_null(sorv_cbor_writer* w) {
  if (w->error || w->level != -1) return -1;
  return check(w, cbor_encode_null(&w->root));
}

int sorv_cbor_writer_put_text(sorv_cbor_writer* w, const char* key, const char* text) {
  return sorv_cbor_writer_put_text_n(w, key, text, text ? strlen(text) : 0);
}

int sorv_cbor_writer_put_text_n(sorv_cbor_writer* w, const char* key, const char* text, size_t len) {
  CborEncoder* enc = current(w);
  if (!enc) return -1;
  if (put_key(w, enc, key) != 0) return -1;
  return check(w, cbor_encode_text_string(enc, text ? text : "", len));
}

int sorv_cbor_writer_put_bytes(sorv_cbor_writer* w, const char* key, const uint8_t* data, size_t len) {
  CborEncoder* enc = current(w);
  if (!enc) return -1;
  if (put_key(w, enc, key) != 0) return -1;
  return check(w, cbor_encode_byte_string(enc, data, len));
}

int sorv_cbor_writer_put_int(sorv_cbor_writer* w, const char* key, int32_t value) {
  CborEncoder* enc = current(w);
  if (!enc) return -1;
  if (put_key(w, enc, key) != 0) return -1;
  return check(w, cbor_encode_int(enc, value));
}

int sorv_cbor_writer_put_uint64(sorv_cbor_writer* w, const char* key, uint64_t value) {
  CborEncoder* enc = current(w);
  if (!enc) return -1;
  if (put_key(w, enc, key) != 0) return -1;
  return check(w, cbor_encode_int(enc, static_cast<int64_t>(value)));
}

int sorv_cbor_writer_put_bool(sorv_cbor_writer* w, const char* key, int value) {
  CborEncoder* enc = current(w);
  if (!enc) return -1;
  if (put_key(w, enc, key) != 0) return -1;
  return check(w, cbor_encode_boolean(enc, value != 0));
}

int sorv_cbor_writer_put_raw(sorv_cbor_writer* w, const char* key, const uint8_t* encoded, size_t len) {
  CborEncoder* enc = current(w);
  if (!enc) return -1;
  if (put_key(w, enc, key) != 0) return -1;
  return check(w, append_bytes(w, encoded, len, CborEncoderAppendCborData));
}

int sorv_cbor_writer_begin_map(sorv_cbor_writer* w, const char* key) { return begin(w, key, false, false); }
int sorv_cbor_writer_begin_array(sorv_cbor_writer* w, const char* key) { return begin(w, key, true, false); }
int sorv_cbor_writer_begin_map_item(sorv_cbor_writer* w) { return begin(w, nullptr, false, true); }

int sorv_cbor_writer_add_text(sorv_cbor_writer* w, const char* text) {
  CborEncoder* enc = current(w);
  if (!enc) return -1;
  return check(w, cbor_encode_text_string(enc, text, strlen(text)));
}

int sorv_cbor_writer_add_bytes(sorv_cbor_writer* w, const uint8_t* data, size_t len) {
  CborEncoder* enc = current(w);
  if (!enc) return -1;
  return check(w, cbor_encode_byte_string(enc, data, len));
}

int sorv_cbor_writer_add_raw(sorv_cbor_writer* w, const uint8_t* encoded, size_t len) {
  if (!current(w)) return -1;
  return check(w, append_bytes(w, encoded, len, CborEncoderAppendCborData));
}

int sorv_cbor_writer_end(sorv_cbor_writer* w) {
  if (w->error) return -1;
  if (w->level <= 0) return -1;
  if (cbor_encoder_close_container(&w->stack[w->level - 1], &w->stack[w->level]) != CborNoError) return fail(w);
  w->level--;
  return 0;
}

size_t sorv_cbor_writer_finish(sorv_cbor_writer* w) {
  if (w->error) return 0;
  while (w->level > 0) {
    if (sorv_cbor_writer_end(w) != 0) {
      w->level = -1;
      return 0;
    }
  }
  if (w->level == 0) {
    if (cbor_encoder_close_container(&w->root, &w->stack[0]) != CborNoError) {
      w->error = -1;
      w->level = -1;
      return 0;
    }
  }
  w->level = -1;
  return w->pos;
}

uint8_t* sorv_cbor_writer_buffer(sorv_cbor_writer* w) { return w->buf; }

// ---- reader ---------------------------------------------------------------

int sorv_cbor_reader_init(sorv_cbor_reader* r, const uint8_t* buf, size_t len) {
  memset(r, 0, sizeof *r);
  if (!buf || cbor_parser_init(buf, len, 0, &r->parser, &r->root) != CborNoError) {
    r->error = -1;
    return -1;
  }
  CborType t = cbor_value_get_type(&r->root);
  if (t != CborMapType && t != CborArrayType) {
    r->error = -1;
    return -1;
  }
  return 0;
}

int sorv_cbor_reader_find(sorv_cbor_reader* r, const uint8_t* buf, size_t len, const char* path, CborValue* out) {
  if (!path || strlen(path) > 255) return -1;
  if (sorv_cbor_reader_init(r, buf, len) != 0) return -1;
  char segs[256];
  strcpy(segs, path);
  CborValue cur = r->root;
  char* p = segs;
  while (true) {
    char* dot = strchr(p, '.');
    if (dot) *dot = '\0';
    if (*p == '\0') break;
    CborType t = cbor_value_get_type(&cur);
    if (t == CborMapType) {
      CborValue next;
      if (cbor_value_map_find_value(&cur, p, &next) != CborNoError) return -1;
      if (cbor_value_get_type(&next) == CborInvalidType) return -1;
      cur = next;
    } else if (t == CborArrayType) {
      if (*p < '0' || *p > '9') return -1;
      char* end = nullptr;
      unsigned long idx = strtoul(p, &end, 10);
      if (*end != '\0') return -1;
      CborValue it;
      if (cbor_value_enter_container(&cur, &it) != CborNoError) return -1;
      for (unsigned long i = 0; i < idx; i++) {
        if (cbor_value_at_end(&it)) return -1;
        if (cbor_value_advance(&it) != CborNoError) return -1;
      }
      if (cbor_value_at_end(&it)) return -1;
      cur = it;
    } else {
      return -1;
    }
    if (!dot) break;
    p = dot + 1;
  }
  *out = cur;
  return 0;
}

int sorv_cbor_reader_array_item(sorv_cbor_reader* r, const uint8_t* buf, size_t len, int index, CborValue* out) {
  memset(r, 0, sizeof *r);
  if (!buf || cbor_parser_init(buf, len, 0, &r->parser, &r->root) != CborNoError) {
    r->error = -1;
    return -1;
  }
  CborType t = cbor_value_get_type(&r->root);
  if (t == CborMapType) return -1;
  if (t != CborArrayType) {
    r->error = -1;
    return -1;
  }
  if (index < 0) return -1;
  CborValue it;
  if (cbor_value_enter_container(&r->root, &it) != CborNoError) return -1;
  for (int i = 0; i < index; i++) {
    if (cbor_value_at_end(&it) || cbor_value_advance(&it) != CborNoError) return -1;
  }
  if (cbor_value_at_end(&it)) return -1;
  *out = it;
  return 0;
}

// ---- item length ----------------------------------------------------------
//
// Every frame an app sends is measured here, so the walk is hand-written
// rather than two passes through tinycbor's iterator: it looks at each head
// once, skips string contents by their length and keeps the open containers
// on a fixed stack (no recursion, no allocation). It accepts exactly what
// tinycbor's own walk accepts, including its limit of 1024 nested containers
// and its refusal of one-byte simple values below 32, with one exception:
// a tagged item at the top is measured whole, where tinycbor's advance stops
// behind the tag's head.

namespace {

constexpr int kMaxContainerDepth = 1024;  // tinycbor's CBOR_PARSER_MAX_RECURSIONS

// A stack entry is the number of items a definite container still expects,
// or, with kIndefinite set, an open indefinite container (kIsMap tells a map,
// kOddItems that its last key still waits for its value).
constexpr uint64_t kIndefinite = uint64_t{1} << 63;
constexpr uint64_t kIsMap = 2;
constexpr uint64_t kOddItems = 1;

constexpr uint8_t kBreak = 0xFF;

// Reads the argument of a head whose additional information is `info`
// (0 to 27) from `buf[*pos]` on; false when the buffer ends inside it.
inline bool read_argument(const uint8_t* buf, size_t len, size_t* pos, uint8_t info, uint64_t* arg) {
  if (info < 24) {
    *arg = info;
    return true;
  }
  size_t n = size_t{1} << (info - 24);
  if (len - *pos < n) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = (v << 8) | buf[*pos + i];
  *pos += n;
  *arg = v;
  return true;
}

// The chunks of an indefinite-length string after its head, up to and with
// its break: each must be a definite string of the same major type.
inline bool skip_string_chunks(const uint8_t* buf, size_t len, size_t* pos, uint8_t major) {
  for (;;) {
    if (*pos >= len) return false;
    uint8_t head = buf[(*pos)++];
    if (head == kBreak) return true;
    uint8_t info = head & 0x1f;
    if ((head >> 5) != major || info > 27) return false;
    uint64_t n;
    if (!read_argument(buf, len, pos, info, &n) || n > len - *pos) return false;
    *pos += static_cast<size_t>(n);
  }
}

}  // namespace

size_t sorv_cbor_encoded_length(const uint8_t* buf, size_t len) {
  if (!buf || len == 0) return 0;
  uint64_t open[kMaxContainerDepth];
  int depth = 0;
  size_t pos = 0;
  bool after_tag = false;  // a tag's item must follow, not a break
  for (;;) {
    if (pos >= len) return 0;
    uint8_t head = buf[pos++];
    if (head == kBreak) {
      if (depth == 0 || after_tag) return 0;
      uint64_t top = open[depth - 1];
      if (!(top & kIndefinite) || (top & kOddItems)) return 0;
      depth--;  // the container is complete: one item of its parent
    } else {
      uint8_t major = head >> 5;
      uint8_t info = head & 0x1f;
      uint64_t arg = 0;
      bool indefinite = info == 31;
      if (info >= 28 && !indefinite) return 0;
      if (!indefinite && !read_argument(buf, len, &pos, info, &arg)) return 0;
      switch (major) {
        case 0:
        case 1:
          if (indefinite) return 0;
          break;
        case 2:
        case 3:
          if (indefinite) {
            if (!skip_string_chunks(buf, len, &pos, major)) return 0;
          } else {
            if (arg > len - pos) return 0;
            pos += static_cast<size_t>(arg);
          }
          break;
        case 4:
        case 5:
          if (depth == kMaxContainerDepth) return 0;
          if (indefinite) {
            open[depth++] = kIndefinite | (major == 5 ? kIsMap : 0);
            after_tag = false;
            continue;
          }
          if (arg != 0) {
            // Every item takes at least one byte (a map entry two), so a
            // count beyond what is left can never be met; refusing it here
            // also keeps twice a map's count from overflowing.
            uint64_t left = len - pos;
            if (arg > left || (major == 5 && arg > left / 2)) return 0;
            open[depth++] = major == 5 ? 2 * arg : arg;
            after_tag = false;
            continue;
          }
          break;
        case 6:
          if (indefinite) return 0;
          after_tag = true;
          continue;
        default:  // 7: simple values and floats; 31 is the break, handled above
          if (info == 24 && arg < 32) return 0;
          break;
      }
    }
    after_tag = false;
    // One item is complete: count it in the containers it closes.
    for (;;) {
      if (depth == 0) return pos;
      uint64_t& top = open[depth - 1];
      if (top & kIndefinite) {
        if (top & kIsMap) top ^= kOddItems;
        break;
      }
      if (--top != 0) break;
      depth--;
    }
  }
}

// ---- value helpers --------------------------------------------------------

int sorv_cbor_value_type(const CborValue* v) { return static_cast<int>(cbor_value_get_type(v)); }

int sorv_cbor_value_copy_text(const CborValue* v, char* buf, size_t size, size_t* out_len) {
  if (!cbor_value_is_text_string(v) || size == 0) return -1;
  // tinycbor fills a buffer of exactly the text's length without the NUL
  // and reports success; measure first so a text that does not fit with its
  // NUL is refused and the buffer is never left unterminated.
  size_t len = 0;
  if (cbor_value_calculate_string_length(v, &len) != CborNoError || len >= size) {
    buf[0] = '\0';
    return -1;
  }
  size_t n = size;
  if (cbor_value_copy_text_string(v, buf, &n, nullptr) != CborNoError) {
    buf[0] = '\0';
    return -1;
  }
  buf[n] = '\0';
  if (out_len) *out_len = n;
  return 0;
}

int sorv_cbor_value_copy_bytes(const CborValue* v, uint8_t* buf, size_t size, size_t* out_len) {
  if (!cbor_value_is_byte_string(v)) return -1;
  size_t len = 0;
  if (cbor_value_calculate_string_length(v, &len) != CborNoError || len > size) return -1;
  size_t n = size;
  if (cbor_value_copy_byte_string(v, buf, &n, nullptr) != CborNoError) return -1;
  if (out_len) *out_len = n;
  return 0;
}

int sorv_cbor_value_get_int64(const CborValue* v, int64_t* out) {
  if (!cbor_value_is_integer(v)) return -1;
  if (::cbor_value_get_int64(v, out) != CborNoError) return -1;
  return 0;
}

int sorv_cbor_value_get_int(const CborValue* v, int32_t* out) {
  int64_t x;
  if (sorv_cbor_value_get_int64(v, &x) != 0) return -1;
  *out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(x)));
  return 0;
}

int sorv_cbor_value_get_bool(const CborValue* v, bool* out) {
  if (!cbor_value_is_boolean(v)) return -1;
  return cbor_value_get_boolean(v, out) == CborNoError ? 0 : -1;
}

int sorv_cbor_value_enter_array(const CborValue* v, CborValue* it) {
  if (!cbor_value_is_array(v)) return -1;
  return cbor_value_enter_container(v, it) == CborNoError ? 0 : -1;
}

int sorv_cbor_value_advance(CborValue* it) { return ::cbor_value_advance(it) == CborNoError ? 0 : -1; }

bool sorv_cbor_value_at_end(const CborValue* it) { return ::cbor_value_at_end(it); }

int sorv_cbor_value_map_find(const CborValue* v, const char* key, CborValue* out) {
  if (!cbor_value_is_map(v)) return -1;
  if (cbor_value_map_find_value(v, key, out) != CborNoError) return -1;
  return cbor_value_get_type(out) == CborInvalidType ? -1 : 0;
}

namespace {
const uint8_t* string_ptr(const CborValue* v, size_t* out_len) {
  if (!cbor_value_is_length_known(v)) return nullptr;
  // A length that runs past the end of the buffer must not be handed out.
  CborValue next = *v;
  if (::cbor_value_advance(&next) != CborNoError) return nullptr;
  size_t n = 0;
  if (cbor_value_get_string_length(v, &n) != CborNoError) return nullptr;
  const uint8_t* head = cbor_value_get_next_byte(v);
  size_t head_len;
  switch (head[0] & 0x1f) {
    case 24: head_len = 2; break;
    case 25: head_len = 3; break;
    case 26: head_len = 5; break;
    case 27: head_len = 9; break;
    default: head_len = 1; break;
  }
  if (out_len) *out_len = n;
  return head + head_len;
}
}  // namespace

int sorv_cbor_value_get_bytes_length(const CborValue* v, size_t* out_len) {
  if (!cbor_value_is_byte_string(v) || !cbor_value_is_length_known(v)) return -1;
  return cbor_value_get_string_length(v, out_len) == CborNoError ? 0 : -1;
}

const uint8_t* sorv_cbor_value_bytes_ptr(const CborValue* v, size_t* out_len) {
  if (!cbor_value_is_byte_string(v)) return nullptr;
  return string_ptr(v, out_len);
}

const char* sorv_cbor_value_text_ptr(const CborValue* v, size_t* out_len) {
  if (!cbor_value_is_text_string(v)) return nullptr;
  return reinterpret_cast<const char*>(string_ptr(v, out_len));
}

const uint8_t* sorv_cbor_value_encoded(const CborValue* v, size_t* out_len) {
  CborValue next = *v;
  const uint8_t* start = cbor_value_get_next_byte(v);
  if (::cbor_value_advance(&next) != CborNoError) return nullptr;
  *out_len = static_cast<size_t>(cbor_value_get_next_byte(&next) - start);
  return start;
}


size_t sorv_cbor_byte_string_head(uint64_t len, uint8_t out[9]) {
  const uint8_t major = 0x40;
  if (len < 24) {
    out[0] = static_cast<uint8_t>(major | len);
    return 1;
  }
  int bytes = len <= 0xFF ? 1 : len <= 0xFFFF ? 2 : len <= 0xFFFFFFFFu ? 4 : 8;
  out[0] = static_cast<uint8_t>(major | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27));
  for (int i = 0; i < bytes; i++) out[1 + i] = static_cast<uint8_t>(len >> (8 * (bytes - 1 - i)));
  return static_cast<size_t>(1 + bytes);
}
