// The scan for attachments that documents reference but the blob store does
// not hold, run once per process start.
//
// Thread safety: runs on the shared runtime.
#pragma once

#include <memory>

#include "backend/sync_hooks.hpp"
#include "sorv-core-services/services.hpp"

namespace transfer {

// Queues a download of every attachment the rendered documents reference
// and the blob store lacks. This build fetches no attachment from peers, so
// there is nothing to queue.
void auto_enqueue_missing(const services::RenderedDb& rendered, const std::shared_ptr<TransferService>& transfer);

}  // namespace transfer
