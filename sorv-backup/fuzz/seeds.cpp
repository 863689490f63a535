// Writes the backup reader's seed inputs with the format's own writer:
//   seeds_sorv-backup <corpus folder>
// Each file starts with the byte that backup_reader_fuzz reads first: 0 or
// 2 for a whole backup file opened with the target's fixed secret, 1 or 3
// for the plaintext stream alone, 4 for a whole backup file that the
// restore's zero words open.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sorv-backup/lib.hpp"
#include "sorv-keyslots/slots.hpp"

namespace fs = std::filesystem;

namespace {

// Writes one seed: the mode byte, then the input proper. An existing file of that name is
// replaced, so the tool can be run again on the same folder.
void put(const fs::path& dir, const std::string& name, uint8_t mode, const base::Bytes& bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.put(static_cast<char>(mode));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Counts up from `from`: `fixed(0x40)` is 0x40 to 0x5f. It has to match the fuzz target's function
// of the same name, or the slot made here would not open there.
base::SecretBytes<32> fixed(uint8_t from) {
  uint8_t k[32];
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(from + i);
  return base::SecretBytes<32>(k);
}

// Each file record is paired with its content, and the record's `size` must equal the content's
// length.
struct Sample {
  std::string name;
  std::vector<backup::IdentityRecord> identities;
  std::vector<backup::DsRecord> ds;
  std::vector<std::pair<backup::FileRecord, base::Bytes>> files;
};

// Appends the tag, the body's length as four little-endian bytes, then the body. A 300-byte body
// (0x012c) gets the length bytes 2c 01 00 00.
void frame(base::Bytes& out, backup::RecordTag tag, const base::Bytes& body) {
  const auto n = static_cast<uint32_t>(body.size());
  out.insert(out.end(), {static_cast<uint8_t>(tag), static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                         static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)});
  out.insert(out.end(), body.begin(), body.end());
}

// The sample's plaintext stream, and a whole backup file of it for
// `secret` (the target's fixed one unless given).
std::pair<base::Bytes, base::Bytes> write(const Sample& s, const base::SecretBytes<32>* secret = nullptr) {
  // Summed before anything is framed, because Meta comes first in the stream and declares them.
  // The "files" sample gives 1 document of 21 bytes and 2 files of 5 bytes together.
  backup::Totals totals{s.ds.size(), 0, s.files.size(), 0};
  for (const auto& d : s.ds) totals.ds_bytes += d.item.size();
  for (const auto& f : s.files) totals.file_bytes += f.first.size;
  base::Bytes plain;
  frame(plain, backup::RecordTag::Meta, backup::encode_meta({"Quorin", 1700000000000, 1700000000005, totals}));
  for (const auto& i : s.identities) frame(plain, backup::RecordTag::Identity, backup::encode_identity(i));
  for (const auto& d : s.ds) frame(plain, backup::RecordTag::Ds, backup::encode_ds(d));
  for (const auto& [f, content] : s.files) {
    frame(plain, backup::RecordTag::File, backup::encode_file(f));
    // Content follows its record raw, without a tag or length of its own.
    plain.insert(plain.end(), content.begin(), content.end());
  }
  frame(plain, backup::RecordTag::End,
        backup::encode_summary({s.identities.size(), s.ds.size(), s.files.size(), totals.file_bytes}));

  auto made = keyslots::generate_key_slot_file();
  if (!keyslots::add_external_slot(made.file, made.master_key, secret ? *secret : fixed(0x40)).ok()) std::abort();
  const base::Bytes header = backup::encode_header(made.file).value();
  auto sink = std::make_unique<backup::MemorySink>();
  // Taken before the sink is moved into the writer; this shared buffer is how the sealed bytes are
  // read back.
  auto file = sink->bytes();
  // The writer is given the header but does not put it into the sink, so it goes in front here,
  // before the first sealed byte.
  file->assign(header.begin(), header.end());
  backup::StreamWriter w(std::move(sink), made.master_key, header, totals);
  if (!w.write_all(plain).ok() || !w.finish().ok()) std::abort();
  return {plain, *file};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path out = fs::path(argv[1]) / "backup_reader";
  base::Id32 hash{};
  // Both file records share this hash, which is not computed from either content.
  hash.fill(0x77);
  const base::Bytes envelope = {0xa3, 0x64, 'h', 'a', 's', 'h', 0x41, 0x11, 0x64, 'd', 'a', 't', 'a',
                                0x41, 0xa0, 0x64, 't', 'i', 'm', 'e', 0x01};
  // From a stream of just Meta and End up to files with and without content.
  const std::vector<Sample> samples{
      {"empty", {}, {}, {}},
      {"documents", {{base::Bytes(32, 1), base::Bytes{0xa0}}}, {{base::Bytes(32, 0x21), envelope}}, {}},
      {"files",
       {},
       {{base::Bytes(32, 0x21), envelope}},
       {{backup::FileRecord{hash, "a.txt", "text/plain", 5}, base::to_bytes("hello")},
        {backup::FileRecord{hash, "b.bin", "application/octet-stream", 0}, {}}}},
  };
  for (const auto& s : samples) {
    // One result feeds four seeds; within each pair only the mode byte differs, which decides
    // whether file contents are read or skipped.
    const auto [plain, file] = write(s);
    put(out, s.name + "-file", 0, file);
    put(out, s.name + "-file-contents", 2, file);
    put(out, s.name + "-plain", 1, plain);
    put(out, s.name + "-plain-contents", 3, plain);
    // The label ends in the app name that Meta carries, the same name the target's restore asks
    // for.
    const auto words = keyslots::derived_secret(kek::Entropy(), "backup:Quorin");
    put(out, s.name + "-restore", 4, write(s, &words).second);
  }
  return 0;
}
