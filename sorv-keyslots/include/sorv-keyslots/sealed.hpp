// At-rest keys and sealed secrets. Every encrypted store gets its own key,
// derived from the vault's master key under a purpose text; small secrets in
// the vault folder are sealed under the at-rest key of their purpose with the
// app name as associated data, so a blob opens only for the app it was
// sealed for.
//
// Sealed blob: 24-byte nonce, ciphertext, 16-byte tag (plaintext + 40 bytes).
//
// Thread safety: pure functions (apart from the nonce drawn by seal).
#pragma once

#include <string_view>

#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "sorv-keyslots/errors.hpp"

namespace keyslots {

// Purposes in use.
inline constexpr std::string_view kPurposeDs = "ds";
inline constexpr std::string_view kPurposeRendered = "rendered";
inline constexpr std::string_view kPurposeSyncProgress = "sync_progress";
inline constexpr std::string_view kPurposeFiles = "files";
inline constexpr std::string_view kPurposeAppCredential = "app-credential-v1";
inline constexpr std::string_view kPurposeCorePin = "core-pin-v1";
inline constexpr std::string_view kPurposeBackupKey = "backup-key-v1";
inline constexpr std::string_view kPurposeBackupSlot = "backup-slot-v1";
inline constexpr std::string_view kPurposeBackupStream = "backup-stream-v1";
inline constexpr std::string_view kPurposeRecoveryCheck = "recovery-check";

inline constexpr size_t kSealOverhead = 40;

// HKDF-SHA256, no salt, info "sorv-at-rest-v1:" + purpose, 32 bytes.
base::SecretBytes<32> at_rest_key(const base::SecretBytes<32>& master_key, std::string_view purpose);

base::Bytes seal(const base::SecretBytes<32>& master_key, std::string_view purpose, base::ByteView associated_data,
                 base::ByteView plaintext);

// "key-slot file is not valid: sealed blob too short" under 40 bytes;
// "wrong secret (or tampered slot)" when it does not authenticate.
KeySlotResult<base::SecretBuffer> open_sealed(const base::SecretBytes<32>& master_key, std::string_view purpose,
                                             base::ByteView associated_data, base::ByteView blob);

}  // namespace keyslots
