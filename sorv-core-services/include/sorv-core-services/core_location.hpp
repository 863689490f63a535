// Where the app finds the core and keeps its own files, and how a failed
// start ends the process.
//
// Both lookups read the process's variables through base's Env, so tests
// give each case its own variables instead of changing the process's.
// Values are taken as the operating system gives them (bytes); only
// SORV_SOCKET is checked for UTF-8.
//
// Thread safety: the functions keep no state; the process's variables are
// not changed by anything in the app after start.
#pragma once

#include <filesystem>

#include "base/env.hpp"

namespace app_base {

// The app's reverse-domain identifier: the name of its folder under the
// user's data folder.
inline constexpr const char* kAppIdentifier = "org.quorin.desktop";

// SORV_SOCKET when set and valid UTF-8 (even relative or empty); else HOME,
// else USERPROFILE (set counts, even empty) joined with ".sorv" and
// "core.sock"; else "/tmp/sorv-core.sock".
std::filesystem::path core_socket_path(base::Env& env = base::env());

// XDG_DATA_HOME, else HOME joined with ".local/share", joined with
// kAppIdentifier; else the temporary folder (TMPDIR, else "/tmp") joined
// with "sorv-app-base". Empty or relative values count as unset. Nothing is
// created here.
std::filesystem::path state_dir(base::Env& env = base::env());

// Flushes standard error (a failure is ignored) and ends the process with
// `status` at once: no destructor of the app's objects runs first, so a
// thread still working cannot meet a half-destroyed object.
[[noreturn]] void exit_after_flush(int status);

}  // namespace app_base
