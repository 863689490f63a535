// Desktop notifications: the notifier decides when a notification is shown,
// folded with earlier ones, suppressed, replaced or withdrawn, and what
// happens when the user opens one; the toast delivery numbers each toast,
// keeps the registry of those on screen and runs every call to the
// notification server on one worker thread.
//
// Notifications are keyed by a tag, a byte string naming the item they are
// about (a discussion's 32-byte hash for new messages). Per tag the notifier
// counts the notifications since the item was last read and remembers which
// toast is on screen; it knows which item the page shows and whether the
// main window has the focus. A notification for the item on screen while the
// window has the focus is dropped.
//
// Toasts: ids count from 1 in the process; the toast tag is the lowercase
// hex of the tag's first 8 bytes ("test-<id>" for an empty tag), so tags
// sharing their first 8 bytes share one toast and replace each other. The
// server's id of the toast shown under a toast tag is what the next toast of
// that tag replaces. Every step is one "[notify] " line on standard error;
// nothing is reported to callers.
//
// Thread safety: every operation may be called from any thread. The
// notifier's state lock, the registry's lock and the id counter's lock are
// never held together nor across a call to the sink, the window or a
// callback. The open callback and the delivery's callbacks run on the
// delivery's worker or on the caller's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "sorv-app-base/notification_sink.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "webshell/shell.hpp"

namespace notifications {

class Notifier;

inline constexpr const char* kTestBody = "Test notification";

// "[notify] " + text, one line on standard error.
void log_line(const std::string& text);
// The lowercase hex of the tag's first 4 bytes; "-" for an empty tag.
std::string tag8(const base::Bytes& tag);
// "&" "<" ">" and the double quote as entities, in that order; the
// apostrophe stays.
std::string escape_markup(const std::string& text);
// The lowercase hex of the tag's first 8 bytes; "test-<id>" for an empty tag.
std::string toast_tag(const base::Bytes& tag, uint32_t toast_id);

// The toast delivery: one per notifier.
class ToastDelivery {
 public:
  // `app_name` names the sender; its lower-case form is the toast group.
  ToastDelivery(std::string app_name, std::shared_ptr<Sink> sink);
  // Stops the worker after the jobs already queued.
  ~ToastDelivery();
  ToastDelivery(const ToastDelivery&) = delete;
  ToastDelivery& operator=(const ToastDelivery&) = delete;

  // Numbers the toast, records it and queues its show; `replaced` serves the
  // log only.
  void show_toast(const std::weak_ptr<Notifier>& notifier, const base::Bytes& tag, std::optional<uint32_t> replaced,
                      const std::string& title, const std::string& body);
  // Queues the withdrawal of a toast; one already opened, dismissed,
  // replaced or never shown is left alone without a word.
  void remove_toast(uint32_t toast_id);

  // Waits until every job queued so far has run (tests).
  void drain();
  // The number of toasts in the registry (tests).
  size_t registered() const;

 private:
  struct Record {
    uint32_t id = 0;
    std::string toast_tag;
    std::optional<uint32_t> server_id;
    base::Bytes tag;
    std::weak_ptr<Notifier> notifier;
  };
  using Job = std::function<void()>;

  void queue(Job job);
  void run_worker();
  void on_activated(uint32_t server_id);
  void on_closed(uint32_t server_id, std::optional<uint32_t> reason);
  std::optional<Record> take(uint32_t toast_id);
  std::optional<Record> take_by_server(uint32_t server_id);
  // Worker only.
  void show_job(uint32_t id, const std::string& tag, const std::string& title, const std::string& body);
  void remove_job(uint32_t id);
  void forget_server_id(const std::string& tag, uint32_t server_id);

  const std::string app_name_;
  const std::string group_;
  const std::shared_ptr<Sink> sink_;

  std::mutex id_lock_;
  uint32_t last_id_ = 0;

  mutable std::mutex registry_lock_;
  std::vector<Record> registry_;

