/*
 * Checks the secrets kept in an app's state folder: the pinned core key, the key slots that open
 * the vault, and the creation of the folder itself. The pin tests go both ways, inspecting the
 * bytes `store_core_pin` writes and feeding hand-built files to `load_core_pin`. Each fixture test
 * starts with its own vault in a temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/cbor.hpp"
#include "base/hex.hpp"
#include "sorv-testing/frames.hpp"
#include "sorv-testing/login_fixtures.hpp"
#include "sorv-keyslots/sealed.hpp"
#include "sorv-sdk/secrets.hpp"

namespace sdk {
namespace {

using namespace sorv_test;

base::Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_file(const std::filesystem::path& p, const base::Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class SecretsFixture : public ::testing::Test {
 protected:
  void SetUp() override { vault = test_vault(dir.path() / "vault", "quorin"); }
  std::filesystem::path pin_file() const { return vault->dir() / "core-pin.cbor"; }
  // Seals with the vault's own master key and binds the app name in. The default matches the app
  // given to `test_vault`; another name yields a blob of normal length that this vault cannot
  // open.
  base::Bytes seal(base::ByteView plaintext, std::string_view app = "quorin") {
    return keyslots::seal(vault->master_key(), keyslots::kPurposeCorePin,
                          base::ByteView(reinterpret_cast<const uint8_t*>(app.data()), app.size()), plaintext);
  }

  // `dir` is declared before `vault` so that the vault is destroyed first, while its folder still
  // exists.
  sorv_test::TempDir dir;
  std::shared_ptr<keyslots::AppSecrets> vault;
};

TEST_F(SecretsFixture, PinFileLayoutAndRoundTrip) {
  // A missing file is not an error: the result is ok and holds no key.
  auto none = secrets::load_core_pin(*vault);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  base::Id32 key;
  key.fill(0x5a);
  ASSERT_TRUE(secrets::store_core_pin(*vault, key).ok());
  auto bytes = read_file(pin_file());
  // 19 bytes come before the sealed value, which leaves 91 - 19 = 72. The key takes 32 of them, so
  // sealing adds 40.
  ASSERT_EQ(bytes.size(), 91u);
  EXPECT_EQ(base::to_hex(base::ByteView(bytes).first(19)), "a26776657273696f6e01667365616c65645848");
  EXPECT_FALSE(std::filesystem::exists(vault->dir() / "core-pin.tmp"));

  auto loaded = secrets::load_core_pin(*vault);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->value(), key);
}

TEST_F(SecretsFixture, PinFileReadingTable) {
  base::Id32 key;
  key.fill(0x11);
  // Entries go in one by one in the given order, so a case can leave out, repeat or reorder keys.
  auto file = [](std::vector<std::pair<const char*, cbor::CborValue>> entries) {
    cbor::CborValue::Map m;
    for (auto& [k, v] : entries) m.emplace_back(cbor::CborValue::text(k), std::move(v));
    return cbor::encode_to_vec(cbor::CborValue::map(std::move(m)));
  };
  auto sealed = [&](base::Bytes b) { return cbor::CborValue::bytes(std::move(b)); };
  struct Case {
    const char* name;
    base::Bytes content;
    std::string expected;  // "key" when the key loads
  };
  // `version` must be present and an unsigned integer, but its value is not compared: 1 and 7 both
  // load. The 39-byte blob is one short of the 40 that sealing adds, so it is rejected for its
  // length; the 31-byte key is sealed correctly and fails only the size check after opening.
  std::vector<Case> cases = {
      {"version 7 is accepted", file({{"version", U(7)}, {"sealed", sealed(seal(key))}}), "key"},
      {"extra keys are skipped", file({{"sealed", sealed(seal(key))}, {"note", T("x")}, {"version", U(1)}}), "key"},
      {"sealed for another app", file({{"version", U(1)}, {"sealed", sealed(seal(key, "other"))}}),
       "wrong secret (or tampered slot)"},
      {"sealed value of 39 bytes", file({{"version", U(1)}, {"sealed", sealed(base::Bytes(39, 0))}}),
       "key-slot file is not valid: sealed blob too short"},
      {"a sealed 31-byte key", file({{"version", U(1)}, {"sealed", sealed(seal(base::Bytes(31, 1)))}}),
       "app credential file is not valid: pinned core key is not 32 bytes"},
      {"missing version", file({{"sealed", sealed(seal(key))}}),
       "app credential file is not valid: missing field `version`"},
      {"missing sealed", file({{"version", U(1)}}), "app credential file is not valid: missing field `sealed`"},
      {"duplicate sealed", file({{"version", U(1)}, {"sealed", sealed(seal(key))}, {"sealed", sealed(seal(key))}}),
       "app credential file is not valid: duplicate field `sealed`"},
      {"version of the wrong kind", file({{"version", T("1")}, {"sealed", sealed(seal(key))}}),
       "app credential file is not valid: invalid type: text, expected an unsigned integer"},
      {"not a map", cbor::encode_to_vec(A({U(1)})),
       "app credential file is not valid: invalid type: array, expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(pin_file(), c.content);
    auto r = secrets::load_core_pin(*vault);
    if (c.expected == "key") {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->value(), key);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.expected);
    }
  }
  // This byte is not a complete CBOR item. Only the start of the message is compared, so the
  // detail after it may change.
  write_file(pin_file(), {0xff});
  auto garbage = secrets::load_core_pin(*vault);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().text().rfind("app credential file is not valid: ", 0), 0u);
}

// Something does exist at the path, so the load must fail instead of reporting that no pin is
// stored.
TEST_F(SecretsFixture, UnreadablePinIsAnIoError) {
  std::filesystem::create_directory(pin_file());  // a folder where the file should be
  auto r = secrets::load_core_pin(*vault);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("core-pin.cbor"), std::string::npos);
}

// Kind names are matched with their case, and checking words against a vault without a recovery
// slot gives false, not an error.
TEST_F(SecretsFixture, SlotKindsAndRecoveryWords) {
  EXPECT_TRUE(secrets::has_slot_kind(*vault, "file"));
  EXPECT_FALSE(secrets::has_slot_kind(*vault, "recovery"));

  kek::Entropy words = kek::Entropy::random();
  kek::Entropy others = kek::Entropy::random();
  EXPECT_FALSE(secrets::check_recovery_words(*vault, words));  // no recovery slot yet
  ASSERT_TRUE(secrets::add_recovery_slot(*vault, words).ok());
  EXPECT_TRUE(secrets::has_slot_kind(*vault, "recovery"));
  EXPECT_FALSE(secrets::has_slot_kind(*vault, "Recovery"));
  EXPECT_TRUE(secrets::check_recovery_words(*vault, words));
  EXPECT_FALSE(secrets::check_recovery_words(*vault, others));

  // Words of another vault do not open this one.
  auto second = test_vault(dir.path() / "second", "quorin");
  ASSERT_TRUE(secrets::add_recovery_slot(*second, others).ok());
  EXPECT_FALSE(secrets::check_recovery_words(*vault, others));
}

TEST(Secrets, OpenAppSecretsCreatesTheStateFolder) {
  ::setenv("SORV_KEYSTORE", "off", 1);
  sorv_test::TempDir dir;
  sorv_test::CaptureStderr quiet;
  auto nested = dir.path() / "a" / "b";
  auto first = secrets::open_app_secrets(nested, "quorin");
  ASSERT_TRUE(first.ok()) << first.error().text;
  auto again = secrets::open_app_secrets(nested, "quorin");  // an existing folder is no error
  ASSERT_TRUE(again.ok()) << again.error().text;
  // Equal public keys show that the second open loaded the stored credential and did not make a
  // new one.
  EXPECT_EQ(again.value()->credential().public_key(), first.value()->credential().public_key());

  // The temporary stream closes at the end of this statement, so a regular file is in place where
  // the next call needs a folder.
  std::ofstream(dir.path() / "file") << "x";
  auto blocked = secrets::open_app_secrets(dir.path() / "file" / "state", "quorin");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text.rfind("create state dir ", 0), 0u);
}

}  // namespace
}  // namespace sdk
