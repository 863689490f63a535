// Random bytes from the kernel's generator, drawn in blocks and handed out
// from a per-thread buffer, so a nonce or an IV costs no system call (on a
// virtual machine a system call can cost microseconds). Bytes handed out
// are wiped from the buffer; a forked child never reuses its parent's
// buffered bytes (it draws afresh). Requests of a block or more go to the
// kernel directly.
//
// Thread safety: any thread; every thread has its own buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base {

// Fills `out`; false with errno set when the kernel refuses (the buffer is
// then left in an unspecified state).
bool random_pool_fill(uint8_t* out, size_t size);

}  // namespace base
