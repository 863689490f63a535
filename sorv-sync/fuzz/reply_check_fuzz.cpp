// The runner's test of a peer frame on the core link's reader thread
// (looks_like_reply), on arbitrary bytes: it must never read past the
// frame, and a frame it takes for a reply that decodes to a map must have
// "ack", "err", "sig" or "fin" as its first key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/cbor.hpp"
#include "reply_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // Its own copy: the check must stay within the frame it is given.
  const base::Bytes frame(data, data + size);
  if (!sorv_sync::runner::looks_like_reply(frame)) return 0;
  cbor::DecodeOptions options;
  options.max_depth = 256;
  auto decoded = cbor::decode(frame, options);
  if (!decoded.ok() || !decoded->is_map() || decoded->as_map()->empty()) return 0;
  const std::string* key = decoded->as_map()->front().first.as_text();
  if (!key || (*key != "ack" && *key != "err" && *key != "sig" && *key != "fin")) std::abort();
  return 0;
}
