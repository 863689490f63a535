// The container reader on arbitrary file contents: open, then read the
// whole plaintext. Without the store key nothing past the header can be
// forged, so the target also writes a real container from the input's
// tail and checks it reads back exactly, and refuses once a byte is added.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "sorv-filecrypt/container.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

filecrypt::File memory_file() {
  int fd = ::memfd_create("fuzz-container", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create failed");
  return filecrypt::File(base::UniqueFd(fd));
}

const filecrypt::FileKeys& keys() {
  static const filecrypt::FileKeys k = [] {
    uint8_t raw[32];
    for (int i = 0; i < 32; ++i) raw[i] = static_cast<uint8_t>(i);
    return filecrypt::FileKeys::derive(base::SecretBytes<32>(raw), filecrypt::kMinChunkSize).value();
  }();
  return k;
}

std::vector<uint8_t> read_all(filecrypt::Reader& r, bool& ok) {
  std::vector<uint8_t> out, buf(filecrypt::kMinChunkSize);
  ok = true;
  for (;;) {
    auto n = r.read(buf);
    if (!n.ok()) {
      ok = false;
      return out;
    }
    if (n.value() == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n.value()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    filecrypt::File f = memory_file();
    if (f.write_all(base::ByteView(data, size))) fail("write to memory file failed");
    auto reader = filecrypt::Reader::open(keys(), std::move(f));
    if (reader.ok()) {
      bool ok = false;
      (void)read_all(reader.value(), ok);
    }
  }
  // A container the writer made from the input reads back exactly.
  filecrypt::File f = memory_file();
  const int fd = ::dup(f.fd());
  auto writer = filecrypt::Writer::create(keys(), std::move(f));
  if (!writer.ok()) fail("writer refused a memory file");
  if (!writer.value().write(base::ByteView(data, size)).ok() || !writer.value().finish().ok()) fail("writer failed");
  {
    filecrypt::File again(base::UniqueFd(::dup(fd)));
    auto reader = filecrypt::Reader::open(keys(), std::move(again));
    if (!reader.ok()) fail("a written container does not open");
    bool ok = false;
    if (read_all(reader.value(), ok) != std::vector<uint8_t>(data, data + size) || !ok) {
      fail("a written container reads back different bytes");
    }
  }
  const uint8_t extra = 0;
  if (::lseek(fd, 0, SEEK_END) < 0 || ::write(fd, &extra, 1) != 1) fail("append failed");
  filecrypt::File longer{base::UniqueFd(fd)};
  if (filecrypt::Reader::open(keys(), std::move(longer)).ok()) fail("a container with a trailing byte opened");
  return 0;
}
