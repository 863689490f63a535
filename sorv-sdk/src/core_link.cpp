#include "sorv-sdk/core_link.hpp"

#include <cstdio>
#include <thread>

#include "base/env.hpp"
#include "base/log.hpp"

namespace sdk {

namespace {

std::optional<Signal> as_signal(const CborValue& v) {
  const auto* a = v.as_array();
  if (!a || a->empty() || !(*a)[0].as_text()) return std::nullopt;
  Signal s{*(*a)[0].as_text(), {}};
  s.args.assign(a->begin() + 1, a->end());
  return s;
}

CborValue bytes(base::ByteView b) { return CborValue::bytes(b); }

}  // namespace

std::optional<Signal> next_signal(RpcStream& stream) {
  for (;;) {
    auto v = stream.next();
    if (!v) return std::nullopt;
    if (auto s = as_signal(*v)) return s;
  }
}

NextSignal next_signal_timeout(RpcStream& stream, std::chrono::steady_clock::duration timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left < std::chrono::steady_clock::duration::zero()) left = {};
    auto n = stream.next_timeout(left);
    if (n.status != RpcStream::Next::Status::Item) return {n.status, std::nullopt};
    if (n.item->kind == ReplyItem::Kind::Sig) {
      if (auto s = as_signal(n.item->data)) return {n.status, std::move(s)};
      continue;
    }
    // An ack or an error ends a subscription.
    if (n.item->kind == ReplyItem::Kind::Failed && n.item->error)
      base::log_line("[rpc] subscription id=" + std::to_string(stream.id()) +
                 " ended with error: " + n.item->error->display());
    return {RpcStream::Next::Status::Closed, std::nullopt};
  }
}

std::optional<RpcStream> subscribe_core_signals(const AppHandle& link, std::function<bool()> cancelled,
                                                std::chrono::milliseconds retry) {
  if (!link) return std::nullopt;
  for (;;) {
    {
      std::lock_guard lk(link->lock);
      if (!link->app) return std::nullopt;
      auto s = link->app->client().stream("signals", CborValue::array());
      if (s.ok()) return std::move(s).value();
    }
    base::Env& env = base::env();
    auto until = env.monotonic_now() + retry;
    while (env.monotonic_now() < until) {
      if (cancelled && cancelled()) return std::nullopt;
      env.sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                  until - env.monotonic_now()));
    }
    if (cancelled && cancelled()) return std::nullopt;
  }
}

base::Result<CborValue> call_core(const AppHandle& link, std::string_view method, CborValue args) {
  if (!link) return base::err("no kernel attached");
  std::lock_guard lk(link->lock);
  if (!link->app) return base::err("no kernel attached");
  auto r = link->app->client().one_shot(method, std::move(args));
  if (!r.ok()) return base::err(r.error().display(), r.error().kind == ClientError::Kind::Rpc ? r.error().code : 0);
  return std::move(r).value();
}

void peer_signals_loop(const std::string& peer_key, const RpcClient& client,
                       const std::function<void(const std::string&)>& pull) {
  auto stream = client.stream("signals", CborValue::array());
  if (!stream.ok()) return;
  peer_signals_loop(peer_key, std::move(stream).value(), pull);
}

void peer_signals_loop(const std::string& peer_key, RpcStream stream,
                       const std::function<void(const std::string&)>& pull) {
  while (auto item = stream.next()) {
    const auto* a = item->as_array();
    if (!a || a->empty()) continue;
    const auto* name = (*a)[0].as_text();
    if (name && *name == "document.changed") pull(peer_key);
  }
}

base::Expected<store::Signature, std::string> CoreSigner::sign(base::ByteView uid, const base::Id32& hash,
                                                               base::ByteView claim) {
  CborValue::Array args{bytes(uid), bytes(hash), bytes(claim)};
  auto answer = call_core(link_, "identity.sign", CborValue::array(std::move(args)));
  if (!answer.ok()) return std::string("identity.sign: ") + answer.error().text;
  const auto* m = answer->as_map();
  if (!m) return std::string("identity.sign returned non-map: ") + answer->debug();
  std::optional<base::Bytes> got_uid, signer_id, sign;
  for (const auto& [k, v] : *m) {
    const auto* key = k.as_text();
    const auto* b = v.as_bytes();
    if (!key || !b) continue;
    if (*key == "uid") got_uid = *b;
    else if (*key == "signerId") signer_id = *b;
    else if (*key == "sign") sign = *b;
  }
  if (!sign) return std::string("identity.sign: missing `sign`");
  // A signature made for another identity than the one asked for would be
  // stored as if the asked identity had given it.
  if (got_uid && !std::equal(got_uid->begin(), got_uid->end(), uid.begin(), uid.end()))
    return std::string("identity.sign: signed for another identity than asked");
  store::Signature s;
  s.uid = base::Bytes(uid.begin(), uid.end());
  s.algo = "ed25519";
  s.sign = std::move(*sign);
  s.signer_id = std::move(signer_id);
  s.claim = base::Bytes(claim.begin(), claim.end());
  return s;
}

store::VerifyOutcome CoreVerifier::verify(const base::Id32& hash, const store::Signature& signature,
                                          base::ByteView claim, base::ByteView data) {
  const bool genesis =
      signature.uid.size() == 32 && std::equal(signature.uid.begin(), signature.uid.end(), hash.begin());
  base::Result<CborValue> answer = base::err("");
  std::string method = genesis ? "identity.verifyGenesis" : "identity.verify";
  if (genesis) {
    answer = call_core(link_, method,
                         CborValue::array({bytes(data), bytes(signature.sign), bytes(claim)}));
  } else {
    answer = call_core(link_, method,
                         CborValue::array({bytes(signature.uid), bytes(hash), bytes(signature.sign),
                                           signature.signer_id ? bytes(*signature.signer_id) : CborValue::null(),
                                           bytes(claim)}));
  }
  if (!answer.ok()) {
    base::log_line("[sorv-verifier] verify failed: " + method + ": " + answer.error().text);
    return store::VerifyOutcome::Invalid;
  }
  const auto* b = answer->as_bool();
  if (b && *b) return store::VerifyOutcome::Valid;
  if (!genesis && answer->is_null()) return store::VerifyOutcome::UnknownSigner;
  return store::VerifyOutcome::Invalid;
}

}  // namespace sdk
