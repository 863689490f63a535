/*
 * Runs the app's side of the login on a connected socket and returns once the core has signalled
 * ready. Each side sends a public key and a nonce, then signs a digest over both pairs, which ties
 * a signature to this one exchange. app_handshake keeps the order: preamble, hello, auth, then a
 * loop over the core's answers until ready, a denial or an error. With a vault credential the
 * core's key must also match the one pinned at the first login.
 */
#include "sorv-sdk/app_login.hpp"

#include <sodium.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "sorv-sdk/app_frame.hpp"
#include "base/ed25519_sodium.hpp"
#include "base/hex.hpp"
#include "sorv-sdk/secrets.hpp"

namespace sdk {

using cbor::CborValue;

namespace handshake {

base::Sha256Digest transcript_digest(std::string_view context, const base::Id32& core_nonce,
                                     const base::Id32& app_nonce, const base::Id32& core_key,
                                     const base::Id32& app_key, std::string_view app_name) {
  // Both ends must hash the same fields in this order. The four middle ones are 32 bytes each and
  // the name comes last, so no lengths are hashed. The context separates the app's signature from
  // the core's.
  base::Sha256 h;
  h.update(base::ByteView(reinterpret_cast<const uint8_t*>(context.data()), context.size()));
  h.update(core_nonce);
  h.update(app_nonce);
  h.update(core_key);
  h.update(app_key);
  h.update(base::ByteView(reinterpret_cast<const uint8_t*>(app_name.data()), app_name.size()));
  return h.finish();
}

bool is_ready_signal(const CborValue& frame) {
  const CborValue* type = cbor::cbor_map_get_text(frame, "type");
  const CborValue* signal = cbor::cbor_map_get_text(frame, "signal");
  return type && signal && type->as_text() && *type->as_text() == "signal" && signal->as_text() &&
         *signal->as_text() == "ready";
}

// Eight hex digits for messages: a key starting 01 02 03 04 gives 01020304. Too short to identify
// a key, so comparisons use the full 32 bytes.
std::string short_fingerprint(base::ByteView key) { return base::to_hex(key.first(std::min<size_t>(4, key.size()))); }

}  // namespace handshake

namespace {

// What the login needs of the resolved credential.
struct LoginKey {
  // Both pointers are borrowed from the Credential, which must outlive this struct.
  const keyslots::AppCredential* credential = nullptr;
  const keyslots::AppSecrets* vault = nullptr;  // set: the pin applies
};

// Gives nullopt for a credential that is unset or holds a null pointer, so callers may dereference
// `credential` without a check.
std::optional<LoginKey> login_key(const Credential& c) {
  if (const auto* vault = std::get_if<std::shared_ptr<keyslots::AppSecrets>>(&c); vault && *vault) {
    return LoginKey{&(*vault)->credential(), vault->get()};
  }
  if (const auto* cred = std::get_if<std::shared_ptr<const keyslots::AppCredential>>(&c); cred && *cred) {
    return LoginKey{cred->get(), nullptr};
  }
  return std::nullopt;
}

void report(const ConnectOptions& options, HandshakeStatus status) {
  if (options.on_status && *options.on_status) (*options.on_status)(status);
}

CborValue text_key_map(std::vector<std::pair<const char*, CborValue>> entries) {
  CborValue::Map m;
  for (auto& [k, v] : entries) m.emplace_back(CborValue::text(k), std::move(v));
  return CborValue::map(std::move(m));
}

// Libsodium refuses encodings that are off the curve, non-canonical or of
// small order; all of them are no usable host key.
bool valid_public_key(const base::Id32& key) {
  // A local static runs sodium_init once even when threads race. If that fails, every key counts
  // as invalid.
  static const bool ready = sodium_init() >= 0;
  return ready && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

// The pin check of a vault login; the vault's errors become AppCredential.
ClientStatus check_core_pin(const keyslots::AppSecrets& vault, const base::Id32& core_key,
                            const ConnectOptions& options) {
  auto pinned = secrets::load_core_pin(vault);
  // An unreadable pin fails the login. Treating it as absent would accept whatever key the core
  // now shows.
  if (!pinned) return ClientError::app_credential(pinned.error().text());
  if (!pinned->has_value()) {
    // No pin yet, so this key becomes the one that later logins are compared with. If it cannot be
    // stored the login fails, rather than going on unpinned.
    auto stored = secrets::store_core_pin(vault, core_key);
    if (!stored) return ClientError::app_credential(stored.error().text());
    return {};
  }
  if (base::equal_ct(**pinned, core_key)) return {};
  report(options, HandshakeStatus{HandshakeStatus::Kind::CoreKeyChanged, {}, {}});
  return ClientError::host_key_changed(handshake::short_fingerprint(**pinned), handshake::short_fingerprint(core_key));
}

}  // namespace

ClientStatus app_handshake(int socket, std::string_view app_name, const ConnectOptions& options) {
  auto key = login_key(options.credential);
  if (!key) return ClientError::app_credential("no credential (connect options not resolved)");
  const keyslots::AppCredential& credential = *key->credential;
  const base::Id32 app_key = credential.public_key();
  const base::Id32 app_id = base::sha256(app_key);
  base::Id32 app_nonce;
  // A fresh nonce for each login means a core signature recorded from an earlier one does not
  // verify here.
  base::random_fill(app_nonce.data(), app_nonce.size());

  if (auto r = write_preamble(socket); !r) return r;
  CborValue hello = text_key_map({{"hello", text_key_map({{"pubkey", CborValue::bytes(app_key)},
                                                          {"nonce", CborValue::bytes(app_nonce)},
                                                          {"name", CborValue::text(std::string(app_name))}})}});
  if (auto r = write_frame(socket, hello); !r) return r;

  auto core_hello = read_frame(socket);
  if (!core_hello) return std::move(core_hello.error());
  const CborValue* hello_body = cbor::cbor_map_get_text(*core_hello, "hello");
  if (hello_body == nullptr) return ClientError::handshake("expected the core's hello");
  auto core_key = frame_bytes32(*hello_body, "pubkey");
  if (!core_key) return ClientError::handshake(core_key.error().text);
  auto core_nonce = frame_bytes32(*hello_body, "nonce");
  if (!core_nonce) return ClientError::handshake(core_nonce.error().text);

  // The core has not yet proved that it holds this key, but the digest includes it, so the app's
  // signature is of no use towards a core with a different key.
  const auto app_digest =
      handshake::transcript_digest(handshake::kAppContext, *core_nonce, app_nonce, *core_key, app_key, app_name);
  const base::Ed25519Signature app_sig = credential.sign(app_digest);
  CborValue auth = text_key_map({{"auth", text_key_map({{"sig", CborValue::bytes(app_sig)}})},
                                 {"protocols", cbor::cbor_text_array(options.protocols)},
                                 {"permissions", text_key_map({{"admin", CborValue::boolean(options.admin)}})}});
  if (auto r = write_frame(socket, auth); !r) return r;

  bool authenticated = false;
  bool pending_seen = false;
  for (;;) {
    auto frame = read_frame(socket);
    if (!frame) return std::move(frame.error());

    if (handshake::is_ready_signal(*frame)) {
      // Accepting ready here would skip the signature and pin checks, which run on the first auth
      // answer.
      if (!authenticated) return ClientError::handshake("ready before the core authenticated");
      return write_frame(socket, text_key_map({{"ready", CborValue::boolean(true)}}));
    }
    const CborValue* answer = cbor::cbor_map_get_text(*frame, "auth");
    if (answer == nullptr) continue;  // anything else is not the login's business

    if (!authenticated) {
      // Only the first answer is signed; an admin's later decision is not.
      auto sig = frame_sig64(*answer);
      if (!sig) return ClientError::handshake(sig.error().text);
      const auto core_digest = handshake::transcript_digest(handshake::kCoreContext, *core_nonce, app_nonce,
                                                            *core_key, app_key, app_name);
      // Tested before the signature, because with a small-order key a signature can verify
      // although nobody holds a matching private key.
      if (!valid_public_key(*core_key)) {
        return ClientError::handshake("the core's host key is not a valid Ed25519 key");
      }
      if (!base::ed25519_verify(*core_key, core_digest, *sig)) {
        return ClientError::handshake("the core's signature does not verify");
      }
      // Follows the signature check, so a key is pinned only after the core has proved that it
      // holds it. A bare credential has no vault and therefore no pin.
      if (key->vault != nullptr) {
        if (auto pin = check_core_pin(*key->vault, *core_key, options); !pin) return pin;
      }
    }

    const CborValue* status_value = cbor::cbor_map_get_text(*answer, "status");
    const std::string* status = status_value ? status_value->as_text() : nullptr;
    if (status == nullptr) return ClientError::handshake("status missing");
    if (*status == "pending") {
      pending_seen = true;
      report(options, HandshakeStatus{HandshakeStatus::Kind::Pending, app_id, {}});
      authenticated = true;
    } else if (*status == "approved") {
      // Approval is reported only after a pending answer; an app approved at once gets no status
      // call. The loop goes on, since the login ends with the ready signal.
      if (pending_seen) report(options, HandshakeStatus{HandshakeStatus::Kind::Approved, app_id, {}});
      authenticated = true;
    } else if (*status == "denied") {
      const CborValue* reason_value = cbor::cbor_map_get_text(*answer, "reason");
      std::string reason = reason_value && reason_value->as_text() ? *reason_value->as_text() : "denied";
      report(options, HandshakeStatus{HandshakeStatus::Kind::Denied, app_id, reason});
      // The reason becomes the error's text, which the reconnect loop compares to tell a passing
      // refusal from a final one.
      return ClientError::refused(std::move(reason));
    } else {
      return ClientError::handshake("unknown status `" + *status + "`");
    }
  }
}

}  // namespace sdk
