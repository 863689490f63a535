/*
 * Gives a test its own folder, made by mkdtemp under temp_root() and deleted with everything in it
 * on destruction, plus whole-file byte reads and writes inside it.
 */
#include "sorv-testing/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "fixture_support.hpp"

namespace sorv_test {

TempDir::TempDir() {
  std::string tmpl = (temp_root() / "quorin-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Emptying a folder needs write and search rights on it, so they are restored first; the error
  // codes keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

base::Bytes TempDir::read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  // A file that cannot be opened reads as empty bytes.
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

void TempDir::write(const std::string& name, const base::Bytes& bytes) const {
  std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace sorv_test
