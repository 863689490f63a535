// The fixed header and the key-slot block in front of the sealed stream.
#include <algorithm>

#include "details.hpp"
#include "sorv-backup/lib.hpp"
#include "sorv-keyslots/sealed.hpp"

namespace backup {

namespace {

// Reads until `out` is full or the source ends; how many bytes came.
IoResult<size_t> read_fully(ByteSource& source, std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    auto n = source.read(out.subspan(filled));
    if (!n.ok()) return std::move(n).error();
    // A read of zero bytes is the end of the source; the callers compare the count with what they
    // asked for and name the error themselves.
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

// Lowest byte first: 34 01 00 00 gives 0x134, which is 308.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

// Layout: 4 bytes of magic, version, chunk size as a power of two, two zero bytes, the block
// length in little-endian, then the block. read_header takes it apart at the same offsets.
BackupResult<Bytes> encode_header(const keyslots::KeySlotFile& key_slots) {
  if (key_slots.slots.empty()) return details::no_key_slot();
  auto block = key_slots.to_cbor();
  if (!block.ok()) return BackupError::KeySlots(block.error().text());
  if (block->size() > kMaxKeySlotBlock) return details::key_slot_header_too_large();
  const auto n = static_cast<uint32_t>(block->size());
  Bytes out{kMagic.begin(), kMagic.end()};
  out.insert(out.end(), {kVersion, kChunkLog2, 0, 0, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                         static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)});
  out.insert(out.end(), block->begin(), block->end());
  return out;
}

// The raw bytes are kept beside the decoded slots because the digest that the sealed chunks are
// bound to is taken over them.
BackupResult<BackupHeader> read_header(ByteSource& source) {
  BackupHeader header;
  header.bytes.resize(kFixedHeaderSize);
  auto got = read_fully(source, header.bytes);
  if (!got.ok()) return BackupError::Io(std::move(got).error());
  if (*got < kFixedHeaderSize) return BackupError::NotABackup();

  const uint8_t* fixed = header.bytes.data();
  if (!std::equal(kMagic.begin(), kMagic.end(), fixed)) return BackupError::NotABackup();
  if (fixed[4] != kVersion) return BackupError::UnsupportedVersion(fixed[4]);
  if (fixed[5] != kChunkLog2) return details::chunk_log2(fixed[5]);
  // Bytes 6 and 7 are reserved: not read, but they enter the digest.
  const uint32_t n = le32(fixed + 8);
  // The limit is checked before the resize, so a large length field cannot cause a large
  // allocation.
  if (n > kMaxKeySlotBlock) return details::key_slot_header_too_large();

  // The resize may move the buffer and leave `fixed` dangling, so nothing may be read through it
  // from here on.
  header.bytes.resize(kFixedHeaderSize + n);
  auto block = read_fully(source, std::span<uint8_t>(header.bytes).subspan(kFixedHeaderSize));
  if (!block.ok() || *block < n) return BackupError::Truncated();

  auto slots = keyslots::KeySlotFile::from_cbor(ByteView(header.bytes).subspan(kFixedHeaderSize));
  if (!slots.ok()) return BackupError::KeySlots(slots.error().text());
  header.key_slots = std::move(slots).value();
  return header;
}

// The digest enters the associated data of the chunks, so a change to any header byte makes them
// fail to open.
base::Sha256Digest header_digest(ByteView header) { return base::sha256(header); }

base::AeadKey stream_key(const MasterKey& master_key) {
  return keyslots::at_rest_key(master_key, keyslots::kPurposeBackupStream);
}

}  // namespace backup
