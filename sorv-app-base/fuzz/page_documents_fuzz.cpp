// The page's document, schema and developer methods called with fuzzed
// arguments through the page-method frame over a real store: documents
// added, read, edited with filters and update programs, saved, deleted,
// restored, purged and inspected (page_store.hpp has the input's form).
//
// Slow by nature, about 100 to 200 inputs a second: the frame runs every
// call as a task on the shared runtime, so each call crosses to a worker and
// back (the fuzzing thread waits on its answer), most calls are a SQLite
// transaction, and an input holds a run of up to a dozen calls. Building
// the store once per process, its database in /dev/shm, and bounding the
// input (page_store.hpp) is what keeps it there; the seeds are runs that
// reach a stored document, so even a short run fuzzes past the look-up.

#include <cstddef>
#include <cstdint>

#include "page_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > page_fuzz::kMaxInput) return 0;
  auto calls = cbor::decode(base::ByteView(data, size));
  if (!calls.ok()) return 0;
  static page_fuzz::PageStore page("fuzz-page-documents");
  page.run(calls.value());
  return 0;
}
