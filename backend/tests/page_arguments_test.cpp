// The arguments the page methods share, read as a method reads them:
// through their shapes.
#include "frame/page_arguments.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "page_server.hpp"

namespace frame {
namespace {

using namespace sorv_test;
using base::Bytes;

// The argument readers as a method reads them, through their shapes.
base::Result<std::pair<Bytes, Bytes>> parse_bytes_pair(const CborValue& args) {
  auto read = bytes_pair_shape().read(args);
  if (!read.ok()) return std::move(read).error();
  return std::make_pair(std::get<0>(read.value()), std::get<1>(read.value()));
}
Paging page_args(const CborValue& args, uint64_t default_limit = kDefaultLimit) {
  auto read = page::shape(page::Wording::none(), paging(default_limit)).read(args);
  // An EXPECT, because an ASSERT cannot be used in a function that returns a value; after a
  // failure the caller gets a default Paging and the test goes on.
  EXPECT_TRUE(read.ok()) << "paging is never refused";
  return read.ok() ? std::get<0>(read.value()) : Paging{};
}

TEST(ArgumentsTest, BytesPairTakesTheFirstTwoByteStrings) {
  struct Case {
    CborValue args;
    const char* error;  // "" when accepted
  };
  // Positions are fixed and extra arguments are ignored: a third value does no harm, but a null in
  // front of a byte string is not skipped. A value that is not an array gets its own message, even
  // an empty map.
  const Case cases[] = {
      {A({B(H("01")), B(H("02"))}), ""},
      {A({B(H("01")), B(H("02")), I(3)}), ""},
      {A({B(H("01"))}), "expected [bytes, bytes]"},
      {A(), "expected [bytes, bytes]"},
      {A({B(H("01")), T("02")}), "expected [bytes, bytes]"},
      {A({Null(), B(H("02"))}), "expected [bytes, bytes]"},
      {M(), "args must be array"},
      {T("x"), "args must be array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.debug());
    auto r = parse_bytes_pair(c.args);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r.value().first, H("01"));
      EXPECT_EQ(r.value().second, H("02"));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
      EXPECT_EQ(r.error().code, 400);
    }
  }
  // Lengths are the callers' business.
  auto any = parse_bytes_pair(A({B(base::Bytes{}), B(base::Bytes(100, 7))}));
  ASSERT_TRUE(any.ok());
  EXPECT_TRUE(any.value().first.empty());
}

TEST(ArgumentsTest, PagingOptions) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    CborValue args;
    uint64_t skip, limit;
  };
  // Options are read from a map in the first position only, so [5, {"limit": 3}] keeps the default
  // of 50. Repeated keys are taken in order: limits 5 and 7 give 7, while skips 5 and -2 end at 0.
  // A limit of 0 is a real value and does not fall back to 50. Keys must be text in this exact
  // case, so "LIMIT" and the byte string 6c change nothing.
  const Case cases[] = {
      {A({M({{"limit", I(10)}})}), 0, 10},
      {A({M({{"limit", I(-1)}, {"skip", T("5")}})}), 0, 50},
      {A({M({{"limit", I(10)}, {"skip", I(5)}})}), 5, 10},
      {A({M({{"limit", F(2.5)}})}), 0, 50},
      {A({M({{"limit", I(5)}, {"limit", I(7)}})}), 0, 7},
      // A later non-integer is passed over; a later negative one resets.
      {A({M({{"limit", I(5)}, {"limit", T("7")}})}), 0, 5},
      {A({M({{"skip", I(5)}, {"skip", I(-2)}})}), 0, 50},
      {A({M({{"limit", I(0)}})}), 0, 0},
      {A({M({{"limit", U(kMax)}, {"skip", U(kMax)}})}), kMax, kMax},
      {A({M({{"limit", CborValue::negative(kMax)}})}), 0, 50},
      {A({M({{"LIMIT", I(3)}, {"other", I(1)}})}), 0, 50},
      {A({MK({{I(1), I(3)}, {B(H("6c")), I(2)}})}), 0, 50},
      {A({I(5), M({{"limit", I(3)}})}), 0, 50},
      {A(), 0, 50},
      {M({{"limit", I(3)}}), 0, 50},
      {Null(), 0, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.debug());
    Paging p = page_args(c.args);
    EXPECT_EQ(p.skip, c.skip);
    EXPECT_EQ(p.limit, c.limit);
  }
  // A negative limit resets to the default passed in, here 100, not to kDefaultLimit.
  EXPECT_EQ(page_args(A({M({{"limit", I(-4)}})}), 100).limit, 100u) << "the caller's default";
  // Paging lets through the full unsigned range, so sql_count caps it at the largest int64. A
  // plain cast would turn 2^63 into the lowest int64 and the all-ones value into -1.
  EXPECT_EQ(sql_count(uint64_t(1) << 63), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(sql_count(~uint64_t(0)), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(sql_count(42), 42);
}

}  // namespace
}  // namespace frame
