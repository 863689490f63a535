// Helpers for the persistence tests: running the Debian command-line tools
// as subprocesses, raw SQLite access to a file, and a few byte builders.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace persistence_test {

struct CommandResult {
  int exit_code = -1;
  std::string out;  // stdout and stderr together
};

// Runs `program args...` with `input` on stdin; no shell is involved.
CommandResult run_tool(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input);

// "PRAGMA key = \"x'…'\";" for a raw 32-byte key.
std::string raw_key_pragma(const base::Bytes& key);

base::Bytes key_of(uint8_t fill);
base::Id32 id_of(uint8_t fill);
base::Bytes hex_bytes(const std::string& hex);

// A raw connection, for looking at or tampering with files in tests.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path, const base::Bytes* key = nullptr);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  sqlite3* get() const { return db_; }
  // Runs a statement; returns SQLite's result code and leaves the message in last_error().
  int exec(const std::string& sql);
  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql);
  int64_t scalar(const std::string& sql);
  const std::string& last_error() const { return error_; }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

}  // namespace persistence_test

#include <memory>

#include <gtest/gtest.h>

#include "document-store/sqlite.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace persistence_test {

inline base::SecretBytes<32> secret_of(uint8_t fill) {
  auto k = key_of(fill);
  return base::SecretBytes<32>(k.data());
}

// A fresh keyed ds.db in a temporary folder.
class DsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    key_bytes_ = key_of(0x5e);
    auto opened = sqlite::SqlitePersistence::open_encrypted(path(), secret_of(0x5e));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = std::move(opened).value();
  }
  std::filesystem::path path() const { return dir_ / "ds.db"; }
  // A second raw connection to the same file, for tampering and plans.
  std::unique_ptr<RawDb> raw() const { return std::make_unique<RawDb>(path(), &key_bytes_); }

  sorv_test::TempDir dir_;
  base::Bytes key_bytes_;
  std::shared_ptr<sqlite::SqlitePersistence> db_;
};

// A document from text keys and values.
store::Document doc_of(std::vector<std::pair<std::string, cbor::CborValue>> entries);

}  // namespace persistence_test
