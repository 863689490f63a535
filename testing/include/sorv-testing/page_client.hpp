// The page's RPC client over a running `quorin`'s shell, speaking what
// page.js and the page speak: the start URL's one-time token is exchanged
// for the cookie, one WebSocket is opened with it (and the page's origin),
// `rpc_init` opens a channel, and every call is an `rpc_send` of the CBOR
// request {op, args, id} whose answer ({ack|err, data}) comes back on that
// channel. A subscription to the page's `signals` is kept from the start.
//
// Everything runs on the calling thread: between calls nothing is read, so
// signals gather only while a call or wait_signal runs. Bytes travel as CBOR
// byte strings both ways.
//
// Thread safety: one thread uses an object at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/cbor.hpp"
#include "base/result.hpp"
#include "sorv-sdk/client_error.hpp"
#include "sorv-testing/deadlines.hpp"

namespace sorv_test {

class PageClient {
 public:
  // How the connection sends a call's head and body. `Batched` leaves the
  // system free to hold the body until the head is acknowledged, the timing
  // the end-to-end suites run under; `AtOnce` sends every write at once, as
  // a browser does, for round trips that are measured.
  enum class Sending { Batched, AtOnce };

  // Signs in with `start_url` (http://127.0.0.1:<port>/.shell/auth?token=…)
  // and opens the channel; at most `limit` for all of it.
  static base::Result<std::unique_ptr<PageClient>> open(const std::string& start_url,
                                                        std::chrono::milliseconds limit = scaled(std::chrono::seconds(15)),
                                                        Sending sending = Sending::Batched);
  ~PageClient();
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  // One page method with `args` (an array or a map, as the method reads
  // them): the answer's data, or the method's error as an Rpc error (its
  // code and message); a closed link or `limit` passing is an Io or
  // Timeout error.
  sdk::ClientResult<cbor::CborValue> call(const std::string& op, cbor::CborValue args = cbor::CborValue::array(),
                                     std::chrono::milliseconds limit = scaled(std::chrono::seconds(15)));
  // The same for several calls, all sent before the first answer is
  // awaited; the answers in the calls' order.
  std::vector<sdk::ClientResult<cbor::CborValue>> call_all(
      std::vector<std::pair<std::string, cbor::CborValue>> calls,
      std::chrono::milliseconds limit = scaled(std::chrono::seconds(15)));

  // A plain GET on the page's origin, made with the page's cookie on a
  // connection of its own. `complete` is false when the connection closed
  // before the body's end; no head at all, or `limit` passing, is an error.
  struct HttpAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    base::Bytes body;
    bool complete = false;
    // The first value of a header (name in lower case), or null.
    const std::string* header(const std::string& name) const;
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  base::Result<HttpAnswer> get(const std::string& target, const Headers& headers = {},
                               std::chrono::milliseconds limit = scaled(std::chrono::seconds(15)));
  // The same with the body handed to `piece` as it arrives instead of kept.
  base::Result<HttpAnswer> get(const std::string& target, const Headers& headers,
                               const std::function<void(base::ByteView)>& piece,
                               std::chrono::milliseconds limit = scaled(std::chrono::seconds(15)));

  // The page signals seen so far, each as its array [name, data…].
  const std::vector<cbor::CborValue>& signals() const;
  // Reads until a signal (counted from the first) satisfies `match` or
  // `limit` passes.
  bool wait_signal(const std::function<bool(const cbor::CborValue&)>& match,
                   std::chrono::milliseconds limit = scaled(std::chrono::seconds(15)));

 private:
  struct Impl;
  explicit PageClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorv_test
