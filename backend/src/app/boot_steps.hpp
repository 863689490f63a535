// The steps of the boot that are reached on their own: by the application,
// which hands the booted backend to the app base's set-up, and by the tests
// of a single step.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "backend/boot.hpp"
#include "base/crypto.hpp"
#include "base/result.hpp"
#include "sorv-app-base/setup.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-keyslots/vault.hpp"
#include "sorv-sync/progress_store.hpp"

namespace backend {

// The boot's sync progress step: opens `sync_progress.db` in `state_dir`
// with the vault's "sync_progress" key, which is wiped as soon as the open
// has returned (`on_key_wiped` sees the wiped buffer before it is
// released). Errors: "sync progress: services have no app secrets" when
// the services hold no vault, else the store's own text.
base::Result<sorv_sync::ProgressStoreHandle> open_sync_progress(
    const services::Services& services, const std::filesystem::path& state_dir,
    const std::function<void(const base::SecretBytes<32>& key)>& on_key_wiped = {});

// Writes the vault's app id (64 lowercase hex digits and a line break) to
// `app-id` in `state_dir`, mode 0600, through a temporary sibling; a file
// that already holds it is left alone. Errors: "app-id: " and the step's
// text.
base::Status write_app_id(const std::filesystem::path& state_dir, const keyslots::AppSecrets& vault);

// The set-up's view of a booted backend: the blob store is the backend's
// own shell object; the owner lives as long as the process (its holder
// stops it before the process ends).
app_base::BootedBackend to_booted(const std::shared_ptr<BackendOwner>& owner);

}  // namespace backend
