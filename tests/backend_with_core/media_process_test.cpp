// The media routes of a running `quorin`, asked as the page asks them with
// its cookie: a 1 GiB file is served whole, and as an original picture,
// through a bounded buffer, so the program's resident memory stays near its
// idle figure while the answer's bytes arrive whole and in order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "quorin_process.hpp"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/deadlines.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace backend {
namespace {

using namespace std::chrono_literals;
using cbor::CborValue;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// Resident memory of a process in bytes (0 when it cannot be read).
uint64_t resident(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

// The SHA-256 of `size` zero bytes, the content of a sparse file.
std::string zeros_hash(uint64_t size) {
  base::Sha256 h;
  base::Bytes zeros(kMiB, 0);
  for (uint64_t left = size; left;) {
    const uint64_t n = std::min<uint64_t>(left, zeros.size());
    h.update(base::ByteView(zeros.data(), n));
    left -= n;
  }
  return base::to_hex(h.finish());
}

TEST(MediaProcess, AWholeGibibyteIsStreamedWithinASmallMemoryBudget) {
  // Freed pieces kept back by the address sanitizer would count as the
  // program's memory; its quarantine is kept small for this program.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string with_small_quarantine =
      std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=8:thread_local_quarantine_size_kb=256";
  ::setenv("ASAN_OPTIONS", with_small_quarantine.c_str(), 1);

  sorv_test::CoreProcess core(true);
  sync_e2e::QuorinProcess quorin("media", core.socket_path());
  ASSERT_TRUE(quorin.start().ok());
  auto opened = quorin.open_page(sorv_test::scaled(180s));
  ASSERT_TRUE(opened.ok()) << opened.error().text << "\n" << quorin.output();
  auto page = std::move(opened).value();

  sorv_test::TempDir dir;
  const auto sparse = dir.path() / "sparse.bin";
  {
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kGiB)), 0);
    ::close(fd);
  }
  auto meta = page->call("file.ingest", CborValue::array({CborValue::text(sparse.string())}), sorv_test::scaled(300s));
  ASSERT_TRUE(meta.ok()) << meta.error().display() << "\n" << quorin.output();
  const std::string* hash = meta->get("hash") ? meta->get("hash")->as_text() : nullptr;
  ASSERT_NE(hash, nullptr);
  const std::string expected = zeros_hash(kGiB);
  ASSERT_EQ(*hash, expected);

  const uint64_t idle = resident(quorin.pid());
  ASSERT_GT(idle, 0u);
  for (const std::string& target : std::vector<std::string>{"/file/" + *hash, "/image/" + *hash + "/original"}) {
    base::Sha256 h;
    uint64_t got = 0;
    uint64_t peak = idle;
    uint64_t next_sample = 0;
    auto answer = page->get(
        target, {},
        [&](base::ByteView piece) {
          h.update(piece);
          got += piece.size();
          if (got >= next_sample) {
            peak = std::max(peak, resident(quorin.pid()));
            next_sample = got + 16 * kMiB;
          }
        },
        sorv_test::scaled(300s));
    ASSERT_TRUE(answer.ok()) << target << ": " << answer.error().text;
    EXPECT_EQ(answer->status, 200) << target;
    EXPECT_TRUE(answer->complete) << target;
    EXPECT_EQ(got, kGiB) << target;
    EXPECT_EQ(base::to_hex(h.finish()), expected) << target;
    EXPECT_LT(peak - idle, 64 * kMiB) << target << ": idle " << idle << ", peak " << peak;
  }
  EXPECT_EQ(quorin.stop(), 0);
}

}  // namespace
}  // namespace backend
