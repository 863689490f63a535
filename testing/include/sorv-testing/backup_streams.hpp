// What the tests of backups share: a backup made for a fixed secret, plaintext
// streams built frame by frame (also ones no writer would make), sealing
// such a stream into a file, and reading a whole file back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/crypto.hpp"
#include "sorv-backup/lib.hpp"
#include "sorv-keyslots/slots.hpp"
#include "sorv-testing/backup_read_back.hpp"
#include "sorv-testing/cbor_builders.hpp"

namespace sorv_test {

using namespace backup;
using base::Bytes;
using base::ByteView;

inline base::SecretBytes<32> secret() {
  Bytes s(32, 0x42);
  return base::SecretBytes<32>(s.data());
}

inline MasterKey counting_key(uint8_t from) {
  uint8_t k[32];
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(from + i);
  return MasterKey(k);
}

// The header of a backup of `master`, opened by secret() through its one
// external slot.
inline Bytes header_opened_by(const MasterKey& master, const base::SecretBytes<32>& opener);
inline Bytes header_for(const MasterKey& master) { return header_opened_by(master, secret()); }

// The 12 fixed bytes with the fields given.
inline Bytes fixed_header(uint32_t block_length, uint8_t version = 1, uint8_t log2 = 16, uint8_t reserved = 0) {
  return Bytes{'S', 'B', 'K', '1', version, log2, reserved, 0, static_cast<uint8_t>(block_length),
               static_cast<uint8_t>(block_length >> 8), static_cast<uint8_t>(block_length >> 16),
               static_cast<uint8_t>(block_length >> 24)};
}

inline Bytes frame(uint8_t tag, ByteView body, std::optional<uint32_t> length = std::nullopt) {
  const uint32_t n = length.value_or(static_cast<uint32_t>(body.size()));
  Bytes out{tag, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Meta meta_of(Totals totals = {}) { return Meta{"Quorin", 1700000000000, 0, totals}; }

inline base::Id32 hash_of(ByteView content) {
  base::Id32 h;
  const auto digest = base::sha256(content);
  std::copy(digest.begin(), digest.end(), h.begin());
  return h;
}

// A plaintext stream, one piece after another.
struct Plain {
  Bytes bytes;
  Plain& meta(Totals totals = {}) { return raw(frame(1, encode_meta(meta_of(totals)))); }
  Plain& identity(uint8_t fill) { return raw(frame(2, encode_identity({Bytes(32, fill), Bytes(3, fill)}))); }
  Plain& ds(Bytes item, uint8_t luid = 0x21) { return raw(frame(3, encode_ds({Bytes(32, luid), std::move(item)}))); }
  Plain& file(uint64_t size, uint8_t fill = 0x55) {
    FileRecord f;
    f.hash.fill(fill);
    f.name = "f.bin";
    f.mime = "application/octet-stream";
    f.size = size;
    raw(frame(4, encode_file(f)));
    return raw(Bytes(size, fill));
  }
  // A File record whose hash is its content's (hash_of).
  Plain& file_of(ByteView content, std::string name = "f.bin") {
    FileRecord f;
    f.hash = hash_of(content);
    f.name = std::move(name);
    f.mime = "application/octet-stream";
    f.size = content.size();
    raw(frame(4, encode_file(f)));
    return raw(content);
  }
  Plain& end(Summary s) { return raw(frame(5, encode_summary(s))); }
  Plain& raw(ByteView b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
};

// `header` followed by `plaintext` sealed under `master`.
inline Bytes seal(ByteView header, const MasterKey& master, ByteView plaintext) {
  auto sink = std::make_unique<MemorySink>();
  auto out = sink->bytes();
  out->assign(header.begin(), header.end());
  StreamWriter w(std::move(sink), master, header, {});
  EXPECT_TRUE(w.write_all(plaintext).ok());
  EXPECT_TRUE(w.finish().ok());
  return *out;
}

// The header of a backup of `master` whose one external slot `opener` opens.
inline Bytes header_opened_by(const MasterKey& master, const base::SecretBytes<32>& opener) {
  auto file = keyslots::generate_key_slot_file().file;
  auto slot = keyslots::add_external_slot(file, master, opener);
  EXPECT_TRUE(slot.ok());
  auto header = encode_header(file);
  EXPECT_TRUE(header.ok()) << header.error().text();
  return header.ok() ? *header : Bytes{};
}

// A backup file of `plaintext` for secret(), or for `opener` when given.
inline Bytes sealed_file(ByteView plaintext, const base::SecretBytes<32>* opener = nullptr) {
  const MasterKey master = counting_key(0x60);
  return seal(opener ? header_opened_by(master, *opener) : header_for(master), master, plaintext);
}

inline BackupResult<Reader> open(ByteView file) { return Reader::open(std::make_unique<MemorySource>(file), secret()); }

// Opens `file` and reads it all: the first error's text, "" when none.
inline std::string first_error(ByteView file) {
  auto reader = open(file);
  if (!reader.ok()) return reader.error().text();
  return read_all(*reader).error;
}

}  // namespace sorv_test
