/*
 * Reads and writes the key-slot file, a CBOR map with a version, a master id and a list of slots.
 * Writing always gives one fixed form, while reading accepts several spellings of the same value,
 * such as byte strings for text, or a number for a slot kind. Reading decodes the whole input into
 * a tree, gathers pointers to the known fields, then converts and checks them, and the first
 * problem ends the read with an error. A slot's kind is written by the same serialize for the file
 * and for slot_aad, so changing it alters both.
 */
#include "sorv-keyslots/keyslot_file.hpp"

#include <string_view>

#include "base/cbor.hpp"
#include "sorv-keyslots/errors.hpp"

namespace keyslots {
namespace {

using base::Bytes;
using cbor::CborValue;

// --- writer: shortest heads, definite-length strings, caller-ordered keys ---

void put_head(Bytes& out, uint8_t major, uint64_t v) {
  // The major type fills the top three bits and the low five hold the value or say how many bytes
  // follow, most significant first. For major 0, 10 is written as 0a, 24 as 18 18, and 500 as 19
  // 01 f4.
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (v < 24) {
    out.push_back(m | static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    out.push_back(m | 24);
    out.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xffff) {
    out.push_back(m | 25);
    for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  } else if (v <= 0xffffffffULL) {
    out.push_back(m | 26);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  } else {
    out.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  }
}
void put_uint(Bytes& out, uint64_t v) { put_head(out, 0, v); }
void put_bytes(Bytes& out, base::ByteView b) {
  put_head(out, 2, b.size());
  out.insert(out.end(), b.begin(), b.end());
}
// The length in the head counts bytes, not characters, and the text is written without a UTF-8
// check.
void put_text(Bytes& out, std::string_view s) {
  put_head(out, 3, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// The order is part of the format. Entries must line up with the alternatives of the SlotKind
// variant, because writing looks names up by v.index(), and with the case numbers in read_kind,
// where a file may give the index instead of the name.
constexpr std::array<std::string_view, 5> kKindNames = {"keystore", "passphrase", "recovery", "file", "external"};

// --- reader ---

constexpr size_t kMaxKeyLength = 4096;

// Peels off nested tags until a plain value is left. The result refers into the caller's tree, so
// it must not outlive it.
const CborValue& untag(const CborValue& v) {
  const CborValue* p = &v;
  while (const auto* t = p->as_tag()) p = &*t->value;
  return *p;
}

// A map key as raw bytes: a text or byte string of at most 4096 bytes.
KeySlotResult<std::string> key_bytes(const CborValue& raw) {
  const CborValue& k = untag(raw);
  std::string s;
  if (const auto* t = k.as_text()) s = *t;
  else if (const auto* b = k.as_bytes()) s.assign(b->begin(), b->end());
  else return KeySlotError::Invalid("expected a text or byte-string key, found " + std::string(k.debug()));
  // The limit applies to unknown keys too, since keys are converted before they are compared. A
  // key of exactly 4096 bytes passes.
  if (s.size() > kMaxKeyLength) return KeySlotError::Invalid("map key longer than 4096 bytes");
  return s;
}

KeySlotError missing(std::string_view f) { return KeySlotError::Invalid("missing field `" + std::string(f) + "`"); }
KeySlotError duplicate(std::string_view f) { return KeySlotError::Invalid("duplicate field `" + std::string(f) + "`"); }

KeySlotResult<uint32_t> read_u32(const CborValue& raw, std::string_view field) {
  // The tag is removed before the type check, so a tagged integer is accepted. 4294967295 is the
  // largest value that passes; negative numbers and non-integers are refused.
  const CborValue& v = untag(raw);
  auto u = v.as_u64();
  if (!v.is_integer() || !u || *u > 0xffffffffULL)
    return KeySlotError::Invalid("invalid value for `" + std::string(field) + "`: expected u32, found " + v.debug());
  return static_cast<uint32_t>(*u);
}

// A byte string, or an array of integers 0..255. `exact` checks the length.
KeySlotResult<Bytes> read_byte_list(const CborValue& raw, std::string_view field, std::optional<size_t> exact) {
  const CborValue& v = untag(raw);
  Bytes out;
  if (const auto* b = v.as_bytes()) {
    out = *b;
  } else if (const auto* a = v.as_array()) {
    // The elements themselves are not untagged, and one bad element refuses the whole list. The
    // array [1, 255] gives the bytes 01 ff, while [256] is an error.
    for (const auto& e : *a) {
      auto u = e.as_u64();
      if (!e.is_integer() || !u || *u > 255)
        return KeySlotError::Invalid("invalid value for `" + std::string(field) + "`: array element " + e.debug() +
                                     " is not a byte");
      out.push_back(static_cast<uint8_t>(*u));
    }
  } else {
    return KeySlotError::Invalid("invalid value for `" + std::string(field) + "`: expected bytes, found " + v.debug());
  }
  if (exact && out.size() != *exact)
    return KeySlotError::Invalid("invalid length " + std::to_string(out.size()) + " for `" + std::string(field) +
                                 "`, expected " + std::to_string(*exact));
  return out;
}

template <size_t N>
KeySlotResult<std::array<uint8_t, N>> read_fixed(const CborValue& raw, std::string_view field) {
  // Passing N as the exact length makes the copy below fill the array completely, with no bytes
  // left over or missing.
  QTRY(Bytes b, read_byte_list(raw, field, N));
  std::array<uint8_t, N> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

bool valid_utf8(base::ByteView b) {
  size_t i = 0;
  while (i < b.size()) {
    uint8_t c = b[i];
    // Here n is the number of continuation bytes the lead byte calls for. 4 marks a byte that
    // cannot start a character, such as a stray 0x80.
    size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : 4;
    // A character cut off by the end of the input is refused here, before the loop below reads its
    // continuation bytes.
    if (n == 4 || i + n >= b.size()) return false;
    uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1f) : n == 2 ? (c & 0x0f) : (c & 0x07);
    for (size_t j = 1; j <= n; ++j) {
      if ((b[i + j] & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: c3 a9 starts with 3, and 3 << 6 | 0x29 gives 0xe9.
      cp = (cp << 6) | (b[i + j] & 0x3f);
    }
    // The smallest code point that needs each length. It refuses overlong forms: c0 80 decodes to
    // 0, which is below 0x80.
    static constexpr uint32_t min_cp[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_cp[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

KeySlotResult<std::string> read_text(const CborValue& v, std::string_view field) {
  if (const auto* t = v.as_text()) return *t;
  if (const auto* b = v.as_bytes()) {
    // Byte strings are accepted when they hold valid UTF-8.
    if (valid_utf8(*b)) return std::string(b->begin(), b->end());
    return KeySlotError::Invalid("invalid value for `" + std::string(field) + "`: bytes are not valid UTF-8");
  }
  return KeySlotError::Invalid("invalid value for `" + std::string(field) + "`: expected a string, found " + v.debug());
}

using Pairs = std::vector<std::pair<std::string, const CborValue*>>;

// The one value of `field` among the set-aside pairs.
KeySlotResult<const CborValue*> take_once(const Pairs& pairs, std::string_view field) {
  const CborValue* found = nullptr;
  // The scan goes on after the first hit so that a second one is found and reported.
  for (const auto& [k, v] : pairs) {
    if (k != field) continue;
    if (found) return duplicate(field);
    found = v;
  }
  if (!found) return missing(field);
  return found;
}

KeySlotResult<Argon2Params> read_params(const CborValue& v) {
  Argon2Params p;
  if (const auto* m = v.as_map()) {
    const CborValue* vals[3] = {nullptr, nullptr, nullptr};
    static constexpr std::string_view names[3] = {"m_cost", "t_cost", "p_cost"};
    // Unknown names match none of the three and are ignored, but their keys still have to be
    // valid. The order of the entries does not matter.
    for (const auto& [rk, rv] : *m) {
      QTRY(std::string k, key_bytes(rk));
      for (int i = 0; i < 3; ++i) {
        if (k != names[i]) continue;
        if (vals[i]) return duplicate(names[i]);
        vals[i] = &rv;
      }
    }
    for (int i = 0; i < 3; ++i)
      if (!vals[i]) return missing(names[i]);
    QTRY(p.m_cost, read_u32(*vals[0], "m_cost"));
    QTRY(p.t_cost, read_u32(*vals[1], "t_cost"));
    QTRY(p.p_cost, read_u32(*vals[2], "p_cost"));
    return p;
  }
  // The array form has no names, so position decides: m_cost, t_cost, p_cost.
  if (const auto* a = v.as_array()) {
    if (a->size() != 3)
      return KeySlotError::Invalid("invalid length " + std::to_string(a->size()) + " for `params`, expected 3");
    QTRY(p.m_cost, read_u32((*a)[0], "m_cost"));
    QTRY(p.t_cost, read_u32((*a)[1], "t_cost"));
    QTRY(p.p_cost, read_u32((*a)[2], "p_cost"));
    return p;
  }
  return KeySlotError::Invalid("invalid value for `params`: expected a map, found " + v.debug());
}

KeySlotResult<SlotKind> read_kind(const Pairs& pairs) {
  // Tags are accepted in other places through untag, but not directly on these pairs. This loop
  // covers all of them, so a tag on a field the kind does not use also fails the slot.
  for (const auto& [k, v] : pairs)
    if (v->is_tag()) return KeySlotError::Invalid("unexpected tag on slot field `" + k + "`");
  QTRY(const CborValue* kv, take_once(pairs, "kind"));
  size_t index = kKindNames.size();
  std::string given;
  // A name is compared as raw bytes, so text and byte strings work alike. Either form ends as an
  // index below 5, which the switch below relies on to set the kind.
  if (kv->is_text() || kv->is_bytes()) {
    given = kv->is_text() ? *kv->as_text() : std::string(kv->as_bytes()->begin(), kv->as_bytes()->end());
    for (size_t i = 0; i < kKindNames.size(); ++i)
      if (given == kKindNames[i]) index = i;
    if (index == kKindNames.size())
      return KeySlotError::Invalid("unknown variant `" + given +
                                   "`, expected one of `keystore`, `passphrase`, `recovery`, `file`, `external`");
  } else if (auto u = kv->as_u64(); kv->is_integer() && u) {
    if (*u >= kKindNames.size())
      return KeySlotError::Invalid("invalid value: integer `" + std::to_string(*u) + "`, expected variant index 0 <= i < 5");
    index = static_cast<size_t>(*u);
  } else {
    return KeySlotError::Invalid("invalid value for `kind`: " + kv->debug());
  }

  SlotKind kind;
  switch (index) {
    case 0: {
      QTRY(const CborValue* s, take_once(pairs, "service"));
      QTRY(const CborValue* a, take_once(pairs, "account"));
      QTRY(std::string service, read_text(*s, "service"));
      QTRY(std::string account, read_text(*a, "account"));
      kind.v = SlotKind::Keystore{std::move(service), std::move(account)};
      break;
    }
    case 1: {
      QTRY(const CborValue* pv, take_once(pairs, "params"));
      QTRY(const CborValue* sv, take_once(pairs, "salt"));
      QTRY(Argon2Params params, read_params(*pv));
      QTRY(Salt salt, read_fixed<16>(*sv, "salt"));
      kind.v = SlotKind::Passphrase{params, salt};
      break;
    }
    // Recovery and external slots store the same single field, a 16-byte salt, and differ in the
    // variant type alone.
    case 2:
    case 4: {
      QTRY(const CborValue* sv, take_once(pairs, "salt"));
      QTRY(Salt salt, read_fixed<16>(*sv, "salt"));
      if (index == 2) kind.v = SlotKind::Recovery{salt};
      else kind.v = SlotKind::External{salt};
      break;
    }
    case 3: {
      QTRY(const CborValue* pv, take_once(pairs, "path"));
      QTRY(std::string path, read_text(*pv, "path"));
      kind.v = SlotKind::File{std::move(path)};
      break;
    }
  }
  return kind;
}

KeySlotResult<Slot> read_slot(const CborValue& raw) {
  const CborValue& v = untag(raw);
  const auto* m = v.as_map();
  if (!m) return KeySlotError::Invalid("expected a slot map, found " + v.debug());
  const CborValue *id = nullptr, *nonce = nullptr, *wrapped = nullptr;
  Pairs aside;
  for (const auto& [rk, rv] : *m) {
    QTRY(std::string k, key_bytes(rk));
    const CborValue** known = k == "id" ? &id : k == "nonce" ? &nonce : k == "wrapped" ? &wrapped : nullptr;
    // The kind's own fields lie in the same map as id, nonce and wrapped, and may come before
    // `kind` itself. They are set aside until read_kind knows which ones it needs. The pairs point
    // into the decoded tree, which outlives them here.
    if (!known) {
      aside.emplace_back(std::move(k), &rv);
      continue;
    }
    if (*known) return duplicate(k);
    *known = &rv;
  }
  if (!id) return missing("id");
  if (!nonce) return missing("nonce");
  if (!wrapped) return missing("wrapped");
  Slot slot;
  QTRY(slot.id, read_u32(*id, "id"));
  QTRY(slot.nonce, read_fixed<24>(*nonce, "nonce"));
  // No length is demanded, so an empty byte string gets through this step.
  QTRY(slot.wrapped, read_byte_list(*wrapped, "wrapped", std::nullopt));
  QTRY(slot.kind, read_kind(aside));
  return slot;
}

}  // namespace

std::string SlotKind::name() const { return std::string(kKindNames[v.index()]); }

// Writes bare key and value pairs without a map head, so the caller must already have a map open.
// The number of pairs depends on the kind: a keystore slot has three, a recovery slot two.
void SlotKind::serialize(Bytes& out) const {
  put_text(out, "kind");
  put_text(out, kKindNames[v.index()]);
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Keystore>) {
          put_text(out, "service");
          put_text(out, k.service);
          put_text(out, "account");
          put_text(out, k.account);
        } else if constexpr (std::is_same_v<K, Passphrase>) {
          put_text(out, "params");
          // Head of a map with three pairs, the byte a3. The count must follow the number of
          // parameters written below.
          put_head(out, 5, 3);
          put_text(out, "m_cost");
          put_uint(out, k.params.m_cost);
          put_text(out, "t_cost");
          put_uint(out, k.params.t_cost);
          put_text(out, "p_cost");
          put_uint(out, k.params.p_cost);
          put_text(out, "salt");
          put_bytes(out, k.salt);
        } else if constexpr (std::is_same_v<K, File>) {
          put_text(out, "path");
          put_text(out, k.path);
        } else {
          put_text(out, "salt");
          put_bytes(out, k.salt);
        }
      },
      v);
}

KeySlotResult<Bytes> KeySlotFile::to_cbor() const {
  Bytes out;
  out.reserve(256);
  put_head(out, 5, 3);
  put_text(out, "version");
  put_uint(out, version);
  put_text(out, "master_id");
  put_bytes(out, master_id);
  put_text(out, "slots");
  put_head(out, 4, slots.size());
  for (const Slot& s : slots) {
    // Opens a map of unstated length, closed by 0xff after the last pair. This way the writer need
    // not know how many pairs serialize adds.
    out.push_back(0xbf);
    put_text(out, "id");
    put_uint(out, s.id);
    s.kind.serialize(out);
    put_text(out, "nonce");
    put_bytes(out, s.nonce);
    put_text(out, "wrapped");
    put_bytes(out, s.wrapped);
    out.push_back(0xff);
  }
  return out;
}

KeySlotResult<KeySlotFile> KeySlotFile::from_cbor(base::ByteView bytes) {
  size_t used = 0;
  auto decoded = cbor::decode_prefix(bytes, used, cbor::DecodeOptions{256, false});
  if (!decoded.ok()) return KeySlotError::Invalid(decoded.error().text);
  // Our writers end the file with its one item; anything after is damage.
  if (used != bytes.size()) return KeySlotError::Invalid(
        bytes.size() - used == 1 ? std::string("1 trailing byte after its end")
                                 : std::to_string(bytes.size() - used) + " trailing bytes after its end");
  const CborValue& top = untag(*decoded);
  const auto* m = top.as_map();
  if (!m) return KeySlotError::Invalid("expected a map, found " + top.debug());
  const CborValue *version = nullptr, *master_id = nullptr, *slots = nullptr;
  for (const auto& [rk, rv] : *m) {
    QTRY(std::string k, key_bytes(rk));
    const CborValue** known =
        k == "version" ? &version : k == "master_id" ? &master_id : k == "slots" ? &slots : nullptr;
    // Unknown top-level fields are accepted but not kept in the result, so reading a file and
    // writing it again drops them.
    if (!known) continue;
    // The pointer doubles as the seen mark: once it is set, a second copy of the field is an error
    // instead of replacing the first.
    if (*known) return duplicate(k);
    *known = &rv;
  }
  if (!version) return missing("version");
  if (!master_id) return missing("master_id");
  if (!slots) return missing("slots");

  KeySlotFile f;
  QTRY(f.version, read_u32(*version, "version"));
  QTRY(f.master_id, read_fixed<16>(*master_id, "master_id"));
  const CborValue& sv = untag(*slots);
  const auto* arr = sv.as_array();
  if (!arr) return KeySlotError::Invalid("invalid value for `slots`: expected an array, found " + sv.debug());
  // One bad slot fails the whole file. The slots keep the order they have in the file.
  for (const auto& e : *arr) {
    QTRY(Slot s, read_slot(e));
    f.slots.push_back(std::move(s));
  }
  // This comes after all fields are parsed, so UnsupportedVersion is reported for a file that is
  // otherwise well formed; one whose fields do not fit gets the error for that field.
  if (f.version != 1) return KeySlotError::UnsupportedVersion(f.version);
  return f;
}

// Gives a byte string that depends on the file's version and master id, the slot's id and its
// kind. It is built from parsed values, so a kind read as the number 1 still yields `passphrase`
// here. Anything bound to these bytes stops matching if an order, a name or a number form changes.
// The nonce and wrapped bytes are not part of it.
KeySlotResult<Bytes> slot_aad(const KeySlotFile& file, uint32_t slot_id, const SlotKind& kind) {
  Bytes out;
  out.reserve(96);
  out.push_back(0xbf);
  put_text(out, "version");
  put_uint(out, file.version);
  put_text(out, "master_id");
  put_bytes(out, file.master_id);
  // The key here is `slot_id`, while the file itself uses `id`; the two must not be merged, as
  // that would change the bytes.
  put_text(out, "slot_id");
  put_uint(out, slot_id);
  kind.serialize(out);
  out.push_back(0xff);
  return out;
}

}  // namespace keyslots
