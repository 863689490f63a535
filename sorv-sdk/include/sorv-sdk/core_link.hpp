// What the app asks of the core over its link, besides the link itself:
// signal subscriptions and raw calls by method name.
//
// Every user goes through the AppHandle's lock ("app mutex"): a subscription
// holds it while its request is written, a call for the whole call (up to
// 15 seconds), so core calls are serialised.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sorv-sdk/app.hpp"

namespace sdk {

struct Signal {
  std::string name;
  CborValue::Array args;
};

// The next signal of a `signals` stream: values that are not an array
// starting with a text are skipped. None once the stream has ended.
std::optional<Signal> next_signal(RpcStream& stream);
// Like next_signal, waiting at most `timeout`: Item, TimedOut or Closed.
struct NextSignal {
  RpcStream::Next::Status status = RpcStream::Next::Status::Closed;
  std::optional<Signal> signal;
};
NextSignal next_signal_timeout(RpcStream& stream, std::chrono::steady_clock::duration timeout);

// Subscribes to the core's signals. None when there is no core link; a failed
// request is retried every `retry` until it succeeds or `cancelled` answers
// true (then none too).
std::optional<RpcStream> subscribe_core_signals(const AppHandle& link, std::function<bool()> cancelled,
                                                std::chrono::milliseconds retry = std::chrono::seconds(1));

// One core call by method name under the app mutex. Errors: "no kernel
// attached", or the client error's display text.
base::Result<CborValue> call_core(const AppHandle& link, std::string_view method, CborValue args);

}  // namespace sdk
