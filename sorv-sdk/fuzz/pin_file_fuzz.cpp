// The core pin file on arbitrary bytes: its record read, and the sealed key
// it holds opened by a fixed vault as load_core_pin opens it. A record that
// is read is written again by the writer and reads back to the same sealed
// bytes; what opens is a key of 32 bytes only in the seeds' case, and a
// sealed text that does not open is refused, never taken.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "backup_key_vault.hpp"
#include "pin_file.hpp"
#include "sorv-keyslots/sealed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto vault = backup_fuzz::fixed_vault();
  auto sealed = secrets::decode_pin_file(base::ByteView(data, size));
  if (!sealed.ok()) return 0;
  auto again = secrets::decode_pin_file(secrets::encode_pin_file(sealed.value()));
  if (!again.ok() || again.value() != sealed.value()) {
    std::fprintf(stderr, "a pin record does not read back as it was written\n");
    std::abort();
  }
  const std::string& app = vault->app_name();
  auto opened = keyslots::open_sealed(vault->master_key(), keyslots::kPurposeCorePin,
                                      base::ByteView(reinterpret_cast<const uint8_t*>(app.data()), app.size()),
                                      sealed.value());
  if (opened && sealed.value().size() < 40) {
    std::fprintf(stderr, "a sealed blob shorter than its nonce and tag opened\n");
    std::abort();
  }
  return 0;
}
