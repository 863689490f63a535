// The reading of signal items.
#include <gtest/gtest.h>

#include <vector>

#include "sorv-sdk/core_link.hpp"
#include "sorv-testing/frames.hpp"

namespace sdk {
namespace {

using namespace sorv_test;

TEST(NextSignalTest, SkipsValuesThatAreNotSignals) {
  std::vector<CborValue> written;
  RpcClient client(make_frame_writer([&](const CborValue& f) {
    written.push_back(f);
    return ClientStatus();
  }));
  auto stream = client.stream("signals", A({}));
  ASSERT_TRUE(stream.ok());
  const uint64_t id = stream->id();
  // A signal is an array that begins with its name as text; what follows are its arguments. The
  // empty array, the array led by 5 and the bare text are passed over without an error.
  for (const auto& item : {A({}), A({I(5)}), T("ok"), A({T("identity"), I(1), T("two")})})
    client.dispatch_reply(M({{"sig", U(id)}, {"data", item}}));
  // Queued last, so the second next_signal() ends instead of waiting.
  client.dispatch_reply(M({{"fin", U(id)}}));
  auto s = next_signal(stream.value());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "identity");
  ASSERT_EQ(s->args.size(), 2u);
  EXPECT_EQ(wire(s->args[1]), wire(T("two")));
  EXPECT_FALSE(next_signal(stream.value()));
}

}  // namespace
}  // namespace sdk
