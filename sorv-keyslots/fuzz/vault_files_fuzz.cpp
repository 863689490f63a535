// The vault's readers of files on disk: the key-slot file, the app
// credential file and a sealed secret. The first byte picks the reader. What
// a reader accepts must be written back by its writer into bytes the reader
// reads as the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sorv-keyslots/app_credential.hpp"
#include "sorv-keyslots/keyslot_file.hpp"
#include "sorv-keyslots/sealed.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const base::ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto file = keyslots::KeySlotFile::from_cbor(in);
      if (!file.ok()) return 0;
      auto bytes = file.value().to_cbor();
      if (!bytes.ok()) return 0;
      auto again = keyslots::KeySlotFile::from_cbor(bytes.value());
      if (!again.ok()) fail("a key-slot file written from a read one does not read");
      if (again.value().slots != file.value().slots || again.value().master_id != file.value().master_id ||
          again.value().version != file.value().version) {
        fail("a key-slot file changed on its way through the writer");
      }
      break;
    }
    case 1: {
      auto file = keyslots::AppCredential::decode_file(in);
      if (!file.ok()) return 0;
      auto again = keyslots::AppCredential::decode_file(keyslots::AppCredential::encode_file(file.value()));
      if (!again.ok()) fail("a credential file written from a read one does not read");
      if (again.value().pubkey != file.value().pubkey || again.value().sealed_seed != file.value().sealed_seed) {
        fail("a credential file changed on its way through the writer");
      }
      break;
    }
    default: {
      static const base::SecretBytes<32> master = [] {
        uint8_t k[32];
        for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
        return base::SecretBytes<32>(k);
      }();
      const uint8_t app[] = {'Q', 'u', 'o', 'r', 'i', 'n'};
      auto opened = keyslots::open_sealed(master, keyslots::kPurposeAppCredential, app, in);
      if (opened.ok() && opened.value().size() + keyslots::kSealOverhead != in.size()) {
        fail("a sealed secret opened to the wrong length");
      }
      break;
    }
  }
  return 0;
}
