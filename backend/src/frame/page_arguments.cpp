/*
 * Builds the argument shapes that page methods share. For paging, paging_shape wraps paging(),
 * whose callback hands each options entry to paging_entry.
 */
#include "frame/page_arguments.hpp"

namespace frame {

page::Shape<> no_arguments_shape() { return page::shape(page::Wording::none()); }

page::Shape<page::Bytes> uid_shape() { return page::shape(page::Wording::shaped(kExpectedUid), page::Bytes{}); }

page::Shape<page::Bytes, page::Bytes> bytes_pair_shape() {
  return page::shape(page::Wording::shaped(kExpectedBytesPair), page::Bytes{}, page::Bytes{});
}

bool paging_entry(std::string_view key, const CborValue& value, Paging& p, uint64_t default_limit) {
  if (key == "limit") {
    if (auto n = page::option_count(value, default_limit)) p.limit = *n;
    // True even when the value was passed over: the key is recognised, so a caller with options of
    // its own need not try it.
    return true;
  }
  if (key == "skip") {
    if (auto n = page::option_count(value, 0)) p.skip = *n;
    return true;
  }
  return false;
}

page::Shape<page::Options<Paging>> paging_shape() { return page::shape(page::Wording::none(), paging()); }

page::Options<Paging> paging(uint64_t default_limit) {
  page::Options<Paging> options;
  options.defaults = Paging{0, default_limit};
  // The default is captured by value because the callback outlives this call; keys paging_entry
  // does not know are ignored.
  options.entry = [default_limit](std::string_view key, const CborValue& value, Paging& p) {
    paging_entry(key, value, p, default_limit);
  };
  return options;
}

}  // namespace frame
