#include "sorv-testing/deadlines.hpp"

#include "sorv-sdk/rpc.hpp"

namespace sorv_test {

std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  // One reader of the setting: the factor the request deadline got.
  const auto factor = sdk::request_timeout() / std::chrono::nanoseconds(sdk::kRequestTimeout);
  return limit * factor;
}

}  // namespace sorv_test
