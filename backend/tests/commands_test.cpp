// The desktop commands over a bridge whose channel the test records:
// `rpc_send` bodies and their fate, `rpc_init` and the channel a request
// keeps, windows without a bridge, `webui_log` lines and exact names.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/command_dispatch.hpp"
#include "base/runtime.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-testing/cbor_builders.hpp"

namespace backend {
namespace {

using cbor::CborValue;
using nlohmann::json;

using sorv_test::M;
using sorv_test::T;
using sorv_test::U;

// Messages a page received on one channel, decoded.
struct FakeChannel {
  // Guards `messages`, which the channel function appends to and `take` empties, possibly from
  // different threads.
  std::mutex lock;
  std::vector<CborValue> messages;
  // The returned function refers to this object, which must therefore outlive the last message
  // sent through it.
  app_base::PageChannel channel() {
    return std::make_shared<const app_base::PageChannelFn>([this](base::ByteView m) {
      // Bytes left over after the first value count as a decoding failure. Such a message is
      // recorded as the text "undecodable", so it breaks a comparison instead of vanishing.
      auto v = cbor::decode(m, {.max_depth = cbor::kMaxDepth, .require_end = true});
      std::lock_guard lk(lock);
      messages.push_back(v.ok() ? v.value() : CborValue::text("undecodable"));
      return true;
    });
  }
  // Empties the record, so a second call returns only what has arrived since the first.
  std::vector<CborValue> take() {
    std::lock_guard lk(lock);
    return std::exchange(messages, {});
  }
};

// One window, "main", with a bridge serving two methods. No page channel is attached until a test
// calls `init`, which allows the time before it to be tested as well. The echo handler keeps a
// pointer to the rig, so a rig must stay where it was built.
struct Rig {
  app_base::BridgeRegistry registry;
  std::shared_ptr<app_base::Bridge> bridge = std::make_shared<app_base::Bridge>(sdk::RpcServer());
  std::shared_ptr<app_base::SignalBus> bus = std::make_shared<app_base::SignalBus>();
  std::atomic<int> echo_calls{0};
  FakeChannel page;

