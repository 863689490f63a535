// The test relay's reader of what a connection opens with (control hello,
// peer hello, join, anything else), given the input a prefix at a time, as
// reads arrive: once a prefix is refused or complete, every longer one must
// say the same, and a complete opening must have its fixed length.
#include <cstdlib>

#include "sorv-testing/test_relay.hpp"

using sorv_test::RelayOpening;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RelayOpening settled = RelayOpening::need_more;
  size_t settled_len = 0;
  for (size_t n = 0; n <= size; n++) {
    size_t len = 0;
    RelayOpening r = sorv_test::read_relay_opening(data, n, &len);
    if (settled != RelayOpening::need_more) {
      if (r != settled || len != settled_len) abort();
      continue;
    }
    if (r == RelayOpening::need_more) continue;
    if (r != RelayOpening::bad && len != n) abort();
    settled = r;
    settled_len = len;
  }
  return 0;
}
