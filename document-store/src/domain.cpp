/*
 * Reads and edits a document held as a CBOR map, and produces its hash input and hash. from_value
 * refuses any value that is not a map, and map() relies on that by aborting if it meets one. The
 * typed readers treat an entry of the wrong type like a missing one. hashable_bytes and
 * document_hash share one list of left-out entries and one size limit, so a change to either rule
 * must reach both.
 */
#include "document-store/domain.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/canonical_hash.hpp"
#include "document-store/doc_cbor.hpp"

namespace domain {

namespace {

bool key_is(const CborValue& key, std::string_view name) {
  const std::string* t = key.as_text();
  return t && t->size() == name.size() && *t == name;
}

bool key_in(const CborValue& key, std::initializer_list<std::string_view> names) {
  const std::string* t = key.as_text();
  if (!t) return false;
  for (std::string_view n : names) {
    if (t->size() == n.size() && *t == n) return true;
  }
  return false;
}

}  // namespace

base::Expected<Document, DocumentError> Document::from_value(CborValue v) {
  if (!v.is_map()) return DocumentError::not_a_map();
  return Document(std::move(v), 0);
}

const CborValue::Map* Document::map() const {
  const CborValue::Map* m = v_.as_map();
  if (!m) {
    std::fputs("internal error: entered unreachable code: Document invariant: inner is always Map\n", stderr);
    std::abort();
  }
  return m;
}

// Replaces the first entry with this text key where it stands, so the entry order is kept; a new
// name goes to the end.
void Document::set(std::string_view name, CborValue value) {
  for (auto& [k, old] : entries()) {
    if (key_is(k, name)) {
      old = std::move(value);
      return;
    }
  }
  entries().emplace_back(CborValue::text(std::string(name)), std::move(value));
}

// The view points into the document's own bytes, so it must not outlive the document or a later
// set of this entry. bytes_field returns a copy instead.
std::optional<ByteView> Document::uid() const {
  const CborValue* v = get("uid");
  if (!v || !v->is_bytes()) return std::nullopt;
  return ByteView(*v->as_bytes());
}

std::optional<Id32> Document::id_field(std::string_view name) const {
  const CborValue* v = get(name);
  if (!v) return std::nullopt;
  const Bytes* b = v->as_bytes();
  // A byte string of 31 or 33 bytes counts as absent, which also keeps the copy below within the
  // 32 bytes of the result.
  if (!b || b->size() != 32) return std::nullopt;
  Id32 out;
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

std::optional<uint64_t> Document::time() const {
  const CborValue* v = get("time");
  if (!v) return std::nullopt;
  return v->as_u64();
}

std::optional<std::string_view> Document::doc_type() const {
  const CborValue* v = get("_type");
  if (!v || !v->is_text()) return std::nullopt;
  return std::string_view(*v->as_text());
}

std::optional<Bytes> Document::bytes_field(std::string_view name) const {
  const CborValue* v = get(name);
  if (!v || !v->is_bytes()) return std::nullopt;
  return *v->as_bytes();
}

// Keeps the entries whose key is neither in the fixed list nor in extra_keys. uid and write are
// not in the list and so stay, as do entries whose key is not text, since both tests match text
// only.
CborValue::Map Document::content_fields(const std::vector<std::string>& extra_keys) const {
  CborValue::Map out;
  for (const auto& [k, v] : entries()) {
    if (key_in(k, {"_id", "hash", "time", "luid", "root", "prev", "_type", "parent", "signed", "createdAt",
                   "updatedAt"})) {
      continue;
    }
    bool extra = false;
    if (const std::string* t = k.as_text()) {
      for (const auto& e : extra_keys) {
        if (*t == e) {
          extra = true;
          break;
        }
      }
    }
    if (!extra) out.emplace_back(k, v);
  }
  return out;
}

namespace {

// Top-level entries the hash input leaves out.
const std::initializer_list<std::string_view> kNotHashed = {"_id", "signed", "hash", "luid"};

cbor::CodecError too_large(size_t n) { return cbor::CodecError{cbor::CodecError::Kind::TooLarge, {}, n}; }

}  // namespace

// The same bytes as the canonical encoding of a filtered copy of the map,
// without copying the document: the encoder leaves the entries out itself.
base::Expected<Bytes, cbor::CodecError> Document::hashable_bytes() const {
  Bytes out = cbor::to_canonical_vec_without(v_, kNotHashed);
  if (out.size() > cbor::kMaxEncodedSize) {
    const size_t n = out.size();
    Bytes().swap(out);
    return too_large(n);
  }
  return out;
}

CborValue Document::write_rules() const {
  const CborValue* w = get("write");
  // A write entry that is missing or not a map reads as an empty rule map.
  if (w && w->is_map()) return *w;
  return CborValue::map();
}

}  // namespace domain

namespace store {

// Hashed while encoding, beside hashable_bytes so both leave out the same
// entries: the hash input is never held.
base::Expected<Id32, CodecError> document_hash(const Document& doc) {
  const cbor::CanonicalDigest d = cbor::canonical_sha256(doc.value(), domain::kNotHashed);
  // The digest is already computed here, but an input over the limit is still refused with its
  // size, as in hashable_bytes.
  if (d.size > cbor::kMaxEncodedSize) return domain::too_large(d.size);
  return d.digest;
}

}  // namespace store
