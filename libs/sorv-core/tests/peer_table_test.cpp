// The peer layer plugs in through a table the core holds: a fresh core has
// the no-peer table, and a table installed before the start receives the
// loop's calls and answers them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.h"
#include "peer/peer_seam.h"

namespace peer_table_test {

using namespace sorvtest;

namespace {

// The no-peer table with a few members that write down their calls.
struct Recording {
  static inline std::vector<std::string> calls;
  static sorv_peer_ops table() {
    sorv_peer_ops ops = sorv_peer_none_ops;
    ops.c2c_init = [](sorv_core_ctx*) { calls.push_back("c2c_init"); };
    ops.connmgr_init = [](sorv_core_ctx* core) {
      calls.push_back("connmgr_init");
      sorv_peer_none_ops.connmgr_init(core);
    };
    ops.utp_init = [](sorv_core_ctx*) {
      calls.push_back("utp_init");
      return 0;
    };
    ops.dht_periodic = [](sorv_core_ctx*) { calls.push_back("dht_periodic"); };
    ops.core_connection_find = [](sorv_core_ctx*, const uint8_t*, const uint8_t*, const uint8_t*) -> sorv_connection* {
      calls.push_back("core_connection_find");
      return nullptr;
    };
    return ops;
  }
};

bool start(TestCore& t) {
  std::string sock = t.dir.file("core.sock");
  std::vector<std::string> args = {"sorv-core", "-b", "-l", "-n", "-p", "0", "-t", "unix:" + sock};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return sorv_core_parse_options(t.core, static_cast<int>(args.size()), argv.data()) == 0 &&
         sorv_core_start(t.core) == 0;
}

}  // namespace

TEST(PeerTable, AFreshCoreHasTheNoPeerTable) {
  TestCore t;
  EXPECT_EQ(t.core->peer, &sorv_peer_none_ops);
  ASSERT_TRUE(start(t)) << t.out;
  EXPECT_TRUE(t.printed("uTP initialized (ICE-only mode)\n")) << t.out;
  EXPECT_NE(sorv_utp_socket_pool(t.core), nullptr);
  sorv_core_set_peer_ops(t.core, nullptr);
  EXPECT_EQ(t.core->peer, &sorv_peer_none_ops);
}

TEST(PeerTable, AnInstalledTableReceivesTheLoopsCalls) {
  Recording::calls.clear();
  const sorv_peer_ops table = Recording::table();
  TestCore t;
  sorv_core_set_peer_ops(t.core, &table);
  ASSERT_TRUE(start(t)) << t.out;
  // Its answer is the start's: uTP came up.
  EXPECT_TRUE(t.printed("uTP initialized (ICE-only mode)\n")) << t.out;
  EXPECT_FALSE(t.printed("Failed to initialize uTP")) << t.out;
  t.advance_seconds(1);
  sorv_core_run_once(t.core);
  uint8_t id[32] = {};
  EXPECT_EQ(sorv_core_connection_find(t.core, id, id, id), nullptr);
  const std::vector<std::string> want = {"connmgr_init", "c2c_init", "utp_init", "dht_periodic",
                                         "core_connection_find"};
  EXPECT_EQ(Recording::calls, want);
}

}  // namespace peer_table_test
