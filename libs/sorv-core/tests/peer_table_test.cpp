// The peer layer plugs in through tables the core holds, one per part of
// the layer: a fresh core has the peer layer's own, and a table installed
// before the start receives the loop's calls and answers them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.h"
#include "peer/peer_seam.h"

namespace peer_table_test {

using namespace sorvtest;

namespace {

// The peer layer's link, discovery, and ICE and uTP tables with a few
// members that write down their calls; the relay table is left the peer
// layer's.
struct Recording {
  static inline std::vector<std::string> calls;
  sorv_link_ops link = sorv_peer_layer_link;
  sorv_discovery_ops discovery = sorv_peer_layer_discovery;
  sorv_ice_utp_ops ice_utp = sorv_peer_layer_ice_utp;
  Recording() {
    link.c2c_init = [](sorv_core_ctx*) { calls.push_back("c2c_init"); };
    link.connmgr_init = [](sorv_core_ctx* core) {
      calls.push_back("connmgr_init");
      sorv_peer_layer_link.connmgr_init(core);
    };
    ice_utp.utp_init = [](sorv_core_ctx*) {
      calls.push_back("utp_init");
      return 0;
    };
    discovery.dht_periodic = [](sorv_core_ctx*) { calls.push_back("dht_periodic"); };
    link.core_connection_find = [](sorv_core_ctx*, const uint8_t*, const uint8_t*,
                                   const uint8_t*) -> sorv_connection* {
      calls.push_back("core_connection_find");
      return nullptr;
    };
  }
  sorv_peer_tables tables() const { return {&link, nullptr, &discovery, &ice_utp}; }
};

void expect_peer_layer(const sorv_peer_tables& t) {
  EXPECT_EQ(t.link, &sorv_peer_layer_link);
  EXPECT_EQ(t.relay, &sorv_peer_layer_relay);
  EXPECT_EQ(t.discovery, &sorv_peer_layer_discovery);
  EXPECT_EQ(t.ice_utp, &sorv_peer_layer_ice_utp);
}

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

TEST(PeerTable, AFreshCoreHasThePeerLayersTables) {
  TestCore t;
  expect_peer_layer(t.core->peer_tables);
  ASSERT_TRUE(start(t)) << t.out;
  EXPECT_TRUE(t.printed("uTP initialized (ICE-only mode)\n")) << t.out;
  EXPECT_NE(sorv_utp_socket_pool(t.core), nullptr);
  sorv_core_set_peer_tables(t.core, nullptr);
  expect_peer_layer(t.core->peer_tables);
}

TEST(PeerTable, AnInstalledTableReceivesTheLoopsCalls) {
  Recording::calls.clear();
  const Recording recording;
  const sorv_peer_tables tables = recording.tables();
  TestCore t;
  sorv_core_set_peer_tables(t.core, &tables);
  // A table not given stays the peer layer's.
  EXPECT_EQ(t.core->peer_tables.relay, &sorv_peer_layer_relay);
  EXPECT_EQ(t.core->peer_tables.link, &recording.link);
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
