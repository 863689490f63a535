/*
 * Forwards the core's signals to two kinds of receiver: the app's SignalBus, through one
 * CoreSignalPump thread, and RPC callers, through a detached relay thread for each streaming call.
 * Both run the same cycle: report disconnected, subscribe, report connected, drain the stream, and
 * start again when the stream ends by itself. start_core_watch feeds login state into the bus and
 * starts the pump.
 */
#include "sorv-app-base/core_signals.hpp"

#include "sorv-app-base/page_method.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace app_base {

namespace {

std::atomic<size_t> g_live_relays{0};

CborValue connected_item(bool on) {
  return CborValue::array({CborValue::text("core.connected"), CborValue::boolean(on)});
}

// Reads a subscription until it ends or `stop` answers true; `deliver` gets
// each signal. True when the stream ended by itself.
template <typename Stop, typename Deliver>
bool drain(sdk::RpcStream& stream, std::chrono::milliseconds poll, Stop&& stop, Deliver&& deliver) {
  for (;;) {
    // Asked before each read, so a stop request is noticed once the current read returns. A read
    // with neither a signal nor a closed status just goes round again.
    if (stop()) return false;
    auto n = sdk::next_signal_timeout(stream, poll);
    if (n.status == sdk::RpcStream::Next::Status::Closed) return true;
    if (n.signal) deliver(*n.signal);
  }
}

}  // namespace

CoreSignalPump::CoreSignalPump(std::shared_ptr<SignalBus> bus, sdk::AppHandle link, SignalTiming timing)
    : bus_(std::move(bus)), link_(std::move(link)), timing_(timing) {
  // Started in the body, once the bus, link and timing that run() reads are set.
  thread_ = std::thread([this] { run(); });
}

CoreSignalPump::~CoreSignalPump() {
  // Must come before the join: run() leaves its loop by way of this flag.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void CoreSignalPump::run() {
  auto stopped = [this] { return stop_.load(); };
  while (!stop_) {
    bus_->set_connected(false);
    bus_->emit_signal("core.connected", {CborValue::boolean(false)});
    auto stream = sdk::subscribe_core_signals(link_, stopped, timing_.retry);
    if (!stream) {
      // A failed subscription ends the thread for good. It is reported only when no stop was asked
      // for, so an ordinary shutdown raises no error.
      if (!stop_) bus_->emit_signal("core.error", {CborValue::text("kernel unavailable")});
      return;
    }
    bus_->set_connected(true);
    bus_->emit_signal("core.connected", {CborValue::boolean(true)});
    if (!drain(*stream, timing_.poll, stopped, [&](const sdk::Signal& s) { bus_->emit_signal(s.name, s.args); }))
      return;
  }
}

void register_core_signals(sdk::RpcServer& server, const std::string& name, sdk::AppHandle link,
                           SignalTiming timing) {
  page::add_streaming(server, name, [link, timing](sdk::MethodCall, sdk::Reply reply) {
    // Counted before the thread starts, so the relay shows in live_core_signal_relays() as soon as
    // the handler returns.
    ++g_live_relays;
    std::thread([link, timing, reply]() mutable {
      auto gone = [&reply] { return !reply.is_open(); };
      for (;;) {
        reply.sig(connected_item(false));
        auto stream = sdk::subscribe_core_signals(link, gone, timing.retry);
        if (!stream) {
          if (!gone()) std::move(reply).error(rpc::wire(rpc::Code::Failed), "kernel unavailable");
          break;
        }
        reply.sig(connected_item(true));
        bool ended = drain(*stream, timing.poll, gone, [&](const sdk::Signal& s) {
          // The name and arguments are flattened into one array: signal "x" with arguments 1 and 2
          // is sent as ["x", 1, 2], the same form as connected_item.
          CborValue::Array item{CborValue::text(s.name)};
          item.insert(item.end(), s.args.begin(), s.args.end());
          reply.sig(CborValue::array(std::move(item)));
        });
        // Leaving the scope drops the subscription: the core hears {end}.
        if (!ended) break;
      }
      --g_live_relays;
    }).detach();
  });
}

size_t live_core_signal_relays() { return g_live_relays.load(); }

}  // namespace app_base

namespace app_base::boot {

std::shared_ptr<CoreSignalPump> start_core_watch(const std::shared_ptr<SignalBus>& bus,
                                                 const services::Services& services, SignalTiming timing) {
  if (services.login) {
    // The watcher holds the bus weakly, so the login service does not keep it alive. It is added
    // before the current state is read, so a change between the two steps is still seen.
    std::weak_ptr<SignalBus> weak = bus;
    services.login->add_watcher([weak](const services::LoginState& state) {
      if (auto b = weak.lock()) b->set_login_state(state);
    });
    bus->set_login_state(services.login->get());
  }
  return std::make_shared<CoreSignalPump>(bus, services.app, timing);
}

}  // namespace app_base::boot
