/*
 * Runs the core inside the app's own process, on a detached thread that calls the core's C entry
 * with a command line built here. The spawning side passes argv and a shared slot to the thread in
 * one heap block, so the slot lives as long as either side needs it. The core reports back through
 * an atomic descriptor in that slot, which the caller polls until it is zero or more. A core that
 * ends early tells the waiter nothing; the wait just runs into its time-out.
 */
#include "sorv-core-services/embedded_core.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sorv-core/core_host.h"

namespace app_base {

namespace {

// The system keeps 15 bytes of a thread's name.
constexpr size_t kSystemThreadNameBytes = 15;

struct ThreadStart {
  std::vector<std::string> argv;
  std::shared_ptr<CoreSlot> slot;
  CoreEntry entry;
};

void* core_thread_main(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  // pthread_setname_np refuses a name that is too long instead of cutting it, so the cut happens
  // here.
  const std::string name(kCoreThreadName, std::min(std::strlen(kCoreThreadName), kSystemThreadNameBytes));
  pthread_setname_np(pthread_self(), name.c_str());
  run_core_thread(start->argv, *start->slot, start->entry);
  return nullptr;
}

}  // namespace

std::vector<std::string> core_argv(std::string_view app_name,
                                     const std::optional<std::vector<std::string>>& core_args) {
  std::vector<std::string> argv{std::string(app_name)};
  if (core_args) {
    // A list that is given but empty adds nothing: the core then gets the app name alone, not the
    // defaults.
    argv.insert(argv.end(), core_args->begin(), core_args->end());
  } else {
    for (auto arg : kDefaultCoreArgs) argv.emplace_back(arg);
  }
  return argv;
}

base::Status spawn_core_thread(std::vector<std::string> argv, std::shared_ptr<CoreSlot> slot) {
  return spawn_core_thread(std::move(argv), std::move(slot), &sorv_core_host_run);
}

base::Status spawn_core_thread(std::vector<std::string> argv, std::shared_ptr<CoreSlot> slot, CoreEntry entry) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return base::err(std::strerror(rc));
  // Declared after the init succeeded, so every later return destroys the attributes exactly once.
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } guard{&attr};
  if (int rc = pthread_attr_setstacksize(&attr, kCoreThreadStack); rc != 0) return base::err(std::strerror(rc));
  // Nobody joins this thread, so it must be detached for the system to reclaim it when the core
  // returns.
  if (int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED); rc != 0)
    return base::err(std::strerror(rc));
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(argv), std::move(slot), entry});
  pthread_t thread;
  // The block is lent with get(), so a failed create still frees it through `start`. After a
  // successful create the thread may already have deleted it, so nothing below may read through
  // `start`.
  if (int rc = pthread_create(&thread, &attr, core_thread_main, start.get()); rc != 0)
    return base::err(std::strerror(rc));
  start.release();  // the thread owns it now
  return {};
}

void run_core_thread(const std::vector<std::string>& argv, CoreSlot& slot, CoreEntry entry) {
  // The core's own return value is dropped; only a refusal from run_core, such as a NUL in an
  // argument, is printed.
  auto status = core_services::run_core(argv, &slot.app_fd, entry);
  if (!status.ok()) {
    const std::string line = status.error().text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

base::Result<int> wait_for_inproc_fd(const std::atomic<int>& published, int slot, std::chrono::milliseconds timeout,
                                     base::Env& env) {
  const auto deadline = env.monotonic_now() + timeout;
  for (;;) {
    const int fd = published.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    // The slot is read before the clock, and the test is strictly greater. With 5 s and a 50 ms
    // poll, the check at 5000 ms sleeps once more and the failure comes at 5050 ms.
    if (env.monotonic_now() > deadline) return base::err("kernel inproc fd " + std::to_string(slot) + " never became available");
    env.sleep_for(kInprocPollInterval);
  }
}

}  // namespace app_base

namespace core_services {

base::Result<int> run_core(std::span<const std::string> args, std::atomic<int>* slot0_app_fd) {
  return run_core(args, slot0_app_fd, &sorv_core_host_run);
}

base::Result<int> run_core(std::span<const std::string> args, std::atomic<int>* slot0_app_fd,
                           app_base::CoreEntry entry) {
  std::vector<std::vector<char>> owned;
  owned.reserve(args.size());
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos) return base::err("argv element contains NUL");
    owned.emplace_back(arg.begin(), arg.end());
    owned.back().push_back('\0');
  }
  // These pointers reach into `owned`, which must stay unchanged and alive until the entry
  // returns.
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return entry(static_cast<int>(owned.size()), argv.data(), slot0_app_fd);
}

}  // namespace core_services
