// Recovery words and the backup key: the words a setup holds, the rule of
// typing three of them back, the finishing step that binds them to the
// vault and seals the key, and loading the key again, damaged or not.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/hex.hpp"
#include "sorv-keyslots/sealed.hpp"
#include "sorv-keyslots/slots.hpp"
#include "sorv-sdk/backup.hpp"
#include "sorv-sdk/secrets.hpp"
#include "sorv-testing/login_fixtures.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/test_env.hpp"

namespace backup {
namespace {

namespace fs = std::filesystem;

// Six letters; app_id() has that length written out, so both change together.
constexpr const char* kApp = "Quorin";
// The backup key of the all-zero entropy for this app.
constexpr const char* kZeroKey = "19831ec948c79618e531908df1c3d544436261bf9ecfa92fd6a893d9d3d52bf0";

// 16 bytes of one value, the 128 bits behind twelve words.
kek::Entropy entropy_of(uint8_t fill) {
  base::Bytes b(16, fill);
  return kek::Entropy(b.data());
}

base::ByteView app_id() { return base::ByteView(reinterpret_cast<const uint8_t*>(kApp), 6); }

// Gives each test a vault of its own in a temporary directory, and reads or replaces the sealed
// key file behind the back of the code under test.
class BackupKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_ = sorv_test::test_vault(dir_.path() / "vault", kApp); }

  fs::path key_file() const { return vault_->dir() / "backup-key.sealed"; }
  base::Bytes key_bytes() const { return dir_.read("vault/backup-key.sealed"); }
  // The sealed file's plaintext.
  std::string opened_key() const {
    // Returns the error as text instead of asserting, so a failed opening shows up in the caller's
    // comparison.
    auto opened = keyslots::open_sealed(vault_->master_key(), keyslots::kPurposeBackupKey, app_id(), key_bytes());
    if (!opened) return "open: " + opened.error().text();
    return std::string(reinterpret_cast<const char*>(opened->data()), opened->size());
  }
  void seal_key_text(std::string_view text) const {
    // Seals under the right key, purpose and app id, so that opening succeeds and only the check
    // of the digits can refuse the text.
    auto sealed = keyslots::seal(vault_->master_key(), keyslots::kPurposeBackupKey, app_id(),
                                 base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    dir_.write("vault/backup-key.sealed", sealed);
  }

  // Declared before the vault and thus destroyed after it, so the directory outlives the vault
  // that lies in it.
  sorv_test::TempDir dir_;
  std::shared_ptr<keyslots::AppSecrets> vault_;
};

TEST(PendingWordsTest, ASecondOfferShowsTheHeldWordsAndANewHolderNewOnes) {
  PendingWords pending;
  EXPECT_FALSE(pending.pending());
  const auto first = pending.offer(kek::Entropy::random());
  ASSERT_EQ(first.size(), 12u);
  // The new entropy is set aside while words are held: somebody who has begun to write them down
  // sees the same twelve again.
  EXPECT_EQ(pending.offer(kek::Entropy::random()), first);
  EXPECT_TRUE(pending.pending());

  // A restart is a new holder.
  PendingWords restarted;
  EXPECT_NE(restarted.offer(kek::Entropy::random()), first);
}

TEST(PartialPathTest, AppendsPartialToTheExtension) {
  struct Case {
    fs::path path;
    fs::path partial;
  };
  // Only the last extension counts. A name without one gets two dots, as `backup..partial`.
  const Case cases[] = {
      {"/a/b.sbk", "/a/b.sbk.partial"},
      {"/a/backup", "/a/backup..partial"},
      {"/a/x.tar.gz", "/a/x.tar.gz.partial"},
      {"backup-key.sealed", "backup-key.sealed.partial"},
  };
  for (const auto& c : cases) EXPECT_EQ(partial_path(c.path), c.partial) << c.path;
}

TEST_F(BackupKeyTest, ConfirmationRefusalsKeepTheWordsAndWriteNothing) {
  // The all-zero entropy: "abandon" eleven times, then "about".
  PendingWords pending;
  const auto words = pending.offer(kek::Entropy());
  ASSERT_EQ(words.front(), "abandon");
  ASSERT_EQ(words.back(), "about");
  struct Case {
    const char* name;
    std::vector<WordPair> pairs;
    std::string refusal;
  };
  const std::string too_few = "type back at least 3 different words";
  // Positions count from 0 and messages from 1: a wrong word at position 5 is word 6. The pairs
  // are judged in the order given, so 5 is named before 0. Positions 0, 1, 1, 11 are refused
  // though three differ, because one repeats. Position 12 lies past the last word, 11, and counts
  // as a mismatch. A prefix needs four letters: `aban` passes and `aba` does not.
  const std::vector<Case> cases = {
      {"none", {}, too_few},
      {"two pairs", {{0, "abandon"}, {11, "about"}}, too_few},
      {"four sharing a position", {{0, "abandon"}, {1, "abandon"}, {1, "abandon"}, {11, "about"}}, too_few},
      {"first wrong one named", {{5, "zoo"}, {0, "zoo"}, {7, "abandon"}}, "word 6 does not match"},
      {"position 12", {{0, "abandon"}, {1, "abandon"}, {12, "abandon"}}, "word 13 does not match"},
      {"three letters are too few", {{0, " ABANDON "}, {1, "aban"}, {2, "aba"}}, "word 3 does not match"},
      {"a fourth wrong pair", {{0, "abandon"}, {1, "abandon"}, {11, "about"}, {10, "about"}}, "word 11 does not match"},
  };
  // One holder goes through all the rows: had a refusal dropped the words, the next row would get
  // NothingPending.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = pending.confirm(*vault_, kApp, c.pairs);
    EXPECT_EQ(outcome.result, PendingWords::Confirmed::Refused);
    EXPECT_EQ(outcome.text, c.refusal);
    EXPECT_TRUE(pending.pending());
  }
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_FALSE(backup_key_exists(*vault_).recovery);

