// The vault folder and its files are private whatever umask the process
// runs under, and a vault made under one umask opens under another.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "sorv-keyslots/keystore.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/capture_stderr.hpp"

using TestDir = sorv_test::TempDir;
#include "sorv-keyslots/vault.hpp"

using namespace keyslots;

namespace {

mode_t umask_mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Restores the umask when the scope ends, also on a failed assertion.
struct ScopedUmask {
  mode_t old;
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
};

}  // namespace

TEST(VaultUmask, FolderAndFilesArePrivateUnderAnyUmask) {
  ::setenv("SORV_KEYSTORE", "off", 1);
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    TestDir root;
    auto dir = root.path() / "state";
    std::string log;
    std::shared_ptr<AppSecrets> created;
    {
      ScopedUmask scoped(mask);
      ::testing::internal::CaptureStderr();
      auto v = open_or_create_vault_in(dir, "Quorin");
      log = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(v.ok()) << std::oct << mask << ": " << v.error().text;
      created = *v;
      // Core-pin and backup-key files go through the same write.
      ASSERT_TRUE(write_atomic(dir / "core-pin.cbor", base::Bytes(72, 1)).ok());
    }
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // one line
    EXPECT_EQ(umask_mode_of(dir), 0700u) << std::oct << mask;
    for (const char* f : {"keyslots.key", "keyslots.cbor", "app-credential.cbor", "core-pin.cbor"})
      EXPECT_EQ(umask_mode_of(dir / f), 0600u) << std::oct << mask << " " << f;
    EXPECT_EQ(std::filesystem::file_size(dir / "keyslots.key"), 32u);

    // Reopened under the usual umask: the same master key and credential.
    ScopedUmask usual(022);
    ::testing::internal::CaptureStderr();
    auto again = open_or_create_vault_in(dir, "Quorin");
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_EQ((*again)->master_key(), created->master_key());
    EXPECT_EQ((*again)->credential().public_key(), created->credential().public_key());
  }
  ::unsetenv("SORV_KEYSTORE");
}
