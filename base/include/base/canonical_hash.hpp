// Canonical CBOR straight into a hash: the canonical encoder of cbor.hpp,
// leaving out chosen top-level map entries, with its bytes fed to SHA-256
// as they are produced (in 16 KiB pieces, never held whole).
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "base/cbor.hpp"
#include "base/crypto.hpp"

namespace cbor {

// The canonical bytes of `v` without the top-level map entries whose text
// key is one of `skip` (all of `v` when it is not a map); no size limit.
Bytes to_canonical_vec_without(const CborValue& v, std::initializer_list<std::string_view> skip);

// SHA-256 of the bytes to_canonical_vec_without would give, and their length.
struct CanonicalDigest {
  base::Sha256Digest digest{};
  size_t size = 0;
};
CanonicalDigest canonical_sha256(const CborValue& v, std::initializer_list<std::string_view> skip = {});

}  // namespace cbor
