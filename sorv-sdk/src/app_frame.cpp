#include "sorv-sdk/app_frame.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

namespace sdk {

namespace {

std::string os_error(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may not be in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

// A link that is not a socket (a pipe from a test harness) cannot take
// MSG_NOSIGNAL; for those the process ignores SIGPIPE so a gone reader
// still yields EPIPE instead of ending the process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

ssize_t send_some(int fd, const uint8_t* data, size_t size) {
  ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) {
    ignore_sigpipe_once();
    n = ::write(fd, data, size);
  }
  return n;
}

}  // namespace

ClientStatus send_all(int fd, base::ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send_some(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ClientError::io(os_error(errno));
    }
    if (n == 0) return ClientError::io("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

ClientStatus recv_exact(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ClientError::io(os_error(errno));
    }
    if (n == 0) return ClientError::io("failed to fill whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

ClientStatus write_preamble(int fd) { return send_all(fd, base::ByteView(kAppPreamble.data(), kAppPreamble.size())); }

ClientResult<base::Bytes> encode_app_frame(const CborValue& frame) {
  base::Bytes out(kAppFrameHeaderSize, 0);
  cbor::encode_append(frame, out);
  const size_t length = out.size() - kAppFrameHeaderSize;
  if (length > kMaxAppFramePayload) return ClientError::frame_too_large(length);
  out[0] = kAppFrameVersion;
  out[1] = static_cast<uint8_t>(length >> 24);
  out[2] = static_cast<uint8_t>(length >> 16);
  out[3] = static_cast<uint8_t>(length >> 8);
  out[4] = static_cast<uint8_t>(length);
  return out;
}

ClientStatus write_frame(int fd, const CborValue& frame) {
  auto bytes = encode_app_frame(frame);
  if (!bytes) return std::move(bytes.error());
  return send_all(fd, *bytes);
}

ClientResult<CborValue> read_frame(int fd) {
  uint8_t header[kAppFrameHeaderSize];
  if (auto r = recv_exact(fd, header, sizeof header); !r) return std::move(r.error());
  if (header[0] != kAppFrameVersion) return ClientError::frame_version(header[0]);
  const uint32_t length = (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) | (uint32_t{header[3]} << 8) |
                          uint32_t{header[4]};
  if (length > kMaxAppFramePayload) return ClientError::frame_too_large(length);
  // The payload's bytes only pass through: the decoded value holds copies
  // of its own. One buffer per reading thread, grown to the largest frame it
  // met (4 MiB at most), spares every frame an allocation and the zeroing of
  // one as large, which a file's half-megabyte chunks would pay each time.
  thread_local base::Bytes payload;
  if (payload.size() < length) payload.resize(length);
  if (auto r = recv_exact(fd, payload.data(), length); !r) return std::move(r.error());
  cbor::DecodeOptions options;
  options.max_depth = cbor::kMaxDepth;
  // Bytes after the item mean the two ends disagree on where frames part;
  // nothing after that point can be trusted, so the frame is refused.
  options.require_end = true;
  auto value = cbor::decode(base::ByteView(payload.data(), length), options);
  if (!value) return ClientError::cbor_decode(value.error().text);
  return std::move(value.value());
}

namespace {
template <size_t N>
base::Result<std::array<uint8_t, N>> fixed_bytes(const CborValue& map, std::string_view key) {
  const CborValue* v = cbor::cbor_map_get_text(map, key);
  const base::Bytes* b = v ? v->as_bytes() : nullptr;
  if (b == nullptr || b->size() != N) {
    std::string msg = "`";
    msg.append(key).append("` missing or not ").append(std::to_string(N)).append(" bytes");
    return base::err(std::move(msg));
  }
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), b->data(), N);
  return out;
}
}  // namespace

base::Result<std::array<uint8_t, 32>> frame_bytes32(const CborValue& map, std::string_view key) {
  return fixed_bytes<32>(map, key);
}

base::Result<std::array<uint8_t, 64>> frame_sig64(const CborValue& map) { return fixed_bytes<64>(map, "sig"); }

ClientStatus SocketFrameWriter::write(const CborValue& frame) {
  // Encoding needs no lock; the bytes of one frame go out under it whole.
  auto bytes = encode_app_frame(frame);
  if (!bytes) return std::move(bytes.error());
  std::lock_guard lk(lock_);
  return send_all(socket_.get(), *bytes);
}

void SocketFrameWriter::replace_socket(UniqueFd socket) {
  UniqueFd old;
  std::lock_guard lk(lock_);
  old = std::move(socket_);
  socket_ = std::move(socket);
}

FrameWriter SocketFrameWriter::frame_writer() {
  auto self = shared_from_this();
  return make_frame_writer([self](const CborValue& frame) { return self->write(frame); });
}

}  // namespace sdk
