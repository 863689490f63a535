// Slot operations: making a key-slot file with a new master key, adding a
// slot of each kind (sealing the master key under the slot's key-encryption
// key) and opening the master key through the slots of a kind.
//
// A file with a location is saved after every added slot (private temporary
// sibling, fsync, rename, directory fsync). Every master key and KEK made
// here wipes itself when dropped.
//
// Thread safety: an operation that adds a slot changes the file it is
// given; callers make sure nobody else uses that file meanwhile (the vault
// holds its "slots lock"). Credential-store calls run on threads of their own.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/crypto.hpp"
#include "sorv-keyslots/kek.hpp"
#include "sorv-keyslots/keyslot_file.hpp"
#include "sorv-keyslots/errors.hpp"

namespace keyslots {

using MasterKey = base::SecretBytes<32>;

struct GeneratedFile {
  KeySlotFile file;
  MasterKey master_key;
};

// Version 1, a random master id, no slots, no location; and a random key.
GeneratedFile generate_key_slot_file();

// Appends a slot wrapping `master_key` under `kek` and saves the file when it
// has a location. Returns the new slot's id (one more than the highest).
KeySlotResult<uint32_t> add_slot(KeySlotFile& file, const MasterKey& master_key, SlotKind kind,
                                const base::SecretBytes<32>& kek);

KeySlotResult<MasterKey> unwrap_master(const KeySlotFile& file, const Slot& slot, const base::SecretBytes<32>& kek);

// Opens through the keystore and file slots, in file order. Nothing (not an
// error) when the file has neither kind; otherwise the last failure.
KeySlotResult<std::optional<MasterKey>> unlock_silent(const KeySlotFile& file);

KeySlotResult<uint32_t> add_keystore_slot(KeySlotFile& file, const MasterKey& master_key, const std::string& service);
KeySlotResult<uint32_t> add_external_slot(KeySlotFile& file, const MasterKey& master_key,
                                         const base::SecretBytes<32>& secret);
KeySlotResult<uint32_t> add_recovery_slot(KeySlotFile& file, const MasterKey& master_key, const kek::Entropy& entropy);

KeySlotResult<MasterKey> unlock_external(const KeySlotFile& file, const base::SecretBytes<32>& secret);
KeySlotResult<MasterKey> unlock_recovery(const KeySlotFile& file, const kek::Entropy& entropy);

// HKDF-SHA256, no salt, info "sorv-keyslots-derived-v1:" + label.
base::SecretBytes<32> derived_secret(const kek::Entropy& entropy, const std::string& label);

}  // namespace keyslots
