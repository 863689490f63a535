// The app's vault folder from files on disk and entries of the keyring:
// the key-slot file, the app credential, the core pin and the key file
// read and opened through the SDK's secrets layer (vault_folder.hpp has the
// input's form), then the recovery words checked or added and the core pin
// loaded and stored again.
//
// Slow by nature, a few hundred inputs a second: each input is a folder of
// real files written, opened and rewritten through temporary siblings with
// fsync, and every keyring call runs on a thread of its own as it does
// against the user's keyring. The folder is in /dev/shm where there is one.

#include <cstddef>
#include <cstdint>

#include "vault_folder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > vault_fuzz::kMaxInput) return 0;
  static vault_fuzz::VaultFolder folder("fuzz-vault-folder");
  folder.run(base::ByteView(data, size));
  return 0;
}
