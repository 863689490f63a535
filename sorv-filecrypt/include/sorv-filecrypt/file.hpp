// An owned file descriptor with the few operations the container needs:
// complete writes, positioned writes, exact reads. Every call goes through
// base's environment, so a test can make a write fail part-way. Interrupted
// calls are repeated; a write that accepts no bytes is an error.
//
// Thread safety: one owner at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

#include "base/bytes.hpp"
#include "base/env.hpp"
#include "base/result.hpp"

namespace filecrypt {

// Where a container's chunks go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends all of `data` at the current position.
  virtual std::error_code write_all(base::ByteView data) = 0;
};

// Where a container's chunks come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::error_code seek(uint64_t offset) = 0;
  // Fills `out` completely; `eof` is set (and no error returned) when the
  // source ends first.
  virtual std::error_code read_exact(std::span<uint8_t> out, bool& eof) = 0;
};

class File : public ByteSink, public ByteSource {
 public:
  File() = default;
  explicit File(base::UniqueFd fd) : fd_(std::move(fd)) {}
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  static base::Result<File> open_read(const std::filesystem::path& path);
  // Created if missing, emptied if present; mode 0600.
  static base::Result<File> create_truncate(const std::filesystem::path& path);

  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  std::error_code write_all(base::ByteView data) override;
  std::error_code write_at(uint64_t offset, base::ByteView data);
  std::error_code seek(uint64_t offset) override;
  std::error_code read_exact(std::span<uint8_t> out, bool& eof) override;
  std::error_code sync();

 private:
  base::UniqueFd fd_;
};

}  // namespace filecrypt
