// The SDK's layer over the app's vault: opening it in the app's state
// folder, the key-slot questions the backup setup asks, and the pinned core
// key.
//
// The core key pin: at the first login with a vault the core's 32-byte
// Ed25519 key is sealed into `core-pin.cbor` in the vault folder,
// {"version": 1, "sealed": <72 bytes>} (91 bytes; purpose "core-pin-v1",
// the app name as associated data). Every later login compares against it.
// Nothing here removes or rewrites an existing pin: forgetting the pinned
// core means removing the file by hand.
//
// Errors are the vault's own values (keyslots::KeySlotError for the slot
// operations, keyslots::SecretsError for the pin); opening the vault gives
// base::Error, as the vault's own open_or_create_vault_in does.
//
// Thread safety: any thread. Key-slot operations hold the vault's
// "slots lock" from start to end, including the write of keyslots.cbor.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "sorv-keyslots/kek.hpp"
#include "base/result.hpp"
#include "sorv-keyslots/errors.hpp"
#include "sorv-keyslots/vault.hpp"

namespace secrets {

inline constexpr std::string_view kCorePinFileName = "core-pin.cbor";

// Creates the state folder (with parents) and opens or creates the vault
// there. Error texts: "create state dir {dir}: {error}", "services: {error}".
base::Result<std::shared_ptr<keyslots::AppSecrets>> open_app_secrets(const std::filesystem::path& state_dir,
                                                                     const std::string& app_name);

// Whether some slot's kind name equals `kind` byte for byte.
bool has_slot_kind(keyslots::AppSecrets& vault, std::string_view kind);
// Adds a recovery slot for the 16-byte entropy of the recovery words and
// saves keyslots.cbor.
keyslots::KeySlotStatus add_recovery_slot(keyslots::AppSecrets& vault, const kek::Entropy& entropy);
// True when the words open a recovery slot of this vault to its own master
// key. Every failure reads as false.
bool check_recovery_words(keyslots::AppSecrets& vault, const kek::Entropy& entropy);

// None before the first login with this vault.
keyslots::SecretsResult<std::optional<base::Id32>> load_core_pin(const keyslots::AppSecrets& vault);
keyslots::SecretsStatus store_core_pin(const keyslots::AppSecrets& vault, const base::Id32& core_key);

}  // namespace secrets
