/*
 * Reads signals from a core subscription and sends single calls to the core through a shared
 * AppHandle. subscribe_core_signals opens the stream, trying again until it succeeds, is cancelled
 * or finds no app; next_signal and next_signal_timeout then take signals from it. Opening a stream
 * and calling both hold link->lock, while reading a stream does not.
 */
#include "sorv-sdk/core_link.hpp"

#include <cstdio>
#include <thread>

#include "base/env.hpp"
#include "base/log.hpp"

namespace sdk {

namespace {

// A signal is an array headed by its name: ["changed", 1, 2] gives the name "changed" and the
// arguments 1 and 2. Other shapes give nothing, and the readers below skip them.
std::optional<Signal> as_signal(const CborValue& v) {
  const auto* a = v.as_array();
  if (!a || a->empty() || !(*a)[0].as_text()) return std::nullopt;
  Signal s{*(*a)[0].as_text(), {}};
  s.args.assign(a->begin() + 1, a->end());
  return s;
}

}  // namespace

std::optional<Signal> next_signal(RpcStream& stream) {
  for (;;) {
    auto v = stream.next();
    if (!v) return std::nullopt;
    if (auto s = as_signal(*v)) return s;
  }
}

NextSignal next_signal_timeout(RpcStream& stream, std::chrono::steady_clock::duration timeout) {
  // One deadline covers the whole call, so skipped items do not start the wait afresh.
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left < std::chrono::steady_clock::duration::zero()) left = {};
    auto n = stream.next_timeout(left);
    if (n.status != RpcStream::Next::Status::Item) return {n.status, std::nullopt};
    if (n.item->kind == ReplyItem::Kind::Sig) {
      if (auto s = as_signal(n.item->data)) return {n.status, std::move(s)};
      continue;
    }
    // An ack or an error ends a subscription.
    if (n.item->kind == ReplyItem::Kind::Failed && n.item->error)
      base::log_line("[rpc] subscription id=" + std::to_string(stream.id()) +
                 " ended with error: " + n.item->error->display());
    return {RpcStream::Next::Status::Closed, std::nullopt};
  }
}

std::optional<RpcStream> subscribe_core_signals(const AppHandle& link, std::function<bool()> cancelled,
                                                std::chrono::milliseconds retry) {
  if (!link) return std::nullopt;
  for (;;) {
    {
      // Held for the attempt only, so other users of the link can get in during the pause before
      // the next try.
      std::lock_guard lk(link->lock);
      if (!link->app) return std::nullopt;
      auto s = link->app->client().stream("signals", CborValue::array());
      if (s.ok()) return std::move(s).value();
    }
    base::Env& env = base::env();
    auto until = env.monotonic_now() + retry;
    // Sleeps in slices of at most 50 ms so that a cancel is noticed soon: a retry of 120 ms is
    // slept as about 50, 50 and 20.
    while (env.monotonic_now() < until) {
      if (cancelled && cancelled()) return std::nullopt;
      env.sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                  until - env.monotonic_now()));
    }
    // Catches a cancel during the last slice, and is the only check when `retry` is zero.
    if (cancelled && cancelled()) return std::nullopt;
  }
}

base::Result<CborValue> call_core(const AppHandle& link, std::string_view method, CborValue args) {
  if (!link) return base::err("no kernel attached");
  // Held until the answer or the timeout, so calls over one link run one after another.
  std::lock_guard lk(link->lock);
  if (!link->app) return base::err("no kernel attached");
  auto r = link->app->client().one_shot(method, std::move(args));
  // Only an rpc error carries a code from the other side; other failures report 0.
  if (!r.ok()) return base::err(r.error().display(), r.error().kind == ClientError::Kind::Rpc ? r.error().code : 0);
  return std::move(r).value();
}

}  // namespace sdk
