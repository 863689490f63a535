// A stored file's metadata record on arbitrary text, read three ways: by
// its parser; as the bytes of a record file, which the sealed-file reader
// must refuse unless they open under the store's key; and sealed by the
// store's writer into its .meta folder, which the store's listing must read
// back as the parser reads the text, listed only when it names the blob
// present. A record the parser takes is written again and reads back the
// same.
//
// About two thousand inputs a second rather than several: every input
// writes two files and opens a container three times, each open and write
// with the store's 64 KiB chunk buffer. The store is built once per process
// in /dev/shm where there is one, and inputs are bounded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "meta_store.hpp"
#include "sorv-filecrypt/file_meta.hpp"

namespace {

constexpr size_t kMaxInput = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  static const meta_fuzz::MetaStore meta("fuzz-file-meta");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = blobstore::parse_file_meta(text);
  if (parsed) {
    auto again = blobstore::parse_file_meta(blobstore::file_meta_to_json(*parsed));
    if (!again || !(*again == *parsed)) meta_fuzz::MetaStore::fail("a record does not read back as it was written");
  }

  meta.put_raw(base::ByteView(data, size));
  if (auto plain = meta.store().read_sealed(meta.record_path());
      plain && plain->size() + filecrypt::kHeaderSize > size) {
    meta_fuzz::MetaStore::fail("bytes shorter than a container opened");
  }

  meta.put_sealed(base::ByteView(data, size));
  auto plain = meta.store().read_sealed(meta.record_path());
  if (!plain || std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()) != text)
    meta_fuzz::MetaStore::fail("a sealed record does not open to its text");
  auto listed = meta.store().list_meta();
  const bool named = parsed && meta.store().has(parsed->hash);
  if (listed.size() != (named ? 1u : 0u) || (named && !(listed[0] == *parsed)))
    meta_fuzz::MetaStore::fail("the listing disagrees with the parser");
  meta.remove_record();
  return 0;
}
