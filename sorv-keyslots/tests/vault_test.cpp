/*
 * Checks how app vaults are created and opened on disk: which slot unlocks them, which files and
 * modes result, what is logged, and what error each kind of damage gives. The fixture's open()
 * runs the vault code with stderr captured, in a temporary folder and against a fake credential
 * store, and several tests open the same folder again to see that keys and app id persist.
 * Environment variables and the chosen store belong to the whole process, so the fixture clears
 * them around each test. Failures are provoked through the fake store, altered files or a cap on
 * file size.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
// GCC 12 reports a false "may be used uninitialized" inside <regex>'s own
// std::function members when optimising with sanitizers; clang has no such
// warning and would warn about the unknown name instead.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "sorv-keyslots/app_credential.hpp"
#include "base/cbor.hpp"
#include "sorv-keyslots/errors.hpp"
#include "base/hex.hpp"
#include "sorv-keyslots/keystore.hpp"
#include "keystore_fake.hpp"
#include "sorv-keyslots/sealed.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/test_env.hpp"

using TestDir = sorv_test::TempDir;
#include "sorv-keyslots/vault.hpp"

using namespace keyslots;
using base::Bytes;
using cbor::CborValue;

namespace {

// Gives 0 when the path cannot be read, so a missing file fails a comparison with 0600 or 0700
// instead of passing unnoticed. Links are followed, and only the permission bits are kept.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class VaultTest : public ::testing::Test {
 protected:
  // The variables are cleared here as well as in TearDown, since values inherited from the shell
  // would change which store or folder the vault code picks.
  void SetUp() override {
    ::unsetenv("SORV_KEYSTORE");
    ::unsetenv("SORV_APPS_DIR");
    store_ = std::make_shared<keystore::testing::FakeCredentialStore>();
    // install_store is not called, unlike in a test that uses slots directly: whether the store is
    // used at all is for the vault code to decide, after the test has set SORV_KEYSTORE.
    keystore::testing::use_fake_store(store_);
    // Only a name so far. A test that needs the folder beforehand creates it; otherwise the vault
    // code has to.
    vault_ = root_.path() / "state";
  }
  // Runs even when a fatal assertion ends the body early, so a test's "off" does not carry over
  // into the next one.
  void TearDown() override {
    ::unsetenv("SORV_KEYSTORE");
    ::unsetenv("SORV_APPS_DIR");
    keystore::reset_for_testing();
  }

  // Opens with stderr captured.
  base::Result<std::shared_ptr<AppSecrets>> open(const std::string& app, std::string* log = nullptr,
                                                 const std::filesystem::path* dir = nullptr) {
    ::testing::internal::CaptureStderr();
    // Nothing may return between the two capture calls: gtest allows one stderr capture at a time
    // and aborts when a second is started.
    auto r = open_or_create_vault_in(dir ? *dir : vault_, app);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Replaces the old content, so a string reused over several calls holds the last call's lines
    // only.
    if (log) *log = err;
    return r;
  }

  // The first 6 bytes of the public key's digest give 12 hex digits, the form in which the log
  // line shows the app id.
  std::string app_id_hex(const AppSecrets& s) {
    auto id = app_credential::public_key_digest(s);
    return base::to_hex(base::ByteView(id.data(), 6));
  }

  TestDir root_;
  std::filesystem::path vault_;
  std::shared_ptr<keystore::testing::FakeCredentialStore> store_;
};

}  // namespace

TEST_F(VaultTest, KeyFileVaultOnEmptyFolder) {
  ::setenv("SORV_KEYSTORE", "off", 1);
  // A umask of 0 takes no permission away, so the private modes checked below must be asked for by
  // the vault code itself.
  mode_t old = ::umask(0);
  std::string log;
  auto v = open("Quorin", &log);
  ::umask(old);
  ASSERT_TRUE(v.ok()) << v.error().text;
  // The pattern checks the shape of the line, and the comparison after it ties the digits to this
  // vault's key. Both cover the whole log, so a second line would fail them.
  EXPECT_TRUE(std::regex_match(log, std::regex("\\[secrets\\] Quorin: app id [0-9a-f]{12} unlocked via key file\n")))
      << log;
  EXPECT_EQ(log, "[secrets] Quorin: app id " + app_id_hex(**v) + " unlocked via key file\n");
  EXPECT_EQ((*v)->unlocked_via(), UnlockedVia::KeyFile);
  EXPECT_TRUE(store_->entries().empty());  // the credential store is not touched

  EXPECT_EQ(std::filesystem::file_size(vault_ / "keyslots.key"), 32u);
  EXPECT_EQ(mode_of(vault_), 0700u);
  for (const char* f : {"keyslots.key", "keyslots.cbor", "app-credential.cbor"}) EXPECT_EQ(mode_of(vault_ / f), 0600u) << f;
  Bytes cred = root_.read("state/app-credential.cbor");
  // In CBOR the map head, the three names, the version and the 32-byte public key take 63 bytes.
  // The remaining 74 are the sealed seed: a 2-byte head and 72 bytes.
  ASSERT_EQ(cred.size(), 137u);
  EXPECT_EQ(base::to_hex(Bytes(cred.begin(), cred.begin() + 9)), "a36776657273696f6e");
  auto decoded = AppCredential::decode_file(cred);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->pubkey, Bytes((*v)->credential().public_key().begin(), (*v)->credential().public_key().end()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(vault_), {}), 3);  // no temporary files left

  // Held in a local variable because file_slot points into it.
  auto slots = (*v)->key_slots();
  ASSERT_EQ(slots.slots.size(), 1u);
  auto* file_slot = std::get_if<SlotKind::File>(&slots.slots[0].kind.v);
  ASSERT_NE(file_slot, nullptr);
  EXPECT_EQ(file_slot->path, (vault_ / "keyslots.key").string());

  // Reopening gives the same app id and the same keys.
  auto again = open("Quorin", &log);
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(app_id_hex(**again), app_id_hex(**v));
  EXPECT_EQ((*again)->master_key(), (*v)->master_key());
  EXPECT_EQ(at_rest_key((*again)->master_key(), "ds"), at_rest_key((*v)->master_key(), "ds"));
  EXPECT_EQ(log, "[secrets] Quorin: app id " + app_id_hex(**v) + " unlocked via key file\n");

  // Another app name: the credential was not sealed for it.
  auto other = open("Other");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text, "app secrets for Other: app credential " + (vault_ / "app-credential.cbor").string() +
                                    " was not sealed for app Other (vault created under another app name, or "
                                    "tampered); wipe the vault to start fresh");
  // The refusal under the other name must have left the files as they were.
  EXPECT_TRUE(open("Quorin").ok());
}

TEST_F(VaultTest, KeystoreVaultAndTwoVaultsOfOneApp) {
  std::string log;
  auto a = open("Quorin", &log);
  ASSERT_TRUE(a.ok()) << a.error().text;
  EXPECT_EQ((*a)->unlocked_via(), UnlockedVia::Keystore);
  EXPECT_EQ(log, "[secrets] Quorin: app id " + app_id_hex(**a) + " unlocked via platform keystore\n");
  EXPECT_FALSE(std::filesystem::exists(vault_ / "keyslots.key"));
  auto slots = (*a)->key_slots();
  ASSERT_EQ(slots.slots.size(), 1u);
  auto* ks = std::get_if<SlotKind::Keystore>(&slots.slots[0].kind.v);
  ASSERT_NE(ks, nullptr);
  EXPECT_EQ(ks->service, "Quorin");
  // The account comes from the master id, which is drawn anew for each vault. Two vaults of one
  // app share the service name but not the entry.
  EXPECT_EQ(ks->account, keystore::account_name(slots.master_id));

  // A second vault of the same app (another state folder) keeps its own key.
  auto second_dir = root_.path() / "second";
  auto b = open("Quorin", nullptr, &second_dir);
  ASSERT_TRUE(b.ok()) << b.error().text;
  // The first vault is opened again only after the second exists: had both used one entry, the
  // second would have overwritten the first one's secret.
  auto a2 = open("Quorin");
  ASSERT_TRUE(a2.ok()) << a2.error().text;
  EXPECT_EQ((*a2)->master_key(), (*a)->master_key());
  auto b2 = open("Quorin", nullptr, &second_dir);
  ASSERT_TRUE(b2.ok()) << b2.error().text;
  EXPECT_EQ((*b2)->master_key(), (*b)->master_key());
}

// Only the exact text "off" turns the store off; another case or a trailing space leaves it in
// use.
TEST_F(VaultTest, KeystoreOffSwitchIsExact) {
  for (const char* value : {"OFF", "off "}) {
    // A new folder for each value, so that each round creates a vault. In an existing one the
    // slots already present would decide how it is unlocked.
    TestDir dir;
    ::setenv("SORV_KEYSTORE", value, 1);
    auto p = dir.path() / "v";
    auto v = open("Quorin", nullptr, &p);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ((*v)->unlocked_via(), UnlockedVia::Keystore) << value;
  }
}

TEST_F(VaultTest, KeystoreFailuresFallBackToKeyFile) {
  // The store refuses the first slot: one line, then a key-file slot only.
  store_->fail(keystore::testing::Op::SetSecret, keystore::CredentialStoreError::NoStorageAccess("locked"));
  std::string log;
  auto v = open("Quorin", &log);
  ASSERT_TRUE(v.ok()) << v.error().text;
  EXPECT_EQ((*v)->unlocked_via(), UnlockedVia::KeyFile);
  // Compares the first line with its newline; the line about unlocking follows it. If there were
  // no newline, npos + 1 would wrap to 0 and the empty string would fail the comparison.
  EXPECT_EQ(log.substr(0, log.find('\n') + 1),
            "[secrets] platform keystore unavailable (platform keystore: Couldn't access platform storage: locked); "
            "falling back to key file\n");
  // The refused keystore attempt must not leave a slot behind that could not be opened later.
  EXPECT_EQ((*v)->key_slots().slots.size(), 1u);

  // The credential store cannot be reached at all: the availability check
  // reports it once and the vault quietly takes a key file.
  keystore::testing::use_unavailable_store(keystore::CredentialStoreError::PlatformFailure("no D-Bus session bus"));
  // Another folder is needed because the first vault already has its key-file slot and would not
  // go through creation again.
  auto p = root_.path() / "other";
  auto w = open("Quorin", &log, &p);
  ASSERT_TRUE(w.ok()) << w.error().text;
  EXPECT_EQ((*w)->unlocked_via(), UnlockedVia::KeyFile);
  // The whole log is compared this time, so the "falling back" line of the first case must not
  // appear here.
  EXPECT_EQ(log,
            "[secrets] no platform keystore: platform keystore: Platform failure: no D-Bus session bus\n"
            "[secrets] Quorin: app id " + app_id_hex(**w) + " unlocked via key file\n");
}

TEST_F(VaultTest, BrokenOrLockedVaultsAreReportedAndLeftAlone) {
  ::setenv("SORV_KEYSTORE", "off", 1);
  std::filesystem::create_directories(vault_);

  // A zero-byte key-slot file: a decoding error, and the file stays.
  root_.write("state/keyslots.cbor", {});
  auto empty = open("Quorin");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text.rfind("app secrets for Quorin: key-slot file is not valid: ", 0), 0u)
      << empty.error().text;
  EXPECT_EQ(std::filesystem::file_size(vault_ / "keyslots.cbor"), 0u);
  // Still one entry: no key file and no credential were put beside the unreadable file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(vault_), {}), 1);

  // No slots, then a recovery and an external slot: locked.
  auto g = generate_key_slot_file();
  // Written by hand, so that opening meets an existing vault that has no slots rather than a
  // folder in which to create one.
  root_.write("state/keyslots.cbor", *g.file.to_cbor());
  EXPECT_EQ(open("Quorin").error().text, "app secrets for Quorin: app secrets are locked; available slots: []");
  ASSERT_TRUE(add_recovery_slot(g.file, g.master_key, kek::Entropy::random()).ok());
  ASSERT_TRUE(add_external_slot(g.file, g.master_key, base::SecretBytes<32>::random()).ok());
  root_.write("state/keyslots.cbor", *g.file.to_cbor());
  auto locked = open("Quorin");
  EXPECT_EQ(locked.error().text,
            "app secrets for Quorin: app secrets are locked; available slots: [\"recovery\", \"external\"]");
  // Calls the typed variant to check the kind of error, then that its conversion gives the same
  // code as the error from open().
  auto typed = open_or_create(vault_, "Quorin");
  ASSERT_FALSE(typed.ok());
  EXPECT_TRUE(typed.error().is(SecretsErrorKind::Locked));
  EXPECT_EQ(locked.error().code, typed.error().to_error().code);

  // A directory named keyslots.cbor: create refuses and writes nothing.
  TestDir other;
  // The name is taken, but there is no regular file to load, so the opening goes on to creation
  // and fails there.
  std::filesystem::create_directories(other.path() / "keyslots.cbor");
  auto dir_case = open("Quorin", nullptr, &other.path());
  ASSERT_FALSE(dir_case.ok());
  EXPECT_EQ(dir_case.error().text, "app secrets for Quorin: key-slot file " +
                                       (other.path() / "keyslots.cbor").string() + ": key-slot file exists");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other.path()), {}), 1);
}

TEST_F(VaultTest, MissingKeyFileFailsWithoutRecreating) {
  ::setenv("SORV_KEYSTORE", "off", 1);
  ASSERT_TRUE(open("Quorin").ok());
  Bytes before = root_.read("state/keyslots.cbor");
  std::filesystem::remove(vault_ / "keyslots.key");
  // A new key file could not open the existing slot. Making one would only hide that the old key
  // is gone, so opening has to stop and leave the slot file byte for byte as it was.
  auto r = open("Quorin");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "app secrets for Quorin: key-slot file " + (vault_ / "keyslots.key").string() +
                                ": No such file or directory");
  EXPECT_EQ(root_.read("state/keyslots.cbor"), before);
  EXPECT_FALSE(std::filesystem::exists(vault_ / "keyslots.key"));
}

TEST_F(VaultTest, DeletedCredentialGivesANewAppIdAndLeftoverTempIsHarmless) {
  ::setenv("SORV_KEYSTORE", "off", 1);
  auto v = open("Quorin");
  ASSERT_TRUE(v.ok());
  std::string first = app_id_hex(**v);
  // Key file and slots stay, so the master key can still be unlocked and only the credential has
  // to be made again.
  std::filesystem::remove(vault_ / "app-credential.cbor");
  // Longer than the 137 bytes of a credential: if the leftover were written over without being
  // cut, the size check below would show 500.
  root_.write("state/app-credential.tmp", Bytes(500, 0xee));
  auto again = open("Quorin");
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_NE(app_id_hex(**again), first);
  EXPECT_FALSE(std::filesystem::exists(vault_ / "app-credential.tmp"));
  EXPECT_EQ(std::filesystem::file_size(vault_ / "app-credential.cbor"), 137u);
  // One more opening shows that the new id was saved and is not drawn afresh at every start.
  EXPECT_EQ(app_id_hex(**open("Quorin")), app_id_hex(**again));
}

TEST_F(VaultTest, CredentialFileVariants) {
  ::setenv("SORV_KEYSTORE", "off", 1);
  auto v = open("Quorin");
  ASSERT_TRUE(v.ok());
  const Bytes original = root_.read("state/app-credential.cbor");
  // The cases are built from the decoded fields of a valid file, so that each differs from it in
  // one respect and the expected error belongs to that difference.
  auto file = *AppCredential::decode_file(original);
  auto entry = [](const char* k, CborValue val) { return CborValue::Entry(CborValue::text(k), std::move(val)); };
  auto encode = [](CborValue::Map m) { return cbor::encode_to_vec(CborValue::map(std::move(m))); };
  Bytes short_pub(file.pubkey.begin(), file.pubkey.end() - 1);
  Bytes other_pub = file.pubkey;
  other_pub.back() ^= 1;
  // A slot nonce has 24 bytes and sealing adds 16; 39 is one short of the two together, which is
  // refused before any unsealing.
  Bytes cut_seed(file.sealed_seed.begin(), file.sealed_seed.begin() + 39);
  Bytes bad_tag = file.sealed_seed;
  bad_tag.back() ^= 1;
  auto v_ = CborValue::uinteger(1);
  auto pub = CborValue::bytes(file.pubkey);
  auto seed = CborValue::bytes(file.sealed_seed);
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // Shared with the altered-tag case: unsealing fails in the same way for a wrong app name and for
  // changed bytes, so the message names both causes.
  const std::string mismatch = "app secrets for Quorin: app credential " + (vault_ / "app-credential.cbor").string() +
                               " was not sealed for app Quorin (vault created under another app name, or tampered); "
                               "wipe the vault to start fresh";
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expect;  // empty: loads with the same app id
  };
  // Fields are found by name, so order and unknown entries do not matter, while a missing or
  // repeated field does. With only the public key changed the seed still unseals, and the
  // comparison of the two refuses it. Bytes after the map are counted: the file written twice
  // leaves 137.
  std::vector<Case> cases = {
      {"reordered", encode({entry("sealed_seed", seed), entry("pubkey", pub), entry("version", v_)}), ""},
      {"extra entry", encode({entry("note", CborValue::array({CborValue::null()})), entry("version", v_),
                              entry("pubkey", pub), entry("sealed_seed", seed)}),
       ""},
      {"version 2", encode({entry("version", CborValue::uinteger(2)), entry("pubkey", pub), entry("sealed_seed", seed)}),
       "app secrets for Quorin: app credential file is not valid: unsupported version 2"},
      {"missing pubkey", encode({entry("version", v_), entry("sealed_seed", seed)}),
       "app secrets for Quorin: app credential file is not valid: missing field `pubkey`"},
      {"duplicate pubkey", encode({entry("version", v_), entry("pubkey", pub), entry("pubkey", pub),
                                   entry("sealed_seed", seed)}),
       "app secrets for Quorin: app credential file is not valid: duplicate field `pubkey`"},
      {"pubkey of 31 bytes", encode({entry("version", v_), entry("pubkey", CborValue::bytes(short_pub)),
                                     entry("sealed_seed", seed)}),
       "app secrets for Quorin: app credential file is not valid: public key does not match sealed seed"},
      {"pubkey last byte differs", encode({entry("version", v_), entry("pubkey", CborValue::bytes(other_pub)),
                                           entry("sealed_seed", seed)}),
       "app secrets for Quorin: app credential file is not valid: public key does not match sealed seed"},
      {"sealed seed cut to 39", encode({entry("version", v_), entry("pubkey", pub),
                                        entry("sealed_seed", CborValue::bytes(cut_seed))}),
       "app secrets for Quorin: key-slot file is not valid: sealed blob too short"},
      {"sealed seed tag altered", encode({entry("version", v_), entry("pubkey", pub),
                                          entry("sealed_seed", CborValue::bytes(bad_tag))}),
       mismatch},
      {"not a map", Bytes{0x80}, "app secrets for Quorin: app credential file is not valid: "},
      {"a trailing byte", cat(original, Bytes{0x00}),
       "app secrets for Quorin: app credential file is not valid: 1 trailing byte after its end"},
      {"the file twice", cat(original, original),
       "app secrets for Quorin: app credential file is not valid: 137 trailing bytes after its end"},
  };
  for (const auto& c : cases) {
    root_.write("state/app-credential.cbor", c.bytes);
    auto r = open("Quorin");
    if (c.expect.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
      EXPECT_EQ(app_id_hex(**r), app_id_hex(**v)) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // Only as many characters as expected are compared, which lets the "not a map" case give
      // just the start of its message.
      EXPECT_EQ(r.error().text.substr(0, c.expect.size()), c.expect) << c.name << ": " << r.error().text;
      EXPECT_EQ(root_.read("state/app-credential.cbor"), c.bytes) << c.name;  // never replaced
    }
  }
}

TEST_F(VaultTest, PerUserVaultDirectory) {
  ::setenv("SORV_APPS_DIR", "", 1);
  // An empty value still counts as set and gives a relative path made of the app name alone.
  EXPECT_EQ(*vault_dir("Quorin"), std::filesystem::path("Quorin"));
  ::setenv("SORV_APPS_DIR", root_.path().c_str(), 1);
  EXPECT_EQ(*vault_dir("Quorin"), root_.path() / "Quorin");
  ::setenv("SORV_KEYSTORE", "off", 1);
  auto v = open_or_create_vault("Quorin");
  ASSERT_TRUE(v.ok()) << v.error().text;
  EXPECT_TRUE(std::filesystem::is_regular_file(root_.path() / "Quorin" / "keyslots.cbor"));

  root_.write("Quorin/keyslots.cbor", {});
  auto bad = open_or_create_vault("Quorin");
  ASSERT_FALSE(bad.ok());
  // The per-user variant starts its message with the vault's folder, where open_or_create_vault_in
  // starts with the app name.
  EXPECT_EQ(bad.error().text.rfind((root_.path() / "Quorin").string() + ": key-slot file is not valid: ", 0), 0u)
      << bad.error().text;

  ::unsetenv("SORV_APPS_DIR");
  const char* home = std::getenv("HOME");
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  // With none of the three variables left there is no base folder, and the result is empty rather
  // than a path relative to the working directory.
  EXPECT_FALSE(vault_dir("Quorin").has_value());
  EXPECT_EQ(open_or_create_vault("Quorin").error().text, "no per-user data directory for the app vault");
  if (home) ::setenv("HOME", home, 1);
}

// A first start that fails while writing leaves nothing that blocks the
// next start.
TEST_F(VaultTest, FailedCreationIsRetriedCleanly) {
  ::setenv("SORV_KEYSTORE", "off", 1);
  // With 10 bytes not even the 32-byte key file fits. With 40 it does, but a key-slot file does
  // not, as the wrapped key alone takes 48.
  for (uint64_t limit : {uint64_t{10}, uint64_t{40}}) {
    TestDir dir;
    auto p = dir.path() / "v";
    sorv_test::TestEnv env;
    env.limit_file_size(limit);
    // The lambda ends the limited environment right after this one call, so the retry below can
    // write in full.
    auto failed = [&] {
      sorv_test::UseEnv use(env);
      return open("Quorin", nullptr, &p);
    }();
    ASSERT_FALSE(failed.ok()) << limit;
    EXPECT_FALSE(std::filesystem::exists(p / "keyslots.cbor")) << limit;
    // A key file may remain from the failed start, but only a complete one; a shorter one would
    // stand in the way of the retry.
    if (std::filesystem::exists(p / "keyslots.key")) {
      EXPECT_EQ(std::filesystem::file_size(p / "keyslots.key"), 32u);
    }
    auto retried = open("Quorin", nullptr, &p);
    ASSERT_TRUE(retried.ok()) << limit << ": " << retried.error().text;
    // Opening once more shows that the key file and the slot file on disk belong together, whether
    // or not the key file was left over from the first attempt.
    auto reopened = open("Quorin", nullptr, &p);
    ASSERT_TRUE(reopened.ok()) << reopened.error().text;
    EXPECT_EQ((*reopened)->master_key(), (*retried)->master_key());
  }
}

TEST_F(VaultTest, WriteAtomicReplacesThroughTmpSibling) {
  std::filesystem::create_directories(vault_);
  struct Case {
    const char* name;
    const char* temp;
  };
  // The temporary name swaps the last extension for .tmp. A leading dot does not begin an
  // extension, so ".hidden" gets the ending appended, just as "plain" does.
  std::vector<Case> cases = {{"core-pin.cbor", "core-pin.tmp"}, {"backup-key.sealed", "backup-key.tmp"},
                             {".hidden", ".hidden.tmp"}, {"plain", "plain.tmp"}};
  for (const auto& c : cases) {
    root_.write(std::string("state/") + c.temp, Bytes(3, 1));  // leftover
    ASSERT_TRUE(write_atomic(vault_ / c.name, Bytes{1, 2}).ok()) << c.name;
    // Shorter than the first write and made over an existing target, so the read below would show
    // a leftover second byte if the file were not replaced whole.
    ASSERT_TRUE(write_atomic(vault_ / c.name, Bytes{3}).ok()) << c.name;
    EXPECT_EQ(root_.read(std::string("state/") + c.name), Bytes{3});
    EXPECT_FALSE(std::filesystem::exists(vault_ / c.temp)) << c.name;
    EXPECT_EQ(mode_of(vault_ / c.name), 0600u);
  }
  // A link planted at the temporary name is replaced, never followed.
  root_.write("victim", Bytes{9, 9});
  std::filesystem::create_symlink(root_.path() / "victim", vault_ / "core-pin.tmp");
  ASSERT_TRUE(write_atomic(vault_ / "core-pin.cbor", Bytes{4}).ok());
  EXPECT_EQ(root_.read("victim"), (Bytes{9, 9}));
  EXPECT_EQ(root_.read("state/core-pin.cbor"), Bytes{4});

  // The parent folder is not created, and the error names x.tmp because the temporary file is the
  // first thing opened.
  auto r = write_atomic(root_.path() / "missing" / "x.cbor", Bytes{1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), (root_.path() / "missing" / "x.tmp").string() + ": No such file or directory");
}
