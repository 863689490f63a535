// The page server's status handlers, the separation of the
// page's and the peers' servers, and the signal pump and relay without a
// core link.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "sorv-app-base/core_signals.hpp"
#include "document-store/schema_decl.hpp"
#include "sorv-app-base/status_handlers.hpp"
#include "signal_lines.hpp"
#include "sorv-testing/frames.hpp"
#include "sorv-testing/deadlines.hpp"

namespace app_base {
namespace {

using namespace std::chrono_literals;
using namespace sorv_test;

// One server with a session and a sink. The tests make one for the page and another for the peers,
// so each side has its own methods and frames. The session is opened from the server, which must
// stay declared above it.
struct Server {
  sdk::RpcServer server;
  RecordingSink out;
  uint64_t session = server.open_session();
  uint64_t next_id = 1;

  // Sends one request and answers the frames it produced.
  std::vector<CborValue> call(const std::string& op, std::optional<CborValue> args = std::nullopt) {
    out.clear();
    CborValue::Map m;
    m.emplace_back(T("op"), T(op.c_str()));
    // Without arguments the key is left out altogether, which is a different request from one with
    // an empty array.
    if (args) m.emplace_back(T("args"), *args);
    m.emplace_back(T("id"), U(next_id++));
    server.handle(CborValue::map(std::move(m)), out.sink(), nullptr, session);
    return out.frames();
  }
  CborValue ack(const std::string& op, std::optional<CborValue> args = std::nullopt) {
    auto frames = call(op, std::move(args));
    EXPECT_EQ(frames.size(), 1u);
    const CborValue* a = frames.empty() ? nullptr : payload(frames[0], "ack");
    EXPECT_NE(a, nullptr) << (frames.empty() ? "" : frames[0].debug());
    // The payload pointer refers into the local frames, so the value is copied out before they go.
    // A missing ack has already been recorded as a failure above, and the default value lets the
    // test run on.
    return a ? *a : CborValue();
  }
};

TEST(CoreStatusTest, ReportsFlagAndLoginStateWhateverTheArguments) {
  auto bus = std::make_shared<SignalBus>();
  Server page;
  register_core_status(page.server, bus);
  const auto normal = M({{"connected", CborValue::boolean(false)}, {"login", T("normal")}});
  EXPECT_EQ(wire(page.ack("core.status")), wire(normal));
  // Three stray numbers change nothing in the answer.
  EXPECT_EQ(wire(page.ack("core.status", A({I(1), I(2), I(3)}))), wire(normal));

  struct Case {
    bool connected;
    services::LoginState state;
    CborValue want;
  };
  // The flag and the login state are set independently, so a pair such as connected with a changed
  // key is reported as it stands. The "reason" key is expected for the denied state and absent
  // from the others.
  const std::vector<Case> cases = {
      {true, {services::LoginState::Kind::Normal, ""}, M({{"connected", CborValue::boolean(true)}, {"login", T("normal")}})},
      {false, {services::LoginState::Kind::Pending, ""}, M({{"connected", CborValue::boolean(false)}, {"login", T("pending")}})},
      {false,
       {services::LoginState::Kind::Denied, "not today"},
       M({{"connected", CborValue::boolean(false)}, {"login", T("denied")}, {"reason", T("not today")}})},
      {true,
       {services::LoginState::Kind::CoreKeyChanged, ""},
       M({{"connected", CborValue::boolean(true)}, {"login", T("coreKeyChanged")}})},
  };
  // All cases share one bus. The denied case comes before the last one, so its reason would show
  // up there if it outlived the state it belongs to.
  for (const auto& c : cases) {
    bus->set_connected(c.connected);
    bus->set_login_state(c.state);
    EXPECT_EQ(wire(page.ack("core.status")), wire(c.want)) << c.want.debug();
  }
}

// A method registered on one server is unknown on the other.
TEST(ServerSeparationTest, PageAndPeerMethodsAreReachableOnlyFromTheirOwnSide) {
  auto bus = std::make_shared<SignalBus>();
  Server page, peer;
  register_core_status(page.server, bus);
  bus->attach_rpc(page.server, "signals");
  peer.server.register_method("store.info", [](sdk::MethodCall, sdk::Reply r) { std::move(r).ack(T("peer")); });
  peer.server.register_method("signals", [](sdk::MethodCall, sdk::Reply r) { r.sig(A({T("ok")})); });

  EXPECT_EQ(wire(peer.ack("store.info")), wire(T("peer")));
  struct Case {
    Server* server;
    const char* op;
  };
  // A name registered on the other side and a name registered nowhere get the same answer, code
  // 300 with the method's name, so a caller cannot tell the two apart.
  for (const auto& c : {Case{&page, "store.info"}, Case{&page, "document.pull"}, Case{&peer, "core.status"}}) {
    auto frames = c.server->call(c.op);
    ASSERT_EQ(frames.size(), 1u);
    const CborValue* e = payload(frames[0], "err");
    ASSERT_NE(e, nullptr) << frames[0].debug();
    EXPECT_EQ(e->get("code")->as_i64(), 300);
    EXPECT_EQ(*e->get("msg")->as_text(), std::string("No method found: ") + c.op);
  }

  // Both `signals` are independent: what the bus emits reaches the page's
  // subscriber only.
  ASSERT_EQ(page.call("signals").size(), 1u);
  ASSERT_EQ(peer.call("signals").size(), 1u);
  // Both subscriptions have been answered by now. Clearing the two sinks leaves only what the bus
  // emits next.
  page.out.clear();
  peer.out.clear();
  bus->emit_signal("identity", {});
  ASSERT_EQ(page.out.frames().size(), 1u);
  EXPECT_EQ(wire(*payload(page.out.frames()[0], "sig")), wire(A({T("identity")})));
  EXPECT_TRUE(peer.out.frames().empty());
}

TEST(SchemaListTest, ListsRegisteredTypesWithTheirDisplayMetadata) {
  auto store = std::make_shared<store::Store>();
  Server page;
  register_schema_list(page.server, store);
  // An empty store answers an empty array, not an error.
  EXPECT_EQ(wire(page.ack("schema.list")), wire(A({})));

  schema::SchemaDecl note;
  note.type = "note";
  note.label = {{"en", "Note"}};
  note.icon = "pencil";
  schema::SchemaDecl card;
  card.type = "card";
  card.label = {{"en", "Card"}};
  card.description = schema::LabelMap{{"en", "A card"}};
  ASSERT_TRUE(store->register_schema(note, {}).ok());
  ASSERT_TRUE(store->register_schema(card, {}).ok());
  auto list = page.ack("schema.list", A({I(1)}));
  ASSERT_NE(list.as_array(), nullptr);
  // Collecting the entries by type makes the comparison independent of the order in which the list
  // names them.
  std::map<std::string, std::string> by_type;
  for (const auto& e : *list.as_array()) by_type[*e.get("type")->as_text()] = wire(*e.get("meta"));
  // Card has a description and no icon, note the reverse: an undeclared part is missing from
  // "meta" instead of being empty.
  EXPECT_EQ(by_type, (std::map<std::string, std::string>{
                         {"card", wire(M({{"label", M({{"en", T("Card")}})}, {"description", M({{"en", T("A card")}})}}))},
                         {"note", wire(M({{"label", M({{"en", T("Note")}})}, {"icon", T("pencil")}}))}}));
}

TEST(CoreSignalsWithoutLinkTest, PumpReportsUnavailableAndRelayAnswers500) {
  auto bus = std::make_shared<SignalBus>();
  // Built once and cleared for each turn, because its listener stays on the bus. It is declared
  // after the bus and so is destroyed first.
  SignalLines seen(*bus);
  // Two ways to have no link: a null handle, and a slot in which nothing has been put. Both must
  // lead to the same two signals.
  for (auto link : {sdk::AppHandle{}, std::make_shared<sdk::AppSlot>()}) {
    seen.clear();
    {
      CoreSignalPump pump(bus, link);
      // Polls for at most 200 times 5 ms, about a second, and stops as soon as both lines are
      // there. Running out of turns is no failure here; the comparison after the pump is gone
      // decides.
      for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(5ms);
        if (seen.lines().size() >= 2) break;
      }
      std::this_thread::sleep_for(20ms);  // nothing follows the error
    }
    EXPECT_EQ(seen.lines(), (std::vector<std::string>{"core.connected Bool(false)", "core.error Text(\"kernel unavailable\")"}));
    EXPECT_FALSE(bus->connected());
  }

  Server page;
  register_core_signals(page.server, "core.signals", nullptr);
  // The returned frames are not used, since the relay may answer after the call is back. The loop
  // below waits for them in the sink.
  page.call("core.signals");
  // Ends at the second frame or at the scaled deadline, so a slow machine gets time and a silent
  // relay cannot hang the test.
  for (const auto until = std::chrono::steady_clock::now() + sorv_test::scaled(30s);
       page.out.frames().size() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  auto frames = page.out.frames();
  ASSERT_EQ(frames.size(), 2u);
  // The relay first reports the lost connection as an ordinary signal and then answers the same
  // request with an error.
  EXPECT_EQ(wire(*payload(frames[0], "sig")), wire(A({T("core.connected"), CborValue::boolean(false)})));
  const CborValue* e = payload(frames[1], "err");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->get("code")->as_i64(), 500);
  EXPECT_EQ(*e->get("msg")->as_text(), "kernel unavailable");
}

}  // namespace
}  // namespace app_base
