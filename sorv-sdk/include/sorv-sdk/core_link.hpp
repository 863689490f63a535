// What the app asks of the core over its link, besides the link itself:
// signal subscriptions, raw calls by method name, and the document store's
// signing and verification, which the core does because the app holds no
// identity keys.
//
// Every user goes through the AppHandle's lock ("app mutex"): a subscription
// holds it while its request is written, a call for the whole call (up to
// 15 seconds), so core calls are serialised.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorv-sdk/app.hpp"
#include "document-store/store.hpp"

namespace sdk {

struct Signal {
  std::string name;
  CborValue::Array args;
};

// The next signal of a `signals` stream: values that are not an array
// starting with a text are skipped. None once the stream has ended.
std::optional<Signal> next_signal(RpcStream& stream);
// Like next_signal, waiting at most `timeout`: Item, TimedOut or Closed.
struct NextSignal {
  RpcStream::Next::Status status = RpcStream::Next::Status::Closed;
  std::optional<Signal> signal;
};
NextSignal next_signal_timeout(RpcStream& stream, std::chrono::steady_clock::duration timeout);

// Subscribes to the core's signals. None when there is no core link; a failed
// request is retried every `retry` until it succeeds or `cancelled` answers
// true (then none too).
std::optional<RpcStream> subscribe_core_signals(const AppHandle& link, std::function<bool()> cancelled,
                                                std::chrono::milliseconds retry = std::chrono::seconds(1));

// One core call by method name under the app mutex. Errors: "no kernel
// attached", or the client error's display text.
base::Result<CborValue> call_core(const AppHandle& link, std::string_view method, CborValue args);

// Body of a peer link's signals watcher: subscribes to the peer's
// `signals` and calls `pull(peer_key)` for every ["document.changed", ...]
// the peer announces, until the subscription ends. A failed subscription
// ends the watcher silently.
void peer_signals_loop(const std::string& peer_key, const RpcClient& client,
                       const std::function<void(const std::string&)>& pull);
// The same over a subscription already opened, so that a caller who fails
// the client's calls right after can be sure the watcher hears of it.
void peer_signals_loop(const std::string& peer_key, RpcStream stream,
                       const std::function<void(const std::string&)>& pull);

// The store's signer: the core signs with identity.sign.
class CoreSigner : public store::Signer {
 public:
  explicit CoreSigner(AppHandle link) : link_(std::move(link)) {}
  base::Expected<store::Signature, std::string> sign(base::ByteView uid, const base::Id32& hash,
                                                     base::ByteView claim) override;

 private:
  AppHandle link_;
};

// The store's verifier: identity.verifyGenesis for a signature whose uid is
// the record's hash (an identity's genesis), identity.verify otherwise.
// Every failure is Invalid after "[sorv-verifier] verify failed: …" on
// standard error; a null answer means the core could not decide.
class CoreVerifier : public store::Verifier {
 public:
  explicit CoreVerifier(AppHandle link) : link_(std::move(link)) {}
  store::VerifyOutcome verify(const base::Id32& hash, const store::Signature& signature, base::ByteView claim,
                              base::ByteView data) override;

 private:
  AppHandle link_;
};

}  // namespace sdk
