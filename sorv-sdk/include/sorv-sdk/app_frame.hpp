// The app protocol's byte framing, app side. Over the local stream link to
// the core the app first sends the preamble "S.*" (53 2E 2A); from then on
// both directions carry frames:
//
//   version 0x20 | payload length, u32 big-endian (at most 4 MiB) | one CBOR item
//
// read_frame / write_frame block on the socket and move exactly one whole
// frame. Writes never raise SIGPIPE: a peer that has gone gives an Io error.
// Frames over 4 MiB are refused by the writer with FrameTooLarge before any
// byte is sent, so a too-large call fails locally instead of killing the link.
//
// Thread safety: read_frame is used by one reader at a time; write_frame by
// one writer at a time. SocketFrameWriter serialises concurrent writers.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "sorv-sdk/client_error.hpp"
#include "base/result.hpp"
#include "base/env.hpp"
#include "sorv-sdk/rpc.hpp"

namespace sdk {

inline constexpr std::array<uint8_t, 3> kAppPreamble = {0x53, 0x2E, 0x2A};
inline constexpr uint8_t kAppFrameVersion = 0x20;
inline constexpr uint32_t kMaxAppFramePayload = 0x400000;  // 4 MiB
inline constexpr size_t kAppFrameHeaderSize = 5;

// The descriptor owner of base, under the name this library's callers use.
using base::UniqueFd;

// Sends all of `data`; Io with the system error, or "failed to write whole
// buffer" when the socket takes nothing.
ClientStatus send_all(int fd, base::ByteView data);
// Fills all of `out`; Io with the system error, or "failed to fill whole
// buffer" at the end of the stream.
ClientStatus recv_exact(int fd, uint8_t* out, size_t size);

ClientStatus write_preamble(int fd);
// Encodes `frame` and writes header and payload. Nothing is sent when the
// payload would exceed 4 MiB.
ClientStatus write_frame(int fd, const CborValue& frame);
// The 5-byte header and payload of one frame, ready to send.
ClientResult<base::Bytes> encode_app_frame(const CborValue& frame);
// Blocks for one frame: FrameVersion for a version byte other than 0x20,
// FrameTooLarge above 4 MiB, CborDecode for a payload that does not decode.
ClientResult<CborValue> read_frame(int fd);

// Login field helpers: the byte string of exactly that size under `key` of
// `map`; else "`<key>` missing or not <n> bytes".
base::Result<std::array<uint8_t, 32>> frame_bytes32(const CborValue& map, std::string_view key);
base::Result<std::array<uint8_t, 64>> frame_sig64(const CborValue& map);

// The link's frame writer: the socket behind the lock "writer", so frames of
// concurrent callers never interleave. The socket can be replaced after a
// reconnect; the old one is closed.
class SocketFrameWriter : public std::enable_shared_from_this<SocketFrameWriter> {
 public:
  explicit SocketFrameWriter(UniqueFd socket) : socket_(std::move(socket)) {}

  ClientStatus write(const CborValue& frame);
  void replace_socket(UniqueFd socket);
  // A FrameWriter that keeps this writer alive.
  FrameWriter frame_writer();

 private:
  std::mutex lock_;  // "writer"
  UniqueFd socket_;
};

}  // namespace sdk
