// Byte ring buffer over caller-owned storage; at most two block copies per
// call. The ring never allocates or frees: its owner (an app slot) keeps the
// storage for the core's lifetime, so a slot reused by the next app costs
// no allocation.
#pragma once

#include <cstdint>

struct sorv_ring_buffer {
  uint32_t read_pos;
  uint32_t used;
  uint32_t capacity;
  uint8_t* storage;
  // Bytes already read but still lent out (sorv_ring_buffer_lend): the
  // writer does not reach them until the last loan is returned.
  uint32_t held;
  uint32_t loans;
};
void sorv_ring_buffer_init(sorv_ring_buffer* rb, uint8_t* storage, uint32_t capacity);
uint32_t sorv_ring_buffer_used(const sorv_ring_buffer* rb);
uint32_t sorv_ring_buffer_free_space(const sorv_ring_buffer* rb);
uint32_t sorv_ring_buffer_write(sorv_ring_buffer* rb, const uint8_t* data, uint32_t n);
uint32_t sorv_ring_buffer_read(sorv_ring_buffer* rb, uint8_t* out, uint32_t n);
uint32_t sorv_ring_buffer_skip(sorv_ring_buffer* rb, uint32_t n);
// Copies up to n bytes from the read position without consuming them.
uint32_t sorv_ring_buffer_peek(const sorv_ring_buffer* rb, uint8_t* out, uint32_t n);
// Where the next bytes go and how many fit there without wrapping (0 when
// full); sorv_ring_buffer_commit then counts n bytes written there as used. Lets
// a reader receive straight into the buffer.
uint8_t* sorv_ring_buffer_write_span(sorv_ring_buffer* rb, uint32_t* n);
void sorv_ring_buffer_commit(sorv_ring_buffer* rb, uint32_t n);
// The n bytes at the read position when they lie in one piece, else null.
const uint8_t* sorv_ring_buffer_contiguous(const sorv_ring_buffer* rb, uint32_t n);
// Consumes the n bytes at the read position and lends them out where they
// lie, writable, when they are in one piece (else null and nothing
// consumed). Until every loan is returned, what the reader consumes meanwhile
// (nested loans and reads included) stays out of the writer's reach, so a
// frame handled in place cannot be overwritten by bytes that arrive while it
// is handled. Loans nest; the last one returned frees the space.
uint8_t* sorv_ring_buffer_lend(sorv_ring_buffer* rb, uint32_t n);
void sorv_ring_buffer_give_back(sorv_ring_buffer* rb);
