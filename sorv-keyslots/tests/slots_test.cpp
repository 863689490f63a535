/*
 * Checks how a master key is wrapped into key slots and won back from them, with fixed inputs that
 * pin exact bytes and random keys for round trips and refusals. A typical test generates a file
 * and its master key in memory, adds slots, alters something, then unlocks and compares the key or
 * the error text. Tests on the SlotsTest fixture run against a fake credential store that is
 * chosen first, installed second and reset afterwards, because it is state outside the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.hpp"
#include "sorv-keyslots/errors.hpp"
#include "base/hex.hpp"
#include "base/hkdf.hpp"
#include "sorv-keyslots/keystore.hpp"
#include "keystore_fake.hpp"
#include "sorv-keyslots/slots.hpp"
#include "sorv-testing/temp_dir.hpp"

using TestDir = sorv_test::TempDir;
#include "wrap.hpp"

using namespace keyslots;
using base::Bytes;

namespace {

// Counts up from the given byte; the cast wraps past 255. From 0x40 with N = 32 the bytes run from
// 0x40 to 0x5f.
template <size_t N>
std::array<uint8_t, N> seq_bytes(uint8_t from) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(from + i);
  return a;
}

MasterKey key_of(uint8_t from) {
  auto a = seq_bytes<32>(from);
  return MasterKey(a.data());
}

class SlotsTest : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so no test runs without the fake
  // installed.
  void SetUp() override {
    store_ = std::make_shared<keystore::testing::FakeCredentialStore>();
    keystore::testing::use_fake_store(store_);
    ASSERT_TRUE(keystore::install_store().ok());
  }
  void TearDown() override { keystore::reset_for_testing(); }
  // Kept by the fixture so that a test can make single operations fail in the store the code is
  // using.
  std::shared_ptr<keystore::testing::FakeCredentialStore> store_;
  TestDir dir_;
};

}  // namespace

// The recovery slot of known inputs, wrapped as add_slot wraps it, gives a
// file of fixed bytes; the words' entropy opens it again.
TEST(SlotsFixed, KnownRecoverySlotFileHasFixedDigest) {
  KeySlotFile f;
  f.master_id = seq_bytes<16>(0x00);
  MasterKey master = key_of(0x40);
  kek::Entropy entropy;  // 16 zero bytes
  Salt salt = seq_bytes<16>(0x10);
  Slot s;
  s.id = 1;
  s.kind.v = SlotKind::Recovery{salt};
  s.nonce = seq_bytes<24>(0x20);
  // add_recovery_slot takes neither salt nor nonce, so the wrapping is repeated by hand with
  // chosen ones. The label has to match the one unlock_recovery uses, or the opening below fails.
  auto kek = base::hkdf_sha256_32(salt, entropy.view(), base::to_bytes("sorv-keyslots-recovery-v1"));
  s.wrapped = wrap::seal(kek, s.nonce, master.view(), *slot_aad(f, 1, s.kind));
  // The 32-byte key plus the 16 bytes that sealing adds.
  ASSERT_EQ(s.wrapped.size(), 48u);
  f.slots.push_back(s);
  Bytes bytes = *f.to_cbor();
  ASSERT_EQ(bytes.size(), 176u);
  EXPECT_EQ(base::to_hex(base::sha256(bytes)), "77488b3951b4c7a0a5b387a79750a07eea6c0801287b0bf0fde38be6da6d50a6");

  auto read = KeySlotFile::from_cbor(bytes);
  ASSERT_TRUE(read.ok());
  auto opened = unlock_recovery(*read, entropy);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, master);
}

TEST_F(SlotsTest, GenerateGivesFreshFiles) {
  auto a = generate_key_slot_file();
  auto b = generate_key_slot_file();
  EXPECT_EQ(a.file.version, 1u);
  EXPECT_TRUE(a.file.slots.empty());
  EXPECT_FALSE(a.file.location.has_value());
  EXPECT_NE(a.file.master_id, b.file.master_id);
  EXPECT_FALSE(a.master_key == b.master_key);
}

TEST_F(SlotsTest, IdsFollowTheHighestAndSavingWritesNoTempFile) {
  auto g = generate_key_slot_file();
  base::SecretBytes<32> secret = base::SecretBytes<32>::random();
  EXPECT_EQ(*add_external_slot(g.file, g.master_key, secret), 1u);
  // Makes a gap in the ids: counting slots would give 2 next, the highest id plus one gives 6. An
  // id already in use is therefore not handed out twice.
  g.file.slots[0].id = 5;
  EXPECT_EQ(*add_external_slot(g.file, g.master_key, secret), 6u);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));  // no location: nothing written

  g.file.location = dir_.path() / "keyslots.cbor";
  kek::Entropy entropy = kek::Entropy::random();
  ASSERT_TRUE(add_recovery_slot(g.file, g.master_key, entropy).ok());
  auto bytes = dir_.read("keyslots.cbor");
  auto back = KeySlotFile::from_cbor(bytes);
  ASSERT_TRUE(back.ok());
  // The two external slots were added before there was a location, yet the first save holds them
  // too, since it writes the whole file.
  EXPECT_EQ(back->slots.size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "keyslots.cbor.tmp"));
  // The mask drops the set-id and sticky bits, which leaves a comparison with exactly 0600.
  EXPECT_EQ(std::filesystem::status(dir_.path() / "keyslots.cbor").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(*unlock_recovery(*back, entropy), g.master_key);
}

TEST_F(SlotsTest, TamperedSlotsDoNotOpen) {
  auto g = generate_key_slot_file();
  base::SecretBytes<32> secret = base::SecretBytes<32>::random();
  ASSERT_TRUE(add_external_slot(g.file, g.master_key, secret).ok());
  // The unchanged slot has to open first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(unlock_external(g.file, secret).ok());

  struct Case {
    const char* name;
    std::function<void(KeySlotFile&)> change;
  };
  std::vector<Case> cases = {
      {"other master id", [](KeySlotFile& f) { f.master_id[3] ^= 1; }},
      {"other id", [](KeySlotFile& f) { f.slots[0].id = 2; }},
      {"other salt", [](KeySlotFile& f) { std::get<SlotKind::External>(f.slots[0].kind.v).salt[0] ^= 1; }},
      {"wrapped byte changed", [](KeySlotFile& f) { f.slots[0].wrapped[10] ^= 1; }},
      {"nonce changed", [](KeySlotFile& f) { f.slots[0].nonce[0] ^= 1; }},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so a refusal comes from that one change.
    KeySlotFile f = g.file;
    c.change(f);
    auto r = unlock_external(f, secret);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), "wrong secret (or tampered slot)") << c.name;
  }
  // Changed kind fields with the KEK still obtained.
  base::SecretBytes<32> kek = base::SecretBytes<32>::random();
  // The KEK is handed over directly, so a changed path or account cannot alter it. The unwrap can
  // then fail only because the kind is bound to the wrapped key through slot_aad.
  for (auto kind : {SlotKind{SlotKind::File{"/a/keyslots.key"}}, SlotKind{SlotKind::Keystore{"Quorin", "acc"}}}) {
    KeySlotFile f = g.file;
    ASSERT_TRUE(add_slot(f, g.master_key, kind, kek).ok());
    Slot& s = f.slots.back();
    EXPECT_TRUE(unwrap_master(f, s, kek).ok());
    if (auto* file = std::get_if<SlotKind::File>(&s.kind.v)) file->path = "/b/keyslots.key";
    if (auto* ks = std::get_if<SlotKind::Keystore>(&s.kind.v)) ks->account = "other";
    EXPECT_EQ(unwrap_master(f, s, kek).error().text(), "wrong secret (or tampered slot)");
  }
}

TEST_F(SlotsTest, UnwrappedKeyOfWrongLength) {
  auto g = generate_key_slot_file();
  base::SecretBytes<32> kek = base::SecretBytes<32>::random();
  Slot s;
  s.id = 1;
  s.kind.v = SlotKind::File{"x"};
  // Sealed correctly with the right KEK, so decryption succeeds and the length check after it has
  // to refuse the 31 bytes.
  Bytes short_key(31, 7);
  s.wrapped = wrap::seal(kek, s.nonce, short_key, *slot_aad(g.file, 1, s.kind));
  auto r = unwrap_master(g.file, s, kek);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "key-slot file is not valid: wrapped master has wrong length");
}

TEST_F(SlotsTest, UnlockByKindWalksSlotsInOrder) {
  auto g = generate_key_slot_file();
  base::SecretBytes<32> s1 = base::SecretBytes<32>::random(), s2 = base::SecretBytes<32>::random();
  EXPECT_EQ(unlock_external(g.file, s1).error().text(), "no External slot in key-slot file");
  ASSERT_TRUE(add_external_slot(g.file, g.master_key, s1).ok());
  ASSERT_TRUE(add_external_slot(g.file, g.master_key, s2).ok());
  // s2 fits the second slot only, so a failure on the first must not end the walk.
  EXPECT_EQ(*unlock_external(g.file, s2), g.master_key);
  EXPECT_EQ(unlock_external(g.file, base::SecretBytes<32>::random()).error().text(),
            "wrong secret (or tampered slot)");
  // External slots exist by now, but none of the kind asked for; that is reported differently from
  // a secret that fits no slot.
  EXPECT_EQ(unlock_recovery(g.file, kek::Entropy::random()).error().text(), "no Recovery slot in key-slot file");
  ASSERT_TRUE(add_keystore_slot(g.file, g.master_key, "Quorin").ok());
  EXPECT_TRUE(unlock_recovery(g.file, kek::Entropy::random()).error().is(KeySlotErrorKind::NoSlot));
}

TEST_F(SlotsTest, UnlockSilentTriesKeystoreAndFileSlots) {
  auto g = generate_key_slot_file();
  // Only non-silent slots: nothing, and no error.
  ASSERT_TRUE(add_recovery_slot(g.file, g.master_key, kek::Entropy::random()).ok());
  ASSERT_TRUE(add_external_slot(g.file, g.master_key, base::SecretBytes<32>::random()).ok());
  // Pushed by hand with 48 zero bytes where the wrapped key belongs, so it can be skipped but not
  // opened.
  Slot pass;
  pass.id = 9;
  pass.kind.v = SlotKind::Passphrase{};
  pass.wrapped = Bytes(48);
  g.file.slots.push_back(pass);
  auto none = unlock_silent(g.file);
  ASSERT_TRUE(none.ok());
  // Success without a value means there was nothing to try, as opposed to a slot that was tried
  // and failed.
  EXPECT_FALSE(none->has_value());

  // A keystore slot that fails, then a file slot that opens.
  ASSERT_TRUE(add_keystore_slot(g.file, g.master_key, "Quorin").ok());
  auto key_path = dir_.path() / "keyslots.key";
  auto kek = kek::create_key_file(key_path);
  ASSERT_TRUE(kek.ok());
  ASSERT_TRUE(add_slot(g.file, g.master_key, SlotKind{SlotKind::File{key_path.string()}}, *kek).ok());
  // Set only after both slots exist, so that it hits the unlocking and not the making of the
  // slots.
  store_->fail(keystore::testing::Op::GetSecret, keystore::CredentialStoreError::NoEntry());
  auto opened = unlock_silent(g.file);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(**opened, g.master_key);

  // Both fail: the file slot's failure (the last tried) is reported.
  std::filesystem::remove(key_path);
  auto failed = unlock_silent(g.file);
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 tests for a prefix; the system's own wording after it is left open.
  EXPECT_EQ(failed.error().text().rfind("key-slot file " + key_path.string() + ": ", 0), 0u) << failed.error().text();

  // The key file is still gone, so this success has to come from the keystore slot.
  store_->clear_failures();
  opened = unlock_silent(g.file);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
}

TEST(DerivedSecret, KnownValueAndLabels) {
  kek::Entropy zero;
  // Zero entropy and a fixed label pin the derivation: a change to it would give existing users of
  // a label another secret.
  EXPECT_EQ(base::to_hex(derived_secret(zero, "backup:Quorin").view()),
            "19831ec948c79618e531908df1c3d544436261bf9ecfa92fd6a893d9d3d52bf0");
  EXPECT_EQ(derived_secret(zero, "a"), derived_secret(zero, "a"));
  EXPECT_FALSE(derived_secret(zero, "a") == derived_secret(zero, "b"));
}
