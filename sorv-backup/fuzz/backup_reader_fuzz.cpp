// The backup reader over any bytes. The first byte picks what the rest is:
//   even: a whole backup file, opened with a fixed secret: header, key
//         slots, Meta, then every record, reading each File record's
//         content or leaving it for the reader to skip;
//   odd:  a plaintext stream, sealed here under a fixed key, so every record
//         check sees the fuzzer's bytes (a file's chunks cannot be forged
//         without the key).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sorv-backup/lib.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

base::SecretBytes<32> fixed(uint8_t from) {
  uint8_t k[32];
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(from + i);
  return base::SecretBytes<32>(k);
}

void read_records(backup::Reader& reader, bool read_contents) {
  uint8_t buf[4096];
  for (;;) {
    auto next = reader.next();
    if (!next.ok() || !*next) return;
    if (read_contents && std::holds_alternative<backup::FileRecord>(**next)) {
      for (;;) {
        auto n = reader.read_content(buf);
        if (!n.ok() || *n == 0) break;
      }
    }
    if (std::holds_alternative<backup::EndRecord>(**next)) {
      auto after = reader.next();
      if (!after.ok() || *after) fail("a record after End");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool plaintext = data[0] & 1;
  const bool read_contents = data[0] & 2;
  const base::ByteView rest(data + 1, size - 1);
  if (!plaintext) {
    auto reader = backup::Reader::open(std::make_unique<backup::MemorySource>(rest), fixed(0x40));
    if (reader.ok()) read_records(*reader, read_contents);
    return 0;
  }
  const backup::MasterKey master = fixed(0);
  const base::Bytes header = {'S', 'B', 'K', '1', 1, 16, 0, 0, 0, 0, 0, 0};
  auto sink = std::make_unique<backup::MemorySink>();
  auto sealed = sink->bytes();
  backup::StreamWriter writer(std::move(sink), master, header, {});
  if (!writer.write_all(rest).ok() || !writer.finish().ok()) fail("sealing into memory failed");
  auto reader = backup::Reader::open_stream(std::make_unique<backup::MemorySource>(*sealed), header, master);
  if (reader.ok()) read_records(*reader, read_contents);
  return 0;
}
