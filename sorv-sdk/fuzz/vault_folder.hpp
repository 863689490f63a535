// What the vault-folder fuzz target and its seed program share: a vault
// folder whose files come from the input, opened through the SDK's secrets
// layer with an in-memory credential store in place of the user's keyring,
// then asked the questions a login and the backup setup ask of it.
//
// An input is a run of records, each a kind byte, a length in two bytes
// (big-endian) and that many bytes:
//   0 keyslots.cbor, 1 app-credential.cbor, 2 core-pin.cbor, 3 keyslots.key:
//     the file's bytes, written into the folder before it is opened;
//   4 a keyring entry: a length byte, the entry's name, then its secret;
//   5 a recovery phrase as the user types it.
// No folder file at all opens a new vault (created through the keyring).
//
// The folder lives under one temporary folder per process (in /dev/shm where
// there is one) and is emptied before each input, as is the keyring.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keystore_fake.hpp"
#include "sorv-keyslots/app_credential.hpp"
#include "sorv-keyslots/kek.hpp"
#include "sorv-keyslots/vault.hpp"
#include "sorv-sdk/secrets.hpp"

namespace vault_fuzz {

enum Record : uint8_t { KeySlots, Credential, CorePin, KeyFile, KeyringEntry, RecoveryPhrase, RecordKinds };

constexpr std::string_view kAppName = "Quorin";
constexpr size_t kMaxInput = 16384;
constexpr std::string_view kRecoveryKind = "recovery";

inline void append_record(base::Bytes& input, Record kind, base::ByteView bytes) {
  input.push_back(kind);
  input.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  input.push_back(static_cast<uint8_t>(bytes.size() & 0xff));
  input.insert(input.end(), bytes.begin(), bytes.end());
}

inline base::Bytes keyring_record(const std::string& name, base::ByteView secret) {
  base::Bytes out{static_cast<uint8_t>(name.size())};
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), secret.begin(), secret.end());
  return out;
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

class VaultFolder {
 public:
  explicit VaultFolder(const std::string& name) {
    ::unsetenv("SORV_KEYSTORE");
    keystore::testing::use_fake_store(keyring_);
    std::error_code ec;
    const bool shm = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
    root_ = (shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
            (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_, ec);
  }
  ~VaultFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  VaultFolder(const VaultFolder&) = delete;
  VaultFolder& operator=(const VaultFolder&) = delete;

  std::filesystem::path dir() const { return root_ / "vault"; }
  std::shared_ptr<keystore::testing::FakeCredentialStore> keyring() const { return keyring_; }

  // Empties the folder and the keyring.
  void clear() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    std::filesystem::create_directories(root_, ec);
    std::lock_guard lock(keyring_->mutex);
    keyring_->stored.clear();
  }

  // One input, from an empty folder and keyring; false when its records do
  // not parse (nothing is opened then).
  bool run(base::ByteView input) {
    clear();
    std::optional<std::string> phrase;
    size_t at = 0;
    while (at < input.size()) {
      if (input.size() - at < 3) return false;
      const uint8_t kind = input[at];
      const size_t length = size_t(input[at + 1]) << 8 | input[at + 2];
      at += 3;
      if (kind >= RecordKinds || input.size() - at < length) return false;
      const base::ByteView bytes = input.subspan(at, length);
      at += length;
      switch (kind) {
        case KeySlots: write(keyslots::kKeySlotsFileName, bytes); break;
        case Credential: write(keyslots::kCredentialFileName, bytes); break;
        case CorePin: write(secrets::kCorePinFileName, bytes); break;
        case KeyFile: write(keyslots::kKeyFileName, bytes); break;
        case KeyringEntry: {
          if (bytes.empty() || bytes.size() - 1 < bytes[0]) return false;
          std::string name(reinterpret_cast<const char*>(bytes.data() + 1), bytes[0]);
          base::ByteView secret = bytes.subspan(1 + bytes[0]);
          keyring_->put(name, {base::Bytes(secret.begin(), secret.end()), {}});
          break;
        }
        case RecoveryPhrase: phrase = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); break;
      }
    }
    ask(phrase);
    return true;
  }

 private:
  void write(std::string_view file, base::ByteView bytes) {
    std::error_code ec;
    std::filesystem::create_directories(dir(), ec);
    std::ofstream(dir() / file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // What a login and the backup setup ask of an opened vault, with what
  // each answer promises.
  void ask(const std::optional<std::string>& phrase) {
    auto opened = secrets::open_app_secrets(dir(), std::string(kAppName));
    if (!opened.ok()) return;
    keyslots::AppSecrets& vault = **opened;

    const bool had_recovery = secrets::has_slot_kind(vault, kRecoveryKind);
    if (phrase) {
      if (auto entropy = kek::parse_recovery_phrase(*phrase)) {
        const bool opens = secrets::check_recovery_words(vault, *entropy);
        if (opens && !had_recovery) fail("recovery words opened a vault without a recovery slot");
        if (!opens && secrets::add_recovery_slot(vault, *entropy).ok()) {
          if (!secrets::has_slot_kind(vault, kRecoveryKind)) fail("an added recovery slot is not there");
          if (!secrets::check_recovery_words(vault, *entropy)) fail("the words of an added recovery slot do not open it");
        }
      }
    }

    auto pinned = secrets::load_core_pin(vault);
    if (!pinned.ok()) return;  // a pin that does not open is never replaced
    base::Id32 key{};
    key.fill(0x3c);
    if (*pinned) key = **pinned;
    if (!secrets::store_core_pin(vault, key).ok()) return;
    auto again = secrets::load_core_pin(vault);
    if (!again.ok() || !*again || **again != key) fail("a stored core pin does not load back");
  }

  std::shared_ptr<keystore::testing::FakeCredentialStore> keyring_ =
      std::make_shared<keystore::testing::FakeCredentialStore>();
  std::filesystem::path root_;
};

}  // namespace vault_fuzz
