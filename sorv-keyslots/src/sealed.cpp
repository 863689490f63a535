/*
 * Encrypts small secrets under keys derived from the master key, one key for each purpose. seal
 * and open_sealed both call at_rest_key, so a blob opens only with the master key, purpose and
 * associated data it was sealed with. The blob is the nonce followed by the output of wrap::seal.
 */
#include "sorv-keyslots/sealed.hpp"

#include <algorithm>

#include "sorv-keyslots/errors.hpp"
#include "base/hkdf.hpp"
#include "wrap.hpp"

namespace keyslots {

// The purpose follows a fixed label, so "db" gives the info "sorv-at-rest-v1:db" and different
// purposes give different keys. Changing the label makes existing blobs unreadable.
base::SecretBytes<32> at_rest_key(const base::SecretBytes<32>& master_key, std::string_view purpose) {
  static constexpr std::string_view kLabel = "sorv-at-rest-v1:";
  base::Bytes info(kLabel.begin(), kLabel.end());
  info.insert(info.end(), purpose.begin(), purpose.end());
  return base::hkdf_sha256_32({}, master_key.view(), info);
}

base::Bytes seal(const base::SecretBytes<32>& master_key, std::string_view purpose, base::ByteView associated_data,
                 base::ByteView plaintext) {
  wrap::Nonce nonce{};
  // A fresh nonce is drawn for each call because the key for a purpose stays the same, and a nonce
  // must not repeat under one key.
  base::random_fill(nonce.data(), nonce.size());
  base::SecretBytes<32> key = at_rest_key(master_key, purpose);
  base::Bytes sealed = wrap::seal(key, nonce, plaintext, associated_data);
  // Sized once and filled in place: growing a vector that holds the nonce
  // trips a false out-of-bounds warning of GCC 12 in optimised builds.
  base::Bytes out(nonce.size() + sealed.size());
  std::copy(nonce.begin(), nonce.end(), out.begin());
  std::copy(sealed.begin(), sealed.end(), out.begin() + static_cast<std::ptrdiff_t>(nonce.size()));
  return out;
}

KeySlotResult<base::SecretBuffer> open_sealed(const base::SecretBytes<32>& master_key, std::string_view purpose,
                                             base::ByteView associated_data, base::ByteView blob) {
  // Has to come before the copy and subspan below, which take the nonce from the front of the blob
  // unchecked.
  if (blob.size() < kSealOverhead) return KeySlotError::Invalid("sealed blob too short");
  base::SecretBytes<32> key = at_rest_key(master_key, purpose);
  wrap::Nonce nonce{};
  std::copy(blob.begin(), blob.begin() + nonce.size(), nonce.begin());
  auto plain = wrap::open(key, nonce, blob.subspan(nonce.size()), associated_data);
  if (!plain) return KeySlotError::WrongSecret();
  return std::move(*plain);
}

}  // namespace keyslots
