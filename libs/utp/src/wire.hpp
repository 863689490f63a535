// The uTP packet on the wire: a 20-byte big-endian header (type and version in
// the first byte, extension, connection id, timestamp, timestamp difference,
// window, sequence and acknowledgement numbers), a chain of extensions, then
// the payload. Extension 1 is the selective acknowledgement: a bit mask whose
// bit i (least significant bit of each byte first) stands for the packet
// ack_nr + 2 + i.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
  UTP_ST_DATA = 0,
  UTP_ST_FIN = 1,
  UTP_ST_STATE = 2,
  UTP_ST_RESET = 3,
  UTP_ST_SYN = 4,
};

enum {
  UTP_VERSION = 1,
  UTP_HEADER_SIZE = 20,
  UTP_EXT_SACK = 1,
  // A selective-ack mask covers at most this many bytes (1024 packets).
  UTP_SACK_MAX = 128,
};

struct utp_header {
  uint8_t type;
  uint8_t version;
  uint8_t extension;  // first extension in the chain; 0 for none
  uint16_t connection_id;
  uint32_t timestamp_us;
  uint32_t timestamp_diff_us;
  uint32_t wnd_size;
  uint16_t seq_nr;
  uint16_t ack_nr;
};

// A decoded datagram; the pointers point into the buffer that was parsed.
struct utp_packet_view {
  utp_header h;
  const uint8_t* sack;  // null when the packet carries no selective ack
  size_t sack_len;
  const uint8_t* payload;
  size_t payload_len;
};

// Writes the 20 header bytes.
void utp_header_write(const utp_header* h, uint8_t out[UTP_HEADER_SIZE]);

// Writes the header and, when sack_len > 0, one selective-ack extension
// (sack_len a multiple of 4, at most UTP_SACK_MAX). Returns the bytes
// written (header plus extension); out must hold them.
size_t utp_packet_write_head(const utp_header* h, const uint8_t* sack, size_t sack_len, uint8_t* out);

// 0 and the view filled, or -1 for anything that is not a version-1 packet
// of a known type with a well-formed extension chain: too short, a truncated
// extension, an empty or repeated selective ack. A selective ack of any
// length from 1 byte up is read (other senders size the mask to the span
// they acknowledge, not to a multiple of 4). Unknown extensions are skipped.
int utp_packet_parse(const uint8_t* buf, size_t len, utp_packet_view* out);
