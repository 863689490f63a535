// What the file-meta fuzz target and its seed program share: an encrypted
// file store in a folder of its own under a fixed key, holding one blob
// (kBlobHash), into whose .meta folder a record is sealed by the store's
// own container writer, as the blob store seals it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "sorv-filecrypt/container.hpp"
#include "sorv-filecrypt/file.hpp"
#include "sorv-filecrypt/file_store.hpp"

namespace meta_fuzz {

// The content hash of the one blob the store holds.
inline const std::string kBlobHash(64, 'a');

class MetaStore {
 public:
  explicit MetaStore(const std::string& name) {
    std::error_code ec;
    const bool shm = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
    dir_ = (shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
           (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_, ec);
    base::Bytes key(32, 0x4d);
    auto opened = filecrypt::FileStore::open(dir_, base::SecretBytes<32>(key.data()));
    if (!opened.ok()) fail("cannot open the file store");
    store_ = opened.value();
    auto blob = store_->file_name(kBlobHash);
    if (!blob) fail("no blob name for the fixed hash");
    std::ofstream(dir_ / *blob).put('x');
  }
  ~MetaStore() {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  MetaStore(const MetaStore&) = delete;
  MetaStore& operator=(const MetaStore&) = delete;

  const filecrypt::FileStore& store() const { return *store_; }
  std::filesystem::path record_path() const { return dir_ / ".meta" / "record"; }

  // The bytes as they are, in the record's place.
  void put_raw(base::ByteView bytes) const {
    std::ofstream out(record_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write the raw record");
  }
  // `plain` sealed into the record's place.
  void put_sealed(base::ByteView plain) const {
    auto file = filecrypt::File::create_truncate(record_path());
    if (!file.ok()) fail("cannot create the record");
    auto writer = filecrypt::Writer::create(store_->keys(), std::move(file.value()));
    if (!writer.ok() || !writer.value().write(plain).ok() || !writer.value().finish().ok())
      fail("cannot seal the record");
  }
  void remove_record() const {
    std::error_code ec;
    std::filesystem::remove(record_path(), ec);
  }

  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<filecrypt::FileStore> store_;
};

}  // namespace meta_fuzz