  // Capitals, blanks and a four-letter prefix all match.
  auto done = pending.confirm(*vault_, kApp, std::vector<WordPair>{{0, " ABANDON "}, {1, "aban"}, {11, "abou"}});
  EXPECT_EQ(done.result, PendingWords::Confirmed::Done) << done.text;
  EXPECT_FALSE(pending.pending());
  const auto facts = backup_key_exists(*vault_);
  EXPECT_TRUE(facts.recovery);
  EXPECT_TRUE(facts.ready);
  // Done lets go of the words, and that is looked at before the number of pairs: an empty list
  // gives NothingPending, not a refusal.
  EXPECT_EQ(pending.confirm(*vault_, kApp, std::vector<WordPair>{}).result, PendingWords::Confirmed::NothingPending);
}

TEST_F(BackupKeyTest, FinishingSealsTheKeyOfTheWordsPrivatelyAndLoadsIt) {
  ASSERT_TRUE(finish_setup(*vault_, kApp, kek::Entropy()));
  const auto bytes = key_bytes();
  // 64 hex digits plus 40 bytes that the sealing adds.
  EXPECT_EQ(bytes.size(), 104u);
  struct stat st{};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(vault_->dir() / "backup-key.sealed.partial"));
  EXPECT_EQ(opened_key(), kZeroKey);

  auto loaded = load_backup_key(*vault_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(base::to_hex(loaded->view()), kZeroKey);

  // The same words again rewrite the same key; other words are refused and
  // change nothing.
  EXPECT_TRUE(finish_setup(*vault_, kApp, kek::Entropy()));
  EXPECT_EQ(opened_key(), kZeroKey);
  const auto before = key_bytes();
  // The vault is bound to the first words by now, so others are refused before the key file is
  // touched.
  auto other = finish_setup(*vault_, kApp, entropy_of(0x42));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "these words do not open this app's vault");
  EXPECT_EQ(key_bytes(), before);
}

