/*
 * Keeps a first-in, first-out byte stream in fixed storage: read_pos and used mark the unread
 * bytes, and the write position is derived from them. Writers copy bytes in, or fill a span and
 * commit it; readers copy, skip or borrow bytes in place. Bytes consumed during a loan count as
 * held and lie just behind read_pos, so free space stays reduced until the last loan returns.
 */
#include "ring.h"

#include <cstring>

void sorv_ring_buffer_init(sorv_ring_buffer* rb, uint8_t* storage, uint32_t capacity) {
  rb->read_pos = 0;
  rb->used = 0;
  rb->capacity = capacity;
  rb->storage = storage;
  rb->held = 0;
  rb->loans = 0;
}

uint32_t sorv_ring_buffer_used(const sorv_ring_buffer* rb) { return rb->used; }
uint32_t sorv_ring_buffer_free_space(const sorv_ring_buffer* rb) { return rb->capacity - rb->used - rb->held; }

uint32_t sorv_ring_buffer_write(sorv_ring_buffer* rb, const uint8_t* data, uint32_t n) {
  uint32_t take = n < sorv_ring_buffer_free_space(rb) ? n : sorv_ring_buffer_free_space(rb);
  if (take == 0) return 0;
  // The sum is taken in 64 bits because it can exceed 32 for a large capacity. With capacity 8,
  // read_pos 6 and used 1, wpos is 7, so a write of 3 puts one byte at 7 and two at 0.
  uint32_t wpos = static_cast<uint32_t>((static_cast<uint64_t>(rb->read_pos) + rb->used) % rb->capacity);
  uint32_t first = rb->capacity - wpos;
  if (first > take) first = take;
  memcpy(rb->storage + wpos, data, first);
  if (take > first) memcpy(rb->storage, data + first, take - first);
  rb->used += take;
  return take;
}

uint32_t sorv_ring_buffer_peek(const sorv_ring_buffer* rb, uint8_t* out, uint32_t n) {
  uint32_t take = n < rb->used ? n : rb->used;
  if (take == 0) return 0;
  uint32_t first = rb->capacity - rb->read_pos;
  if (first > take) first = take;
  memcpy(out, rb->storage + rb->read_pos, first);
  if (take > first) memcpy(out + first, rb->storage, take - first);
  return take;
}

uint8_t* sorv_ring_buffer_write_span(sorv_ring_buffer* rb, uint32_t* n) {
  uint32_t wpos = static_cast<uint32_t>((static_cast<uint64_t>(rb->read_pos) + rb->used) % rb->capacity);
  uint32_t span = rb->capacity - wpos;
  uint32_t free_space = sorv_ring_buffer_free_space(rb);
  *n = span < free_space ? span : free_space;
  return rb->storage + wpos;
}

void sorv_ring_buffer_commit(sorv_ring_buffer* rb, uint32_t n) {
  uint32_t free_space = sorv_ring_buffer_free_space(rb);
  // Clamped so that used never grows into held bytes.
  rb->used += n < free_space ? n : free_space;
}

const uint8_t* sorv_ring_buffer_contiguous(const sorv_ring_buffer* rb, uint32_t n) {
  if (n > rb->used || n > rb->capacity - rb->read_pos) return nullptr;
  return rb->storage + rb->read_pos;
}

uint32_t sorv_ring_buffer_read(sorv_ring_buffer* rb, uint8_t* out, uint32_t n) {
  uint32_t take = sorv_ring_buffer_peek(rb, out, n);
  return sorv_ring_buffer_skip(rb, take);
}

uint32_t sorv_ring_buffer_skip(sorv_ring_buffer* rb, uint32_t n) {
  uint32_t take = n < rb->used ? n : rb->used;
  if (take == 0) return 0;
  rb->read_pos = static_cast<uint32_t>((static_cast<uint64_t>(rb->read_pos) + take) % rb->capacity);
  rb->used -= take;
  // Plain reads during a loan are held too, since the free space must stay one run ending where
  // the held bytes begin.
  if (rb->loans > 0) rb->held += take;
  return take;
}

uint8_t* sorv_ring_buffer_lend(sorv_ring_buffer* rb, uint32_t n) {
  if (n == 0 || n > rb->used || n > rb->capacity - rb->read_pos) return nullptr;
  uint8_t* p = rb->storage + rb->read_pos;
  // Counted before the skip, which adds the bytes to held only if it sees a loan.
  rb->loans++;
  sorv_ring_buffer_skip(rb, n);
  return p;
}

void sorv_ring_buffer_give_back(sorv_ring_buffer* rb) {
  // A surplus call is ignored, so the count cannot wrap below zero.
  if (rb->loans == 0 || --rb->loans > 0) return;
  rb->held = 0;
  // Empty with nothing lent: the next bytes start at the front, so frames
  // wrap around the end less often.
  if (rb->used == 0) rb->read_pos = 0;
}
