// The serving side of the sync methods on what peers ask: document.pull,
// document.find and document.discover with fuzzed arguments, for any
// viewer and local user, as request frames to a server the methods were
// registered on, over a store holding shared, group-shared, public,
// private, child and deleted documents (serve_store.hpp has the input's
// form), so the selection of what a peer may see and the cut to a page run
// on every request and each answer is checked against the store's other
// ways to the same selection.
//
// Slow by nature, about 70 inputs a second of CPU (1000 inputs took 12 s of
// user and 3 s of system time): an input holds up to eight requests, each
// answered from SQLite, where a stored document is JSON text parsed on
// every read, and a viewer's principals are made by reading every
// membership document and the whole trash (once per viewer and input, as
// a session keeps them). About a quarter of the time is the target's own;
// the rest is libFuzzer's and the sanitizers' work on a program this large.
// The store is built once per process, in /dev/shm where there is one.
#include <cstddef>
#include <cstdint>

#include "serve_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > serve_fuzz::kMaxInput) return 0;
  auto requests = cbor::decode(base::ByteView(data, size));
  if (!requests.ok()) return 0;
  static serve_fuzz::ServeStore store("fuzz-sync-serve");
  store.run(requests.value());
  return 0;
}
