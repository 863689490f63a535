// The boot's sync progress step: the vault's "sync_progress" key opens the
// cursors' file, the key buffer is wiped once the open returned, and a boot
// without a vault or with a file of another key stops with its text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/boot_steps.hpp"
#include "sorv-app-base/sync_progress.hpp"
#include "sorv-keyslots/sealed.hpp"
#include "sorv-sdk/secrets.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace backend {
namespace {

struct SyncProgressStep : ::testing::Test {
  sorv_test::TempDir dir;
  services::Services with_vault;
  services::Services without_vault;

  void SetUp() override {
    ::setenv("SORV_KEYSTORE", "off", 1);
    auto secrets = secrets::open_app_secrets(dir.path(), "Quorin");
    ASSERT_TRUE(secrets.ok()) << secrets.error().text;
    with_vault.secrets = std::move(secrets).value();
  }
};

TEST_F(SyncProgressStep, OpensWithTheVaultsKeyAndWipesIt) {
  struct Case {
    std::string name;
    const services::Services* services;
    std::string prepared_key;  // a file already made with this purpose's key
    std::string error;
  };
  const std::string not_readable = std::string("open sync_progress.db: ") + sqlite::kNotReadableMessage;
  const std::vector<Case> cases = {
      {"first start", &with_vault, "", ""},
      {"a later start", &with_vault, "sync_progress", ""},
      {"a file of another key", &with_vault, "rendered", not_readable},
      {"no vault", &without_vault, "", "sync progress: services have no app secrets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file goes with its WAL companions, or a new file would meet the
    // old file's log.
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(dir.path() / (std::string(app_base::SyncProgress::kFileName) + suffix));
    if (!c.prepared_key.empty()) {
      auto made = app_base::SyncProgress::open(
          dir.path(), keyslots::at_rest_key(with_vault.secrets->master_key(), c.prepared_key));
      ASSERT_TRUE(made.ok()) << made.error().text;
      (*made)->set(base::Bytes(32, 1), base::Id32{}, "peer", 42);
      (*made)->flush();
    }
    bool observed = false;
    auto opened = open_sync_progress(*c.services, dir.path(), [&](const base::SecretBytes<32>& key) {
      observed = true;
      EXPECT_EQ(key, base::SecretBytes<32>());
    });
    if (c.error.empty()) {
      ASSERT_TRUE(opened.ok()) << opened.error().text;
      EXPECT_EQ((*opened)->get(base::Bytes(32, 1), base::Id32{}, "peer"), c.prepared_key.empty() ? 0u : 42u);
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().text, c.error);
    }
    // Every path that derived the key wiped it.
    EXPECT_EQ(observed, c.services->secrets != nullptr);
  }
}

}  // namespace
}  // namespace backend
