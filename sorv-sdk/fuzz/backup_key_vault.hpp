// The vault the backup-key fuzz target and its seeds share: a fixed master
// key and app name, never on disk.
#pragma once

#include <memory>

#include "sorv-keyslots/vault.hpp"
#include "sorv-sdk/backup.hpp"

namespace backup_fuzz {

inline std::shared_ptr<keyslots::AppSecrets> fixed_vault() {
  base::Bytes master(32, 0x6b), seed(32, 0x5d);
  return std::make_shared<keyslots::AppSecrets>(
      "/nonexistent", "Quorin", keyslots::KeySlotFile{}, keyslots::MasterKey(master.data()),
      keyslots::AppCredential::from_seed(base::Ed25519Seed(seed.data())), keyslots::UnlockedVia::KeyFile);
}

}  // namespace backup_fuzz
