// What desktop notifications are finally handed to: the session's
// notification server (org.freedesktop.Notifications on the session bus) in
// the program, a recording stand-in in tests. The toast delivery
// (notifications.hpp) owns its sink and calls it from its one worker thread
// only, one call at a time; the sink reports the server's events (a click,
// a close) through the callbacks given to `listen`, from any thread.
//
// Ids: the server numbers the notifications it shows (server ids, never 0);
// a Notify that names the id of one still shown replaces it in place.
//
// Thread safety: `notify`, `close` and `body_markup` are called from the
// delivery's worker only; `listen` once, before the first of them; the
// event callbacks may be called from any thread at any time after it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace notifications {

// One notification as the server gets it.
struct ToastRequest {
  std::string app_name;    // who the notification is from ("Quorin")
  std::string toast_tag;   // notifications under one tag replace each other
  std::string group;       // the lower-case app name
  uint32_t replaces_id = 0;  // the server id it replaces; 0 for none
  std::string title;       // the summary line, as plain text
  std::string body;        // already escaped when the server takes markup
};

struct SinkEvents {
  // The user clicked the notification with this server id (its default
  // action).
  std::function<void(uint32_t server_id)> activated;
  // The server closed it; `reason` is the server's number when it gave one
  // (2: the user dismissed it).
  std::function<void(uint32_t server_id, std::optional<uint32_t> reason)> closed;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void listen(SinkEvents events) = 0;
  // Shows the notification; the server's id, or the failure's text.
  virtual base::Result<uint32_t> notify(const ToastRequest& request) = 0;
  // Withdraws the notification with this server id.
  virtual base::Status close(uint32_t server_id) = 0;
  // Whether the server renders markup in bodies (so they need escaping).
  virtual bool body_markup() = 0;
};

// The freedesktop notification server on the bus at `address` (a D-Bus
// address such as the session bus's). The connection is made on first use,
// on the calling thread, and made again after a failed attempt.
std::shared_ptr<Sink> freedesktop_sink(std::string address);

}  // namespace notifications
