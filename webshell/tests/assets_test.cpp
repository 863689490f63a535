// The asset table: the generator's output round-trips, streams declare the
// 22-bit window, the serving rule and the content types.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "webshell/assets.hpp"

namespace webshell_test {
// Declared here without a header; the definition has to be linked into the test program, or it
// fails at link time.
const webshell::AssetTable& fixture_assets();
}

namespace {

using webshell::AssetEntry;
using webshell::AssetTable;

// Reads in binary mode so bytes compare unchanged. A file that cannot be opened reads as an empty
// string and shows up as a mismatch against a non-empty asset.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The window size a brotli stream header declares (RFC 7932, 9.1).
int declared_window_bits(std::span<const uint8_t> s) {
  if (s.empty()) return -1;
  if ((s[0] & 1) == 0) return 16;
  // Lowest bit set: the next three bits add to 17 unless they are zero. For 22 bits they hold 5,
  // so a first byte ending in 1011 gives 17 + 5.
  int n = (s[0] >> 1) & 7;
  if (n != 0) return 17 + n;
  int m = (s[0] >> 4) & 7;
  // With those three bits zero, the three above them decide: 0 means 17, 2 to 7 mean 10 to 15, and
  // 1 is no ordinary window size, hence -1.
  return m == 1 ? -1 : (m == 0 ? 17 : 8 + m);
}

TEST(AssetTable, GeneratedFixtureRoundTripsWithTheLargeWindow) {
  const char* src = std::getenv("QUORIN_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::filesystem::path dir = std::filesystem::path(src) / "webshell/tests/fixtures/assets";
  const AssetTable& table = webshell_test::fixture_assets();
  std::vector<std::string> paths;
  for (const AssetEntry& e : table.entries) paths.emplace_back(e.path);
  // Pins both the set of fixture files and their sorted order, so adding or renaming a fixture
  // means changing this list.
  EXPECT_EQ(paths, (std::vector<std::string>{"/app.js", "/index.html", "/stale-window.html", "/style.css"}));
  for (const AssetEntry& e : table.entries) {
    SCOPED_TRACE(std::string(e.path));
    EXPECT_EQ(declared_window_bits(e.compressed), 22);
    auto bytes = webshell::decompress_asset(e);
    ASSERT_TRUE(bytes.ok()) << bytes.error().text;
    // The leading slash is cut because joining a directory with an absolute path would discard the
    // directory.
    EXPECT_EQ(bytes.value(), read_file(dir / std::string(e.path).substr(1)));
  }
}

TEST(AssetTable, LargeAndEmptyFilesKeepTheWindowAndRoundTrip) {
  // 3 MiB, which fits inside the 4 MiB span of a 22-bit window.
  std::string big(3 << 20, '\0');
  uint32_t x = 7;
  for (char& c : big) {
    // A fixed seed and wrapping 32-bit arithmetic give the same poorly compressible bytes on each
    // run; the top byte is taken, so the first one is 0xCC.
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  for (const std::string& text : {std::string(), big}) {
    auto packed = webshell::compress_asset(text);
    ASSERT_TRUE(packed.ok());
    // The span only points into packed, which has to stay alive until decompression is done.
    std::span<const uint8_t> s(reinterpret_cast<const uint8_t*>(packed->data()), packed->size());
    EXPECT_EQ(declared_window_bits(s), 22);
    auto back = webshell::decompress_asset(AssetEntry{"/x", s});
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), text);
  }
}

TEST(AssetTable, DamagedStreamIsAnError) {
  auto packed = webshell::compress_asset("hello, hello, hello");
  ASSERT_TRUE(packed.ok());
  std::string cut = packed->substr(0, packed->size() / 2);
  std::span<const uint8_t> s(reinterpret_cast<const uint8_t*>(cut.data()), cut.size());
  auto r = webshell::decompress_asset(AssetEntry{"/cut.js", s});
  ASSERT_FALSE(r.ok());
  // The error has to name the asset, so a bad entry can be found among many.
  EXPECT_NE(r.error().text.find("/cut.js"), std::string::npos);
}

// A table of empty entries with the given paths (sorted as the generator sorts).
struct FakeTable {
  explicit FakeTable(std::vector<std::string> paths) : paths_(std::move(paths)) {
    // Sorting comes before the entries are built, so entries_ follows the sorted order whatever
    // order a test lists its paths in.
    std::sort(paths_.begin(), paths_.end());
    for (auto& p : paths_) entries_.push_back(AssetEntry{p, {}});
    table = AssetTable{entries_};
  }
  std::vector<std::string> paths_;
  std::vector<AssetEntry> entries_;
  AssetTable table;
};

TEST(AssetTable, ServingRule) {
  FakeTable both({"/index.html", "/a.html", "/a/index.html", "/b/index.html", "/app.js"});
  FakeTable no_page({"/app.js"});
  // The cases fix the precedence: the exact path, then the path with .html, then its index.html,
  // and last /index.html for anything unknown, even /missing.js. "/a" matches two files and gets
  // /a.html. Without /index.html there is no fallback.
  struct Case {
    const AssetTable* table;
    std::string request;
    std::string served;  // "" = nothing
  } cases[] = {
      {&both.table, "", "/index.html"},
      {&both.table, "/", "/index.html"},
      {&both.table, "/settings", "/index.html"},
      {&both.table, "/app.js", "/app.js"},
      {&both.table, "/a", "/a.html"},
      {&both.table, "/b", "/b/index.html"},
      {&both.table, "/b/", "/b/index.html"},
      {&both.table, "/missing.js", "/index.html"},
      {&no_page.table, "/", ""},
      {&no_page.table, "/app.js", "/app.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const AssetEntry* e = webshell::resolve_asset(*c.table, c.request);
    // A null result means nothing to serve and is compared as the empty string.
    EXPECT_EQ(e ? std::string(e->path) : std::string(), c.served);
  }
}

// The extension is matched without regard to case and only within the last path segment: the dot
// in /dir.v2/file does not count. No extension falls back to application/octet-stream.
TEST(AssetTable, ContentTypesByExtension) {
  std::map<std::string, std::string> cases = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-1a2b.js", "text/javascript; charset=utf-8"},
      {"/assets/index-1a2b.css", "text/css; charset=utf-8"},
      {"/app-map.json", "application/json"},
      {"/icon.svg", "image/svg+xml"},
      {"/quorin-icon.png", "image/png"},
      {"/assets/inter-latin-400-normal.woff2", "font/woff2"},
      {"/assets/inter-latin-400-normal.woff", "font/woff"},
      {"/INDEX.HTML", "text/html; charset=utf-8"},
      {"/readme", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(webshell::content_type_for(path), type) << path;
}

}  // namespace