  // The worker's queue.
  std::mutex queue_lock_;
  std::condition_variable queue_cv_;
  std::deque<Job> jobs_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::thread worker_;
  bool listening_ = false;

  // What the sink's event callbacks reach the delivery through.
  struct Gate {
    std::mutex lock;
    ToastDelivery* delivery = nullptr;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();

  // Worker only: the server id shown under each toast tag.
  std::unordered_map<std::string, uint32_t> shown_by_tag_;
};

// What the notifier keeps of the application's notification defaults; the
// delivery reads `app_name` only, the rest is kept for other platforms.
struct NotifierConfig {
  std::string app_name;
  std::string app_id;
  std::string icon;
  bool flag = false;
  std::string channel_id;
  std::string channel_name;
  std::string channel_description;
};

struct Notification {
  std::string title;
  std::string body;
  // The line appended when `count` notifications are folded into one.
  std::function<std::string(uint32_t count)> fold;
  int64_t time = 0;  // Unix milliseconds of the notified event
};

struct ShownEntry {
  std::optional<uint32_t> toast_id;  // the toast on screen, once the server took it
  uint32_t count = 0;                // notifications since the entry was made
  int64_t last_time = 0;             // the greatest notified time
};

// How the notifier brings the main window forward.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual void raise_main() = 0;
};

class Notifier {
 public:
  using OnOpen = std::function<void(const base::Bytes& tag)>;

  // The one notifier, with its weak self reference set.
  static std::shared_ptr<Notifier> create(NotifierConfig config, OnOpen on_open, std::shared_ptr<Sink> sink);

  const NotifierConfig& config() const { return config_; }
  const std::string& app_name() const { return config_.app_name; }

  void notify(const base::Bytes& tag, const Notification& n);
  // Withdraws the tag's toast unless a notification newer than `read_time`
  // arrived.
  void dismiss(const base::Bytes& tag, int64_t read_time);
  void set_viewing(std::optional<base::Bytes> tag);
  void set_focused(bool focused);
  void close(const base::Bytes& tag);
  // Brings the main window forward, then (for a tag that is not empty)
  // closes it and calls the open callback.
  void open(const base::Bytes& tag);
  // Opens the notification whose toast has this id; no match opens the
  // empty tag.
  void activate(uint32_t toast_id);
  // Shows a notification with an empty tag that never enters the table.
  void show_test(const std::string& title, const std::string& body);

  // Called by the delivery.
  void mark_shown(const base::Bytes& tag, uint32_t toast_id);
  void forget_dismissed(const base::Bytes& tag, uint32_t toast_id);

  // The shell's handle, through which the window "main" is found; the first
  // one stays.
  void set_app_handle(const webshell::AppHandle& app);
  // The same for any window host (tests); the first one stays.
  void set_window_host(std::shared_ptr<WindowHost> host);

  // The entry of a tag (tests).
  std::optional<ShownEntry> entry(const base::Bytes& tag) const;
  ToastDelivery& delivery() { return *delivery_; }

  Notifier(NotifierConfig config, OnOpen on_open, std::shared_ptr<Sink> sink);

 private:
  struct State {
    std::optional<base::Bytes> viewing;
    std::unordered_map<std::string, ShownEntry> shown;  // by the tag's bytes
    bool focused = false;
  };

  const NotifierConfig config_;
  const OnOpen on_open_;
  std::weak_ptr<Notifier> self_;
  std::unique_ptr<ToastDelivery> delivery_;

  mutable std::mutex lock_;
  State state_;

  std::mutex host_lock_;
  std::shared_ptr<WindowHost> host_;
};

// Registers `notify.viewing`, `notify.clicked` and `notify.test`, in this
// order; each answers at once and refuses nothing.
void register_methods(sdk::RpcServer& server, std::shared_ptr<Notifier> notifier);

// A focus change of the main window reaches the notifier; other events are
// ignored.
void on_window_event(Notifier& notifier, const webshell::WindowEvent& event);

}  // namespace notifications
