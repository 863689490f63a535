/*
 * Checks how vault secrets are stored in and read from the platform keystore, with an in-memory
 * fake in its place. Each fixture test installs a new fake, runs set_secret_on_thread and
 * get_secret_on_thread against it, and then looks at the fake's entries or makes a chosen
 * operation fail. The store in use and its availability are process-wide state, so every test that
 * installs a store has to end with reset_for_testing. Error texts are compared in full, which
 * makes their wording part of what is tested.
 */
#include <gtest/gtest.h>

#include "sorv-keyslots/errors.hpp"
#include "sorv-keyslots/keystore.hpp"
#include "keystore_fake.hpp"

using namespace keystore;
using keystore::testing::FakeCredentialStore;
using keystore::testing::Op;

namespace {

class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake has to be installed before available() is asked, because the answer is kept once
    // found. A failed assertion here makes gtest skip the test body.
    store_ = std::make_shared<FakeCredentialStore>();
    keystore::testing::use_fake_store(store_);
    ASSERT_TRUE(available());
  }
  void TearDown() override { reset_for_testing(); }
  // Shared with the installed store, so a test can inspect entries and arm failures while the code
  // under test is using it.
  std::shared_ptr<FakeCredentialStore> store_;
  const std::string account_ = "keyslots/000102030405060708090a0b0c0d0e0f";
};

}  // namespace

TEST(KeystoreAccount, NameIsPrefixAnd32LowercaseDigits) {
  keyslots::MasterId zero{};
  EXPECT_EQ(account_name(zero), "keyslots/00000000000000000000000000000000");
  keyslots::MasterId id{};
  id[0] = 0x0a;
  id[15] = 0xff;
  EXPECT_EQ(account_name(id), "keyslots/0a0000000000000000000000000000ff");
  // 9 characters of prefix and two digits for each of the 16 bytes give 41. Small bytes keep their
  // leading zero, as 0x0a becomes "0a".
  EXPECT_EQ(account_name(id).size(), 41u);
}

TEST_F(KeystoreTest, SecretRoundTripsAndVaultsOfOneAppKeepTheirOwnEntries) {
  auto a = set_secret_on_thread("Quorin", account_);
  ASSERT_TRUE(a.ok()) << a.error().text();
  std::string other = "keyslots/ffffffffffffffffffffffffffffffff";
  auto b = set_secret_on_thread("Quorin", other);
  ASSERT_TRUE(b.ok());
  // Two entries show that the second account did not overwrite the first, although the service
  // name is the same.
  EXPECT_EQ(store_->entries().size(), 2u);
  EXPECT_EQ(*get_secret_on_thread("Quorin", account_), *a);
  EXPECT_EQ(*get_secret_on_thread("Quorin", other), *b);
  EXPECT_EQ(store_->entries().begin()->second.attributes.at("username").rfind("keyslots/", 0), 0u);
}

TEST_F(KeystoreTest, EntryHandleFallsBackWithoutTargetOnlyForInvalidOrUnsupported) {
  // These two errors mean that the store does not take the target option, so the entry is made
  // again without it. Any other error, like the platform failure below, has to reach the caller
  // unchanged.
  for (auto err : {CredentialStoreError::Invalid("target", "not allowed"), CredentialStoreError::Unsupported("target")}) {
    store_->clear_failures();
    store_->fail(Op::MakeEntryWithOptions, err);
    auto s = set_secret_on_thread("Quorin", account_);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(*get_secret_on_thread("Quorin", account_), *s);
    // The key consists of service and account only, which shows that the entry was made without a
    // target.
    EXPECT_TRUE(store_->entries().count("Quorin|" + account_));
  }
  store_->clear_failures();
  store_->fail(Op::MakeEntryWithOptions, CredentialStoreError::PlatformFailure("boom"));
  auto r = set_secret_on_thread("Quorin", account_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "platform keystore: Platform failure: boom");
}

