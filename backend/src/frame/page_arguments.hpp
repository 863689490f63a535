// The arguments the page methods share: none, a user's id (or a hash)
// alone, a pair of byte strings, and the paging options of the lists, each
// as the shape a method declares, with the statement parameters paging
// becomes.
//
// Errors are values: argument errors carry code 400 and the texts the page
// sees.
//
// Thread safety: pure functions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/cbor.hpp"
#include "sorv-app-base/page_method.hpp"

namespace frame {

using cbor::CborValue;

// No arguments: whatever the call carries is dropped.
page::Shape<> no_arguments_shape();

inline constexpr const char* kExpectedUid = "expected [uid: bytes]";

// One byte string (a user's id, or the hash a method reads by); 400 "args
// must be array" or 400 "expected [uid: bytes]".
page::Shape<page::Bytes> uid_shape();

inline constexpr const char* kExpectedBytesPair = "expected [bytes, bytes]";

// Two byte strings of any length; 400 "args must be array" or 400
// "expected [bytes, bytes]". Later elements are the method's own.
page::Shape<page::Bytes, page::Bytes> bytes_pair_shape();

inline constexpr uint64_t kDefaultLimit = 50;
struct Paging {
  uint64_t skip = 0;
  uint64_t limit = kDefaultLimit;
};

// Reads `limit` or `skip` of an options entry into `p`: an integer from 0
// to 2^64-1 is taken, another integer sets the default, a non-integer is
// passed over. False for any other key.
bool paging_entry(std::string_view key, const CborValue& value, Paging& p, uint64_t default_limit = kDefaultLimit);

// An options map of `limit` and `skip` alone, entry by entry in map order (a
// later entry of the same key wins, through paging_entry). Any other shape
// gives the defaults; never refused.
page::Options<Paging> paging(uint64_t default_limit = kDefaultLimit);
// [options?] of a method that takes its paging alone.
page::Shape<page::Options<Paging>> paging_shape();

// A limit or skip as the statement's parameter. Values of 2^63 and more are
// held at the largest the engine takes: cast as they are they would arrive
// negative, which the engine reads as "skip nothing", so a skip past every row
// would answer the first page.
inline int64_t sql_count(uint64_t n) { return static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)); }

}  // namespace frame
