// The App over a socket pair whose far end plays the core with scripted
// answers: the reader's handling of the core's peer messages.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <map>
#include <thread>

#include "sorv-sdk/core_link.hpp"
#include "sorv-testing/fake_core.hpp"
#include "sorv-testing/scripted_core.hpp"

namespace sdk {
namespace app_fake_core_test {
namespace {

using namespace sorv_test;
using namespace std::chrono_literals;

CborValue B(uint8_t fill, size_t n = 32) { return CborValue::bytes(base::Bytes(n, fill)); }

TEST(AppReaderTest, PeerMessagesBecomeEventsOnceEach) {
  ScriptedCore core;
  auto peer = [](uint8_t r, const char* protocol, bool online) {
    return M({{"luid", B(1)}, {"ruid", B(r)}, {"rhid", B(3)}, {"rsid", B(4)}, {"protocol", T(protocol)},
              {"online", CborValue::boolean(online)}});
  };
  const std::vector<CborValue> messages = {
      M({{"type", T("peer")}, {"peer", peer(2, "quorin", true)}}),
      M({{"type", T("peer")}, {"peer", peer(2, "quorin", true)}}),     // already online: nothing
      M({{"type", T("peer")}, {"peer", peer(2, "other", true)}}),      // another protocol: another peer
      M({{"type", T("peer")}, {"peer", peer(9, "quorin", false)}}),    // never online: nothing
      M({{"type", T("frame")}, {"peer", peer(2, "quorin", true)}, {"data", T("text")}}),  // data not bytes
      M({{"type", T("frame")}, {"peer", M({{"luid", B(1)}})}, {"data", B(5, 2)}}),      // peer lacks keys
      M({{"type", T("frame")}, {"peer", peer(2, "quorin", true)}, {"data", B(5, 2)}}),
      M({{"type", T("writable")}, {"peer", M({{"luid", B(1)}, {"ruid", B(2)}, {"rhid", B(3)}})}}),
      M({{"type", T("peer")}, {"peer", peer(2, "quorin", false)}}),
  };
  for (const auto& m : messages) core.push(m);
  using K = AppEvent::Kind;
  const std::vector<K> want = {K::PeerOnline, K::PeerOnline, K::Frame, K::Writable, K::PeerOffline};
  auto& app = *core.link->app;
  for (size_t i = 0; i < want.size(); ++i) {
    auto e = app.events().recv_for(5s);
    ASSERT_EQ(e.status, base::RecvStatus::ok) << i;
    EXPECT_EQ(e.value->kind, want[i]) << i;
    if (want[i] == K::Frame) {
      EXPECT_EQ(e.value->data, base::Bytes(2, 5));
    }
  }
  EXPECT_EQ(app.events().recv_for(100ms).status, base::RecvStatus::timed_out);

  // Without reconnect information the first loss ends the reader after
  // Disconnected and each peer still online going offline.
  core.push(M({{"type", T("peer")}, {"peer", peer(2, "quorin", true)}}));
  ASSERT_EQ(app.events().recv_for(5s).value->kind, K::PeerOnline);
  core.hang_up();
  for (K k : {K::Disconnected, K::PeerOffline, K::PeerOffline}) {
    auto e = app.events().recv_for(5s);
    ASSERT_EQ(e.status, base::RecvStatus::ok);
    EXPECT_EQ(e.value->kind, k);
    if (k == K::PeerOffline) {
      EXPECT_FALSE(e.value->peer.online);
    }
  }
  EXPECT_EQ(app.events().recv_for(5s).status, base::RecvStatus::closed);
  EXPECT_FALSE(core.link->app->host_get().ok());
}

}  // namespace
}  // namespace app_fake_core_test
}  // namespace sdk
