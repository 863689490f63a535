// The core on a thread of the app's own process (the services' embedded
// mode): its command line, the thread that runs it and the wait for the app
// end of in-process slot 0.
//
// The core thread is named "sorv-core-kernel" (the system shows its first
// 15 bytes), has an 8 MiB stack and is detached at once: nobody joins it or
// reads its result, and the process may end while it runs. It parses and
// starts the core, then publishes the app end of slot 0 through the
// CoreSlot's atomic; that atomic is the only thing another thread reads
// while the core runs. A core that fails to start simply ends the thread;
// the app notices through the wait's time-out.
//
// Thread safety: the functions keep no state of their own; a CoreSlot is
// shared by the core thread (writer) and the waiting thread (reader).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/result.hpp"

namespace app_base {

inline constexpr const char* kCoreThreadName = "sorv-core-kernel";
inline constexpr size_t kCoreThreadStack = 8u << 20;
// In-process app transport; local broadcast and listening off.
inline constexpr std::array<std::string_view, 4> kDefaultCoreArgs = {"-t", "inproc", "-b", "-l"};

// Where the core thread publishes the app end of in-process slot 0: -1
// until the core has started (and again after it ended).
struct CoreSlot {
  std::atomic<int> app_fd{-1};
};

// The core's entry as the thread calls it (the core's host routine; tests
// put in their own).
using CoreEntry = int (*)(int argc, char** argv, std::atomic<int>* slot0_app_fd);

// [app_name] followed by core_args, or by kDefaultCoreArgs when absent.
std::vector<std::string> core_argv(std::string_view app_name,
                                     const std::optional<std::vector<std::string>>& core_args);

// Starts the detached core thread running run_core_thread. The error is
// the system's text.
base::Status spawn_core_thread(std::vector<std::string> argv, std::shared_ptr<CoreSlot> slot);
base::Status spawn_core_thread(std::vector<std::string> argv, std::shared_ptr<CoreSlot> slot, CoreEntry entry);

// The thread's body: run_core, and on its refusal the refusal's text on
// standard error.
void run_core_thread(const std::vector<std::string>& argv, CoreSlot& slot, CoreEntry entry);

inline constexpr std::chrono::milliseconds kInprocPollInterval{50};
inline constexpr std::chrono::seconds kInprocWait{5};

// Reads `published` at once, then every 50 ms, until it holds a descriptor
// or the time-out has passed (the last read comes after the deadline). The
// clock and the sleeps are the Env's, so tests run the wait without waiting.
// Error: "kernel inproc fd <slot> never became available".
base::Result<int> wait_for_inproc_fd(const std::atomic<int>& published, int slot, std::chrono::milliseconds timeout,
                                     base::Env& env = base::env());

}  // namespace app_base

namespace core_services {

// Calls `entry` (by default the core's host routine) with argc = the number
// of texts and an argv of NUL-terminated copies followed by a null pointer;
// returns its result. A text holding a NUL byte is refused before the core
// is called: "argv element contains NUL".
base::Result<int> run_core(std::span<const std::string> args, std::atomic<int>* slot0_app_fd);
base::Result<int> run_core(std::span<const std::string> args, std::atomic<int>* slot0_app_fd,
                           app_base::CoreEntry entry);

}  // namespace core_services
