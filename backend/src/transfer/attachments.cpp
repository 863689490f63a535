#include "transfer/attachments.hpp"

namespace transfer {

void auto_enqueue_missing(const services::RenderedDb& rendered, const std::shared_ptr<TransferService>& transfer) {
  (void)rendered;
  (void)transfer;
}

}  // namespace transfer
