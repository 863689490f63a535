// Writes the seed inputs of the sdk's fuzz targets with the app's own frame
// writer:
//   seeds_sorv-sdk <corpus folder>
// frame_reader: streams of frames as the core sends them: login answers,
// responses, errors, ends and signals, and a frame with a byte past its
// item. backup_key: sealed key files. login: a script byte (see
// login_fuzz.cpp) and the frames the scripted core sends after its answer.
// pin_file: core pin records as store_core_pin writes them for the fuzz
// vault (a pinned key, a sealed text of another length, one sealed for
// another purpose). vault_folder: vault folders as the secrets layer
// leaves them (see vault_folder.hpp): a new vault opened through the
// keyring, then with a recovery slot and a pinned core, the words that
// open it and words that do not.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "backup_key_vault.hpp"
#include "pin_file.hpp"
#include "sorv-keyslots/sealed.hpp"
#include "sorv-sdk/app_frame.hpp"
#include "vault_folder.hpp"
#include "sorv-sdk/rpc_frame.hpp"

namespace fs = std::filesystem;
using cbor::CborValue;

namespace {

void put(const fs::path& dir, const std::string& name, const std::vector<CborValue>& frames,
         std::optional<uint8_t> script = std::nullopt) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  if (script) out.put(static_cast<char>(*script));
  for (const auto& f : frames) {
    auto bytes = sdk::encode_app_frame(f);
    if (bytes.ok()) out.write(reinterpret_cast<const char*>(bytes.value().data()), static_cast<std::streamsize>(bytes.value().size()));
  }
}

}  // namespace

