// The app credential: the Ed25519 key pair with which the app proves who it
// is to the core. Its seed lies in the vault folder sealed under the master
// key (purpose "app-credential-v1", the app name as associated data), its
// public key beside it in the clear; the app id is the SHA-256 of the public
// key.
//
// `app-credential.cbor`: {"version": 1, "pubkey": 32 bytes, "sealed_seed":
// 72 bytes}, written in that order with shortest heads (137 bytes). The
// reader takes the entries in any order and skips unknown ones.
//
// Thread safety: a credential is immutable once made and may sign from any
// thread. The seed wipes itself when the credential is dropped.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/ed25519_sodium.hpp"
#include "sorv-keyslots/keyslot_file.hpp"
#include "sorv-keyslots/errors.hpp"
#include "sorv-keyslots/slots.hpp"

namespace keyslots {

class AppSecrets;
enum class UnlockedVia;

inline constexpr std::string_view kCredentialFileName = "app-credential.cbor";

// The decoded credential file.
struct CredentialFile {
  uint32_t version = 1;
  base::Bytes pubkey;
  base::Bytes sealed_seed;
};

class AppCredential {
 public:
  // The key pair of a seed (RFC 8032).
  static AppCredential from_seed(const base::Ed25519Seed& seed);

  const base::Ed25519PublicKey& public_key() const { return public_key_; }
  const base::Ed25519Seed& seed() const { return seed_; }
  base::Ed25519Signature sign(base::ByteView message) const { return base::ed25519_sign(seed_, message); }

  // Nothing when the file does not exist; SecretsError::Io or
  // SecretsError::InvalidCredential otherwise.
  static SecretsResult<std::optional<CredentialFile>> read_file(const std::filesystem::path& dir);
  static SecretsResult<CredentialFile> decode_file(base::ByteView bytes);
  static base::Bytes encode_file(const CredentialFile& file);

  // A new credential, its file written through `app-credential.tmp`.
  static SecretsResult<AppCredential> create(const std::filesystem::path& dir, const MasterKey& master_key,
                                             const std::string& app_name);

  // Reads (or, when missing, creates) the credential and assembles the
  // opened vault. A credential that does not load is never replaced.
  static SecretsResult<std::shared_ptr<AppSecrets>> load(std::filesystem::path dir, KeySlotFile key_slots,
                                                         MasterKey master_key, const std::string& app_name,
                                                         UnlockedVia unlocked_via);

 private:
  base::Ed25519Seed seed_;
  base::Ed25519PublicKey public_key_{};
};

}  // namespace keyslots

namespace app_credential {

// The app id: SHA-256 of the credential's public key.
base::Id32 public_key_digest(const keyslots::AppCredential& credential);
base::Id32 public_key_digest(const keyslots::AppSecrets& vault);

}  // namespace app_credential
