// The frame of the page methods, through the methods the backend set-up
// registers, without a core: how arguments arrive, that calls run as tasks
// beside each other, and that a failed read leaves `rendered.db` free.
#include "frame/method_frame.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "identities/identities.hpp"
#include "page_server.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace backend {
namespace {

using namespace sorv_test;
using testing::PageAnswer;

// Drives page methods by sending frames to a page server and checking the code, message and value
// that come back. No core is attached, so methods that need one end in a "no kernel" error once
// their arguments pass, while the profile methods read rows the tests put into `rendered.db`.
// `call` sends and waits for the answer; `send` returns an id at once, so a test can hold the
// database's mutex while calls are outstanding.
class MethodFrameTest : public ::testing::Test {
 protected:
  // Declared ahead of the two references, because members are initialised in declaration order and
  // both bind into it.
  testing::BackendPage backend_;
  testing::RenderedRows& rows_ = backend_.rows;
  testing::PageServer& page_ = backend_.page;
};

TEST_F(MethodFrameTest, ArgumentsArriveAsAnArray) {
  struct Case {
    const char* method;
    std::optional<CborValue> args;  // none: the frame has no `args`
    int64_t code;
    const char* message;
  };
  // The expected messages show the order of the checks: first that `args` is an array, then its
  // elements, then the core. The [uid, "x"] case gets as far as the core, so a surplus element is
  // no error, and `admin.request` gets there without its optional `access`.
  const Case cases[] = {
      // No `args` reaches the method as [].
      {"profile.get", std::nullopt, 400, "expected [uid: bytes]"},
      {"identity.get", std::nullopt, 400, "expected [uid: bytes]"},
      {"admin.request", std::nullopt, 400, "expected [kind: string, access?]"},
      {"profile.get", M({{"uid", B(IdBytes(1))}}), 400, "args must be array"},
      {"identity.get", M(), 400, "args must be array"},
      {"admin.request", T("identity"), 400, "args must be array"},
      {"profile.get", A({T("uid")}), 400, "expected [uid: bytes]"},
      {"admin.request", A({I(5)}), 400, "expected [kind: string, access?]"},
      // Well-formed, but there is no core to ask.
      {"identity.get", A({B(IdBytes(1)), T("x")}), 500, "identity.get: no kernel attached"},
      {"admin.request", A({T("identity")}), 500, "admin.request: no kernel attached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.args ? c.args->debug() : "-"));
    PageAnswer a = page_.call(c.method, c.args);
    EXPECT_FALSE(a.ok()) << a.describe();
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.message);
  }
}

TEST_F(MethodFrameTest, MethodsThatIgnoreArgumentsAnswerTheSameWhateverTheyAre) {
  // The row's hash is 1 and the uid in its content is 9, so the list checked below can't pass with
  // the two mixed up.
  rows_.put("profile", IdBytes(1), M({{"uid", B(IdBytes(9))}, {"name", T("Ann")}}));
  const std::optional<CborValue> shapes[] = {std::nullopt, A(), A({I(1), T("x")}), M({{"a", I(1)}}), T("x"), Null()};
  for (const char* method : {"identity.list", "host.get", "profile.list", "peer.self"}) {
    SCOPED_TRACE(method);
    // The answer to a frame without `args` is the yardstick; each shape, the absent one included,
    // must give the same text.
    const std::string first = page_.call(method, std::nullopt).describe();
    for (const auto& args : shapes) EXPECT_EQ(page_.call(method, args).describe(), first) << (args ? args->debug() : "-");
  }
  EXPECT_EQ(page_.call("identity.list", A()).message, "identity.list: no kernel attached");
  EXPECT_EQ(page_.call("host.get", A()).message, "host.get: no kernel attached");
  PageAnswer self = page_.call("peer.self", A());
  EXPECT_EQ(self.code, 503);
  EXPECT_EQ(self.message, "no kernel");
  PageAnswer list = page_.call("profile.list", M());
  ASSERT_TRUE(list.ok()) << list.describe();
  EXPECT_EQ(wire(*list.value), wire(A({M({{"hash", B(IdBytes(1))}, {"name", T("Ann")}, {"uid", B(IdBytes(9))}})})));
}

TEST_F(MethodFrameTest, CallsRunAsTasksAndAreEachAnswered) {
  // While the test holds `rendered.db`, the delivering thread still returns
  // at once from every call, and no answer can come yet.
  std::optional<base::FifoMutex::Guard> held(rows_.db()->mutex().lock());
  const uint64_t first = page_.send("profile.list", A());
  const uint64_t second = page_.send("profile.list", A());
  const uint64_t third = page_.send("profile.get", A({B(IdBytes(9))}));
  // Gives the tasks time to answer too early. A slow machine can't make the zero count below fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(page_.frame_count(first) + page_.frame_count(second) + page_.frame_count(third), 0u);
  // Must come before the first `answer`, as no read can finish while the guard is held.
  held.reset();
  for (uint64_t id : {first, second}) {
    PageAnswer a = page_.answer(id);
    ASSERT_TRUE(a.ok()) << a.describe();
    EXPECT_EQ(wire(*a.value), wire(A()));
  }
  PageAnswer none = page_.answer(third);
  ASSERT_TRUE(none.ok()) << none.describe();
  // An unknown uid is a successful answer with null, not an error.
  EXPECT_TRUE(none.value->is_null());
  for (uint64_t id : {first, second, third}) EXPECT_EQ(page_.frame_count(id), 1u) << "answered once";
}

TEST_F(MethodFrameTest, AFailedReadAnswers500AndLeavesTheDatabaseFree) {
  // Makes both reads fail inside SQLite, whose text then follows the method's name in the 500
  // answer.
  rows_.exec("DROP TABLE profile");
  EXPECT_EQ(page_.call("profile.list", A()).describe(), "500 profile.list: no such table: profile");
  EXPECT_EQ(page_.call("profile.get", A({B(IdBytes(9))})).describe(), "500 profile.get: no such table: profile");
  // The next reader is not blocked by the failed ones.
  rows_.exec("CREATE TABLE profile (hash BLOB PRIMARY KEY, content TEXT NOT NULL)");
  EXPECT_EQ(page_.call("profile.list", A()).describe(), A().debug());
}

TEST_F(MethodFrameTest, ABodyThatThrowsStillAnswers) {
  // An exception becomes 500 with the method's name in front. A returned error keeps its own text
  // without the name, and its own code if it has one, else 500.
  page::add(page_.server(), "test.throws", []() -> frame::Answer { throw std::runtime_error("broken"); });
  page::add(page_.server(), "test.coded", [] { return frame::Answer(rpc::error(rpc::Code::NotFound, "Nothing here")); });
  page::add(page_.server(), "test.uncoded", [] { return frame::Answer(base::err("plain")); });
  EXPECT_EQ(page_.call("test.throws", A()).describe(), "500 test.throws: broken");
  EXPECT_EQ(page_.call("test.coded", A()).describe(), "404 Nothing here");
  EXPECT_EQ(page_.call("test.uncoded", A()).describe(), "500 plain");
  // A later registration of a name replaces the earlier one.
  page::add(page_.server(), "test.coded", page::shape(page::Wording::none(), page::Whole{}),
            [](CborValue args) { return frame::Answer(std::move(args)); });
  // The body gets the whole array as one value, so [1] comes back as [1].
  EXPECT_EQ(page_.call("test.coded", A({I(1)})).describe(), A({I(1)}).debug());
}

}  // namespace
}  // namespace backend
