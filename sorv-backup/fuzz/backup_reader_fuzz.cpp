// The backup reader over any bytes. The first byte picks what the rest is:
//   even: a whole backup file, opened with a fixed secret: header, key
//         slots, Meta, then every record, reading each File record's
//         content or leaving it for the reader to skip;
//   odd:  a plaintext stream, sealed here under a fixed key, so every record
//         check sees the fuzzer's bytes (a file's chunks cannot be forged
//         without the key);
//   bit 4 (even only): a whole backup file as a restore opens it, with the
//         twelve words of all-zero entropy for the app "Quorin", its
//         refusal texts, and the answer made from what it read.
// Hundreds of inputs a second rather than thousands: each input opens a
// stream reader (and an odd one a writer to seal it), and each stream
// holds a 64 KiB chunk buffer, zeroed when it is made and wiped when it
// goes, which is most of an input's time; a stream is the unit the reader
// checks, so none can be shared between inputs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sorv-backup/lib.hpp"
#include "sorv-backup/app_backup.hpp"
#include "sorv-sdk/backup.hpp"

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

// The restore's opening and answer: Ds records stand in for what the
// document phase counts, so the answer sees the reader's own numbers.
void restore(base::ByteView file) {
  const kek::Entropy zero_words;
  auto reader = backup::open_for_restore(std::make_unique<backup::MemorySource>(file), zero_words, "Quorin");
  if (!reader.ok()) {
    if (reader.error().empty()) fail("a refusal without a text");
    return;
  }
  if (reader->meta().app != "Quorin") fail("another app's backup was opened");
  store::ImportReport report;
  report.meta = reader->meta();
  for (;;) {
    auto next = reader->next();
    if (!next.ok() || !*next) break;
    if (const auto* ds = std::get_if<backup::DsRecord>(&**next)) {
      if (ds->item.size() % 2) ++report.accepted;
      else report.refused.emplace_back(std::string(ds->luid.size(), 'l'), "refused");
      if (!ds->luid.empty()) report.unknown_signers.insert(std::to_string(ds->luid[0]));
    }
  }
  const cbor::CborValue answer = backup::restore_answer(report);
  const auto* entries = answer.as_map();
  if (!entries || entries->size() != 9) fail("an answer without its nine entries");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool plaintext = data[0] & 1;
  const bool read_contents = data[0] & 2;
  const base::ByteView rest(data + 1, size - 1);
  if (!plaintext && (data[0] & 4)) {
    restore(rest);
    return 0;
  }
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
