// The stored backup key on arbitrary bytes, opened by a fixed vault: it
// either gives a key or one of its texts, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backup_key_vault.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto vault = backup_fuzz::fixed_vault();
  auto key = backup::open_backup_key(*vault, base::ByteView(data, size));
  if (key) return 0;
  const std::string& text = key.error();
  if (text != "stored backup key is malformed" && text.rfind("open backup key: ", 0) != 0) std::abort();
  return 0;
}
