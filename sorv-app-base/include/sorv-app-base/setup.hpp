// The shell's set-up step: runs the backend's boot once per process, then
// hands the shell the objects that its commands and media routes look up by
// type. The boot is given as a callable, so this library never depends on
// the backend.
//
// Order: guard; state folder (the shell's); the core's location
// (CoreAccess::Socket at core_socket_path, protocols ["quorin"], no admin); the
// boot, which blocks until everything is up; then, into the shell's store:
// the BridgeRegistry (holding the one window "main"), the Services, the
// SignalBus, then whatever the backend adds (BootedBackend::manage_rest).
// A failed boot writes one line, "[fatal] <app> failed to start: <error>",
// and ends the process with status 1; no window is opened.
//
// Thread safety: runs on the shell's event-loop thread; the guard lets
// exactly one call proceed even when two race.
#pragma once

#include "base/env.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "sorv-app-base/bridge.hpp"
#include "sorv-app-base/notifications.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-core-services/core_location.hpp"
#include "sorv-core-services/services.hpp"
#include "webshell/shell.hpp"

namespace app_base {

inline constexpr const char* kAppProtocol = "quorin";
inline constexpr const char* kSetupReentered = "[boot] setup re-entered (iOS scene re-fire) — skipping";

// What the set-up needs of a booted backend.
struct BootedBackend {
  std::filesystem::path state_dir;
  services::SharedServices services;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<SignalBus> bus;
  // Adds the backend's own shell objects, in their order, after the bus.
  std::function<void(const webshell::AppHandle& app)> manage_rest;
  // Whatever must run until the process ends (the core watch); kept for
  // the rest of the process.
  std::shared_ptr<void> process_lifetime;
  // The process's desktop notifier, when the backend made one: it gets the
  // shell's handle and the focus changes of the window "main".
  std::shared_ptr<notifications::Notifier> notifier;
};

using BootFn = std::function<base::Result<BootedBackend>(const std::filesystem::path& state_dir,
                                                         const services::CoreAccess& core_access, const std::string& app_name)>;

// The location the set-up boots with.
services::CoreAccess desktop_core(base::Env& env = base::env());

// Runs once per process; a later call writes the re-entry line to standard
// error and returns. Returns success whenever it returns.
base::Status setup(const webshell::AppHandle& app, const std::string& app_name, const BootFn& boot,
                   base::Env& env = base::env());

}  // namespace app_base
