// The embedded core: its command line, the call into the core's entry, the
// thread it runs on and the wait for slot 0, with a recording entry in place
// of the core where the core itself is not the point.
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "sorv-core-services/embedded_core.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/test_env.hpp"

namespace app_base {
namespace {

using namespace std::chrono_literals;

// Tells "no options given" from "an empty list given": the first yields the five default entries,
// the second only the app name.
TEST(CoreArgvTest, AppNameThenTheGivenOrTheDefaultOptions) {
  using Args = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    Args core_args;
    std::vector<std::string> want;
  } cases[] = {
      {"default", std::nullopt, {"Quorin", "-t", "inproc", "-b", "-l"}},
      {"given", Args{{"-x"}}, {"Quorin", "-x"}},
      {"empty", Args{std::vector<std::string>{}}, {"Quorin"}},
  };
  for (const auto& c : cases) EXPECT_EQ(core_argv("Quorin", c.core_args), c.want) << c.name;
}

// What the last call of the recording entry saw.
struct EntryCall {
  // -1 cannot come from a real call, so an unfilled record is easy to spot.
  int argc = -1;
  std::vector<std::string> argv;
  bool null_after_last = false;
  std::string thread_name;
  size_t stack_size = 0;
};
// The entry is a plain function without captures, so it hands its record to the test through these
// globals, guarded by g_entry_lock.
std::mutex g_entry_lock;
std::condition_variable g_entry_cv;
std::optional<EntryCall> g_entry_call;

// Stands in for the core: it records what it was given and which thread it runs on, publishes 42
// as the descriptor and returns 7. Those two numbers differ from the argc of 5, so a mix-up would
// show.
int recording_entry(int argc, char** argv, std::atomic<int>* slot) {
  EntryCall call;
  call.argc = argc;
  for (int i = 0; i < argc; ++i) call.argv.emplace_back(argv[i]);
  // Reading one past the last argument relies on the null pointer that run_core appends.
  call.null_after_last = argv[argc] == nullptr;
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  call.thread_name = name;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &call.stack_size);
    pthread_attr_destroy(&attr);
  }
  // Stored before the record is published, so a test that has taken the record finds 42 in the
  // slot.
  if (slot != nullptr) slot->store(42);
  std::lock_guard lock(g_entry_lock);
  g_entry_call = std::move(call);
  g_entry_cv.notify_all();
  return 7;
}

// Waits for a record and removes it, so the next test starts with none. Returns an empty optional
// if none arrives within the limit.
std::optional<EntryCall> take_entry_call(std::chrono::milliseconds limit = 10s) {
  std::unique_lock lock(g_entry_lock);
  g_entry_cv.wait_for(lock, limit, [] { return g_entry_call.has_value(); });
  auto call = std::move(g_entry_call);
  // A moved-from optional still counts as holding a value; without the reset the next take would
  // return a hollow record.
  g_entry_call.reset();
  return call;
}

TEST(RunCoreTest, PassesArgcAndANullTerminatedArgv) {
  const auto args = core_argv("Quorin", std::nullopt);
  std::atomic<int> slot{-1};
  auto result = core_services::run_core(args, &slot, recording_entry);
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(result.value(), 7);
  auto call = take_entry_call();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->argc, 5);
  EXPECT_TRUE(call->null_after_last);
  EXPECT_EQ(call->argv, args);
}

TEST(RunCoreTest, AnArgumentHoldingNulIsRefusedBeforeTheCoreIsCalled) {
  // The explicit length keeps all four characters: dash, t, NUL, x. Without it the string would
  // end at the NUL.
  const std::vector<std::string> args{"Quorin", std::string("-t\0x", 4)};
  auto result = core_services::run_core(args, nullptr, recording_entry);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "argv element contains NUL");
  // run_core calls the entry on this same thread, so a record would already be there and no
  // waiting is needed.
  EXPECT_FALSE(take_entry_call(0ms));
}