  Rig() {
    registry.set("main", bridge);
    // Sends the arguments back unchanged. The counter shows that the method ran even when its
    // answer reaches nobody.
    bridge->server().register_method("echo", [this](sdk::MethodCall call, sdk::Reply reply) {
      ++echo_calls;
      std::move(reply).ack(call.args);
    });
    bus->attach_rpc(bridge->server(), "signals");
  }
  base::Status send(const app_base::RpcBody& body, std::string_view window = "main") {
    return rpc_send(&registry, window, body);
  }
  base::Status init(FakeChannel& ch, std::string_view window = "main") {
    return rpc_init(&registry, window, ch.channel());
  }
};

base::Bytes bytes_of(const CborValue& v) { return cbor::encode_to_vec(v); }

// Each byte becomes a JSON integer from 0 to 255, the other form in which a body may arrive.
json json_bytes(const base::Bytes& b) {
  json a = json::array();
  for (uint8_t x : b) a.push_back(x);
  return a;
}

// The result has one byte more than `depth`: nested_arrays(2) is 81 81 00, the integer 0 inside
// two arrays.
base::Bytes nested_arrays(size_t depth) {
  base::Bytes b(depth, 0x81);  // array of one element, `depth` times
  b.push_back(0x00);
  return b;
}

// The call's id returns as `ack` and its arguments as `data`, so this pair is a full exchange with
// echo.
const CborValue echo_call = M({{"op", T("echo")}, {"args", CborValue::array({U(5)})}, {"id", U(1)}});
const CborValue echo_ack = M({{"ack", U(1)}, {"data", CborValue::array({U(5)})}});

TEST(RpcSendTest, BodiesTable) {
  struct Case {
    const char* name;
    app_base::RpcBody body;
    std::string error_prefix;  // empty: success
    int echo_calls;
    std::vector<CborValue> answers;
  };
  // The call is complete before the three extra bytes, and it must still run: unlike the test's
  // own decoder, `rpc_send` tolerates a tail.
  base::Bytes map_then_junk = bytes_of(echo_call);
  map_then_junk.insert(map_then_junk.end(), {0xff, 0x00, 0x61});
  const std::string not_bytes = "rpc_send: body wasn't raw bytes or a JSON byte array: ";
  // An empty JSON array is a valid list of zero bytes, so it passes the body check and fails only
  // in decoding. 256, -1 and 1.0 are not byte values, the last because it is a float. Nesting is
  // accepted up to 256 levels and refused at 257. The integer 0 and the nested arrays are valid
  // CBOR but no calls, so they succeed without running or answering anything. In the truncated
  // map, the one-byte key that 0x61 announces is absent.
  const std::vector<Case> cases = {
      {"raw CBOR map", bytes_of(echo_call), "", 1, {echo_ack}},
      {"the same as a JSON byte array", json_bytes(bytes_of(echo_call)), "", 1, {echo_ack}},
      {"JSON []", json::array(), "decode cbor: ", 0, {}},
      {"JSON [256]", json::parse("[256]"), not_bytes, 0, {}},
      {"JSON [-1]", json::parse("[-1]"), not_bytes, 0, {}},
      {"JSON [1.0]", json::parse("[1.0]"), not_bytes, 0, {}},
      {"JSON object", json::object(), not_bytes, 0, {}},
      {"JSON text", json("a1"), not_bytes, 0, {}},
      {"256 nested arrays", nested_arrays(256), "", 0, {}},
      {"257 nested arrays", nested_arrays(257), "decode cbor: ", 0, {}},
      {"truncated map", base::Bytes{0xa1, 0x61}, "decode cbor: ", 0, {}},
      {"a map then junk", map_then_junk, "", 1, {echo_ack}},
      {"integer 0", base::Bytes{0x00}, "", 0, {}},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, so call counts and messages start from nothing.
    Rig rig;
    ASSERT_TRUE(rig.init(rig.page).ok());
    auto s = rig.send(c.body);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << (s.ok() ? "" : s.error().text);
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      // `rfind` from position 0 can match only at the start, so this checks the prefix. The next
      // check demands some description after it.
      EXPECT_EQ(s.error().text.rfind(c.error_prefix, 0), 0u) << c.name << ": " << s.error().text;
      EXPECT_GT(s.error().text.size(), c.error_prefix.size()) << c.name << ": no description";
    }
    EXPECT_EQ(rig.echo_calls, c.echo_calls) << c.name;
    // Taken without waiting, so echo's answer must have reached the channel by the time `send`
    // returns.
    auto got = rig.page.take();
    ASSERT_EQ(got.size(), c.answers.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.answers[i]) << c.name;
  }
}

TEST(RpcSendTest, BeforeInitTheMethodRunsAndItsAnswerIsDropped) {
  Rig rig;
  // Sending without a channel is no error: the call is carried out and only its answer is lost.
  ASSERT_TRUE(rig.send(bytes_of(echo_call)).ok());
  EXPECT_EQ(rig.echo_calls, 1);
  FakeChannel later;
  ASSERT_TRUE(rig.init(later).ok());
  // The answer was not queued for whichever channel comes first, so the new page sees nothing of a
  // call made before it.
  EXPECT_TRUE(later.take().empty());
}

TEST(RpcSendTest, SecondInitTakesNewAnswersWhileOldSubscriptionsKeepTheOldChannel) {
  Rig rig;
  FakeChannel first, second;
  ASSERT_TRUE(rig.init(first).ok());
  // Subscribes while the first channel is current. That channel then stays with subscription 7,
  // whatever `init` sets later.
  ASSERT_TRUE(rig.send(bytes_of(M({{"op", T("signals")}, {"id", U(7)}}))).ok());
  ASSERT_TRUE(rig.init(second).ok());
  ASSERT_TRUE(rig.send(bytes_of(echo_call)).ok());
  rig.bus->emit_signal("document.changed", {});

  const auto sig = [](CborValue data) { return M({{"sig", U(7)}, {"data", std::move(data)}}); };
  // The subscription is confirmed with "ok" and then receives the signal, although the signal was
  // emitted after the second `init`.
  EXPECT_EQ(first.take(), (std::vector<CborValue>{sig(CborValue::array({T("ok")})),
                                                  sig(CborValue::array({T("document.changed")}))}));
  EXPECT_EQ(second.take(), std::vector<CborValue>{echo_ack});
}

TEST(RpcSendTest, WindowsWithoutABridgeAreRefusedByBothCommands) {
  Rig rig;
  FakeChannel ch;
  // A registry that lacks the window and no registry at all must give the same message. The cast
  // gives both list elements one pointer type, which the braced list needs.
  for (auto* registry : {&rig.registry, static_cast<app_base::BridgeRegistry*>(nullptr)}) {
    auto sent = rpc_send(registry, "x", bytes_of(echo_call));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().text, "no rpc bridge for window 'x'");
    auto init = rpc_init(registry, "x", ch.channel());
    ASSERT_FALSE(init.ok());
    EXPECT_EQ(init.error().text, "no rpc bridge for window 'x'");
  }
  EXPECT_EQ(rig.echo_calls, 0);
  // A refused init leaves the bridge's channel as it was: still none.
  ASSERT_TRUE(rig.send(bytes_of(echo_call)).ok());
  EXPECT_TRUE(ch.take().empty());
}

