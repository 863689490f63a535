/*
 * Serves small requests for random bytes from a 4096-byte buffer per thread that getrandom
 * refills; requests of 4096 bytes or more go straight to the kernel. Bytes are wiped from the
 * buffer as they are handed out, and a forked child drops the buffer it inherited before using it.
 */
#include "base/random_pool.hpp"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace base {

namespace {

constexpr size_t kBlock = 4096;

// Bumped in every forked child: buffers filled before the fork are stale.
std::atomic<uint64_t> fork_generation{0};

void on_fork_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

bool kernel_fill(uint8_t* out, size_t size) {
  while (size > 0) {
    ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

struct Pool {
  uint8_t bytes[kBlock];
  size_t used = kBlock;  // bytes[used..] are unused
  uint64_t generation = 0;
  ~Pool() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

}  // namespace

bool random_pool_fill(uint8_t* out, size_t size) {
  static const bool registered = pthread_atfork(nullptr, nullptr, on_fork_child) == 0;
  // Without the fork hook a child could hand out the same bytes as its parent, so pooling is given
  // up when registration failed.
  if (!registered || size >= kBlock) return kernel_fill(out, size);
  thread_local Pool pool;
  const uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation) {
    OPENSSL_cleanse(pool.bytes, sizeof pool.bytes);
    pool.used = kBlock;
    pool.generation = generation;
  }
  while (size > 0) {
    if (pool.used == kBlock) {
      // On failure used stays at kBlock, so the next call tries the refill again; out may already
      // be partly written.
      if (!kernel_fill(pool.bytes, kBlock)) return false;
      pool.used = 0;
    }
    const size_t n = size < kBlock - pool.used ? size : kBlock - pool.used;
    std::memcpy(out, pool.bytes + pool.used, n);
    OPENSSL_cleanse(pool.bytes + pool.used, n);
    pool.used += n;
    out += n;
    size -= n;
  }
  return true;
}

}  // namespace base