namespace {

// The folder's files and the keyring's entries as one input.
base::Bytes folder_input(const vault_fuzz::VaultFolder& folder, const std::optional<std::string>& phrase) {
  base::Bytes input;
  auto file = [&](vault_fuzz::Record kind, std::string_view name) {
    std::ifstream in(folder.dir() / name, std::ios::binary);
    if (!in) return;
    const base::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    vault_fuzz::append_record(input, kind, bytes);
  };
  file(vault_fuzz::KeySlots, keyslots::kKeySlotsFileName);
  file(vault_fuzz::Credential, keyslots::kCredentialFileName);
  file(vault_fuzz::CorePin, secrets::kCorePinFileName);
  for (const auto& [name, stored] : folder.keyring()->entries())
    if (stored.secret) vault_fuzz::append_record(input, vault_fuzz::KeyringEntry, vault_fuzz::keyring_record(name, *stored.secret));
  if (phrase)
    vault_fuzz::append_record(input, vault_fuzz::RecoveryPhrase,
                              base::ByteView(reinterpret_cast<const uint8_t*>(phrase->data()), phrase->size()));
  return input;
}

std::string words_of(const kek::Entropy& entropy) {
  std::string text;
  for (const auto& w : kek::recovery_words(entropy)) text += (text.empty() ? "" : " ") + w;
  return text;
}

int write_vault_folders(const fs::path& out) {
  fs::create_directories(out);
  auto put = [&](const std::string& name, const base::Bytes& bytes) {
    std::ofstream(out / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  vault_fuzz::VaultFolder folder("quorin-seeds-vault-folder");
  folder.clear();
  auto vault = secrets::open_app_secrets(folder.dir(), std::string(vault_fuzz::kAppName));
  if (!vault.ok()) {
    std::fprintf(stderr, "vault: %s\n", vault.error().text.c_str());
    return 1;
  }
  put("new", {});
  put("keyring", folder_input(folder, std::nullopt));
  base::Bytes e(16, 0x5a), other(16, 0x11);
  const kek::Entropy entropy(e.data()), wrong(other.data());
  base::Id32 core{};
  core.fill(0x3c);
  if (!secrets::add_recovery_slot(**vault, entropy).ok() || !secrets::store_core_pin(**vault, core).ok()) {
    std::fprintf(stderr, "vault: cannot add the recovery slot or the pin\n");
    return 1;
  }
  put("recovery-pinned", folder_input(folder, words_of(entropy)));
  put("other-words", folder_input(folder, words_of(wrong)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path out = fs::path(argv[1]) / "frame_reader";
  auto map = [](std::vector<std::pair<std::string, CborValue>> pairs) { return CborValue::map(cbor::cbor_map_from_pairs(std::move(pairs))); };
  put(out, "hello", {map({{"type", CborValue::text("hello")}, {"nonce", CborValue::bytes(base::Bytes(32, 1))},
                          {"pubkey", CborValue::bytes(base::Bytes(32, 2))}, {"protocols", cbor::cbor_text_array({"app-v1"})}}),
                     map({{"status", CborValue::text("approved")}, {"permissions", cbor::cbor_text_array({"admin"})}})});
  put(out, "responses", {sdk::rpc_response_frame("data", 7, CborValue::map()), sdk::rpc_fin_frame(7),
                         sdk::rpc_error_frame(8, 63, "rpc-server request memory full"), sdk::rpc_end_frame(9)});
  put(out, "request", {sdk::rpc_request_frame("signals", CborValue::map(), 4294967301ull),
                       sdk::rpc_request_frame("identity.list", CborValue::array({CborValue::integer(-1), CborValue::floating(0.5)}), 1)});
  // A signal whose length counts one byte past its item: the reader refuses it.
  {
    auto bytes = sdk::encode_app_frame(map({{"type", CborValue::text("signal")}, {"signal", CborValue::text("ready")}})).value();
    bytes.push_back(0x00);
    const size_t length = bytes.size() - sdk::kAppFrameHeaderSize;
    bytes[4] = static_cast<uint8_t>(length);
    fs::create_directories(out);
    std::ofstream file(out / "trailing-byte", std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  const fs::path login = fs::path(argv[1]) / "login";
  auto id = [](uint8_t fill) { return CborValue::bytes(base::Bytes(32, fill)); };
  auto peer = [&](bool online) {
    return map({{"luid", id(1)}, {"ruid", id(2)}, {"rhid", id(3)}, {"rsid", id(4)}, {"protocol", CborValue::text("chat")},
                {"online", CborValue::boolean(online)}});
  };
  const CborValue ready = map({{"type", CborValue::text("signal")}, {"signal", CborValue::text("ready")}});
  // Signed "approved" and "ready", then what a running link carries.
  put(login, "running", {map({{"type", CborValue::text("peer")}, {"peer", peer(true)}}),
                         map({{"type", CborValue::text("frame")}, {"peer", peer(true)}, {"data", CborValue::bytes(base::Bytes{1, 2})}}),
                         map({{"type", CborValue::text("writable")}, {"peer", peer(true)}}),
                         map({{"type", CborValue::text("peer")}, {"peer", peer(false)}}),
                         sdk::rpc_response_frame("data", 1, CborValue::map())},
      0x02 | (3 << 2));
  // Signed "pending", then the admin's decision and "ready".
  put(login, "pending-approved", {map({{"auth", map({{"status", CborValue::text("approved")}})}}), ready}, 0x02);
  put(login, "pending-denied", {map({{"auth", map({{"status", CborValue::text("denied")}, {"reason", CborValue::text("no")}})}})},
      0x02);
  put(login, "approved-ready", {ready}, 0x02 | (1 << 2));
  put(login, "denied", {}, 0x02 | (2 << 2));
  // The core's hello and an answer whose signature cannot verify.
  put(login, "unsigned",
      {map({{"hello", map({{"pubkey", id(5)}, {"nonce", id(6)}})}}),
       map({{"auth", map({{"status", CborValue::text("approved")}, {"sig", CborValue::bytes(base::Bytes(64, 7))}})}}), ready},
      0x01);
  // Decoders of answers: one CBOR value after the script byte.
  auto value = [&](const std::string& name, const CborValue& v) {
    fs::create_directories(login);
    std::ofstream out(login / name, std::ios::binary);
    out.put(static_cast<char>(0x80));
    auto bytes = cbor::encode_to_vec(v);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  value("decode-peer", peer(true));
  value("decode-host", map({{"hid", id(8)}, {"name", CborValue::text("host")}}));
  value("decode-identities",
        CborValue::array({map({{"uid", id(9)}, {"name", CborValue::text("me")}, {"privkey", CborValue::boolean(true)},
                               {"hosts", CborValue::array({map({{"hostId", id(3)}, {"transports", cbor::cbor_text_array({"sorv://127.0.0.1:4000"})}})})},
                               {"signers", CborValue::array({map({{"signerId", id(10)}, {"name", CborValue::text("laptop")}})})}})}));

  // backup_key: the stored backup key as the finishing step seals it for
  // the fuzz target's vault, and sealed texts that are not a key.
  {
    const fs::path dir = fs::path(argv[1]) / "backup_key";
    fs::create_directories(dir);
    const auto vault = backup_fuzz::fixed_vault();
    auto sealed_file = [&](const std::string& name, const std::string& text) {
      const std::string& app = vault->app_name();
      auto bytes = keyslots::seal(vault->master_key(), keyslots::kPurposeBackupKey,
                                  base::ByteView(reinterpret_cast<const uint8_t*>(app.data()), app.size()),
                                  base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      std::ofstream out(dir / name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    sealed_file("key", "19831ec948c79618e531908df1c3d544436261bf9ecfa92fd6a893d9d3d52bf0");
    sealed_file("short-text", "19831ec9");
    sealed_file("not-hex", std::string(64, 'z'));
  }
  {
    const fs::path dir = fs::path(argv[1]) / "pin_file";
    fs::create_directories(dir);
    const auto vault = backup_fuzz::fixed_vault();
    const std::string& app = vault->app_name();
    const base::ByteView ad(reinterpret_cast<const uint8_t*>(app.data()), app.size());
    auto pin_file = [&](const std::string& name, std::string_view purpose, const base::Bytes& key) {
      auto bytes = secrets::encode_pin_file(keyslots::seal(vault->master_key(), purpose, ad, key));
      std::ofstream out(dir / name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    pin_file("pinned", keyslots::kPurposeCorePin, base::Bytes(32, 0x3c));
    pin_file("short-key", keyslots::kPurposeCorePin, base::Bytes(16, 0x3c));
    pin_file("other-purpose", keyslots::kPurposeBackupKey, base::Bytes(32, 0x3c));
  }
  return write_vault_folders(fs::path(argv[1]) / "vault_folder");
}