// The page sends its first calls right behind `rpc_init`, without waiting
// for its answer, and the shell hands its commands over in arrival order:
// the channel must be in place when the handler returns, even with every
// task worker busy, or the first answers go nowhere.
TEST(RpcInitTest, TheChannelIsSetBeforeTheHandlerReturnsWhileTheTaskWorkersAreBusy) {
  // Static, so that the pointer handed to the builder's context stays valid for as long as
  // anything may use it.
  static const webshell::AssetTable no_page{};
  webshell::Builder builder;
  builder.context({"Quorin", "commands-test", &no_page});
  auto app = std::move(builder).build({});
  ASSERT_TRUE(app.ok()) << app.error().text;
  webshell::AppHandle handle = app->handle();
  auto registry = std::make_shared<app_base::BridgeRegistry>();
  auto bridge = std::make_shared<app_base::Bridge>(sdk::RpcServer());
  registry->set("main", bridge);
  // The invocation below carries only the app handle, so the handler has to find the registry
  // through it.
  ASSERT_TRUE(handle.manage(registry));

  // Every task worker waits (outside the runtime's announced waits, so no
  // stand-in starts) until the check is done.
  std::mutex lock;
  std::condition_variable cv;
  size_t started = 0;
  bool release = false;
  const size_t workers = base::Runtime::global().tasks().workers();
  std::vector<std::future<void>> busy;
  for (size_t i = 0; i < workers; ++i)
    busy.push_back(base::Runtime::global().spawn([&] {
      // Each task holds its worker until `release` is set. As none can finish earlier, `started`
      // reaching the number of workers means that all of them are occupied at once.
      std::unique_lock lk(lock);
      ++started;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }));
  {
    std::unique_lock lk(lock);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return started == workers; }));
  }

  webshell::Invocation init;
  init.command = "rpc_init";
  init.args = json::parse(R"({"channel":{"__channel":1}})");
  init.window = "main";
  init.app = handle;
  EXPECT_TRUE(invoke_handler(init));
  // Read while the workers are still blocked. After their release, a queued task could set the
  // channel late and hide that the handler had returned without it.
  const bool set = bridge->has_channel();
  {
    std::lock_guard lk(lock);
    release = true;
  }
  cv.notify_all();
  // The tasks refer to the mutex, the condition variable and the flags on this stack, so all must
  // finish before the test returns.
  for (auto& f : busy) f.wait();
  EXPECT_TRUE(set);
}

TEST(WebuiLogTest, LinesTable) {
  struct Case {
    json payload;
    std::string line;
  };
  // A level that is missing or not text becomes "log", and a msg that is not text becomes empty,
  // which leaves the space after the bracket. Text arguments appear bare, others as JSON, and
  // arguments that are not a list are dropped. In the last case a tab is kept while other control
  // characters are escaped, and the line break inside the nested array is escaped once, by its
  // JSON form.
  const std::vector<Case> cases = {
      {json::parse(R"({"level":"warn","msg":"x","args":[1,"a",{"k":true}]})"), R"([webui:warn] x 1 a {"k":true})"},
      {json::parse(R"({"msg":"x","args":[]})"), "[webui:log] x"},
      {json::parse(R"({"level":3,"msg":4})"), "[webui:log] "},
      {json::parse(R"({"level":"error","msg":"m","args":"not a list"})"), "[webui:error] m"},
      {json::parse(R"(["not","an","object"])"), "[webui:log] "},
      {json::parse(R"({"msg":"t","args":[null,2.5,"two words"]})"), "[webui:log] t null 2.5 two words"},
      // The page's texts stay on one line: a line break or NUL could forge a
      // line or cut the write short.
      {json::parse(R"({"level":"warn\r","msg":"one\ntwo\t3","args":["a\u0000b\u007f",["x\ny"]]})"),
       R"([webui:warn\r] one\ntwo)" "\t" R"(3 a\x00b\x7f ["x\ny"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(webui_log_line(c.payload), c.line) << c.payload.dump();

  auto raw = webui_log(base::Bytes{1, 2}, nullptr);
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().text, "webui_log expects JSON payload, got raw bytes");

  ::testing::internal::CaptureStderr();
  // With no raw body, the JSON payload is used. The expected output is the formatted line with
  // exactly one line break.
  EXPECT_TRUE(webui_log(std::nullopt, json::parse(R"({"level":"warn","msg":"x","args":[1]})")).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[webui:warn] x 1\n");
}

TEST(DispatcherTest, NamesAreMatchedExactly) {
  // The known names are only looked up, not invoked, so no file or backup command runs here.
  for (const char* name : {"rpc_init", "rpc_send", "webui_log", "dashboard_close", "files_pick", "files_ingest",
                           "files_export", "files_ingest_bytes", "backup_pick_save", "backup_pick_open"})
    EXPECT_TRUE(claims(name)) << name;
  // Near misses by case, a trailing space or a dropped letter, and "backup_pick", which begins two
  // real names. Neither loose nor prefix matching would pass, and invoking such a name must report
  // it as not handled.
  for (const char* name : {"RPC_SEND", "rpc_send ", "rpc_sen", "", "Dashboard_close", "FILES_PICK", "files_ingest ",
                           "files_ingest_byte", "backup_pick"}) {
    EXPECT_FALSE(claims(name)) << name;
    webshell::Invocation inv;
    inv.command = name;
    EXPECT_FALSE(invoke_handler(inv)) << name;
  }
  // Carries no arguments, window or app, and still counts as handled: the result tells that the
  // name was recognised.
  webshell::Invocation close;
  close.command = "dashboard_close";
  EXPECT_TRUE(invoke_handler(close));
}

}  // namespace
}  // namespace backend
