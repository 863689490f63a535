/*
 * Converts uTP headers and packets to and from bytes, one byte at a time through the big-endian
 * helpers, so neither host byte order nor buffer alignment matters. Writing stops at the head,
 * leaving the payload to the caller. Parsing copies only header fields: the view's pointers are
 * good only while the parsed buffer is.
 */
#include "wire.hpp"

#include <cstring>

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// Widened before shifting: a byte of 0x80 promoted to int and shifted by 24 exceeds a 32-bit int.
uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

void utp_header_write(const utp_header* h, uint8_t out[UTP_HEADER_SIZE]) {
  out[0] = uint8_t((h->type << 4) | (h->version & 0x0f));
  out[1] = h->extension;
  put16(out + 2, h->connection_id);
  put32(out + 4, h->timestamp_us);
  put32(out + 8, h->timestamp_diff_us);
  put32(out + 12, h->wnd_size);
  put16(out + 16, h->seq_nr);
  put16(out + 18, h->ack_nr);
}

size_t utp_packet_write_head(const utp_header* h, const uint8_t* sack, size_t sack_len, uint8_t* out) {
  utp_header copy = *h;
  // Overrides the caller's value, so the header always agrees with the bytes behind it.
  copy.extension = sack_len > 0 ? UTP_EXT_SACK : 0;
  utp_header_write(&copy, out);
  if (sack_len == 0) return UTP_HEADER_SIZE;
  out[UTP_HEADER_SIZE] = 0;  // no further extension
  out[UTP_HEADER_SIZE + 1] = uint8_t(sack_len);
  memcpy(out + UTP_HEADER_SIZE + 2, sack, sack_len);
  return UTP_HEADER_SIZE + 2 + sack_len;
}

int utp_packet_parse(const uint8_t* buf, size_t len, utp_packet_view* out) {
  if (buf == nullptr || len < UTP_HEADER_SIZE) return -1;
  // Filled locally, so a rejected packet leaves *out untouched.
  utp_packet_view v{};
  v.h.type = uint8_t(buf[0] >> 4);
  v.h.version = uint8_t(buf[0] & 0x0f);
  v.h.extension = buf[1];
  if (v.h.version != UTP_VERSION || v.h.type > UTP_ST_SYN) return -1;
  v.h.connection_id = get16(buf + 2);
  v.h.timestamp_us = get32(buf + 4);
  v.h.timestamp_diff_us = get32(buf + 8);
  v.h.wnd_size = get32(buf + 12);
  v.h.seq_nr = get16(buf + 16);
  v.h.ack_nr = get16(buf + 18);

  size_t pos = UTP_HEADER_SIZE;
  uint8_t ext = v.h.extension;
  while (ext != 0) {
    // pos never passes len, so the subtraction cannot wrap. With 22 bytes and ext_len 4, pos
    // reaches 22, 0 bytes remain, and the packet is refused.
    if (len - pos < 2) return -1;
    uint8_t next = buf[pos];
    size_t ext_len = buf[pos + 1];
    pos += 2;
    if (len - pos < ext_len) return -1;
    if (ext == UTP_EXT_SACK) {
      if (ext_len == 0 || v.sack != nullptr) return -1;
      v.sack = buf + pos;
      v.sack_len = ext_len;
    }
    pos += ext_len;
    ext = next;
  }
  v.payload = buf + pos;
  v.payload_len = len - pos;
  *out = v;
  return 0;
}
