// App: the app's authenticated link to the core.
//
// App::connect logs the app in over a connected local socket, builds the RPC
// client over it and starts one reader thread. The reader is the only reader
// of the socket: replies go to the client, the core's unsolicited "peer",
// "frame" and "writable" messages become AppEvent values on `events()`.
// When the link breaks the reader fails the open calls, reports the loss and
// every peer it had reported online as offline, and, when it knows where the
// core listens, connects again with back-off (1, 2, 4, 5, 5, ... seconds) and
// logs in again. A refusal or a changed core key ends reconnecting with one
// line on standard error; a core that still holds the previous link ("this
// app is already connected") is simply tried again later.
//
// Thread safety: the client may be used from any thread. The identity cache
// and the typed calls are used under the caller's lock of the App (the
// "app mutex", AppSlot below). Destroying the App waits for the reader.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sorv-sdk/app_frame.hpp"
#include "sorv-sdk/app_login.hpp"
#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/channel.hpp"
#include "sorv-sdk/client_error.hpp"
#include "sorv-sdk/rpc.hpp"

namespace sdk {

// The core's peer record.
struct Peer {
  base::Bytes luid, ruid, rhid, rsid;
  std::string protocol;
  bool online = false;

  // Tags are skipped; luid/ruid/rhid/rsid bytes and protocol text required;
  // online optional (false); unknown keys skipped; duplicates refused.
  static ClientResult<Peer> from_value(const CborValue& value);
  bool operator==(const Peer&) const = default;
};
// "{luid}>{ruid}@{rhid}/{rsid}/{protocol}", ids in lowercase hex.
std::string peer_key(const Peer& peer);

struct AppEvent {
  enum class Kind : uint8_t { PeerOnline, PeerOffline, Frame, Disconnected, Reconnected, Writable };
  Kind kind = Kind::Disconnected;
  Peer peer;               // PeerOnline, PeerOffline, Frame
  base::Bytes data;        // Frame
  base::Bytes luid, ruid, rhid;  // Writable
};

// Where to reconnect after a loss. Absent on the embedded-core path.
struct ReconnectInfo {
  ConnectOptions options;  // resolved
  std::string socket_path;
  std::string app_name;
};

// The waits between reconnect attempts: first `initial`, doubled each time
// up to `max`; `closed` is checked every `step` during a wait.
struct Backoff {
  std::chrono::milliseconds initial{1000};
  std::chrono::milliseconds max{5000};
  std::chrono::milliseconds step{100};
};

// The decoded answer of host.get.
struct HostInfo {
  base::Bytes hid;
  std::optional<std::string> name;
};

struct IdentityHost {
  base::Bytes host_id;
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::vector<std::string> transports;
  int64_t last_seen = 0;
  bool is_public = true;
};

struct SignerInfo {
  base::Bytes signer_id;
  std::optional<std::string> name;
  std::optional<std::string> fingerprint;
};

struct IdentityInfo {
  base::Bytes uid;
  std::optional<std::string> name;
  bool privkey = false;
  std::vector<IdentityHost> hosts;
  std::vector<SignerInfo> signers;
  bool join_mode = false;
  std::optional<std::string> join_code;
  std::optional<uint64_t> join_expires;
};

// Decoders of the core's records; the error is the decoder's message.
base::Result<HostInfo> decode_host_info(const CborValue& value);
base::Result<std::vector<IdentityInfo>> decode_identity_list(const CborValue& value);

// A new local stream socket connected to `path`.
ClientResult<UniqueFd> connect_local(const std::string& path);

class App {
 public:
  // Logs in over `socket` (closed on failure) and starts the reader.
  static ClientResult<std::unique_ptr<App>> connect(UniqueFd socket, std::string app_name, ConnectOptions options,
                                                    std::optional<ReconnectInfo> reconnect, Backoff backoff = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  base::Receiver<AppEvent>& events() { return events_; }
  // Called on the reader thread after each event was queued, so a consumer
  // can wait for events without polling. Replaces an earlier hook.
  void set_event_hook(std::function<void()> hook);
  // Offered every peer frame on the reader thread before it is queued as an
  // event; a filter that answers true has taken the frame, which then never
  // reaches `events()`. Replaces an earlier filter; empty removes it.
  using FrameFilter = std::function<bool(const Peer& peer, const base::Bytes& data)>;
  void set_frame_filter(FrameFilter filter);
  const RpcClient& client() const { return client_; }
  const base::Id32& app_id() const { return app_id_; }
  // How many times the core has reported `peer` online to this app, its
  // repeated notices included. A repeat is no event (the reader reports a
  // peer online once until it goes offline), but the core repeats a peer's
  // notice when the peer becomes reachable, as when the admin lets the app
  // reach its contacts: a caller whose send the core refused for want of a
  // link learns from a higher count that the link may be up. The reader
  // runs the event hook after a repeat. Any thread.
  uint64_t online_notices(const Peer& peer) const;

  ClientResult<HostInfo> host_get();
  ClientResult<std::vector<IdentityInfo>> identity_list();
  // Replaces the cache as a whole; on failure the cache keeps what it held.
  ClientStatus load_identity_cache();
  // The cache as the last load left it (none before the first load); keys
  // are the raw uid bytes.
  const std::optional<std::unordered_map<std::string, IdentityInfo>>& identity_cache() const {
    return identity_cache_;
  }
  // Fills the cache on first use; a miss does not reload.
  ClientResult<const IdentityInfo*> cached_identity(base::ByteView uid);

  struct Shared;

 private:
  App() = default;

  base::Receiver<AppEvent> events_;
  RpcClient client_{FrameWriter{}};
  std::shared_ptr<Shared> shared_;
  std::thread reader_;
  std::optional<std::unordered_map<std::string, IdentityInfo>> identity_cache_;
  base::Id32 app_id_{};
};

// The "app mutex": one lock around the App that every user of the core link
// (subscriptions, core calls, signing) takes. `app` is null when the process
// runs without a core.
struct AppSlot {
  std::mutex lock;
  std::unique_ptr<App> app;
};
using AppHandle = std::shared_ptr<AppSlot>;

}  // namespace sdk
