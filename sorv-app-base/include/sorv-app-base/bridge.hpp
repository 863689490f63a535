// The window bridge: how the page in a window reaches the page's RPC server.
//
// The page sends each request frame ({op, args, id} or {end: id}) encoded as
// CBOR with the desktop command `rpc_send`; every answer of the server (ack,
// err, sig, fin) travels back as one binary CBOR message on the byte channel
// the page registered with `rpc_init`. `rpc_send` itself never carries an
// answer: it returns as soon as the frame was handed to the server.
//
// A request keeps the channel it arrived with for all its answers: a
// `signals` subscription made before a page reload keeps feeding the old
// page's channel, while requests after the new `rpc_init` answer on the new
// one. Requests that arrive before any `rpc_init` are handled normally and
// their answers are dropped.
//
// Thread safety: every operation may be called from any thread. The
// registry's lock and the bridge's channel lock are each held only to look
// up or swap a reference, never together and never while a frame is handled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/result.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "webshell/shell.hpp"

namespace app_base {

using cbor::CborValue;

// A page's byte channel: sends one binary message, false when the page can
// no longer be reached.
using PageChannelFn = std::function<bool(base::ByteView message)>;
using PageChannel = std::shared_ptr<const PageChannelFn>;
// The shell's channel as a PageChannel.
PageChannel page_channel(webshell::Channel channel);

// The body of one `rpc_send` as the shell delivers it: raw bytes, or the
// JSON value the page passed (which must be an array of byte numbers).
using RpcBody = std::variant<base::Bytes, nlohmann::json>;

// Encodes one answer frame (map entries in their order, shortest heads) and
// sends it as one binary message. No channel: the frame is dropped and that
// is no failure. A failed send: "channel send: …".
base::Status webview_reply_sink(const PageChannel& channel, const CborValue& frame);

class Bridge {
 public:
  // Opens the window's session on `server`; it is never closed.
  explicit Bridge(sdk::RpcServer server);

  const sdk::RpcServer& server() const { return server_; }
  sdk::RpcServer& server() { return server_; }
  uint64_t session() const { return session_; }

  // Replaces the channel that answers of later requests go to.
  void set_channel(PageChannel channel);
  // Whether a page has given its channel yet.
  bool has_channel() const;

  // Takes the frame's bytes, decodes one CBOR item (at most 256 levels deep;
  // bytes after it are ignored) and hands it to the server in the window's
  // session, whatever its kind. Errors, with nothing handed to the server:
  // "rpc_send: body wasn't raw bytes or a JSON byte array: …" and
  // "decode cbor: …".
  base::Status send(const RpcBody& body);

 private:
  sdk::RpcServer server_;
  uint64_t session_;
  mutable std::mutex channel_lock_;  // "channel mutex"
  PageChannel channel_;
};

// Window label (compared byte for byte) to the window's bridge.
class BridgeRegistry {
 public:
  void set(std::string label, std::shared_ptr<Bridge> bridge);
  std::shared_ptr<Bridge> get(std::string_view label) const;
  std::vector<std::string> labels() const;

 private:
  mutable std::mutex lock_;  // "bridge registry"
  std::map<std::string, std::shared_ptr<Bridge>, std::less<>> bridges_;
};

// "no rpc bridge for window '<label>'"
std::string no_bridge_text(std::string_view label);

// The two desktop commands that carry a window's RPC traffic, over what the
// shell supplies. `rpc_init` gives the window's bridge the channel (or
// answers the shell's failure to hand one over); `rpc_send` hands the body
// to the window's bridge. A missing registry or window gives
// no_bridge_text.
base::Status rpc_init(const BridgeRegistry* registry, std::string_view window, base::Result<PageChannel> channel);
base::Status rpc_send(const BridgeRegistry* registry, std::string_view window, const RpcBody& body);

}  // namespace app_base
