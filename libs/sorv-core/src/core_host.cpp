#include "sorv-core/core_host.h"

#include <memory>

#include "app/app.h"
#include "core.h"

int sorv_core_host_run(int argc, char** argv, std::atomic<int>* slot0_app_fd) {
  std::unique_ptr<sorv_core_ctx, void (*)(sorv_core_ctx*)> core(sorv_core_new(), sorv_core_free);
  if (!core) return 1;
  if (sorv_core_parse_options(core.get(), argc, argv) != 0) return core->exit_status;
  if (sorv_core_start(core.get()) != 0) return core->exit_status;
  const int fd = sorv_inproc_slot_fd(core.get(), 0);
  if (slot0_app_fd != nullptr && fd >= 0) slot0_app_fd->store(fd, std::memory_order_release);
  const int status = sorv_core_run(core.get());
  // The descriptor is closed with the core: a late reader must not take a
  // number the process may already have given to another file.
  if (slot0_app_fd != nullptr) slot0_app_fd->store(-1, std::memory_order_release);
  return status;
}
