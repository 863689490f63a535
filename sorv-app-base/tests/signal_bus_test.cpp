// The signal bus: delivery to listeners and to the page's `signals`
// subscribers, ordering of nested signals, the login state and the backup
// progress signal.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "sorv-app-base/signal_bus.hpp"
#include "sorv-app-base/status_handlers.hpp"
#include "sorv-testing/frames.hpp"

namespace app_base {
namespace {

using sorv_test::A;
using sorv_test::M;
using sorv_test::RecordingSink;
using sorv_test::T;
using sorv_test::U;
using sorv_test::wire;

// The frame a subscriber receives: the id of its own request under "sig", and the payload under
// "data". For a signal of the bus, the payload is an array with the name first and the arguments
// after it.
CborValue sig(uint64_t id, CborValue data) { return M({{"sig", U(id)}, {"data", std::move(data)}}); }

// A page with one session on its own server. The bus is not attached here, so each test chooses
// whether and when that happens. The server stands above the session, which is opened from it.
struct Page {
  std::shared_ptr<SignalBus> bus = std::make_shared<SignalBus>();
  sdk::RpcServer server;
  RecordingSink out;
  uint64_t session = server.open_session();

  void send(CborValue frame) { server.handle(frame, out.sink(), nullptr, session); }
  void subscribe(uint64_t id) { send(M({{"op", T("signals")}, {"id", U(id)}})); }
  std::vector<std::string> frames() { return out.wire_frames(); }
};

// The "ok" frame answers the subscription itself. A signal without arguments arrives as an array
// holding just its name, and changing the login state emits "core.login" by itself, with the state
// as its argument.
TEST(SignalBusTest, SubscriberGetsOkThenEverySignalInOrder) {
  Page p;
  p.bus->attach_rpc(p.server, "signals");
  p.subscribe(4);
  p.bus->emit_signal("document.changed", {});
  p.bus->set_login_state(services::LoginState::pending());
  EXPECT_EQ(p.frames(), (std::vector<std::string>{wire(sig(4, A({T("ok")}))), wire(sig(4, A({T("document.changed")}))),
                                                  wire(sig(4, A({T("core.login"), T("pending")})))}));
}

// The page's methods keep the bus; the bus must not keep the page's server,
// or neither would ever go. Once the server's owner lets go, both go.
TEST(SignalBusTest, TheBusDoesNotKeepThePageServerThatKeepsIt) {
  std::weak_ptr<SignalBus> bus_gone;
  // An optional lets the test drop the last server handle at a chosen point, between the two
  // checks.
  std::optional<sdk::RpcServer> server_handle;
  {
    auto bus = std::make_shared<SignalBus>();
    bus_gone = bus;
    sdk::RpcServer server;
    bus->attach_rpc(server, "signals");
    register_core_status(server, bus);
    // Captures the bus by value, as a page method would, so the server holds a strong reference to
    // it through this handler.
    server.register_method("uses.bus", [bus](sdk::MethodCall, sdk::Reply r) {
      std::move(r).ack(CborValue::boolean(bus->connected()));
    });
    // The copy keeps the registered methods alive after the local server goes out of scope. The
    // local bus pointer goes at the same brace, so from there on the bus lives through those
    // methods alone.
    server_handle = server;
  }
  EXPECT_FALSE(bus_gone.expired()) << "the server's methods keep the bus while the server lives";
  server_handle.reset();
  EXPECT_TRUE(bus_gone.expired()) << "the bus and its server keep each other alive";
}

TEST(SignalBusTest, BeforeAttachOnlyListenersHear) {
  Page p;
  std::vector<std::string> heard;
  p.bus->add_listener([&](const std::string& name, const CborValue::Array&) { heard.push_back(name); });
  // Stands in for the method that attach_rpc would register: the page can subscribe, but the bus
  // has no tie to this server.
  p.server.register_method("signals", [](sdk::MethodCall, sdk::Reply r) { r.sig(A({T("ok")})); });
  p.subscribe(1);
  p.out.clear();
  p.bus->emit_signal("early", {});
  EXPECT_EQ(heard, std::vector<std::string>{"early"});
  EXPECT_TRUE(p.frames().empty());
}

// Listeners run before the page is served, which turns the order round. Emitting "outer" calls the
// first listener, which emits "inner"; that signal passes through both listeners and reaches the
// page before the second listener hears "outer" and the page gets it.
TEST(SignalBusTest, NestedSignalOfAListenerReachesThePageFirst) {
  Page p;
  p.bus->attach_rpc(p.server, "signals");
  std::vector<std::string> order;
  p.bus->add_listener([&](const std::string& name, const CborValue::Array&) {
    order.push_back("first:" + name);
    if (name == "outer") p.bus->emit_signal("inner", {});
  });
  p.bus->add_listener([&](const std::string& name, const CborValue::Array&) { order.push_back("second:" + name); });
  p.subscribe(2);
  // Removes the "ok" of the subscription, leaving the two signals to compare.
  p.out.clear();
  p.bus->emit_signal("outer", {});
  EXPECT_EQ(p.frames(), (std::vector<std::string>{wire(sig(2, A({T("inner")}))), wire(sig(2, A({T("outer")})))}));
  EXPECT_EQ(order, (std::vector<std::string>{"first:outer", "first:inner", "second:inner", "second:outer"}));
}

TEST(SignalBusTest, EndedSubscriptionStopsWhileTheOtherGoesOn) {
  Page p;
  p.bus->attach_rpc(p.server, "signals");
  p.subscribe(1);
  p.subscribe(2);
  p.bus->emit_signal("a", {});
  p.out.clear();
  // Ends the first subscription by its request id. The second one shares the session and the sink
  // but has its own id, so it has to stay.
  p.send(M({{"end", U(1)}}));
  // Clears the frames once more, so that whatever ending the subscription produced does not count;
  // the check is about "b" alone.
  p.out.clear();
  p.bus->emit_signal("b", {U(7)});
  EXPECT_EQ(p.frames(), std::vector<std::string>{wire(sig(2, A({T("b"), U(7)})))});
}

TEST(SignalBusTest, BackupProgressReachesThePageWithItsKeysInOrder) {
  using Phase = store::BackupProgress::Phase;
  struct Case {
    const char* op;
    Phase phase;
    const char* phase_name;
  };
  for (const Case c : {Case{"export", Phase::Documents, "documents"}, Case{"restore", Phase::Files, "files"}}) {
    Page p;
    p.bus->attach_rpc(p.server, "signals");
    p.subscribe(3);
    p.out.clear();
    // The numbers are done, total, bytes and total bytes, all different so that swapped fields
    // would show. As wire forms are compared, the order of the keys counts as well.
    emit_backup_progress(*p.bus, c.op, store::BackupProgress{3, 10, 300, 1000, c.phase});
    EXPECT_EQ(p.frames(), std::vector<std::string>{wire(sig(3, A({T("backup.progress"),
                                                                  M({{"op", T(c.op)},
                                                                     {"phase", T(c.phase_name)},
                                                                     {"done", U(3)},
                                                                     {"total", U(10)},
                                                                     {"bytes", U(300)},
                                                                     {"totalBytes", U(1000)}})})))})
        << c.op;
  }
}

// The signal carries just the word "denied". A page that wants the reason has to ask core.status,
// which answers it beside the connection flag and the login state.
TEST(SignalBusTest, DenialIsSignalledByNameAndItsReasonReadThroughStatus) {
  Page p;
  p.bus->attach_rpc(p.server, "signals");
  register_core_status(p.server, p.bus);
  p.subscribe(1);
  p.out.clear();
  p.bus->set_login_state(services::LoginState::denied("refused by the user"));
  EXPECT_EQ(p.frames(), std::vector<std::string>{wire(sig(1, A({T("core.login"), T("denied")})))});
  p.out.clear();
  p.send(M({{"op", T("core.status")}, {"id", U(9)}}));
  EXPECT_EQ(p.frames(),
            std::vector<std::string>{wire(M({{"ack", U(9)},
                                             {"data", M({{"connected", CborValue::boolean(false)},
                                                         {"login", T("denied")},
                                                         {"reason", T("refused by the user")}})}}))});
}

}  // namespace
}  // namespace app_base
