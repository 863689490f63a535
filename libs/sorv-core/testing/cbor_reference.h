// Reference pieces shared by the core's CBOR tests and benchmarks: the
// parser library's own answers that the core's hand-written walks must
// match, and the request an app sends to relay a payload to a peer.
#pragma once

#include <cbor.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cbor_helpers.h"

namespace sorvref {

// The item length as the library measures it: validate, then step over.
inline size_t tinycbor_length(const uint8_t* buf, size_t len) {
  if (!buf || len == 0) return 0;
  CborParser parser;
  CborValue v;
  if (cbor_parser_init(buf, len, 0, &parser, &v) != CborNoError) return 0;
  if (cbor_value_validate_basic(&v) != CborNoError) return 0;
  if (cbor_value_advance(&v) != CborNoError) return 0;
  return static_cast<size_t>(cbor_value_get_next_byte(&v) - buf);
}

// The library's own lookup of one key.
inline bool library_find(const CborValue* map, const char* key, CborValue* out) {
  if (!cbor_value_is_map(map)) return false;
  if (cbor_value_map_find_value(map, key, out) != CborNoError) return false;
  return cbor_value_get_type(out) != CborInvalidType;
}

// The request an app sends to relay a payload to a peer, as the SDK's writer
// encodes it: {op: "peer.send", args: [{luid, ruid, rhid, rsid, protocol},
// bytes(payload)], id: 5}.
inline std::vector<uint8_t> peer_send_frame(size_t payload_size) {
  std::vector<uint8_t> id(32, 0xA5);
  std::vector<uint8_t> payload(payload_size, 0x5A);
  std::vector<uint8_t> args(payload_size + 512);
  sorv_cbor_writer w;
  sorv_cbor_writer_init(&w, args.data(), args.size());
  sorv_cbor_writer_root_array(&w);
  sorv_cbor_writer_begin_map_item(&w);
  sorv_cbor_writer_put_bytes(&w, "luid", id.data(), id.size());
  sorv_cbor_writer_put_bytes(&w, "ruid", id.data(), id.size());
  sorv_cbor_writer_put_bytes(&w, "rhid", id.data(), id.size());
  sorv_cbor_writer_put_bytes(&w, "rsid", id.data(), id.size());
  sorv_cbor_writer_put_text(&w, "protocol", "bench");
  sorv_cbor_writer_end(&w);
  sorv_cbor_writer_add_bytes(&w, payload.data(), payload.size());
  args.resize(sorv_cbor_writer_finish(&w));
  std::vector<uint8_t> frame(args.size() + 128);
  sorv_cbor_writer_init_map(&w, frame.data(), frame.size());
  sorv_cbor_writer_put_text(&w, "op", "peer.send");
  sorv_cbor_writer_put_raw(&w, "args", args.data(), args.size());
  sorv_cbor_writer_put_int(&w, "id", 5);
  frame.resize(sorv_cbor_writer_finish(&w));
  return frame;
}

}  // namespace sorvref
