// The low-level SHA-256 interface is deprecated in OpenSSL 3 but is the only
// one whose state lives on the stack; it runs the same code as EVP.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "base/cbor.hpp"
#include "base/cbor_items.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "base/canonical_hash.hpp"
#include "base/hex.hpp"

namespace cbor {

// ---- Boxed -----------------------------------------------------------------

Boxed::Boxed() : p_(std::make_unique<CborValue>()) {}
Boxed::Boxed(CborValue v) : p_(std::make_unique<CborValue>(std::move(v))) {}
Boxed::Boxed(const Boxed& o) : p_(std::make_unique<CborValue>(*o.p_)) {}
Boxed& Boxed::operator=(const Boxed& o) {
  if (this != &o) p_ = std::make_unique<CborValue>(*o.p_);
  return *this;
}
Boxed::~Boxed() = default;

// ---- CborValue -------------------------------------------------------------

CborValue CborValue::integer(int64_t i) {
  if (i >= 0) return CborValue(Integer{false, static_cast<uint64_t>(i)});
  return CborValue(Integer{true, static_cast<uint64_t>(-(i + 1))});
}

CborValue CborValue::tag(uint64_t tag, CborValue v) { return CborValue(Tagged{tag, Boxed(std::move(v))}); }

std::optional<int64_t> CborValue::as_i64() const {
  const Integer* i = as_integer();
  if (!i) return std::nullopt;
  if (i->arg > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  int64_t a = static_cast<int64_t>(i->arg);
  return i->negative ? -1 - a : a;
}

std::optional<uint64_t> CborValue::as_u64() const {
  const Integer* i = as_integer();
  if (!i || i->negative) return std::nullopt;
  return i->arg;
}

const CborValue* CborValue::get(std::string_view name) const {
  const Map* m = as_map();
  if (!m) return nullptr;
  for (const auto& [k, v] : *m) {
    const std::string* t = k.as_text();
    if (t && t->size() == name.size() && *t == name) return &v;
  }
  return nullptr;
}

CborValue* CborValue::get(std::string_view name) {
  return const_cast<CborValue*>(static_cast<const CborValue*>(this)->get(name));
}

void CborValue::set(std::string_view name, CborValue v) {
  Map* m = as_map();
  if (!m) {
    std::fputs("internal error: CborValue::set on a non-map\n", stderr);
    std::abort();
  }
  for (auto& [k, old] : *m) {
    const std::string* t = k.as_text();
    if (t && *t == name) {
      old = std::move(v);
      return;
    }
  }
  m->emplace_back(CborValue::text(std::string(name)), std::move(v));
}

bool CborValue::operator==(const CborValue& o) const {
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::Integer: return *as_integer() == *o.as_integer();
    case Kind::Bytes: return *as_bytes() == *o.as_bytes();
    case Kind::Float: return *as_float() == *o.as_float();
    case Kind::Text: return *as_text() == *o.as_text();
    case Kind::Bool: return *as_bool() == *o.as_bool();
    case Kind::Null: return true;
    case Kind::Tag: return as_tag()->tag == o.as_tag()->tag && *as_tag()->value == *o.as_tag()->value;
    case Kind::Array: return *as_array() == *o.as_array();
    case Kind::Map: return *as_map() == *o.as_map();
  }
  return false;
}

static void debug_into(const CborValue& v, std::string& out) {
  switch (v.kind()) {
    case CborValue::Kind::Integer: {
      const auto* i = v.as_integer();
      out += "Integer(";
      if (!i->negative) {
        out += std::to_string(i->arg);
      } else if (i->arg == UINT64_MAX) {
        out += "-18446744073709551616";
      } else {
        out += "-" + std::to_string(i->arg + 1);
      }
      out += ")";
      break;
    }
    case CborValue::Kind::Bytes:
      out += "Bytes(h'" + base::to_hex(*v.as_bytes()) + "')";
      break;
    case CborValue::Kind::Float: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", *v.as_float());
      out += "Float(";
      out += buf;
      out += ")";
      break;
    }
    case CborValue::Kind::Text:
      out += "Text(\"" + *v.as_text() + "\")";
      break;
    case CborValue::Kind::Bool:
      out += *v.as_bool() ? "Bool(true)" : "Bool(false)";
      break;
    case CborValue::Kind::Null:
      out += "Null";
      break;
    case CborValue::Kind::Tag:
      out += "Tag(" + std::to_string(v.as_tag()->tag) + ", ";
      debug_into(*v.as_tag()->value, out);
      out += ")";
      break;
    case CborValue::Kind::Array: {
      out += "Array([";
      bool first = true;
      for (const auto& e : *v.as_array()) {
        if (!first) out += ", ";
        first = false;
        debug_into(e, out);
      }
      out += "])";
      break;
    }
    case CborValue::Kind::Map: {
      out += "Map([";
      bool first = true;
      for (const auto& [k, e] : *v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += "(";
        debug_into(k, out);
        out += ", ";
        debug_into(e, out);
        out += ")";
      }
      out += "])";
      break;
    }
  }
}