TEST_F(BackupKeyTest, LoadingTellsEachDamageApart) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string error;
    // Tells only whether a key file is there: it stays true for a damaged one.
    bool ready;
  };
  const std::vector<Case> cases = {
      {"no file", [&] { fs::remove(key_file()); }, "backups are not set up yet", false},
      {"one byte changed",
       [&] {
         auto b = key_bytes();
         b[50] ^= 0x01;
         dir_.write("vault/backup-key.sealed", b);
       },
       "open backup key: wrong secret (or tampered slot)", true},
      {"39 bytes",
       [&] {
         auto b = key_bytes();
         // One byte less than the 40 that sealing alone takes.
         b.resize(39);
         dir_.write("vault/backup-key.sealed", b);
       },
       "open backup key: key-slot file is not valid: sealed blob too short", true},
      {"63 digits", [&] { seal_key_text(std::string(kZeroKey).substr(1)); }, "stored backup key is malformed", true},
      {"a digit that is no hex", [&] { seal_key_text("g" + std::string(kZeroKey).substr(1)); },
       "stored backup key is malformed", true},
      {"blanks around the digits", [&] { seal_key_text(" " + std::string(kZeroKey)); },
       "stored backup key is malformed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repairs the damage of the row before; it works because the same words may finish again and
    // rewrite the key.
    ASSERT_TRUE(finish_setup(*vault_, kApp, kek::Entropy()));
    c.damage();
    EXPECT_EQ(backup_key_exists(*vault_).ready, c.ready);
    auto loaded = load_backup_key(*vault_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
  }

  // A folder in the key's place is no key.
  fs::remove(key_file());
  fs::create_directory(key_file());
  EXPECT_FALSE(backup_key_exists(*vault_).ready);
  auto loaded = load_backup_key(*vault_);
  ASSERT_FALSE(loaded);
  // Only the start is compared, since the system's own error text follows.
  EXPECT_EQ(loaded.error().rfind("read " + key_file().string() + ": ", 0), 0u) << loaded.error();
}

TEST_F(BackupKeyTest, AFailedKeyWriteKeepsTheKeyThereAndLeavesNoTemporary) {
  ASSERT_TRUE(finish_setup(*vault_, kApp, kek::Entropy()));
  const auto before = key_bytes();
  const fs::path temp = vault_->dir() / "backup-key.sealed.partial";
  struct Case {
    const char* name;
    std::function<void(sorv_test::TestEnv&)> fault;
    std::string error;
    bool temp_stays;  // a failed rename leaves the finished temporary for the next attempt
  };
  // The key goes to the temporary first and takes its place by rename, so the old file survives
  // each of these faults. Ten bytes of disk are fewer than the 104 needed, so the write stops
  // partway. A failed write or flush removes the temporary, a failed rename keeps it.
  const std::vector<Case> cases = {
      {"full disk", [](auto& e) { e.fill_disk_after(10); },
       "write " + temp.string() + ": " + std::make_error_code(std::errc::no_space_on_device).message(), false},
      {"flush fails", [](auto& e) { e.fail_sync(std::errc::io_error); },
       "write " + temp.string() + ": " + std::make_error_code(std::errc::io_error).message(), false},
      {"rename fails", [](auto& e) { e.fail_rename(std::errc::permission_denied); },
       "rename " + key_file().string() + ": " + std::make_error_code(std::errc::permission_denied).message(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sorv_test::TestEnv env;
    c.fault(env);
    // In force until the end of this round; the setup after the loop runs without faults.
    sorv_test::UseEnv use(env);
    auto finished = finish_setup(*vault_, kApp, kek::Entropy());
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), c.error);
    EXPECT_EQ(key_bytes(), before);
    EXPECT_EQ(fs::exists(temp), c.temp_stays);
  }
  // The temporary left by the failed rename must not stand in the way of the next attempt.
  EXPECT_TRUE(finish_setup(*vault_, kApp, kek::Entropy()));
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(BackupKeyTest, FinishingStepsOfOneVaultAddOneRecoverySlot) {
  // All four could find a vault without a recovery slot if nothing ordered them. Looking for the
  // slot and adding it must therefore be one step within finish_setup(), or the count below could
  // reach 4.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { EXPECT_TRUE(finish_setup(*vault_, kApp, kek::Entropy())); });
  for (auto& t : threads) t.join();
  size_t recovery = 0;
  for (const auto& slot : vault_->key_slots().slots) recovery += slot.kind.name() == "recovery";
  EXPECT_EQ(recovery, 1u);
  EXPECT_EQ(opened_key(), kZeroKey);
}

}  // namespace
}  // namespace backup
