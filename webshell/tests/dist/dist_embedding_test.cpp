// The built page, compiled into the program's table by the shell's generator, gives back
// every file of the build output byte for byte, and nothing else.
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "webshell/dist.hpp"

namespace {

TEST(EmbeddedPage, EveryBuiltFileDecompressesToItsBytes) {
  namespace fs = std::filesystem;
  const fs::path dist = WEBUI_DIST;
  std::set<std::string> on_disk;
  for (auto& f : fs::recursive_directory_iterator(dist)) {
    if (f.is_regular_file()) on_disk.insert("/" + fs::relative(f.path(), dist).generic_string());
  }
  ASSERT_TRUE(on_disk.count("/index.html"));
  const webshell::AssetTable& table = webshell::dist_assets();
  std::set<std::string> in_table;
  for (const auto& e : table.entries) in_table.insert(std::string(e.path));
  EXPECT_EQ(in_table, on_disk);
  for (const auto& e : table.entries) {
    SCOPED_TRACE(std::string(e.path));
    auto bytes = webshell::decompress_asset(e);
    ASSERT_TRUE(bytes.ok());
    std::ifstream in(dist / std::string(e.path).substr(1), std::ios::binary);
    std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.value(), want);
  }
}

}  // namespace
