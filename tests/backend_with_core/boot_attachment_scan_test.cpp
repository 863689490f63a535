// The start's scan for attachments, against a running core: a message
// rendered before the start that names a file this device lacks gets the
// file queued once the backend is up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "backend/boot.hpp"
#include "document-store/sqlite.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/deadlines.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "transfer/service.hpp"

namespace backend {
namespace {

using namespace std::chrono_literals;

TEST(BootAttachmentScan, QueuesWhatTheRenderedMessagesNameAndTheStoreLacks) {
  ::setenv("SORV_KEYSTORE", "off", 1);
  sorv_test::CoreProcess core(true);
  sorv_test::TempDir dir;
  services::CoreAccess core_access{services::CoreAccess::Socket{core.socket_path(), {"quorin"}, false}};
  const std::string missing(64, 'c');
  // As the program does, stopped backends stay for the rest of the process.
  static auto* kept = new std::vector<std::shared_ptr<BackendOwner>>();
  {
    auto first = boot_backend(dir.path() / "state", core_access, "Quorin");
    ASSERT_TRUE(first.ok()) << first.error().text << "\n" << core.output();
    const std::string sql = R"(INSERT INTO "comment" (hash, content) VALUES (randomblob(32), '{"files": [{"hash": {"__buf": ")" +
                            missing + R"("}, "name": "a.png", "type": "image/png"}]}'))";
    auto wrote = sqlite::run_locked<void>(first.value().rendered,
                                          [&](sqlite3* h) { return sqlite::exec_batch(h, sql.c_str()); });
    ASSERT_TRUE(wrote.ok() && wrote.value().ok());
    kept->push_back(std::make_shared<BackendOwner>(std::move(first).value()));
    kept->back()->stop();
  }

  sorv_test::CaptureStderr log;
  auto booted = boot_backend(dir.path() / "state", core_access, "Quorin");
  ASSERT_TRUE(booted.ok()) << booted.error().text << "\n" << core.output();
  auto transfer = booted.value().transfer;
  kept->push_back(std::make_shared<BackendOwner>(std::move(booted).value()));
  // The scan runs detached from the start; its count line ends it. The first
  // backend's own scan is detached too and can print the same line late, so
  // the wait is also for this backend's queue to hold the file.
  const std::string counted = "[transfer] auto-enqueued 1 missing attachment(s)";
  const auto done = [&] {
    const auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), counted) != lines.end() &&
           transfer->status_snapshot().count(missing) == 1;
  };
  const auto until = std::chrono::steady_clock::now() + sorv_test::scaled(15s);
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done()) << log.text();
  const auto status = transfer->status_snapshot();
  ASSERT_EQ(status.count(missing), 1u);
  EXPECT_EQ(status.at(missing).priority, 0);
  kept->back()->stop();
}

}  // namespace
}  // namespace backend
