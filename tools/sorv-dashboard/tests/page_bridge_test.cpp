// What the dashboard's page may ask of the core: the admin methods its
// sections use, and none of those that would hand the page more (removing
// identities, admin rights, the insecure discovery mark, raw peer frames).
#include <gtest/gtest.h>

#include "page_bridge.hpp"

namespace sorv_dashboard {
namespace {

TEST(PageMethodsTest, OnlyTheSectionsMethodsReachTheCore) {
  struct Case {
    const char* method;
    bool allowed;
  } cases[] = {
      {"identity.list", true},          {"identity.join.enable", true},   {"nearby.contactRequest", true},
      {"admin.response", true},         {"app.approve", true},            {"identity.contact.request.send", true},
      {"identity.remove", false},       {"identity.signer.create", false}, {"app.setAdmin", false},
      {"host.skipConnectionAcl", false}, {"peer.send", false},            {"signals", false},
      {"", false},                      {"identity.list ", false},        {"IDENTITY.LIST", false},
  };
  for (const auto& c : cases) EXPECT_EQ(page_may_call(c.method), c.allowed) << c.method;
}

}  // namespace
}  // namespace sorv_dashboard
