/*
 * Runs one RPC as a job: start() launches it unless one is already held, and wait() launches it if
 * needed, blocks, and turns failures into text.
 */
#include "sorv-sync/runner.hpp"

namespace sorv_sync {

void PeerCall::start() {
  if (!job_) job_ = sdk::rpc_call_blocking(*runtime_, client_, method_, std::move(args_));
}

CallResult PeerCall::wait() && {
  start();
  auto joined = base::block_on(std::move(*job_));
  job_.reset();
  if (!joined.ok()) return "join: " + joined.error().text;
  auto answer = std::move(joined).value();
  if (!answer.ok()) return answer.error().display();
  return std::move(answer).value();
}

}  // namespace sorv_sync
