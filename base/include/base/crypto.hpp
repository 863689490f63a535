// Hashing, MACs, randomness and self-wiping secrets over OpenSSL libcrypto
// and the kernel's getrandom. One obvious function per job; secrets are
// fixed-size values that wipe themselves when dropped.
//
// Thread safety: every function is safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.hpp"

namespace base {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(ByteView data);
Sha256Digest hmac_sha256(ByteView key, ByteView data);

// Incremental SHA-256 for streams.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Overwrites memory in a way the optimiser cannot drop.
void secure_wipe(void* data, size_t size);

// Fills `out` from the kernel's CSPRNG; stops the process with "OS randomness"
// and the OS error if the kernel refuses,
// since no key, id or nonce may ever be made from anything weaker.
void random_fill(uint8_t* out, size_t size);
Bytes random_bytes(size_t size);

// Constant-time equality for MACs and tags.
bool equal_ct(ByteView a, ByteView b);

// A fixed-size secret that wipes itself when dropped or overwritten.
template <size_t N>
class SecretBytes {
 public:
  SecretBytes() { data_.fill(0); }
  explicit SecretBytes(const uint8_t* src) { std::copy(src, src + N, data_.begin()); }
  SecretBytes(const SecretBytes& o) : data_(o.data_) {}
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) data_ = o.data_;
    return *this;
  }
  ~SecretBytes() { secure_wipe(data_.data(), N); }

  static SecretBytes random() {
    SecretBytes s;
    random_fill(s.data_.data(), N);
    return s;
  }
  static constexpr size_t size() { return N; }
  uint8_t* data() { return data_.data(); }
  const uint8_t* data() const { return data_.data(); }
  ByteView view() const { return ByteView(data_.data(), N); }
  bool operator==(const SecretBytes& o) const { return equal_ct(view(), o.view()); }

 private:
  std::array<uint8_t, N> data_;
};

// A variable-length secret buffer that wipes itself.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(size_t n) : data_(n) {}
  explicit SecretBuffer(ByteView v) : data_(v.begin(), v.end()) {}
  SecretBuffer(const SecretBuffer& o) : data_(o.data_) {}
  SecretBuffer(SecretBuffer&& o) noexcept : data_(std::move(o.data_)) {}
  SecretBuffer& operator=(SecretBuffer o) { wipe(); data_.swap(o.data_); return *this; }
  ~SecretBuffer() { wipe(); }
  uint8_t* data() { return data_.data(); }
  const uint8_t* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }
  ByteView view() const { return ByteView(data_.data(), data_.size()); }

 private:
  void wipe() { if (!data_.empty()) secure_wipe(data_.data(), data_.size()); }
  Bytes data_;
};

}  // namespace base
