/*
 * Derives keys with HKDF over HMAC-SHA-256: extract condenses salt and input into a 32-byte key,
 * and expand stretches that to the wanted length. Intermediate digests are wiped before returning.
 */
#include "base/hkdf.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace base {

SecretBytes<32> hkdf_sha256_extract(ByteView salt, ByteView ikm) {
  static const uint8_t zero_salt[32] = {};
  ByteView s = salt.empty() ? ByteView(zero_salt, sizeof zero_salt) : salt;
  Sha256Digest prk = hmac_sha256(s, ikm);
  SecretBytes<32> out(prk.data());
  secure_wipe(prk.data(), prk.size());
  return out;
}

void hkdf_sha256_expand(const SecretBytes<32>& prk, ByteView info, uint8_t* out, size_t out_len) {
  if (out_len == 0) return;
  // The block counter is one byte starting at 1, which allows 255 blocks of 32 bytes, or 8160 in
  // total.
  if (out_len > 255 * 32) {
    std::fputs("hkdf: output length out of range\n", stderr);
    std::abort();
  }
  // T(i) = HMAC(PRK, T(i-1) | info | i)
  SecretBuffer block(32 + info.size() + 1);
  Sha256Digest t{};
  size_t done = 0;
  for (uint8_t i = 1; done < out_len; ++i) {
    size_t n = 0;
    // The first block has no predecessor, so its input starts directly with `info`.
    if (i > 1) {
      std::copy(t.begin(), t.end(), block.data());
      n = 32;
    }
    std::copy(info.begin(), info.end(), block.data() + n);
    n += info.size();
    block.data()[n++] = i;
    t = hmac_sha256(prk.view(), ByteView(block.data(), n));
    // The last block may be cut: 40 bytes take 32 from the first and 8 from the second.
    size_t take = std::min<size_t>(32, out_len - done);
    std::copy(t.begin(), t.begin() + static_cast<long>(take), out + done);
    done += take;
  }
  secure_wipe(t.data(), t.size());
}

void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, uint8_t* out, size_t out_len) {
  SecretBytes<32> prk = hkdf_sha256_extract(salt, ikm);
  hkdf_sha256_expand(prk, info, out, out_len);
}

SecretBytes<32> hkdf_sha256_32(ByteView salt, ByteView ikm, ByteView info) {
  SecretBytes<32> out;
  hkdf_sha256(salt, ikm, info, out.data(), 32);
  return out;
}

}  // namespace base
