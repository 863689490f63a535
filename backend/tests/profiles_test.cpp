// The rendered profiles as the page reads them: one by its owner, or all.
#include <gtest/gtest.h>

#include "page_server.hpp"

namespace backend {
namespace {

using namespace sorv_test;

class ProfilesTest : public ::testing::Test {
 protected:
  testing::BackendPage backend_;
  // The two references point into backend_ and must be declared after it, since members are
  // initialised in the order of their declaration.
  testing::RenderedRows& rows_ = backend_.rows;
  testing::PageServer& page_ = backend_.page;
};

TEST_F(ProfilesTest, OneProfileByItsOwner) {
  rows_.put("profile", IdBytes(1), M({{"_type", T("profile")}, {"name", T("Ann")}, {"uid", B(IdBytes(0xA1))}}));
  // Its owner's bytes are not hexadecimal: it converts nowhere.
  rows_.put_raw("profile", IdBytes(2), R"({"uid": {"__buf": ")" + base::to_hex(IdBytes(0xB0)) + R"("}, "x": {"__buf": "q"}})");
  struct Case {
    std::optional<CborValue> args;
    std::string want;  // the answer's debug form, or "code text"
  };
  // An owner without a profile, one of 31 bytes and an empty one answer null, not an error. An
  // argument after the uid is ignored.
  const Case cases[] = {
      {A({B(IdBytes(0xA1)), T("more")}),
       M({{"hash", B(IdBytes(1))}, {"_type", T("profile")}, {"name", T("Ann")}, {"uid", B(IdBytes(0xA1))}}).debug()},
      {A({B(IdBytes(0xC0))}), Null().debug()},
      {A({B(base::Bytes(31, 0xA1))}), Null().debug()},
      {A({B(base::Bytes{})}), Null().debug()},
      {A(), "400 expected [uid: bytes]"},
      {A({T("a1")}), "400 expected [uid: bytes]"},
      {M(), "400 args must be array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args ? c.args->debug() : "-");
    EXPECT_EQ(page_.call("profile.get", c.args).describe(), c.want);
  }
  // This row is found by its uid, but its field x holds "q", which is not hexadecimal, so
  // converting it fails. A single read reports that as a 500, where the list leaves a damaged row
  // out.
  testing::PageAnswer damaged = page_.call("profile.get", A({B(IdBytes(0xB0))}));
  EXPECT_EQ(damaged.code, 500);
  EXPECT_EQ(damaged.message.rfind("decode: ", 0), 0u) << damaged.message;
}

TEST_F(ProfilesTest, TheListLeavesDamagedRowsOut) {
  EXPECT_EQ(page_.call("profile.list", A()).describe(), A().debug());
  rows_.put("profile", IdBytes(1), M({{"name", T("Ann")}}));
  // Good rows are stored before and after this one, so the list is seen to go on past it.
  rows_.put_raw("profile", IdBytes(2), "not json");
  rows_.put("profile", IdBytes(3), M({{"name", T("Bob")}}));
  EXPECT_EQ(page_.call("profile.list", A()).describe(),
            A({M({{"hash", B(IdBytes(1))}, {"name", T("Ann")}}), M({{"hash", B(IdBytes(3))}, {"name", T("Bob")}})})
                .debug());
}

}  // namespace
}  // namespace backend