std::string CborValue::debug() const {
  std::string out;
  debug_into(*this, out);
  return out;
}

std::string CodecError::text() const {
  switch (kind) {
    case Kind::Serialize: return "serialize: " + cause;
    case Kind::Encode: return "encode: " + cause;
    case Kind::Decode: return "decode: " + cause;
    case Kind::TooLarge:
      return "encoded payload exceeds " + std::to_string(kMaxEncodedSize) + " bytes (" + std::to_string(length) +
             " bytes)";
  }
  return {};
}

// ---- Encoding --------------------------------------------------------------

// Narrowing is decided on the bits, never by the FPU: a float is written in
// the narrowest width from which widening gives back all 64 bits.
static bool double_to_half(uint64_t bits, uint16_t& half) {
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

static bool double_to_single(uint64_t bits, uint32_t& single) {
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

namespace {

// Copies up to 16 bytes with fixed-size moves that may overlap, in place of
// a byte loop or a library call, for the short keys and values of records.
[[gnu::always_inline]] inline void copy_short(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n != 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

// Where encoded bytes go: a 16 KiB piece on the stack, written through raw
// pointers (`cur`, `end`; `need` makes room for a head, `put` copies a run),
// handed to a drain whenever it is full and at the end. Strings longer than
// a piece go to the drain straight from the value.
template <typename Drain>
class PieceSink {
 public:
  static constexpr size_t kPiece = 16384;
  explicit PieceSink(Drain& drain) : cur(buf_), end(buf_ + kPiece), drain_(drain) {}
  PieceSink(const PieceSink&) = delete;
  PieceSink& operator=(const PieceSink&) = delete;

  void need(size_t n) {
    if (static_cast<size_t>(end - cur) < n) flush();
  }
  void put(const uint8_t* p, size_t n) {
    const size_t room = static_cast<size_t>(end - cur);
    if (n <= room) {
      // Keys and short values are a few bytes: no library call for them.
      if (n <= 16) {
        copy_short(cur, p, n);
      } else {
        std::memcpy(cur, p, n);
      }
      cur += n;
      return;
    }
    flush();
    if (n >= kPiece) {
      drain_.take(p, n);
      return;
    }
    std::memcpy(cur, p, n);
    cur += n;
  }
  void flush() {
    const size_t n = static_cast<size_t>(cur - buf_);
    if (n != 0) drain_.take(buf_, n);
    cur = buf_;
  }
  // The last piece, for a drain that handles it apart.
  std::pair<const uint8_t*, size_t> rest() const { return {buf_, static_cast<size_t>(cur - buf_)}; }

  uint8_t* cur;
  uint8_t* end;

 private:
  Drain& drain_;
  uint8_t buf_[kPiece];
};

// Appends to a vector. An encoding of one piece goes there at once; a
// longer one is gathered in the thread's spill buffer, which stays
// allocated between calls, and lands in the vector in one copy: a large
// vector grown step by step would fault in fresh pages at every step.
class VecDrain {
 public:
  explicit VecDrain(Bytes& out) : out_(out) {}
  VecDrain(const VecDrain&) = delete;
  VecDrain& operator=(const VecDrain&) = delete;
  ~VecDrain() {
    if (spill_ == &shared()) {
      if (spill_->capacity() > kKeep) Bytes().swap(*spill_);
      spill_->clear();
      shared_in_use() = false;
    }
  }
  void take(const uint8_t* p, size_t n) {
    if (spill_ == nullptr) {
      if (!shared_in_use()) {
        shared_in_use() = true;
        spill_ = &shared();
      } else {
        spill_ = &own_;
      }
    }
    spill_->insert(spill_->end(), p, p + n);
  }
  // Moves what was gathered, plus `tail`, into the vector.
  void finish(const uint8_t* tail, size_t n) {
    if (spill_ == nullptr) {
      out_.insert(out_.end(), tail, tail + n);
      return;
    }
    out_.reserve(out_.size() + spill_->size() + n);
    out_.insert(out_.end(), spill_->begin(), spill_->end());
    out_.insert(out_.end(), tail, tail + n);
  }

 private:
  static constexpr size_t kKeep = size_t{16} << 20;
  static Bytes& shared() {
    thread_local Bytes b;
    return b;
  }
  static bool& shared_in_use() {
    thread_local bool in_use = false;
    return in_use;
  }
  Bytes& out_;
  Bytes* spill_ = nullptr;
  Bytes own_;
};

// SHA-256 on the stack, and the number of bytes fed.
class HashDrain {
 public:
  HashDrain() { SHA256_Init(&ctx_); }
  ~HashDrain() { OPENSSL_cleanse(&ctx_, sizeof ctx_); }
  HashDrain(const HashDrain&) = delete;
  HashDrain& operator=(const HashDrain&) = delete;
  void take(const uint8_t* p, size_t n) {
    SHA256_Update(&ctx_, p, n);
    total_ += n;
  }
  base::Sha256Digest finish(size_t& size) {
    base::Sha256Digest d{};
    SHA256_Final(d.data(), &ctx_);
    size = total_;
    return d;
  }

 private:
  SHA256_CTX ctx_;
  size_t total_ = 0;
};

// Writes the shortest head of `major` with `arg` at `p` (room for 9 bytes)
// and returns its length.
[[gnu::always_inline]] inline size_t write_head(uint8_t* p, uint8_t major, uint64_t arg) {
  const uint8_t mt = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    p[0] = static_cast<uint8_t>(mt | arg);
    return 1;
  }
  size_t n;
  if (arg <= 0xff) {
    p[0] = mt | 24;
    n = 1;
  } else if (arg <= 0xffff) {
    p[0] = mt | 25;
    n = 2;
  } else if (arg <= 0xffffffffULL) {
    p[0] = mt | 26;
    n = 4;
  } else {
    p[0] = mt | 27;
    n = 8;
  }
  for (size_t i = 0; i < n; ++i) p[1 + i] = static_cast<uint8_t>(arg >> (8 * (n - 1 - i)));
  return 1 + n;
}
void append_head(Bytes& out, uint8_t major, uint64_t arg);

// Scratch of a canonical encoding: the encoded keys of the maps being
// written (one run per open map, innermost last) and their order. One
// thread's encodings share one scratch unless they nest.
struct KeyScratch {
  struct Key {
    uint32_t offset, length;
    size_t entry;
  };
  // A map whose keys are all texts needs no encoded keys: their canonical
  // order is shorter first, then bytewise (the head grows with the length).
  struct TextKey {
    const std::string* text;
    size_t entry;
    // The first eight bytes, big-endian and zero-padded: keys of one
    // length are nearly always told apart by these alone.
    uint64_t prefix;
  };
  Bytes bytes;
  std::vector<Key> keys;
  std::vector<TextKey> texts;
  bool in_use = false;
};

// Writes `v` to the sink. Canonical: every map's keys are encoded first and
// put in order, then each entry is written once where it belongs, so no
// written map is ever moved. A top-level map may leave out entries whose
// text keys are listed in `skip`.
template <bool Canonical, typename Sink>
class Encoder {
 public:
  Encoder(Sink& sink, KeyScratch& scratch) : s_(sink), k_(scratch) {}

  void top(const CborValue& v, std::initializer_list<std::string_view> skip) {
    if (skip.size() != 0 && v.is_map()) {
      map(*v.as_map(), &skip);
    } else {
      value(v);
    }
  }

  void value(const CborValue& v) {
    switch (v.kind()) {
      case CborValue::Kind::Integer: {
        const auto* i = v.as_integer();
        head(i->negative ? 1 : 0, i->arg);
        break;
      }
      case CborValue::Kind::Bytes: {
        const auto& b = *v.as_bytes();
        head(2, b.size());
        s_.put(b.data(), b.size());
        break;
      }
      case CborValue::Kind::Text: {
        const auto& t = *v.as_text();
        head(3, t.size());
        s_.put(reinterpret_cast<const uint8_t*>(t.data()), t.size());
        break;
      }
      case CborValue::Kind::Float:
        floating(*v.as_float());
        break;
      case CborValue::Kind::Bool:
        s_.need(1);
        *s_.cur++ = *v.as_bool() ? 0xf5 : 0xf4;
        break;
      case CborValue::Kind::Null:
        s_.need(1);
        *s_.cur++ = 0xf6;
        break;
      case CborValue::Kind::Tag:
        head(6, v.as_tag()->tag);
        value(*v.as_tag()->value);
        break;
      case CborValue::Kind::Array: {
        const auto& a = *v.as_array();
        head(4, a.size());
        for (const auto& e : a) value(e);
        break;
      }
      case CborValue::Kind::Map:
        map(*v.as_map(), nullptr);
        break;
    }
  }

 private:
  [[gnu::always_inline]] void head(uint8_t major, uint64_t arg) {
    s_.need(9);
    s_.cur += write_head(s_.cur, major, arg);
  }

  void floating(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    uint16_t h;
    uint32_t f;
    s_.need(9);
    uint8_t* p = s_.cur;
    if (double_to_half(bits, h)) {
      p[0] = 0xf9;
      p[1] = static_cast<uint8_t>(h >> 8);
      p[2] = static_cast<uint8_t>(h);
      s_.cur = p + 3;
    } else if (double_to_single(bits, f)) {
      p[0] = 0xfa;
      for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<uint8_t>(f >> (24 - 8 * i));
      s_.cur = p + 5;
    } else {
      p[0] = 0xfb;
      for (int i = 0; i < 8; ++i) p[1 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
      s_.cur = p + 9;
    }
  }

  static bool skipped(const CborValue& key, const std::initializer_list<std::string_view>* skip) {
    if (skip == nullptr) return false;
    const std::string* t = key.as_text();
    if (t == nullptr) return false;
    for (std::string_view name : *skip) {
      if (*t == name) return true;
    }
    return false;
  }

  // The canonical bytes of a key, appended to the scratch. Keys are texts
  // or numbers almost always; anything else is encoded on its own.
  void encode_key(const CborValue& key) {
    Bytes& out = k_.bytes;
    if (const std::string* t = key.as_text()) {
      append_head(out, 3, t->size());
      out.insert(out.end(), t->begin(), t->end());
    } else if (const auto* i = key.as_integer()) {
      append_head(out, i->negative ? 1 : 0, i->arg);
    } else {
      Bytes whole = to_canonical_vec_unbounded(key);
      out.insert(out.end(), whole.begin(), whole.end());
    }
  }

  // Bytewise, a shorter equal prefix first.
  bool key_less(const KeyScratch::Key& a, const KeyScratch::Key& b) const {
    const uint8_t* pa = k_.bytes.data() + a.offset;
    const uint8_t* pb = k_.bytes.data() + b.offset;
    const size_t n = std::min(a.length, b.length);
    for (size_t i = 0; i < n; ++i) {
      if (pa[i] != pb[i]) return pa[i] < pb[i];
    }
    return a.length < b.length;
  }

  void map(const CborValue::Map& m, const std::initializer_list<std::string_view>* skip) {
    if constexpr (!Canonical) {
      head(5, m.size());
      for (const auto& [k, e] : m) {
        value(k);
        value(e);
      }
      return;
    }
    if (text_map(m, skip)) return;
    const size_t bytes_mark = k_.bytes.size();
    const size_t first = k_.keys.size();
    bool sorted = true;
    for (size_t i = 0; i < m.size(); ++i) {
      if (skipped(m[i].first, skip)) continue;
      const size_t offset = k_.bytes.size();
      encode_key(m[i].first);
      k_.keys.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(k_.bytes.size() - offset), i});
      const size_t n = k_.keys.size();
      if (n - first > 1 && key_less(k_.keys[n - 1], k_.keys[n - 2])) sorted = false;
    }
    const size_t count = k_.keys.size() - first;
    head(5, count);
    if (!sorted) {
      auto begin = k_.keys.begin() + static_cast<std::ptrdiff_t>(first);
      auto less = [this](const KeyScratch::Key& a, const KeyScratch::Key& b) { return key_less(a, b); };
      if (count <= 16) {
        // Insertion sort: stable, and quickest for the few keys of a record.
        for (size_t i = 1; i < count; ++i) {
          KeyScratch::Key cur = begin[static_cast<std::ptrdiff_t>(i)];
          size_t j = i;
          while (j > 0 && less(cur, begin[static_cast<std::ptrdiff_t>(j - 1)])) {
            begin[static_cast<std::ptrdiff_t>(j)] = begin[static_cast<std::ptrdiff_t>(j - 1)];
            --j;
          }
          begin[static_cast<std::ptrdiff_t>(j)] = cur;
        }
      } else {
        std::stable_sort(begin, begin + static_cast<std::ptrdiff_t>(count), less);
      }
    }
    // Nested maps append to the scratch while this one is written, so its
    // keys are looked up by position each time, never held by pointer.
    for (size_t i = 0; i < count; ++i) {
      const KeyScratch::Key key = k_.keys[first + i];
      s_.put(k_.bytes.data() + key.offset, key.length);
      value(m[key.entry].second);
    }
    k_.bytes.resize(bytes_mark);
    k_.keys.resize(first);
  }

  static uint64_t text_prefix(const std::string& t) {
    uint64_t p = 0;
    const size_t n = std::min<size_t>(t.size(), 8);
    for (size_t i = 0; i < n; ++i) p |= uint64_t{static_cast<uint8_t>(t[i])} << (56 - 8 * i);
    return p;
  }

  // Shorter first, then bytewise.
  [[gnu::always_inline]] static bool text_less(const KeyScratch::TextKey& a, const KeyScratch::TextKey& b) {
    const size_t na = a.text->size(), nb = b.text->size();
    if (na != nb) return na < nb;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return na > 8 && std::memcmp(a.text->data() + 8, b.text->data() + 8, na - 8) < 0;
  }

  // The map when all its (kept) keys are texts; false, with nothing
  // written, when some key is not.
  bool text_map(const CborValue::Map& m, const std::initializer_list<std::string_view>* skip) {
    if (skip == nullptr && m.size() <= kSmallMap) return small_text_map(m);
    std::vector<KeyScratch::TextKey>& keys = k_.texts;
    const size_t first = keys.size();
    bool sorted = true;
    for (size_t i = 0; i < m.size(); ++i) {
      const std::string* t = m[i].first.as_text();
      if (t == nullptr) {
        keys.resize(first);
        return false;
      }
      if (skipped(m[i].first, skip)) continue;
      keys.push_back({t, i, text_prefix(*t)});
      if (keys.size() > first + 1 && text_less(keys.back(), keys[keys.size() - 2])) sorted = false;
    }
    const size_t count = keys.size() - first;
    if (!sorted) {
      auto begin = keys.begin() + static_cast<std::ptrdiff_t>(first);
      auto less = [](const KeyScratch::TextKey& a, const KeyScratch::TextKey& b) { return text_less(a, b); };
      if (count <= 16) {
        for (size_t i = 1; i < count; ++i) {
          KeyScratch::TextKey cur = begin[static_cast<std::ptrdiff_t>(i)];
          size_t j = i;
          while (j > 0 && less(cur, begin[static_cast<std::ptrdiff_t>(j - 1)])) {
            begin[static_cast<std::ptrdiff_t>(j)] = begin[static_cast<std::ptrdiff_t>(j - 1)];
            --j;
          }
          begin[static_cast<std::ptrdiff_t>(j)] = cur;
        }
      } else {
        std::stable_sort(begin, begin + static_cast<std::ptrdiff_t>(count), less);
      }
    }
    head(5, count);
    // Nested maps push onto the same list: entries are read by position.
    for (size_t i = 0; i < count; ++i) entry(m, keys[first + i]);
    keys.resize(first);
    return true;
  }

  // A record's map: its few keys ordered on the stack, no shared list.
  static constexpr size_t kSmallMap = 16;
  bool small_text_map(const CborValue::Map& m) {
    KeyScratch::TextKey keys[kSmallMap];
    const size_t count = m.size();
    bool sorted = true;
    for (size_t i = 0; i < count; ++i) {
      const std::string* t = m[i].first.as_text();
      if (t == nullptr) return false;
      keys[i] = {t, i, text_prefix(*t)};
      if (i != 0 && text_less(keys[i], keys[i - 1])) sorted = false;
    }
    if (!sorted) {
      for (size_t i = 1; i < count; ++i) {
        const KeyScratch::TextKey cur = keys[i];
        size_t j = i;
        while (j > 0 && text_less(cur, keys[j - 1])) {
          keys[j] = keys[j - 1];
          --j;
        }
        keys[j] = cur;
      }
    }
    head(5, count);
    for (size_t i = 0; i < count; ++i) entry(m, keys[i]);
    return true;
  }

  // One entry of a text-keyed map: its key, then its value. The key is a
  // copy: nested maps may grow the list it came from.
  void entry(const CborValue::Map& m, const KeyScratch::TextKey key) {
    const size_t n = key.text->size();
    if (n < 24 && static_cast<size_t>(s_.end - s_.cur) > n) {
      // A short key: its one-byte head and its text under one bounds check.
      uint8_t* p = s_.cur;
      *p++ = static_cast<uint8_t>(0x60 | n);
      const auto* text = reinterpret_cast<const uint8_t*>(key.text->data());
      if (n <= 16) {
        copy_short(p, text, n);
      } else {
        std::memcpy(p, text, n);
      }
      s_.cur = p + n;
    } else {
      head(3, n);
      s_.put(reinterpret_cast<const uint8_t*>(key.text->data()), n);
    }
    value(m[key.entry].second);
  }

  Sink& s_;
  KeyScratch& k_;
};

void append_head(Bytes& out, uint8_t major, uint64_t arg) {
  uint8_t head[9];
  out.insert(out.end(), head, head + write_head(head, major, arg));
}

// The thread's scratch when no encoding on this thread holds it (a key
// that is itself a container is encoded by a nested encoding), else a
// fresh one. Large scratch is given back after use.
class ScratchLease {
 public:
  ScratchLease() {
    thread_local KeyScratch shared;
    if (!shared.in_use) {
      shared.in_use = true;
      s_ = &shared;
    } else {
      s_ = &own_;
    }
  }
  ~ScratchLease() {
    if (s_ != &own_) {
      if (s_->bytes.capacity() > (1u << 20)) Bytes().swap(s_->bytes);
      if (s_->keys.capacity() > (1u << 16)) std::vector<KeyScratch::Key>().swap(s_->keys);
      if (s_->texts.capacity() > (1u << 16)) std::vector<KeyScratch::TextKey>().swap(s_->texts);
      s_->bytes.clear();
      s_->keys.clear();
      s_->texts.clear();
      s_->in_use = false;
    }
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  KeyScratch& get() { return *s_; }

 private:
  KeyScratch own_;
  KeyScratch* s_;
};

template <bool Canonical>
void encode_to(const CborValue& v, Bytes& out, std::initializer_list<std::string_view> skip = {}) {
  ScratchLease scratch;
  VecDrain drain(out);
  PieceSink<VecDrain> sink(drain);
  Encoder<Canonical, PieceSink<VecDrain>>(sink, scratch.get()).top(v, skip);
  const auto [tail, n] = sink.rest();
  drain.finish(tail, n);
}

}  // namespace

Bytes to_canonical_vec_unbounded(const CborValue& v) {
  Bytes out;
  encode_to<true>(v, out);
  return out;
}

Bytes to_canonical_vec_without(const CborValue& v, std::initializer_list<std::string_view> skip) {
  Bytes out;
  encode_to<true>(v, out, skip);
  return out;
}

CanonicalDigest canonical_sha256(const CborValue& v, std::initializer_list<std::string_view> skip) {
  ScratchLease scratch;
  HashDrain drain;
  {
    PieceSink<HashDrain> sink(drain);
    Encoder<true, PieceSink<HashDrain>>(sink, scratch.get()).top(v, skip);
    sink.flush();
  }
  CanonicalDigest out;
  out.digest = drain.finish(out.size);
  return out;
}

base::Result<Bytes> to_canonical_vec(const CborValue& v) {
  Bytes out = to_canonical_vec_unbounded(v);
  if (out.size() > kMaxEncodedSize) {
    return CodecError{CodecError::Kind::TooLarge, {}, out.size()}.error();
  }
  return out;
}

Bytes encode_to_vec(const CborValue& v) {
  Bytes out;
  encode_to<false>(v, out);
  return out;
}

void encode_append(const CborValue& v, Bytes& out) { encode_to<false>(v, out); }

bool key_order(const CborValue& a, const CborValue& b) {
  Bytes ea = to_canonical_vec_unbounded(a), eb = to_canonical_vec_unbounded(b);
  return std::lexicographical_compare(ea.begin(), ea.end(), eb.begin(), eb.end());
}

// Entry order for the canonical form: by the canonical bytes of each key,
// each key encoded once per map, stable for duplicates.
static std::vector<size_t> canonical_order(const CborValue::Map& m, std::vector<Bytes>& keys) {
  keys.resize(m.size());
  for (size_t i = 0; i < m.size(); ++i) keys[i] = to_canonical_vec_unbounded(m[i].first);
  std::vector<size_t> idx(m.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    return std::lexicographical_compare(keys[a].begin(), keys[a].end(), keys[b].begin(), keys[b].end());
  });
  return idx;
}

CborValue canonicalize(CborValue v) {
  switch (v.kind()) {
    case CborValue::Kind::Tag: {
      auto* t = v.as_tag();
      *t->value = canonicalize(std::move(*t->value));
      return v;
    }
    case CborValue::Kind::Array:
      for (auto& e : *v.as_array()) e = canonicalize(std::move(e));
      return v;
    case CborValue::Kind::Map: {
      auto& m = *v.as_map();
      for (auto& [k, e] : m) {
        k = canonicalize(std::move(k));
        e = canonicalize(std::move(e));
      }
      std::vector<Bytes> keys;
      std::vector<size_t> idx = canonical_order(m, keys);
      CborValue::Map sorted;
      sorted.reserve(m.size());
      for (size_t i : idx) sorted.push_back(std::move(m[i]));
      m = std::move(sorted);
      return v;
    }
    default:
      return v;
  }
}

// ---- Decoding --------------------------------------------------------------

namespace {

class Reader {
 public:
  // `max_items` 0: no bound.
  Reader(ByteView d, size_t max_depth, size_t max_items) : d_(d), max_depth_(max_depth), max_items_(max_items) {}

  base::Result<CborValue> item(size_t depth) {
    // Items are read iteratively per container level; recursion depth is
    // bounded by max_depth, which the caller keeps small.
    if (pos_ >= d_.size()) return fail("unexpected end of input");
    if (max_items_ != 0 && ++items_ > max_items_) return fail("more than " + std::to_string(max_items_) + " items");
    uint8_t ib = d_[pos_++];
    uint8_t major = ib >> 5, info = ib & 0x1f;
    if (major == 7) return simple(info);
    if (info == 31) return indefinite(major, depth);
    uint64_t arg;
    if (!argument(info, arg)) return fail_last();
    switch (major) {
      case 0: return CborValue::uinteger(arg);
      case 1: return CborValue::negative(arg);
      case 2: {
        if (arg > remaining()) return fail("byte string length exceeds remaining input");
        Bytes b(d_.begin() + pos_, d_.begin() + pos_ + arg);
        pos_ += arg;
        return CborValue::bytes(std::move(b));
      }
      case 3: {
        if (arg > remaining()) return fail("text length exceeds remaining input");
        std::string s(reinterpret_cast<const char*>(d_.data() + pos_), arg);
        if (!valid_utf8(s)) return fail("invalid UTF-8 in text string");
        pos_ += arg;
        return CborValue::text(std::move(s));
      }
      case 4: {
        if (depth + 1 > max_depth_) return fail(depth_text());
        if (arg > remaining()) return fail("array length exceeds remaining input");
        CborValue::Array a;
        a.reserve(initial_capacity(arg));
        for (uint64_t i = 0; i < arg; ++i) {
          auto e = item(depth + 1);
          if (!e.ok()) return e;
          a.push_back(std::move(e.value()));
        }
        return CborValue::array(std::move(a));
      }
      case 5: {
        if (depth + 1 > max_depth_) return fail(depth_text());
        if (arg > remaining() / 2) return fail("map length exceeds remaining input");
        CborValue::Map m;
        m.reserve(initial_capacity(arg));
        for (uint64_t i = 0; i < arg; ++i) {
          auto k = item(depth + 1);
          if (!k.ok()) return k;
          auto e = item(depth + 1);
          if (!e.ok()) return e;
          m.emplace_back(std::move(k.value()), std::move(e.value()));
        }
        return CborValue::map(std::move(m));
      }
      case 6: {
        if (depth + 1 > max_depth_) return fail(depth_text());
        auto e = item(depth + 1);
        if (!e.ok()) return e;
        return CborValue::tag(arg, std::move(e.value()));
      }
    }
    return fail("invalid initial byte");
  }

  size_t pos() const { return pos_; }

 private:
  size_t remaining() const { return d_.size() - pos_; }

  // A declared count only bounds what the input can hold; nested containers
  // that each claim the rest of the input would otherwise reserve that much
  // again at every level. Larger containers grow as their elements arrive.
  static size_t initial_capacity(uint64_t declared) {
    constexpr uint64_t kMaxReserve = 1024;
    return static_cast<size_t>(declared < kMaxReserve ? declared : kMaxReserve);
  }

  base::Error fail(const std::string& what) {
    last_ = what + " at offset " + std::to_string(pos_);
    return base::Error(last_);
  }
  base::Error fail_last() { return base::Error(last_); }
  std::string depth_text() const { return "nesting deeper than " + std::to_string(max_depth_) + " levels"; }

  bool argument(uint8_t info, uint64_t& arg) {
    if (info < 24) {
      arg = info;
      return true;
    }
    size_t n = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 0;
    if (n == 0) {
      fail("reserved additional information");
      return false;
    }
    if (remaining() < n) {
      fail("unexpected end of input");
      return false;
    }
    arg = 0;
    for (size_t i = 0; i < n; ++i) arg = arg << 8 | d_[pos_++];
    return true;
  }

  base::Result<CborValue> simple(uint8_t info) {
    switch (info) {
      case 20: return CborValue::boolean(false);
      case 21: return CborValue::boolean(true);
      case 22: return CborValue::null();
      case 25: {
        if (remaining() < 2) return fail("unexpected end of input");
        uint16_t h = static_cast<uint16_t>(d_[pos_] << 8 | d_[pos_ + 1]);
        pos_ += 2;
        return CborValue::floating(half_to_double(h));
      }
      case 26: {
        if (remaining() < 4) return fail("unexpected end of input");
        uint32_t f = 0;
        for (int i = 0; i < 4; ++i) f = f << 8 | d_[pos_++];
        return CborValue::floating(single_to_double(f));
      }
      case 27: {
        if (remaining() < 8) return fail("unexpected end of input");
        uint64_t b = 0;
        for (int i = 0; i < 8; ++i) b = b << 8 | d_[pos_++];
        double d;
        std::memcpy(&d, &b, 8);
        return CborValue::floating(d);
      }
      case 31:
        return fail("unexpected break");
      default: {
        // Undefined and unassigned simple values have no place in the model;
        // accepting them would let two peers hash one document differently.
        uint64_t value = info;
        if (info == 24) {
          if (remaining() < 1) return fail("unexpected end of input");
          value = d_[pos_++];
        } else if (info > 24) {
          return fail("reserved additional information");
        }
        return fail("unsupported simple value " + std::to_string(value));
      }
    }
  }

  bool at_break() const { return pos_ < d_.size() && d_[pos_] == 0xff; }

  base::Result<CborValue> indefinite(uint8_t major, size_t depth) {
    switch (major) {
      case 2:
      case 3: {
        std::string acc;
        while (true) {
          if (pos_ >= d_.size()) return fail("unexpected end of input");
          if (at_break()) {
            ++pos_;
            break;
          }
          uint8_t ib = d_[pos_++];
          if ((ib >> 5) != major || (ib & 0x1f) == 31) return fail("invalid chunk in indefinite-length string");
          uint64_t n;
          if (!argument(ib & 0x1f, n)) return fail_last();
          if (n > remaining()) return fail("string length exceeds remaining input");
          acc.append(reinterpret_cast<const char*>(d_.data() + pos_), n);
          pos_ += n;
        }
        if (major == 2) return CborValue::bytes(base::to_bytes(acc));
        if (!valid_utf8(acc)) return fail("invalid UTF-8 in text string");
        return CborValue::text(std::move(acc));
      }
      case 4: {
        if (depth + 1 > max_depth_) return fail(depth_text());
        CborValue::Array a;
        while (true) {
          if (pos_ >= d_.size()) return fail("unexpected end of input");
          if (at_break()) {
            ++pos_;
            break;
          }
          auto e = item(depth + 1);
          if (!e.ok()) return e;
          a.push_back(std::move(e.value()));
        }
        return CborValue::array(std::move(a));
      }
      case 5: {
        if (depth + 1 > max_depth_) return fail(depth_text());
        CborValue::Map m;
        while (true) {
          if (pos_ >= d_.size()) return fail("unexpected end of input");
          if (at_break()) {
            ++pos_;
            break;
          }
          auto k = item(depth + 1);
          if (!k.ok()) return k;
          auto e = item(depth + 1);
          if (!e.ok()) return e;
          m.emplace_back(std::move(k.value()), std::move(e.value()));
        }
        return CborValue::map(std::move(m));
      }
      default:
        return fail("invalid indefinite-length item");
    }
  }

  // Widens an IEEE half or single (given its exponent and mantissa widths)
  // to a double exactly, NaN payloads included.
  static double widen_to_double(uint32_t v, int exp_bits, int mant_bits) {
    const uint32_t exp_max = (1u << exp_bits) - 1;
    const int bias = static_cast<int>(exp_max >> 1);
    const bool negative = (v >> (exp_bits + mant_bits)) & 1;
    const uint32_t exp = (v >> mant_bits) & exp_max;
    const uint64_t mant = v & ((1u << mant_bits) - 1);
    const uint64_t sign = static_cast<uint64_t>(negative) << 63;
    const int shift = 52 - mant_bits;
    uint64_t bits;
    if (exp == exp_max) {
      bits = sign | (0x7ffULL << 52) | (mant << shift);
    } else if (exp == 0) {
      if (mant != 0) {
        // Subnormal in the narrow form, normal as a double.
        double d = std::ldexp(static_cast<double>(mant), 1 - bias - mant_bits);
        return negative ? -d : d;
      }
      bits = sign;
    } else {
      bits = sign | (static_cast<uint64_t>(static_cast<int>(exp) - bias + 1023) << 52) | (mant << shift);
    }
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  static double half_to_double(uint16_t h) { return widen_to_double(h, 5, 10); }
  static double single_to_double(uint32_t f) { return widen_to_double(f, 8, 23); }

  static bool valid_utf8(const std::string& s) {
    size_t i = 0, n = s.size();
    while (i < n) {
      uint8_t c = static_cast<uint8_t>(s[i]);
      if (c < 0x80) {
        ++i;
        continue;
      }
      size_t len;
      uint32_t cp;
      if ((c & 0xe0) == 0xc0) {
        len = 2;
        cp = c & 0x1f;
      } else if ((c & 0xf0) == 0xe0) {
        len = 3;
        cp = c & 0x0f;
      } else if ((c & 0xf8) == 0xf0) {
        len = 4;
        cp = c & 0x07;
      } else {
        return false;
      }
      if (i + len > n) return false;
      for (size_t k = 1; k < len; ++k) {
        uint8_t cc = static_cast<uint8_t>(s[i + k]);
        if ((cc & 0xc0) != 0x80) return false;
        cp = cp << 6 | (cc & 0x3f);
      }
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
          (cp >= 0xd800 && cp <= 0xdfff))
        return false;
      i += len;
    }
    return true;
  }

  ByteView d_;
  size_t pos_ = 0;
  size_t max_depth_;
  size_t max_items_;
  size_t items_ = 0;
  std::string last_;
};

}  // namespace

base::Result<CborValue> decode_prefix(ByteView data, size_t& consumed, DecodeOptions opts) {
  Reader r(data, opts.max_depth, 0);
  auto v = r.item(0);
  if (!v.ok()) return v;
  consumed = r.pos();
  if (opts.require_end && consumed != data.size()) return base::Error("trailing bytes after item");
  return v;
}

base::Result<CborValue> decode(ByteView data, DecodeOptions opts) {
  size_t consumed = 0;
  return decode_prefix(data, consumed, opts);
}

base::Result<CborValue> decode_bounded(ByteView data, DecodeOptions opts, size_t max_items) {
  Reader r(data, opts.max_depth, max_items);
  auto v = r.item(0);
  if (!v.ok()) return v;
  if (opts.require_end && r.pos() != data.size()) return base::Error("trailing bytes after item");
  return v;
}

// ---- Builders --------------------------------------------------------------

CborValue::Map cbor_map_from_pairs(std::vector<std::pair<std::string, CborValue>> pairs) {
  CborValue::Map m;
  m.reserve(pairs.size());
  for (auto& [k, v] : pairs) m.emplace_back(CborValue::text(std::move(k)), std::move(v));
  return m;
}

CborValue cbor_text_array(const std::vector<std::string>& texts) {
  CborValue::Array a;
  a.reserve(texts.size());
  for (const auto& t : texts) a.push_back(CborValue::text(t));
  return CborValue::array(std::move(a));
}

const CborValue* cbor_map_get_text(const CborValue& v, std::string_view name) { return v.get(name); }

bool map_entries_find_key(const CborValue::Map& entries, std::string_view name) {
  for (const auto& [k, v] : entries) {
    const std::string* t = k.as_text();
    if (t && *t == name) return true;
  }
  return false;
}

}  // namespace cbor
