// The login-state cell as the core's login reports feed it: the waiting
// line per Pending report, watchers only on a change.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sorv-core-services/login_state.hpp"
#include "sorv-testing/capture_stderr.hpp"

namespace services {
namespace {

using Kind = LoginStatus::Kind;

LoginStatus status(Kind kind, std::string reason = {}) {
  LoginStatus s;
  s.kind = kind;
  s.reason = std::move(reason);
  return s;
}

// The reason is added only for Denied, giving "denied:a", so the expected lists can tell two
// denials apart.
std::string describe(const LoginState& s) {
  std::string out(login_state_name(s.kind));
  if (s.kind == LoginState::Kind::Denied) out += ":" + s.reason;
  return out;
}

// The waiting line follows reports, while the watcher follows changes: two Pending reports print
// two lines but make one call. A new cell is already "normal", so an approval that comes first
// makes no call at all.
TEST(LoginStateCellTest, ReportsMoveTheCellAndWatchersSeeOnlyChanges) {
  const std::string waiting = "[sorv] Quorin: waiting for approval in the Sorv dashboard";
  struct Case {
    const char* name;
    std::vector<LoginStatus> reports;
    std::vector<std::string> seen;  // what the watcher was called with
    size_t waiting_lines;
    std::string final_state;
  } cases[] = {
      {"pending twice", {status(Kind::Pending), status(Kind::Pending)}, {"pending"}, 2, "pending"},
      {"pending then approved", {status(Kind::Pending), status(Kind::Approved)}, {"pending", "normal"}, 1, "normal"},
      {"approved at once", {status(Kind::Approved)}, {}, 0, "normal"},
      {"denied a then b", {status(Kind::Denied, "a"), status(Kind::Denied, "b")}, {"denied:a", "denied:b"}, 0,
       "denied:b"},
      {"denied a twice", {status(Kind::Denied, "a"), status(Kind::Denied, "a")}, {"denied:a"}, 0, "denied:a"},
      {"core key changed twice", {status(Kind::CoreKeyChanged), status(Kind::CoreKeyChanged)}, {"coreKeyChanged"}, 0,
       "coreKeyChanged"},
  };
  for (const auto& c : cases) {
    LoginStateCell cell;
    std::vector<std::string> seen;
    // Watchers run inside report_login_status on this thread, so `seen` is complete when the loop
    // over the reports ends.
    cell.add_watcher([&](const LoginState& s) { seen.push_back(describe(s)); });
    // Created before the first report, so the capture holds every line the reports print.
    sorv_test::CaptureStderr err;
    for (const auto& r : c.reports) report_login_status("Quorin", cell, r);
    auto lines = err.lines();
    EXPECT_EQ(seen, c.seen) << c.name;
    EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), waiting)), c.waiting_lines) << c.name;
    // The total must equal the waiting lines too, which shows that approved, denied and
    // key-changed reports print nothing.
    EXPECT_EQ(lines.size(), c.waiting_lines) << c.name;
    EXPECT_EQ(describe(cell.get()), c.final_state) << c.name;
  }
}

// A single change must reach both watchers, first added first. The callbacks run during set(), so
// the plain vector needs no lock.
TEST(LoginStateCellTest, WatchersRunInTheOrderTheyWereAdded) {
  LoginStateCell cell;
  std::vector<int> order;
  cell.add_watcher([&](const LoginState&) { order.push_back(1); });
  cell.add_watcher([&](const LoginState&) { order.push_back(2); });
  cell.set(LoginState::pending());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace services
