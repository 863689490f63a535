// A fresh folder under $TMPDIR (or /tmp) for one test, removed with
// everything in it when the object goes away (also after the test took its
// permissions away); read()/write() give whole files in it.
//
// Thread safety: one object per test; not shared between threads.
#pragma once

#include <filesystem>
#include <string>

#include "base/bytes.hpp"

namespace sorv_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // The whole file path() / name (empty when it cannot be read).
  base::Bytes read(const std::string& name) const;
  // Replaces the file path() / name with these bytes.
  void write(const std::string& name, const base::Bytes& bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace sorv_test
