/*
 * Carries RPC frames between a window's page and an sdk::RpcServer. rpc_init and rpc_send look up
 * the window's Bridge in a BridgeRegistry: the first installs the page's reply channel, the second
 * turns the body into bytes, decodes one CBOR frame and hands it to the server with a sink that
 * writes replies to that channel. A frame sent before rpc_init is still handled, but its replies
 * are dropped. Separate mutexes guard the channel and the registry map, and neither is held while
 * the server handles a frame.
 */
#include "sorv-app-base/bridge.hpp"

namespace app_base {

namespace {

std::string json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::binary: return "binary data";
    default: return "the number " + v.dump();
  }
}

// The frame's bytes, or what is wrong with the first value that is not a byte.
base::Result<base::Bytes> body_bytes(const RpcBody& body) {
  if (const auto* raw = std::get_if<base::Bytes>(&body)) return *raw;
  const auto& json = std::get<nlohmann::json>(body);
  if (!json.is_array()) return base::err("expected an array of bytes, got " + json_kind(json));
  base::Bytes out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const auto& e = json[i];
    // Integers only as written: 1.0 parses as a float and is refused.
    if (e.is_number_unsigned() && e.get<uint64_t>() <= 255) {
      out.push_back(static_cast<uint8_t>(e.get<uint64_t>()));
      continue;
    }
    // A parsed non-negative integer is stored as unsigned, but one built in code from a signed int
    // stays signed, so both forms are accepted. is_number_integer() is also true for unsigned
    // values, hence the extra test. The body [1, 300] fails below with "element 1 is the number
    // 300, not a byte (0 to 255)".
    if (e.is_number_integer() && !e.is_number_unsigned() && e.get<int64_t>() >= 0 && e.get<int64_t>() <= 255) {
      out.push_back(static_cast<uint8_t>(e.get<int64_t>()));
      continue;
    }
    return base::err("element " + std::to_string(i) + " is " + json_kind(e) + ", not a byte (0 to 255)");
  }
  return out;
}

}  // namespace

PageChannel page_channel(webshell::Channel channel) {
  return std::make_shared<const PageChannelFn>(
      [channel = std::move(channel)](base::ByteView message) { return channel.send(message); });
}

base::Status webview_reply_sink(const PageChannel& channel, const CborValue& frame) {
  base::Bytes bytes = cbor::encode_to_vec(frame);
  // Having no channel is not an error: the frame is dropped and success is reported.
  if (!channel) return {};
  if (!(*channel)(bytes)) return base::err("channel send: the page's connection is closed");
  return {};
}

// The session is opened on the member, since the parameter has been moved from by then; server_
// must stay declared before session_.
Bridge::Bridge(sdk::RpcServer server) : server_(std::move(server)), session_(server_.open_session()) {}

void Bridge::set_channel(PageChannel channel) {
  // Locals are destroyed in reverse order, so declaring this after the guard would release the old
  // channel under channel_lock_.
  PageChannel old;  // released outside the lock
  std::lock_guard lk(channel_lock_);
  old = std::exchange(channel_, std::move(channel));
}

bool Bridge::has_channel() const {
  std::lock_guard lk(channel_lock_);
  return channel_ != nullptr;
}

base::Status Bridge::send(const RpcBody& body) {
  auto bytes = body_bytes(body);
  if (!bytes) return base::err("rpc_send: body wasn't raw bytes or a JSON byte array: " + bytes.error().text);
  auto frame = cbor::decode(bytes.value());
  if (!frame) return base::err("decode cbor: " + frame.error().text);
  // Copied under the lock and used without it, so replies to this frame keep going to this channel
  // even if set_channel swaps in another one meanwhile.
  PageChannel channel;
  {
    std::lock_guard lk(channel_lock_);
    channel = channel_;
  }
  auto sink = sdk::make_reply_sink(
      [channel = std::move(channel)](const CborValue& f) { return webview_reply_sink(channel, f); });
  server_.handle(frame.value(), sink, nullptr, session_);
  return {};
}

void BridgeRegistry::set(std::string label, std::shared_ptr<Bridge> bridge) {
  std::shared_ptr<Bridge> old;
  std::lock_guard lk(lock_);
  auto& slot = bridges_[std::move(label)];
  old = std::exchange(slot, std::move(bridge));
}

// The returned pointer shares ownership, so a caller can finish with a bridge that set() has just
// replaced.
std::shared_ptr<Bridge> BridgeRegistry::get(std::string_view label) const {
  std::lock_guard lk(lock_);
  auto it = bridges_.find(label);
  return it == bridges_.end() ? nullptr : it->second;
}

std::vector<std::string> BridgeRegistry::labels() const {
  std::lock_guard lk(lock_);
  std::vector<std::string> out;
  for (const auto& [label, bridge] : bridges_) out.push_back(label);
  return out;
}

std::string no_bridge_text(std::string_view label) {
  return "no rpc bridge for window '" + std::string(label) + "'";
}

namespace {

std::shared_ptr<Bridge> bridge_of(const BridgeRegistry* registry, std::string_view window) {
  return registry ? registry->get(window) : nullptr;
}

}  // namespace

base::Status rpc_init(const BridgeRegistry* registry, std::string_view window, base::Result<PageChannel> channel) {
  // A bad channel is reported before the window is looked up, and leaves the bridge's current
  // channel in place.
  if (!channel) return std::move(channel.error());
  auto bridge = bridge_of(registry, window);
  if (!bridge) return base::err(no_bridge_text(window));
  bridge->set_channel(std::move(channel).value());
  return {};
}

base::Status rpc_send(const BridgeRegistry* registry, std::string_view window, const RpcBody& body) {
  auto bridge = bridge_of(registry, window);
  if (!bridge) return base::err(no_bridge_text(window));
  return bridge->send(body);
}

}  // namespace app_base
