// The boot against a running core that approves every app: the page's
// methods in their order and the core's status as the page asks for it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "backend/boot.hpp"
#include "lib/registrations.hpp"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace backend {
namespace {

using namespace std::chrono_literals;
using cbor::CborValue;

TEST(BootCoreTest, RegistersThePageMethodsInOrderAndReportsTheLink) {
  ::setenv("SORV_KEYSTORE", "off", 1);
  // Locals are destroyed in reverse order, so the backend goes down before its directory is
  // removed and before the core stops.
  sdk::testing::CoreProcess core(true);
  base::testing::TempDir dir;
  services::Kernel kernel{services::Kernel::Socket{core.socket_path(), {"quorin"}, false}};
  auto booted = boot_backend(dir.path() / "state", kernel, "Quorin");
  ASSERT_TRUE(booted.ok()) << booted.error().text << "\n" << core.output();
  auto& h = booted.value();

  // The app base's methods, the set-up's built places in their order, then
  // the transfer family.
  std::vector<std::string> expected{"core.signals", "signals", "core.status", "document.add", "document.edit",
                                    "document.save", "document.delete", "document.get", "document.purge",
                                    "trash.list", "trash.restore", "sync.stopped", "schema.list", "schema.get",
                                    "schema.capabilities", "schema.writeRules", "schema.allCapabilities",
                                    "debug.ds.export_plain", "debug.ds.get", "debug.ds.list",
                                    "debug.document.inspect", "debug.document.edits", "debug.document.verify"};
  // A registration without an `add` brings no methods, so it is skipped here too. The comparison
  // below is for exact order, so a place that moves in `registrations()` moves in `expected` with
  // it.
  for (const auto& place : registrations())
    if (place.add) expected.insert(expected.end(), place.methods.begin(), place.methods.end());
  expected.push_back("peer.self");
  EXPECT_EQ(h.bridge->server().method_names(), expected);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "state" / "ds.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "state" / "rendered.db"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "state" / "files"));
  EXPECT_EQ(h.shared_state->services.get(), std::optional(h.services));

  // The page's view: core.status until the core's signal stream is open.
  std::mutex m;
  std::condition_variable cv;
  std::vector<CborValue> answers;
  // The mutex guards `answers`, which the channel function fills and the loop below reads.
  // Messages that do not decode are dropped.
  h.bridge->set_channel(std::make_shared<const app_base::PageChannelFn>([&](base::ByteView bytes) {
    auto v = cbor::decode(bytes);
    std::lock_guard lk(m);
    if (v.ok()) answers.push_back(v.value());
    cv.notify_all();
    return true;
  }));
  CborValue want = CborValue::map({{CborValue::text("connected"), CborValue::boolean(true)},
                                   {CborValue::text("login"), CborValue::text("normal")}});
  auto deadline = std::chrono::steady_clock::now() + 20s;
  bool reached = false;
  // A request could be answered before the link to the core is up, so the status is asked for
  // again until it matches `want` or 20 seconds have passed. Each request has its own id.
  for (uint64_t id = 1; !reached && std::chrono::steady_clock::now() < deadline; ++id) {
    CborValue::Map call{{CborValue::text("op"), CborValue::text("core.status")},
                        {CborValue::text("id"), CborValue::uinteger(id)}};
    ASSERT_TRUE(h.bridge->send(cbor::encode_to_vec(CborValue::map(call))).ok());
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !answers.empty(); }));
    const CborValue* data = answers.back().get("data");
    reached = data && *data == want;
    // `data` points into `answers`, so the comparison has to come before this. Clearing makes the
    // next wait end on a new answer and not on an old one.
    answers.clear();
    // A pause between requests that gives up the lock, so the channel function can run meanwhile.
    if (!reached) cv.wait_for(lk, 50ms);
  }
  EXPECT_TRUE(reached);
}

}  // namespace
}  // namespace backend
