// Writes the vault readers' seed inputs with the vault's own writers:
//   seeds_sorv-keyslots <corpus folder>
// Each file starts with the byte that picks its reader in vault_files_fuzz
// (vault_files/) or kek_text_fuzz (kek_text/: typed keys and recovery
// phrases in the forms people type them).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/hex.hpp"
#include "sorv-keyslots/app_credential.hpp"
#include "sorv-keyslots/kek.hpp"
#include "sorv-keyslots/keyslot_file.hpp"
#include "sorv-keyslots/sealed.hpp"

namespace fs = std::filesystem;

namespace {

// The reader byte goes in front of the content because the fuzz target takes it off again before
// parsing. Calling this repeatedly for one folder is fine, as create_directories accepts an
// existing one.
void put(const fs::path& dir, const std::string& name, uint8_t reader, const base::Bytes& bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.put(static_cast<char>(reader));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Counts up from the given byte and wraps past 255, so seeds come out the same on every run.
template <size_t N>
std::array<uint8_t, N> seq(uint8_t from) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(from + i);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path out = fs::path(argv[1]) / "vault_files";
  using keyslots::SlotKind;
  keyslots::KeySlotFile file;
  file.master_id = seq<16>(0x80);
  // Written before any slot is added, since the same object is filled further down.
  put(out, "keyslots-empty", 0, file.to_cbor().value());
  const SlotKind kinds[] = {SlotKind{SlotKind::Keystore{"Quorin", "keyslots/00"}},
                            SlotKind{SlotKind::Passphrase{keyslots::Argon2Params{65536, 3, 1}, seq<16>(1)}},
                            SlotKind{SlotKind::Recovery{seq<16>(2)}}, SlotKind{SlotKind::File{"/k"}},
                            SlotKind{SlotKind::External{seq<16>(3)}}};
  uint32_t id = 1;
  // Ids run from 1 to 5 in the order of kinds. The wrapped key is just 48 filler bytes: the seed
  // has to parse, not unlock anything.
  for (const auto& k : kinds) file.slots.push_back(keyslots::Slot{id++, k, seq<24>(0), base::Bytes(48, 1)});
  put(out, "keyslots-every-kind", 0, file.to_cbor().value());

  uint8_t k[32];
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  const base::SecretBytes<32> master(k);
  const uint8_t app[] = {'Q', 'u', 'o', 'r', 'i', 'n'};
  const base::Bytes seed(32, 7);
  // Sealed for real under master key 00 to 1f. The same bytes are used twice, inside the
  // credential file for reader 1 and alone for reader 2.
  const base::Bytes sealed = keyslots::seal(master, keyslots::kPurposeAppCredential, app, seed);
  keyslots::CredentialFile cred;
  cred.pubkey = base::Bytes(32, 9);
  cred.sealed_seed = sealed;
  put(out, "credential", 1, keyslots::AppCredential::encode_file(cred));
  put(out, "sealed", 2, sealed);

  const fs::path typed = fs::path(argv[1]) / "kek_text";
  auto text = [](const std::string& s) { return base::Bytes(s.begin(), s.end()); };
  const auto key = seq<32>(0x10);
  put(typed, "hex-key", 0, text(base::to_hex(base::ByteView(key.data(), key.size()))));
  // Two spaces in front and a newline behind; the upper-casing loop leaves white space as it is.
  std::string upper = "  " + base::to_hex(base::ByteView(key.data(), key.size())) + "\n";
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put(typed, "hex-key-upper-padded", 0, text(upper));
  const auto raw = seq<16>(0x40);
  const kek::Entropy entropy(raw.data());
  const auto words = kek::recovery_words(entropy);
  std::string plain, shouted, short_forms;
  for (size_t i = 0; i < words.size(); ++i) {
    plain += (i ? " " : "") + words[i];
    std::string w = words[i];
    for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Words 0, 3, 6 and 9 follow a newline and two spaces, the others a tab, so the separators are
    // mixed.
    shouted += (i % 3 ? "\t" : "\n  ") + w;
    // Drops the last letter but keeps at least four: seven letters become six, five become four.
    // For a three-letter word substr stops at its end, so it stays whole.
    short_forms += (i ? " " : "") + words[i].substr(0, std::max<size_t>(4, words[i].size() - 1));
  }
  put(typed, "phrase", 1, text(plain));
  put(typed, "phrase-upper-spaced", 1, text(shouted));
  put(typed, "phrase-short-forms", 1, text(short_forms));
  // The last word swapped for the first: a checksum that does not match.
  put(typed, "phrase-bad-checksum", 1, text(plain.substr(0, plain.rfind(' ') + 1) + words[0]));
  return 0;
}
