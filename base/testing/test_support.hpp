// Fixtures shared by the tests of every library.
//
// TempDir: a fresh folder under $TMPDIR (or /tmp), removed with everything
// in it when the object goes away (also after a test took its permissions
// away); read()/write() give whole files in it.
//
// CaptureStderr: while alive, everything written to file descriptor 2 (C
// stdio, iostreams and raw writes alike) goes to a private file instead of
// the terminal; lines() reads back what was written so far. Captures do not
// nest, and the process's other threads write into the capture too.
//
// Thread safety: one object per test; not shared between threads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace base::testing {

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

class CaptureStderr {
 public:
  CaptureStderr();
  // Puts the original stderr back.
  ~CaptureStderr();
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;

  // Everything captured so far.
  std::string text() const;
  // The captured text split at newlines; a last line without one counts.
  std::vector<std::string> lines() const;

 private:
  int saved_fd_ = -1;
  int capture_fd_ = -1;
};

}  // namespace base::testing
