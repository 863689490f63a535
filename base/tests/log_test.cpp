// The process's log lines: whole lines to the sink in use, standard error
// when none is installed.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "sorv-testing/capture_stderr.hpp"

namespace {

TEST(LogLine, AnInstalledSinkGetsEveryWholeLineAndStandardErrorNone) {
  std::mutex mu;
  std::vector<std::string> got;
  sorv_test::CaptureStderr err;
  base::LogSink previous = base::set_log_sink([&](std::string_view line) {
    std::lock_guard lk(mu);
    got.emplace_back(line);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) base::log_line("[t" + std::to_string(t) + "] line " + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  // The sink refers to mu and got, which end with this test, so the previous sink goes back only
  // after the threads are joined and before those locals are gone.
  base::set_log_sink(std::move(previous));

  EXPECT_EQ(got.size(), 200u);
  // 4 threads with 50 lines each make 200 different texts. A repeated line would shrink the set,
  // and a lost or merged one would lower the count above.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 200u);
  EXPECT_TRUE(err.text().empty()) << err.text();
}

TEST(LogLine, WithoutASinkTheLineGoesToStandardError) {
  sorv_test::CaptureStderr err;
  base::log_line("[sync] one");
  base::log_line("");
  // Each call adds its own newline, so an empty line still writes one.
  EXPECT_EQ(err.text(), "[sync] one\n\n");
}

}  // namespace
