/*
 * Pins the message and numeric code of the two error types, KeySlotError and SecretsError. Each
 * test lists factory calls beside the expected kind, text and code, and one shared template checks
 * every row in the same way. Since users read the texts and outside callers read the codes, a
 * failure here means a visible change, not just an internal one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorv-keyslots/errors.hpp"

using namespace keyslots;

namespace {

// One row of a table. The template lets both error types share it, each with its own kind enum.
template <typename Error, typename Kind>
struct Case {
  Error error;
  Kind kind;
  std::string text;
  int64_t code;
};

// Checks each row three ways: its kind, its own text, and its conversion to base::Error, which
// must carry the same text along with the code.
template <typename Error, typename Kind>
void expect_texts_and_codes(const std::vector<Case<Error, Kind>>& cases) {
  for (const auto& c : cases) {
    // Puts the expected text into every failure message, since the line number alone would not
    // tell which row failed.
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(c.error.is(c.kind));
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.to_error(), base::Error(c.text, c.code));
  }
}

}  // namespace

// The texts users see and the codes callers past the library's edge read.
TEST(KeySlotError, EveryKindKeepsItsTextAndCode) {
  // Io appears twice because it can be built from plain text or from a std::error_code, and both
  // must give the same form and code. The version 4294967295 is the largest uint32_t, which would
  // print as -1 if it were handled as a signed 32-bit number.
  const std::vector<Case<KeySlotError, KeySlotErrorKind>> cases = {
      {KeySlotError::Io("/v/keyslots.cbor", "Permission denied"), KeySlotErrorKind::Io,
       "key-slot file /v/keyslots.cbor: Permission denied", 21001},
      {KeySlotError::Io("/v/k", std::make_error_code(std::errc::no_such_file_or_directory)), KeySlotErrorKind::Io,
       "key-slot file /v/k: No such file or directory", 21001},
      {KeySlotError::Invalid("missing field `slots`"), KeySlotErrorKind::Invalid,
       "key-slot file is not valid: missing field `slots`", 21002},
      {KeySlotError::UnsupportedVersion(4294967295u), KeySlotErrorKind::UnsupportedVersion,
       "unsupported key-slot file version 4294967295", 21003},
      {KeySlotError::NoSlot("Recovery"), KeySlotErrorKind::NoSlot, "no Recovery slot in key-slot file", 21004},
      {KeySlotError::NoSuchSlot(7), KeySlotErrorKind::NoSuchSlot, "no such slot id 7", 21005},
      {KeySlotError::WrongSecret(), KeySlotErrorKind::WrongSecret, "wrong secret (or tampered slot)", 21006},
      {KeySlotError::KeyDerivation("out of memory"), KeySlotErrorKind::KeyDerivation,
       "key derivation failed: out of memory", 21007},
      {KeySlotError::Keystore("No matching credential found"), KeySlotErrorKind::Keystore,
       "platform keystore: No matching credential found", 21008},
      {KeySlotError::ForeignEntry("Quorin"), KeySlotErrorKind::ForeignEntry,
       "platform keystore entry Quorin belongs to another vault of this app", 21009},
  };
  expect_texts_and_codes(cases);
  // Guards against an is() that says yes to every kind, which the table alone would not notice.
  EXPECT_FALSE(KeySlotError::WrongSecret().is(KeySlotErrorKind::Invalid));
}

TEST(SecretsError, EveryKindKeepsItsTextAndCode) {
  // Locked is tried with no names and with two, to fix the brackets, quotes and separator of the
  // list. The KeySlot rows expect 21006 and 21001, the codes of the inner errors, and not a code
  // from the 211xx range used by the other rows.
  const std::vector<Case<SecretsError, SecretsErrorKind>> cases = {
      {SecretsError::Io("/v/core-pin.cbor", "Is a directory"), SecretsErrorKind::Io,
       "/v/core-pin.cbor: Is a directory", 21101},
      {SecretsError::InvalidCredential("missing field `pubkey`"), SecretsErrorKind::InvalidCredential,
       "app credential file is not valid: missing field `pubkey`", 21102},
      {SecretsError::CredentialAppMismatch("/v/app-credential.cbor", "Other"),
       SecretsErrorKind::CredentialAppMismatch,
       "app credential /v/app-credential.cbor was not sealed for app Other (vault created under another app name, "
       "or tampered); wipe the vault to start fresh",
       21103},
      {SecretsError::NoKeystore(), SecretsErrorKind::NoKeystore, "no platform keystore available in this session",
       21104},
      {SecretsError::Locked({}), SecretsErrorKind::Locked, "app secrets are locked; available slots: []", 21105},
      {SecretsError::Locked({"recovery", "external"}), SecretsErrorKind::Locked,
       "app secrets are locked; available slots: [\"recovery\", \"external\"]", 21105},
      {SecretsError::NoVault("/v/keyslots.cbor"), SecretsErrorKind::NoVault, "no vault at /v/keyslots.cbor", 21106},
      {SecretsError::VaultExists("/v/keyslots.cbor"), SecretsErrorKind::VaultExists,
       "a vault already exists at /v/keyslots.cbor", 21107},
      // The key-slot layer's error passes through with its own text and code.
      {SecretsError::KeySlot(KeySlotError::WrongSecret()), SecretsErrorKind::KeySlot,
       "wrong secret (or tampered slot)", 21006},
      {SecretsError::KeySlot(KeySlotError::Io("/v/keyslots.key", "No such file or directory")),
       SecretsErrorKind::KeySlot, "key-slot file /v/keyslots.key: No such file or directory", 21001},
  };
  expect_texts_and_codes(cases);
  SecretsError wrapped = SecretsError::KeySlot(KeySlotError::NoSlot("External"));
  // The inner error stays reachable as a value, so a caller can branch on its kind without parsing
  // text.
  EXPECT_EQ(wrapped.key_slot, KeySlotError::NoSlot("External"));
  EXPECT_TRUE(wrapped.key_slot.is(KeySlotErrorKind::NoSlot));
}
