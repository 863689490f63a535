// The app's side of the login to the core, over an already connected socket.
//
//   app  -> core  preamble "S.*", then {hello: {pubkey, nonce, name}}
//   core -> app   {hello: {pubkey: host key, nonce}}
//   app  -> core  {auth: {sig}, protocols: [..], permissions: {admin}}
//   core -> app   {auth: {status, appId, sig?, reason?}}   (one or more)
//   core -> app   {type: "signal", signal: "ready"}
//   app  -> core  {ready: true}
//
// Each side signs SHA-256 of its context text ("sorv-app-auth-v1" for the
// app, "sorv-core-auth-v1" for the core), the core nonce, the app nonce, the
// core key, the app key and the app name. The app checks the core's
// signature strictly (canonical S, no small-order R or key) on the first
// auth answer; with the vault's credential it then checks the core's key
// against the pinned one, or pins it on first use.
//
// The login has no deadline: an app held in quarantine waits on its read
// until an admin decides or the link closes.
//
// Thread safety: app_handshake runs on the calling thread and owns the
// socket until it returns; the status callback is called on that thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sorv-keyslots/app_credential.hpp"
#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "sorv-sdk/client_error.hpp"
#include "base/crypto.hpp"
#include "sorv-keyslots/vault.hpp"

namespace sdk {

// The login's progress as the app sees it. `app_id` is the SHA-256 of the
// app's own public key.
struct HandshakeStatus {
  enum class Kind : uint8_t { Pending, Approved, Denied, CoreKeyChanged };
  Kind kind = Kind::Pending;
  base::Id32 app_id{};
  std::string reason;  // Denied
  bool operator==(const HandshakeStatus&) const = default;
};
using StatusCallback = std::shared_ptr<const std::function<void(const HandshakeStatus&)>>;

// The app's login credential: none (options not resolved yet), the opened
// vault (whose credential is used and which holds the pinned core key), or
// a stand-alone credential (no pin).
using Credential = std::variant<std::monostate, std::shared_ptr<keyslots::AppSecrets>,
                                std::shared_ptr<const keyslots::AppCredential>>;

struct ConnectOptions {
  Credential credential;
  std::vector<std::string> protocols;  // this app: {"quorin"}
  StatusCallback on_status;
  bool admin = false;

  bool resolved() const { return !std::holds_alternative<std::monostate>(credential); }
};

namespace handshake {

inline constexpr std::string_view kAppContext = "sorv-app-auth-v1";
inline constexpr std::string_view kCoreContext = "sorv-core-auth-v1";

base::Sha256Digest transcript_digest(std::string_view context, const base::Id32& core_nonce,
                                     const base::Id32& app_nonce, const base::Id32& core_key,
                                     const base::Id32& app_key, std::string_view app_name);
// {type: "signal", signal: "ready"}, other keys allowed.
bool is_ready_signal(const cbor::CborValue& frame);
// The first four bytes as eight lowercase hex digits.
std::string short_fingerprint(base::ByteView key);

}  // namespace handshake

// Runs the login to completion. Errors: AppCredential (no credential, pin
// unreadable or unwritable), Handshake (malformed or unverifiable answers),
// Refused (the core said "denied"), HostKeyChanged (the core's key differs
// from the pinned one; the pin stays), and the frame errors of the link.
ClientStatus app_handshake(int socket, std::string_view app_name, const ConnectOptions& options);

}  // namespace sdk