TEST_F(KeystoreTest, ErrorsOfEachStep) {
  struct Case {
    const char* name;
    Op op;
    CredentialStoreError error;
    // Selects the call under test: true runs the write, false the read.
    bool on_create;
    std::string expect;  // empty: succeeds
  };
  std::vector<Case> cases = {
      {"set secret refused", Op::SetSecret, CredentialStoreError::NoStorageAccess("locked"), true,
       "platform keystore: Couldn't access platform storage: locked"},
      {"attributes unsupported", Op::UpdateAttributes, CredentialStoreError::Unsupported("attributes"), true, ""},
      {"attributes refused", Op::UpdateAttributes, CredentialStoreError::TooLong("username", 10), true,
       "platform keystore: Value of 'username' is longer than the platform limit of 10 chars"},
      {"attribute read unsupported", Op::GetAttributes, CredentialStoreError::Unsupported("attributes"), false, ""},
      {"attribute read ambiguous", Op::GetAttributes, CredentialStoreError::Ambiguous(2, "Quorin"), false,
       "platform keystore: Entry is matched by 2 credentials: Quorin"},
      {"secret read bad data", Op::GetSecret, CredentialStoreError::BadSecretData("x"), false,
       "platform keystore: Secret data is malformed: x"},
  };
  for (const auto& c : cases) {
    store_->clear_failures();
    // Writes a good secret before the failure is armed, so that the read cases find an entry and
    // fail only at the step they name.
    ASSERT_TRUE(set_secret_on_thread("Quorin", account_).ok());
    store_->fail(c.op, c.error);
    auto r = c.on_create ? set_secret_on_thread("Quorin", account_) : get_secret_on_thread("Quorin", account_);
    // Missing support for attributes is tolerated on both write and read, while other attribute
    // errors stop the call.
    if (c.expect.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.expect) << c.name;
    }
  }
}

TEST_F(KeystoreTest, ReadChecksOwnerAndLength) {
  // Builds the name that the code under test gives the entry, target included, so that put can
  // plant contents which set_secret_on_thread would never write.
  std::string name = FakeCredentialStore::name_of("Quorin", account_, {{"target", "Quorin/" + account_}});
  store_->put(name, {base::Bytes(32, 1), {}});
  EXPECT_TRUE(get_secret_on_thread("Quorin", account_).ok());  // no username: no check

  store_->put(name, {base::Bytes(32, 1), {{"username", "keyslots/ffffffffffffffffffffffffffffffff"}}});
  // Proves the order of the checks: if the secret were read before the owner is compared, this
  // failure would come back instead of the message about another vault.
  store_->fail(Op::GetSecret, CredentialStoreError::PlatformFailure("must not be read"));
  auto foreign = get_secret_on_thread("Quorin", account_);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().text(), "platform keystore entry Quorin belongs to another vault of this app");
  store_->clear_failures();

  // One byte either side of the required 32. The username matches here, so the owner check passes
  // and the length check is reached.
  for (size_t n : {31, 33}) {
    store_->put(name, {base::Bytes(n, 1), {{"username", account_}}});
    EXPECT_EQ(get_secret_on_thread("Quorin", account_).error().text(),
              "key-slot file is not valid: keystore entry is not a 32-byte key");
  }
  auto missing = get_secret_on_thread("Quorin", "keyslots/11111111111111111111111111111111");
  EXPECT_EQ(missing.error().text(), "platform keystore: No matching credential found");
}

TEST_F(KeystoreTest, FaultInsideTheStoreReachesTheCallerAsAnError) {
  // The fake throws instead of returning an error. The exception must come back as an ordinary
  // error result, and the successful write after clear_failures shows that the fault leaves
  // nothing stuck.
  store_->throw_on(Op::SetSecret);
  auto r = set_secret_on_thread("Quorin", account_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "key-slot file is not valid: platform keystore call panicked");
  store_->clear_failures();
  EXPECT_TRUE(set_secret_on_thread("Quorin", account_).ok());

  // With no store set, a read must return an error rather than use a null pointer. TearDown puts
  // the state back.
  set_default_store(nullptr);
  EXPECT_EQ(get_secret_on_thread("Quorin", account_).error().text(),
            "platform keystore: No default store has been set, so cannot search or create entries");
}

TEST(KeystoreAvailability, FailureIsReportedOnceAndKept) {
  keystore::testing::use_unavailable_store(CredentialStoreError::PlatformFailure("no D-Bus session bus"));
  ::testing::internal::CaptureStderr();
  // Both calls fall inside one stderr capture, so the single expected line shows that the second
  // call reuses the kept failure and does not report it again.
  EXPECT_FALSE(available());
  EXPECT_FALSE(available());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[secrets] no platform keystore: platform keystore: Platform failure: no D-Bus session bus\n");
  // This test has no fixture to clean up, and the remembered failure would otherwise make the
  // keystore unavailable to later tests.
  reset_for_testing();
}
