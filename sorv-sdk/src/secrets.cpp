/*
 * Opens an app's vault, adds and checks its recovery slot, and keeps the pinned core key sealed in
 * a file in the vault's directory. Storing a pin seals it under the master key, wraps the result
 * in a small CBOR map and writes that; loading runs the same steps backwards. Both directions must
 * use the same purpose and the same associated data, or a stored pin no longer opens. Failures are
 * returned as values that callers have to check.
 */
#include "sorv-sdk/secrets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/cbor.hpp"
#include "base/env.hpp"
#include "base/cbor_reader.hpp"
#include "pin_file.hpp"
#include "sorv-keyslots/errors.hpp"
#include "sorv-keyslots/sealed.hpp"
#include "sorv-keyslots/slots.hpp"

namespace secrets {

using base::Bytes;
using cbor::CborValue;
using keyslots::SecretsError;

base::Result<std::shared_ptr<keyslots::AppSecrets>> open_app_secrets(const std::filesystem::path& state_dir,
                                                                     const std::string& app_name) {
  if (std::error_code ec = base::create_private_folder(state_dir))
    return base::err("create state dir " + keyslots::path_text(state_dir) + ": " + ec.message());
  auto vault = keyslots::open_or_create_vault_in(state_dir, app_name);
  if (!vault) return vault.error().prefixed("services: ");
  return std::move(vault.value());
}

bool has_slot_kind(keyslots::AppSecrets& vault, std::string_view kind) {
  return vault.with_key_slots([&](keyslots::KeySlotFile& file) {
    for (const auto& slot : file.slots) {
      if (slot.kind.name() == kind) return true;
    }
    return false;
  });
}

keyslots::KeySlotStatus add_recovery_slot(keyslots::AppSecrets& vault, const kek::Entropy& entropy) {
  return vault.with_key_slots([&](keyslots::KeySlotFile& file) -> keyslots::KeySlotStatus {
    auto added = keyslots::add_recovery_slot(file, vault.master_key(), entropy);
    if (!added) return std::move(added.error());
    return {};
  });
}

// Unlocks the recovery slot with the given entropy and tests whether the key inside is this
// vault's master key. False covers both cases: the entropy opens no slot, or it opens one holding
// another key.
bool check_recovery_words(keyslots::AppSecrets& vault, const kek::Entropy& entropy) {
  return vault.with_key_slots([&](keyslots::KeySlotFile& file) {
    auto unwrapped = keyslots::unlock_recovery(file, entropy);
    if (!unwrapped) return false;
    // The master keys themselves are never compared: only keys derived
    // from them, and every one of them wipes itself.
    auto theirs = keyslots::at_rest_key(unwrapped.value(), keyslots::kPurposeRecoveryCheck);
    // Both derivations need the same purpose, since equal master keys would otherwise give
    // different results.
    auto ours = keyslots::at_rest_key(vault.master_key(), keyslots::kPurposeRecoveryCheck);
    return theirs == ours;
  });
}

namespace {

std::filesystem::path pin_path(const keyslots::AppSecrets& vault) { return vault.dir() / kCorePinFileName; }

// Ties a sealed pin to the app name: one sealed under a different name fails to open even with the
// same master key.
base::ByteView associated_data(const keyslots::AppSecrets& vault) {
  const std::string& app = vault.app_name();
  return base::ByteView(reinterpret_cast<const uint8_t*>(app.data()), app.size());
}

}  // namespace

// Takes only the outer map apart and returns the bytes still sealed, so no key is needed here. A
// missing or wrongly typed field is an error.
base::Result<Bytes> decode_pin_file(base::ByteView bytes) {
  cbor::DecodeOptions options;
  options.max_depth = cbor::kMaxDepth;
  auto decoded = cbor::decode(bytes, options);
  if (!decoded) return decoded.error();
  cbor::Reader::Options o;
  o.byte_keys = true;
  o.names.key = "a field name";
  o.names.u64 = "an unsigned integer";
  o.names.bytes = "a byte string";
  uint64_t version = 0;
  Bytes sealed;
  cbor::Reader r(std::move(o));
  r.u64("version", version).bytes("sealed", sealed);
  if (auto st = r.read(*decoded, "a map"); !st.ok()) return base::err(st.error().text());
  return sealed;
}

Bytes encode_pin_file(base::ByteView sealed) {
  CborValue pin = cbor::MapBuilder().u64("version", 1).add("sealed", CborValue::bytes(sealed)).build();
  return cbor::encode_to_vec(pin);
}

// Tells three outcomes apart: a key, an empty optional when no pin file exists yet, and an error
// when a file is there but cannot be read, decoded or opened. Callers must not treat the error as
// an absent pin.
keyslots::SecretsResult<std::optional<base::Id32>> load_core_pin(const keyslots::AppSecrets& vault) {
  const auto path = pin_path(vault);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<base::Id32>();
    return SecretsError::Io(path, std::error_code(errno, std::generic_category()));
  }
  Bytes bytes;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is captured before close(), which may overwrite it.
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return SecretsError::Io(path, ec);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);

  auto sealed = decode_pin_file(bytes);
  if (!sealed) return SecretsError::InvalidCredential(sealed.error().text);
  auto opened = keyslots::open_sealed(vault.master_key(), keyslots::kPurposeCorePin, associated_data(vault), *sealed);
  // The plaintext length is checked before the copy, because memcpy below reads exactly 32 bytes.
  if (!opened) return SecretsError::KeySlot(std::move(opened).error());
  // The opened buffer wipes itself when it goes.
  if (opened->size() != 32) return SecretsError::InvalidCredential("pinned core key is not 32 bytes");
  base::Id32 key;
  std::memcpy(key.data(), opened->data(), 32);
  return std::optional<base::Id32>(key);
}

keyslots::SecretsStatus store_core_pin(const keyslots::AppSecrets& vault, const base::Id32& core_key) {
  Bytes sealed = keyslots::seal(vault.master_key(), keyslots::kPurposeCorePin, associated_data(vault), core_key);
  return keyslots::write_atomic(pin_path(vault), encode_pin_file(sealed));
}

}  // namespace secrets