TEST(CoreThreadTest, RunsTheEntryOnANamedThreadWithAnEightMebibyteStack) {
  auto slot = std::make_shared<CoreSlot>();
  ASSERT_TRUE(spawn_core_thread(core_argv("Quorin", std::nullopt), slot, recording_entry).ok());
  auto call = take_entry_call();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->thread_name, "sorv-core-kerne");  // the system keeps 15 bytes
  // At least, not equal, because the system may give a thread more stack than was asked for.
  EXPECT_GE(call->stack_size, kCoreThreadStack);
  EXPECT_EQ(call->argc, 5);
  auto fd = wait_for_inproc_fd(slot->app_fd, 0, 5s);
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(fd.value(), 42);
}

// A clock that only moves when the wait sleeps.
class FakeClock final : public sorv_test::TestEnv {
 public:
  // start_ has its value before this body runs, as member initialisers come first.
  FakeClock() { use_fake_clock(start_); }
  std::chrono::steady_clock::duration elapsed() { return monotonic_now().time_since_epoch() - start_; }

 private:
  // Not zero, so a deadline computed without the current time would show up as a wrong result.
  std::chrono::steady_clock::duration start_ = 1h;
};

TEST(WaitForInprocFdTest, ReturnsAtOnceWhenTheSlotIsThere) {
  FakeClock clock;
  std::atomic<int> published{9};
  auto fd = wait_for_inproc_fd(published, 0, 5s, clock);
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(fd.value(), 9);
  EXPECT_EQ(clock.sleeps(), 0);
}

TEST(WaitForInprocFdTest, TakesTheSlotWhenItAppearsDuringTheWait) {
  FakeClock clock;
  std::atomic<int> published{-1};
  clock.on_sleep = [&] {
    // Polls are 50 ms apart, so a slot set in the third sleep is found at 150 ms.
    if (clock.sleeps() == 3) published.store(11);
  };
  auto fd = wait_for_inproc_fd(published, 0, 5s, clock);
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(fd.value(), 11);
  EXPECT_EQ(clock.elapsed(), 150ms);
}

TEST(WaitForInprocFdTest, ASlotThatNeverAppearsFailsJustAfterTheTimeOut) {
  FakeClock clock;
  std::atomic<int> published{-1};
  auto fd = wait_for_inproc_fd(published, 0, 5s, clock);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().text, "kernel inproc fd 0 never became available");
  // The bounds allow one poll past the limit: at 5000 ms the deadline is reached but not passed,
  // so one more sleep follows and the failure comes at 5050 ms.
  EXPECT_GE(clock.elapsed(), 5000ms);
  EXPECT_LE(clock.elapsed(), 5050ms);
}

// A core that refuses its command line ends its thread; the wait then
// times out. A NUL in the arguments does the same before the core runs.
TEST(CoreThreadTest, ACoreThatEndsAtOnceLeavesTheWaitToTimeOut) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string line;  // on standard error
  } cases[] = {
      {"option the core rejects", {"Quorin", "--no-such-option"}, ""},
      {"argument holding NUL", {"Quorin", std::string("-t\0x", 4)}, "argv element contains NUL"},
  };
  for (const auto& c : cases) {
    sorv_test::CaptureStderr err;
    auto slot = std::make_shared<CoreSlot>();
    // No entry is passed, so this overload runs the real core. The spawn succeeds in both cases,
    // because what goes wrong happens later on the thread.
    ASSERT_TRUE(spawn_core_thread(c.argv, slot).ok()) << c.name;
    // The 1 s limit is fake time. It takes 21 sleeps of 50 ms to pass it, and each really lasts 5
    // ms, so the thread gets about 100 ms.
    FakeClock clock;
    // Let the thread end before the fake time runs out.
    clock.on_sleep = [] { std::this_thread::sleep_for(5ms); };
    auto fd = wait_for_inproc_fd(slot->app_fd, 0, 1s, clock);
    EXPECT_FALSE(fd.ok()) << c.name;
    if (!c.line.empty()) {
      // The thread may print after the wait has ended, so the text is polled for against the real
      // clock, for at most 10 s.
      auto until = std::chrono::steady_clock::now() + 10s;
      while (err.text().find(c.line) == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
      EXPECT_NE(err.text().find(c.line), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace app_base
