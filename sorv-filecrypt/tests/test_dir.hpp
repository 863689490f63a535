// A fresh temporary folder per test, removed afterwards.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bytes.hpp"

class TestDir {
 public:
  TestDir() {
    // The process id separates test programs running side by side, the counter separates folders
    // within one.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("filecrypt-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Process ids are reused, so a crashed earlier run may have left a folder of this name.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TestDir() {
    // The error_code overloads keep the destructor from throwing. Owner rights are restored first,
    // since a folder without them could not be emptied.
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // A missing file reads as empty bytes.
  base::Bytes read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return base::Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::string& name, const base::Bytes& bytes) const {
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::filesystem::path path_;
};
