// The readers of the arguments that peers send with document.pull,
// document.discover and document.find, on arbitrary CBOR: nothing may crash
// or leak, a request is refused only with its fixed texts, and what is read
// keeps the forms the selections rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  using namespace sorv_sync::protocol;
  auto value = cbor::decode(base::ByteView(data, size));
  if (!value.ok()) return 0;

  auto pull = read_pull_args(*value);
  if (pull.ok()) {
    if (!value->is_array() || value->as_array()->empty()) std::abort();
  } else if (pull.error().code != 400 || (pull.error().message != "args must be array" &&
                                          pull.error().message != "expected [root: 32 bytes, since?, opts?]")) {
    std::abort();
  }

  DiscoverArgs discover = read_discover_args(*value);
  if (!value->is_array() && (discover.since != 0 || !discover.types.empty() || discover.limit)) std::abort();

  auto find = read_find_args(*value);
  if (!find.ok() && find.error().message != "args must be array" &&
      find.error().message != "expected [type: string, uid: bytes, since?]" &&
      find.error().message != "expected [type, uid: bytes, since?]") {
    std::abort();
  }

  // Whatever is read, an answer and its page are made the same way.
  std::vector<store::Envelope> envelopes(1);
  envelopes[0].received_at = static_cast<int64_t>(discover.since & 0x7fffffff);
  auto n = page_length(envelopes, discover.limit, kPageBudget);
  if (!n.ok() || *n > 1) std::abort();
  (void)envelopes_to_value(envelopes);
  return 0;
}
