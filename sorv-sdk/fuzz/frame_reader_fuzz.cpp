// The app's reader of frames from the core, on an arbitrary byte stream: it
// reads frames until the stream ends or a frame is refused. Every frame it
// reads, written again by the app's own frame writer, reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sorv-sdk/app_frame.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// A socket pair holding `bytes`, its writing end closed: reads end there.
int stream_of(base::ByteView bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair failed");
  int size = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (!bytes.empty() && ::write(fds[0], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    fail("the input does not fit the socket");
  }
  ::close(fds[0]);
  return fds[1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const int fd = stream_of(base::ByteView(data, size));
  for (int frames = 0; frames < 64; ++frames) {
    auto frame = sdk::read_frame(fd);
    if (!frame.ok()) break;
    auto encoded = sdk::encode_app_frame(frame.value());
    if (!encoded.ok()) continue;  // a value over the size limit once re-encoded
    const int again = stream_of(encoded.value());
    auto back = sdk::read_frame(again);
    ::close(again);
    if (!back.ok() || !(back.value() == frame.value())) {
      // NaN never equals itself; compare such frames by their bytes.
      auto re = back.ok() ? sdk::encode_app_frame(back.value()) : encoded;
      if (!back.ok() || !re.ok() || re.value() != encoded.value()) fail("a frame does not survive the app's writer");
    }
  }
  ::close(fd);
  return 0;
}
