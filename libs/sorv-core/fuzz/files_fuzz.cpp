// The core's file loaders: sorv.conf, the identity, app and contact request
// databases, each given the input as its file. The first byte picks the
// file. A file the loader takes is saved again, and what was saved must
// load and save to the very same bytes in a fresh core.
#include "store/apps_db.h"
#include "store/config.h"
#include "fuzz_core.h"
#include "store/identity_db.h"
#include "store/requests_db.h"

namespace {

struct Loader {
  const char* file;
  void (*load)(sorv_core_ctx*);
  int (*save)(sorv_core_ctx*);
};

const Loader kLoaders[] = {
    {SORV_CONFIG_FILE, [](sorv_core_ctx* c) { sorv_config_load(c); }, sorv_config_save},
    {SORV_IDENTITY_DB_FILE, [](sorv_core_ctx* c) { sorv_identity_db_load(c); }, sorv_identity_db_save},
    {SORV_APPS_DB_FILE, sorv_apps_db_load, sorv_apps_db_save},
    {SORV_REQUESTS_DB_FILE, sorv_requests_load, sorv_requests_save},
};

// The file as the loader left it and then saved it; false when the core
// refused the file.
bool load_and_save(const Loader& l, const sorvfuzz::Bytes& in, sorvfuzz::Bytes* out) {
  sorvfuzz::FuzzCore f;
  f.files[l.file] = in;
  l.load(f.core);
  if (sorv_core_should_exit(f.core)) {
    // A refused file is left exactly as it was.
    if (f.files[l.file] != in) __builtin_trap();
    return false;
  }
  if (l.save(f.core) < 0) return false;
  *out = f.files[l.file];
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Loader& l = kLoaders[data[0] % (sizeof kLoaders / sizeof kLoaders[0])];
  sorvfuzz::Bytes first, second;
  if (!load_and_save(l, sorvfuzz::Bytes(data + 1, data + size), &first)) return 0;
  if (!load_and_save(l, first, &second) || first != second) __builtin_trap();
  return 0;
}
