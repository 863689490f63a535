// The page-method frame: how it reads a method's arguments, the refusals it
// words for each family, and where bodies run.
#include "sorv-app-base/page_method.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "page_calls.hpp"
#include "sorv-testing/frames.hpp"

namespace page {
namespace {

using namespace sorv_test;
using page_test::Page;
using sorv_test::B;
using sorv_test::Bool;
using sorv_test::F;
using sorv_test::MK;
using sorv_test::Null;

// Options the strict tests decode. The zero is what a body sees when the options are left out or
// null, and the well-formed calls expect it as `U(0)`.
struct Extra {
  uint64_t depth = 0;
};

// (bytes 32, text, optional integer, options refusing unknown keys), under
// the two wordings the families use: the document family's, which names the
// argument, and the shape-naming one of the developer and backend methods.
TEST(PageMethodTest, MalformedCallsGetTheFamilysTextAndCodeAndNeverReachTheBody) {
  Page page;
  // Atomic because a body registered without a `How` runs on another thread than the one that
  // reads the count here.
  std::atomic<int> ran{0};
  // Echoes each decoded argument, so an answer shows exactly what the frame handed over, defaults
  // included.
  auto body = [&ran](base::Id32 hash, std::string text, uint64_t n, Extra extra) -> page::Answer {
    ++ran;
    return A({B(base::Bytes(hash.begin(), hash.end())), T(text.c_str()), U(n), U(extra.depth)});
  };
  // `Need::Optional` lets a map omit `depth`; a `depth` of another kind, or a key such as `width`
  // that is never read, still refuses the call.
  auto extra = Options<Extra>{[](cbor::Reader& r, Extra& e) { r.u64("depth", e.depth, cbor::Reader::Need::Optional); },
                              {},
                              {}};
  // Both names share one body and the same argument kinds, so any difference between their answers
  // comes from the wording alone.
  add(page.server, "indexed", shape(Wording::indexed(), Hash{}, Text{}, OptionalU64{7}, extra), body);
  add(page.server, "shaped", shape(Wording::shaped("expected [hash: bytes]"), Hash{}, Text{}, OptionalU64{7}, extra),
      body);

  // 32 bytes fit an `Id32`. The 31-byte value is still bytes, so it passes the kind check and
  // fails on length.
  const CborValue h32 = B(base::Bytes(32, 0xab));
  const CborValue h31 = B(base::Bytes(31, 0xab));
  struct Case {
    const char* method;
    std::optional<CborValue> args;  // none: the frame has no `args`
    int64_t code;
    std::string message;
  };
  // Arguments are checked left to right: `A({h32})` gets past the hash and fails at index 1. Under
  // the shaped wording a missing argument, a wrong kind and bad options all collapse into the one
  // shape text, but a wrong length keeps its own message.
  const Case cases[] = {
      // No args reach the method as [], so the first argument is missing.
      {"indexed", std::nullopt, 400, "missing argument at index 0"},
      {"indexed", A(), 400, "missing argument at index 0"},
      {"indexed", A({h32}), 400, "missing argument at index 1"},
      {"indexed", M({{"hash", h32}}), 400, "args must be an array (arg 0)"},
      {"indexed", A({T("ab"), T("x")}), 400, "arg 0: expected bytes, got text"},
      {"indexed", A({h32, U(5)}), 400, "arg 1: expected text, got integer"},
      {"indexed", A({h32, CborValue::tag(1, T("x"))}), 400, "arg 1: expected text, got other"},
      {"indexed", A({h32, T("x"), T("3")}), 400, "arg 2: expected integer, got text"},
      {"indexed", A({h31, T("x")}), 400, "arg 0: hash must be 32 bytes, got 31"},
      {"indexed", A({h32, T("x"), U(1), A()}), 400, "arg 3: expected map, got array"},
      {"indexed", A({h32, T("x"), U(1), M({{"width", U(1)}})}), 400, "arg 3: unknown field `width`"},
      {"indexed", A({h32, T("x"), U(1), M({{"depth", T("deep")}})}), 400,
       "arg 3: depth: invalid type: text, expected unsigned integer"},
      {"shaped", std::nullopt, 400, "expected [hash: bytes]"},
      {"shaped", M({{"hash", h32}}), 400, "args must be array"},
      {"shaped", T("x"), 400, "args must be array"},
      {"shaped", A({U(42)}), 400, "expected [hash: bytes]"},
      {"shaped", A({h31, T("x")}), 400, "hash must be 32 bytes, got 31"},
      {"shaped", A({h32, F(1.5)}), 400, "expected [hash: bytes]"},
      {"shaped", A({h32, T("x"), U(1), M({{"width", U(1)}})}), 400, "expected [hash: bytes]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.args ? c.args->debug() : "-"));
    Page::Answer a = page.call(c.method, c.args);
    EXPECT_FALSE(a.ack) << a.ack->debug();
    // `Page::call` reports a timeout as code -1, so a lost answer fails here instead of hanging
    // the test.
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.message);
  }
  // Must stay ahead of the well-formed calls below, which raise the count.
  EXPECT_EQ(ran.load(), 0) << "a body ran on malformed arguments";

  // Well-formed: optional ones take their defaults, later elements and null
  // options are passed over.
  const auto h = B(base::Bytes(32, 0xab));
  // Two elements leave indexes 2 and 3 unfilled, so the echo ends in 7 from `OptionalU64{7}` and 0
  // from `Extra`.
  EXPECT_EQ(wire(*page.call("indexed", A({h32, T("x")})).ack), wire(A({h, T("x"), U(7), U(0)})));
  EXPECT_EQ(wire(*page.call("shaped", A({h32, T("x"), U(3), M({{"depth", U(2)}}), T("more")})).ack),
            wire(A({h, T("x"), U(3), U(2)})));
  // Null at index 3 counts as no options, whereas an array in the same place was refused above.
  EXPECT_EQ(wire(*page.call("indexed", A({h32, T("x"), U(3), Null()})).ack), wire(A({h, T("x"), U(3), U(0)})));
  EXPECT_EQ(ran.load(), 3);
}

TEST(PageMethodTest, LenientArgumentsAndOptionsTakeTheirDefaultsInsteadOfRefusing) {
  Page page;
  struct Paging {
    uint64_t limit = 50;
    uint64_t skip = 0;
  };
  // Unlike the strict options above, these are filled through a callback taking one key and value
  // at a time, so unknown keys pass unnoticed.
  Options<Paging> paging;
  // A later entry wins; a value of another kind is passed over.
  paging.entry = [](std::string_view key, const CborValue& v, Paging& p) {
    // `as_u64` is empty for another kind, which leaves the earlier value standing: `skip` given as
    // the text "3" stays 0.
    if (auto n = v.as_u64(); n && key == "limit") p.limit = *n;
    if (auto n = v.as_u64(); n && key == "skip") p.skip = *n;
  };
  Wording lax = Wording::shaped("expected [uid: bytes]");
  // With no text for args that are not an array, such args are treated as if none were given. The
  // map `{limit: 1}` sent in place of the array therefore yields 9, 50, 0 and its limit is not
  // read.
  lax.not_array = nullptr;
  // The `true` makes the integer lenient: text or null at index 0 becomes 9, where the plain
  // `OptionalU64{7}` of the previous test refuses text.
  add(page.server, "lenient", shape(lax, OptionalU64{9, true}, paging),
      [](uint64_t n, Paging p) -> page::Answer { return A({U(n), U(p.limit), U(p.skip)}); });

  struct Case {
    std::optional<CborValue> args;
    CborValue want;
  };
  // In the fourth case `limit` goes 50, 1, 4 and `skip` keeps 0. The last case has an integer key,
  // which is passed over without stopping the read of `skip`.
  const Case cases[] = {
      {std::nullopt, A({U(9), U(50), U(0)})},
      {M({{"limit", U(1)}}), A({U(9), U(50), U(0)})},
      {A({T("x"), T("y")}), A({U(9), U(50), U(0)})},
      {A({U(2), M({{"limit", U(1)}, {"skip", T("3")}, {"limit", U(4)}, {"other", Bool(true)}})}),
       A({U(2), U(4), U(0)})},
      {A({Null(), MK({{U(1), U(2)}, {T("skip"), U(6)}})}), A({U(9), U(50), U(6)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args ? c.args->debug() : "-");
    Page::Answer a = page.call("lenient", c.args);
    // Has to be an ASSERT: it leaves the test before the next line dereferences an empty `ack`.
    ASSERT_TRUE(a.ack) << a.code << " " << a.message;
    EXPECT_EQ(wire(*a.ack), wire(c.want));
  }
}

// The kinds for arguments that may be left out, are worded apart, arrive
// as a map of named fields, or are passed on whole.
TEST(PageMethodTest, OptionalWordedNamedAndWholeArguments) {
  Page page;
  // The text given to `worded` replaces the shape text for that argument alone, whether it is
  // missing or of another kind. `Optional<Text>` accepts absence but not an integer. `Whole` takes
  // no element of its own: it receives the entire args array, extra elements included.
  add(page.server, "worded",
      shape(Wording::only("expected [name, data]", "not a list"), Text{}, worded<Bytes>("data must be bytes"),
            Optional<Text>{}, Whole{}),
      [](std::string name, base::Bytes data, std::optional<std::string> note, CborValue whole) -> page::Answer {
        return A({T(name.c_str()), B(data), note ? T(note->c_str()) : Null(), whole});
      });
  // Every field is optional, so a name that is absent and one whose value does not fit both reach
  // the body as empty.
  struct Named {
    std::optional<base::Bytes> uid;
    std::optional<base::Id32> key;
    std::optional<std::string> title;
    std::optional<uint64_t> count;
  };
  Fields<Named> fields;
  // These three are read by the type of their member; a one-byte `key` does not fit `Id32` and
  // comes out empty rather than refusing the call.
  fields.field("uid", &Named::uid).field("key", &Named::key).field("title", &Named::title);
  // `count` brings its own reader: 5 stays 5, -1 becomes the 99 passed here, and text gives
  // nothing.
  fields.field("count", &Named::count, [](const CborValue& v) { return option_count(v, 99); });
  // `Wording::none()` goes with a shape that does not refuse: args that are a map, or a first
  // element that is not one, give four empty fields. `make` is called only for a field that holds
  // a value.
  add(page.server, "named", shape(Wording::none(), fields), [](Named n) -> page::Answer {
    auto or_null = [](const auto& v, auto make) { return v ? make(*v) : Null(); };
    return A({or_null(n.uid, [](const base::Bytes& b) { return B(b); }),
              or_null(n.key, [](const base::Id32& k) { return B(base::Bytes(k.begin(), k.end())); }),
              or_null(n.title, [](const std::string& t) { return T(t.c_str()); }),
              or_null(n.count, [](uint64_t c) { return U(c); })});
  });

  const base::Bytes k32(32, 7);
  struct Case {
    const char* method;
    CborValue args;
    std::string want;  // the answer's value, or "<code> <message>"
  };
  // Only the element at index 0 is searched for names, so `uid` in a map at index 1 stays empty.
  // For repeated names, `count` as "5" and then 5 gives null, since the later entry is not
  // consulted.
  const Case cases[] = {
      {"worded", M(), "400 not a list"},
      {"worded", A(), "400 expected [name, data]"},
      {"worded", A({I(1)}), "400 expected [name, data]"},
      {"worded", A({T("a")}), "400 data must be bytes"},
      {"worded", A({T("a"), T("b")}), "400 data must be bytes"},
      {"worded", A({T("a"), B(H("01"))}), wire(A({T("a"), B(H("01")), Null(), A({T("a"), B(H("01"))})}))},
      {"worded", A({T("a"), B(H("01")), I(3)}), "400 expected [name, data]"},
      {"worded", A({T("a"), B(H("01")), T("n"), I(4)}),
       wire(A({T("a"), B(H("01")), T("n"), A({T("a"), B(H("01")), T("n"), I(4)})}))},
      // The first entry of a name decides, even when it is of another kind.
      {"named", A({M({{"uid", B(H("02"))}, {"uid", B(H("03"))}, {"key", B(k32)}, {"title", T("t")}})}),
       wire(A({B(H("02")), B(k32), T("t"), Null()}))},
      {"named", A({M({{"uid", T("x")}, {"uid", B(H("03"))}, {"key", B(H("01"))}, {"count", I(-1)}})}),
       wire(A({Null(), Null(), Null(), U(99)}))},
      {"named", A({M({{"count", T("5")}, {"other", I(1)}, {"count", U(5)}})}), wire(A({Null(), Null(), Null(), Null()}))},
      {"named", A({M({{"count", U(5)}})}), wire(A({Null(), Null(), Null(), U(5)}))},
      {"named", A({I(1), M({{"uid", B(H("02"))}})}), wire(A({Null(), Null(), Null(), Null()}))},
      {"named", M({{"uid", B(H("02"))}}), wire(A({Null(), Null(), Null(), Null()}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.debug());
    Page::Answer a = page.call(c.method, c.args);
    // Folding a refusal into text lets one `want` column serve both outcomes: code 400 with "not a
    // list" compares as "400 not a list".
    if (a.ack) EXPECT_EQ(wire(*a.ack), c.want);
    else EXPECT_EQ(std::to_string(a.code) + " " + a.message, c.want);
  }
}

TEST(PageMethodTest, BodiesAnswerWithTheirCodesAndRunWhereTheyAreMeantTo) {
  Page page;
  // Registered without a shape, so the body takes no arguments and the text sent to it below has
  // no effect.
  add(page.server, "missing", [] { return page::Answer(rpc::error(Code::NotFound, "document not found")); });
  // An error that carries no code reaches the page as 500.
  add(page.server, "uncoded", [] { return page::Answer(base::err("no code")); });
  // The exception is turned into an answer, with the method's name put before its text: "throws:
  // boom".
  add(page.server, "throws", []() -> page::Answer { throw std::runtime_error("boom"); });
  add(page.server, "inline", [] { return page::Answer(T("here")); }, How{Run::Inline, {}});
  add(page.server, "task", [] { return page::Answer(T("there")); });
  // The second member of `How` is asked before the body runs; the error it returns becomes the
  // answer, so "never" is not sent.
  add(page.server, "not ready", [] { return page::Answer(T("never")); },
      How{Run::Task, [] { return std::optional(rpc::error(Code::Conflict, "document store not set up")); }});

  Page::Answer missing = page.call("missing", A({T("ignored")}));
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.message, "document not found");
  EXPECT_EQ(page.call("uncoded", std::nullopt).code, 500);
  Page::Answer threw = page.call("throws", std::nullopt);
  EXPECT_EQ(threw.code, 500);
  EXPECT_EQ(threw.message, "throws: boom");
  Page::Answer refused = page.call("not ready", A());
  EXPECT_EQ(refused.code, 409);
  EXPECT_EQ(refused.message, "document store not set up");

  // `answered_on` is recorded in the sink, on the thread that sends the answer. An inline answer
  // enters the sink while `handle` is still on the stack, which is why `Page::call` releases its
  // mutex around that call.
  EXPECT_EQ(page.call("inline", M()).answered_on, std::this_thread::get_id());
  EXPECT_NE(page.call("task", M()).answered_on, std::this_thread::get_id());
}

// What a body says must follow its answer runs once the answer has been
// handed to the page's link, on the same thread, inline or as a task; a
// refusal or a throw answers alone.
TEST(PageMethodTest, WorkThatFollowsAnAnswerRunsOnlyOnceTheAnswerIsSent) {
  sdk::RpcServer server;
  std::mutex m;
  std::condition_variable changed;
  // Written by the sink and by the follow-ups, possibly on a task's thread, so every access goes
  // through `m`.
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lk(m);
    order.push_back(std::move(what));
    changed.notify_all();
  };
  // Any frame without an `ack` counts as a refusal, so malformed arguments and a throwing body are
  // recorded alike.
  auto sink = sdk::make_reply_sink([&](const CborValue& frame) {
    note(frame.get("ack") ? "answer" : "refusal");
    return base::Status();
  });
  auto followed = [&](std::string name) {
    // `name` is copied because the closure outlives the call to `followed`. A throw happens before
    // any `Followed` exists, which leaves no follow-up to run.
    return [&note, name](const std::string& text) -> Followed {
      if (text == "throw") throw std::runtime_error("boom");
      return {Answer(T(text.c_str())), [&note, name] { note("then " + name); }};
    };
  };
  add(server, "inline", shape(Wording::shaped("expected [text]"), Text{}), followed("inline"), How{Run::Inline, {}});
  add(server, "task", shape(Wording::shaped("expected [text]"), Text{}), followed("task"));
  const uint64_t session = server.open_session();
  uint64_t id = 0;
  // `notes` is how many entries to wait for: 2 when a follow-up is due after the answer, 1 for a
  // refusal.
  auto call = [&](const char* method, CborValue args, size_t notes) {
    {
      // The lock ends with this block, before `handle`: an inline method calls `note` on this same
      // thread, and locking `m` twice would deadlock.
      std::lock_guard lk(m);
      order.clear();
    }
    server.handle(M({{"op", T(method)}, {"args", std::move(args)}, {"id", U(++id)}}), sink, nullptr, session);
    std::unique_lock lk(m);
    // The predicate also covers notes made before the wait begins, as inline ones are, whose
    // notifications have already passed.
    EXPECT_TRUE(changed.wait_for(lk, scaled(std::chrono::seconds(30)), [&] { return order.size() >= notes; }));
    // Copied out while `lk` is still held, so a task's thread cannot change the list during the
    // copy.
    return order;
  };
  for (const char* method : {"inline", "task"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(call(method, A({T("ok")}), 2), (std::vector<std::string>{"answer", std::string("then ") + method}));
    EXPECT_EQ(call(method, A({U(1)}), 1), std::vector<std::string>{"refusal"});
    EXPECT_EQ(call(method, A({T("throw")}), 1), std::vector<std::string>{"refusal"});
  }
}

}  // namespace
}  // namespace page
