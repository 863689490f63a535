/*
 * Keeps an app's Ed25519 credential on disk as a CBOR map holding a version, the public key and
 * the seed sealed under the master key. Loading reads that file, opens the sealed seed, derives
 * the key pair again and compares it with the stored public key; when there is no file, a new
 * credential is made and written first. Either way the credential ends up in a shared AppSecrets
 * together with the key slots and master key. Sealing and opening must use the same purpose and
 * app name, which ties a credential to the name it was created under.
 */
#include "sorv-keyslots/app_credential.hpp"

#include "base/cbor.hpp"
#include "sorv-keyslots/errors.hpp"
#include "sorv-keyslots/sealed.hpp"
#include "base/env.hpp"
#include "sorv-keyslots/vault.hpp"

namespace keyslots {
namespace {

using cbor::CborValue;

base::ByteView bytes_of(const std::string& s) { return base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace

AppCredential AppCredential::from_seed(const base::Ed25519Seed& seed) {
  AppCredential c;
  // The public key is computed from the seed rather than passed in, so the two fields of a
  // credential built here belong together.
  c.seed_ = seed;
  c.public_key_ = base::ed25519_public_from_seed(seed);
  return c;
}

base::Bytes AppCredential::encode_file(const CredentialFile& file) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("version"), CborValue::uinteger(file.version));
  m.emplace_back(CborValue::text("pubkey"), CborValue::bytes(file.pubkey));
  m.emplace_back(CborValue::text("sealed_seed"), CborValue::bytes(file.sealed_seed));
  return cbor::encode_to_vec(CborValue::map(std::move(m)));
}

SecretsResult<CredentialFile> AppCredential::decode_file(base::ByteView bytes) {
  size_t used = 0;
  auto decoded = cbor::decode_prefix(bytes, used, cbor::DecodeOptions{256, false});
  if (!decoded.ok()) return SecretsError::InvalidCredential(decoded.error().text);
  // Our writers end the file with its one item; anything after is damage.
  if (used != bytes.size()) return SecretsError::InvalidCredential(
        bytes.size() - used == 1 ? std::string("1 trailing byte after its end")
                                 : std::to_string(bytes.size() - used) + " trailing bytes after its end");
  const auto* m = decoded->as_map();
  if (!m) return SecretsError::InvalidCredential("expected a map, found " + decoded->debug());
  const CborValue *version = nullptr, *pubkey = nullptr, *sealed = nullptr;
  for (const auto& [k, v] : *m) {
    std::string key;
    // A byte-string key counts the same as a text key, so a file with `version` in both spellings
    // is refused as a duplicate.
    if (const auto* t = k.as_text()) key = *t;
    else if (const auto* b = k.as_bytes()) key.assign(b->begin(), b->end());
    else return SecretsError::InvalidCredential("expected a text key, found " + k.debug());
    const CborValue** slot =
        key == "version" ? &version : key == "pubkey" ? &pubkey : key == "sealed_seed" ? &sealed : nullptr;
    // Unknown fields are skipped, even repeated ones.
    if (!slot) continue;
    if (*slot) return SecretsError::InvalidCredential("duplicate field `" + key + "`");
    *slot = &v;
  }
  if (!version) return SecretsError::InvalidCredential("missing field `version`");
  if (!pubkey) return SecretsError::InvalidCredential("missing field `pubkey`");
  if (!sealed) return SecretsError::InvalidCredential("missing field `sealed_seed`");
  // The range is checked before the cast to uint32_t below: 4294967297 would otherwise wrap to 1
  // and pass as a supported version.
  auto u = version->as_u64();
  if (!version->is_integer() || !u || *u > 0xffffffffULL)
    return SecretsError::InvalidCredential("invalid value for `version`: expected u32, found " + version->debug());
  if (!pubkey->is_bytes())
    return SecretsError::InvalidCredential("invalid type for `pubkey`: expected bytes, found " + pubkey->debug());
  if (!sealed->is_bytes())
    return SecretsError::InvalidCredential("invalid type for `sealed_seed`: expected bytes, found " + sealed->debug());
  CredentialFile f;
  f.version = static_cast<uint32_t>(*u);
  f.pubkey = *pubkey->as_bytes();
  f.sealed_seed = *sealed->as_bytes();
  if (f.version != 1) return SecretsError::InvalidCredential("unsupported version " + std::to_string(f.version));
  return f;
}

SecretsResult<std::optional<CredentialFile>> AppCredential::read_file(const std::filesystem::path& dir) {
  auto path = dir / kCredentialFileName;
  base::Bytes bytes;
  if (std::error_code ec = base::read_file(path, bytes)) {
    // A missing file is a normal answer, an empty optional, which load takes as the cue to create
    // a credential. Other read failures stay errors, so an existing file that cannot be read is
    // not replaced by a new key.
    if (ec == std::errc::no_such_file_or_directory) return std::optional<CredentialFile>();
    return SecretsError::Io(path, ec);
  }
  QTRY(CredentialFile f, decode_file(bytes));
  return std::optional<CredentialFile>(std::move(f));
}

SecretsResult<AppCredential> AppCredential::create(const std::filesystem::path& dir, const MasterKey& master_key,
                                                   const std::string& app_name) {
  AppCredential c = from_seed(base::Ed25519Seed::random());
  CredentialFile f;
  f.pubkey.assign(c.public_key_.begin(), c.public_key_.end());
  f.sealed_seed = seal(master_key, kPurposeAppCredential, bytes_of(app_name), c.seed_.view());
  // The write comes before the return, so a failure reaches the caller as an error instead of a
  // credential whose seed was not stored.
  QTRY_VOID(write_atomic(dir / kCredentialFileName, encode_file(f)));
  return c;
}

SecretsResult<std::shared_ptr<AppSecrets>> AppCredential::load(std::filesystem::path dir, KeySlotFile key_slots,
                                                               MasterKey master_key, const std::string& app_name,
                                                               UnlockedVia unlocked_via) {
  QTRY(std::optional<CredentialFile> file, read_file(dir));
  std::optional<AppCredential> credential;
  if (file) {
    auto seed = open_sealed(master_key, kPurposeAppCredential, bytes_of(app_name), file->sealed_seed);
    if (!seed.ok()) {
      // WrongSecret becomes an error that names the file and the app, since a different app name
      // is a likely cause. Other key-slot errors are passed on wrapped but otherwise unchanged.
      if (seed.error().is(KeySlotErrorKind::WrongSecret))
        return SecretsError::CredentialAppMismatch(dir / kCredentialFileName, app_name);
      return SecretsError::KeySlot(std::move(seed).error());
    }
    // The seed constructor below gets a bare pointer without a length, so the size has to be
    // settled first.
    if (seed->size() != 32) return SecretsError::InvalidCredential("seed is not 32 bytes");
    AppCredential derived = from_seed(base::Ed25519Seed(seed->data()));
    // The length test must stay on the left of the `||`: std::equal walks the stored key and would
    // run past the derived 32 bytes if the stored one were longer.
    if (file->pubkey.size() != 32 || !std::equal(file->pubkey.begin(), file->pubkey.end(), derived.public_key_.begin()))
      return SecretsError::InvalidCredential("public key does not match sealed seed");
    credential = std::move(derived);
  } else {
    QTRY(AppCredential created, create(dir, master_key, app_name));
    credential = std::move(created);
  }
  return std::make_shared<AppSecrets>(std::move(dir), app_name, std::move(key_slots), std::move(master_key),
                                      std::move(*credential), unlocked_via);
}

}  // namespace keyslots

namespace app_credential {

base::Id32 public_key_digest(const keyslots::AppCredential& credential) {
  return base::sha256(credential.public_key());
}

base::Id32 public_key_digest(const keyslots::AppSecrets& vault) { return public_key_digest(vault.credential()); }

}  // namespace app_credential
