// The web-view shell on Linux: the page runs in Chromium and reaches the
// program over 127.0.0.1 only.
//
// One App serves the embedded page (an AssetTable), carries the page's
// desktop commands and byte channels over one WebSocket per page, hands the
// media routes (/file/..., /image/..., /video/...) to a scheme handler, and
// keeps the program's shared objects (one per type, the first kept).
//
// Start-up order inside App::run: bind 127.0.0.1:<port> (a taken port is
// one line and exit status 1), run the set-up callback once, then serve;
// write the start URL to `shell-url` (0600) in the state folder, then either
// run `chromium --app=file://<launch page>` (0600, moving on to the start URL) and end with
// it, or, with QUORIN_SHELL_OPEN=none or no display, name that file and serve until SIGINT or SIGTERM.
//
// Access: the start URL carries a one-time 128-bit token, exchanged at
// /.shell/auth for a 128-bit session cookie by a page moving on to "/". Every request needs a Host of
// 127.0.0.1:<port> or localhost:<port> (else 421) and the cookie (else 403);
// a WebSocket upgrade and every non-GET also need the matching Origin (else
// 403). Neither secret is ever logged.
//
// Threads: App::run's thread is the event loop. The set-up callback, the
// invoke handler, the scheme handler and window-event listeners are called
// on it and must not block it for long. Reply, Channel, SchemeResponder,
// AppHandle and Window may be used from any thread.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "webshell/assets.hpp"
#include "webshell/dialogs.hpp"

namespace webshell {

namespace detail {
class Core;
class Link;
struct WindowState;
}  // namespace detail

// Messages and outgoing queues larger than this close the page's connection.
inline constexpr size_t kMaxMessageBytes = size_t{64} << 20;
inline constexpr uint16_t kDefaultPort = 9123;

using Header = std::pair<std::string, std::string>;  // name in lower case

// ---- windows ---------------------------------------------------------------

struct WindowEvent {
  enum class Kind { focused, blurred, close_requested };
  Kind kind;
};

// A page window by label. "main" exists from the start (the start URL's
// page); a page opened with ?window=<label> adds that label.
class Window {
 public:
  const std::string& label() const;
  // Adds a listener, called on the event loop for every event of the window.
  void on_event(std::function<void(const WindowEvent&)> listener) const;
  // Asks every page of the window to take the focus ("focus-requested").
  void request_focus() const;
  // A browser window's frame belongs to the browser: always refused.
  base::Status set_decorations(bool on) const;

  explicit Window(std::shared_ptr<detail::WindowState> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<detail::WindowState> s_;
};

// ---- the application handle --------------------------------------------

// Cheap to copy; every member may be called from any thread.
class AppHandle {
 public:
  // Adds a shared object unless one of its type is already kept; the first
  // stays and the new one is released. True when this one was kept.
  template <typename T>
  bool manage(std::shared_ptr<T> object) const {
    return manage_any(std::type_index(typeid(T)), std::any(std::move(object)));
  }
  // The kept object of type T, or null.
  template <typename T>
  std::shared_ptr<T> state() const {
    std::any a = state_any(std::type_index(typeid(T)));
    if (!a.has_value()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(a);
  }

  std::optional<Window> get_window(std::string_view label) const;
  DialogProvider& dialogs() const;
  // The folder of the program's own files: $XDG_DATA_HOME (else
  // ~/.local/share) joined with the identifier, unless the options name one.
  std::filesystem::path state_dir() const;
  // Ends the event loop; App::run returns `status`.
  void exit(int status) const;
  // Shows the page to the user with a one-time start URL (a new one once the
  // last was used): a running browser of the shell's brings its window to
  // the front; otherwise one is started (Open::chromium, on_request, with a
  // display), or the URL goes to the start URL's file (Open::none, or no
  // display). Each time one line says so, "webshell: opened…"; the line
  // that says where the start URL's file is ("webshell: serving the page;
  // its address is in …") comes once, at the start. Does nothing while the
  // shell does not serve.
  void open_window() const;

  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::Core> c) : c_(std::move(c)) {}

 private:
  bool manage_any(std::type_index type, std::any object) const;
  std::any state_any(std::type_index type) const;
  std::shared_ptr<detail::Core> c_;
};

// ---- commands --------------------------------------------------------------

// A byte channel the page created and passed as a command argument.
// Messages arrive at the page in the order they were sent, from any thread.
class Channel {
 public:
  uint32_t id() const { return id_; }
  // False when the page's connection is gone (or was closed because the
  // message made its outgoing queue exceed kMaxMessageBytes).
  bool send(base::ByteView message) const;

  Channel(std::shared_ptr<detail::Link> link, uint32_t id) : link_(std::move(link)), id_(id) {}

 private:
  std::shared_ptr<detail::Link> link_;
  uint32_t id_;
};

// The answer path of one invocation: answered exactly once, from any thread.
// A Reply destroyed unanswered answers the failure "command dropped".
class Reply {
 public:
  Reply() = default;
  Reply(std::shared_ptr<detail::Link> link, uint64_t id) : link_(std::move(link)), id_(id) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void ok(nlohmann::json value);
  void fail(std::string text);
  bool answered() const { return !link_; }

 private:
  std::shared_ptr<detail::Link> link_;
  uint64_t id_ = 0;
};

struct Invocation {
  std::string command;
  nlohmann::json args;              // an object; null when a body was sent
  std::optional<base::Bytes> body;  // the raw body, when one was sent
  std::vector<Header> headers;      // the body's headers
  std::string window;               // the calling window's label
  Reply reply;
  AppHandle app;

  // The value of a header (name compared without case), or null.
  const std::string* header(std::string_view name) const;
  // The channel passed as args[name].
  base::Result<Channel> channel(std::string_view name) const;

  std::shared_ptr<detail::Link> link;  // the calling page's connection
};

// Returns true when it claimed the call (and then answers it exactly once,
// now or later through the moved-out reply); an unclaimed call is answered
// "unknown command: " + name.
using InvokeHandler = std::function<bool(Invocation&)>;

// ---- the media scheme ------------------------------------------------------

struct SchemeRequest {
  std::string method;
  std::string uri;                  // "http://" + host + path and query
  std::vector<Header> headers;
  const std::string* header(std::string_view name) const;
};

// A body made piece by piece, for answers too large to hold at once.
// `read` fills the front of `into` and answers how many bytes it wrote, 0
// once the body has ended; an error ends the answer by closing the
// connection, so the page never takes a cut body for a whole one. It is
// called on the thread that handed the response over (or, when that was the
// event loop, on a thread of the shell's own), one call at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual base::Result<size_t> read(std::span<uint8_t> into) = 0;
};

struct SchemeResponse {
  int status = 200;
  std::vector<Header> headers;
  base::Bytes body;
  // When set, the body comes from here and `body` is not sent. With a
  // length it goes out with that Content-Length, and a source that ends
  // before it, or would pass it, closes the connection; without one it is
  // sent chunked.
  std::shared_ptr<BodySource> stream = nullptr;
  std::optional<uint64_t> length = std::nullopt;
};

// Called once, from any thread. Destroyed uncalled, it answers 500. A
// streamed response is pulled through a small bounded buffer: respond()
// returns once the body is sent or the connection has gone, so the thread
// that calls it does the source's work (blocking reads belong on a
// blocking pool, not on the event loop).
class SchemeResponder {
 public:
  SchemeResponder() = default;
  explicit SchemeResponder(std::function<void(SchemeResponse)> deliver)
      : deliver_(std::move(deliver)) {}
  SchemeResponder(SchemeResponder&& o) noexcept : deliver_(std::move(o.deliver_)) {
    o.deliver_ = nullptr;
  }
  SchemeResponder& operator=(SchemeResponder&& o) noexcept;
  SchemeResponder(const SchemeResponder&) = delete;
  SchemeResponder& operator=(const SchemeResponder&) = delete;
  ~SchemeResponder();

  void respond(SchemeResponse response);

 private:
  std::function<void(SchemeResponse)> deliver_;
};

using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// ---- building and running --------------------------------------------------

// The generated application context the shell is built from.
struct Context {
  std::string product_name;   // window title
  std::string identifier;     // names the state folder
  const AssetTable* assets = nullptr;
};

struct ShellOptions {
  // chromium: a browser window at the start, and the program ends with it;
  // none: no browser, the start URL only in its file; on_request: no
  // browser until AppHandle::open_window, and none of them ends the program
  // (the start URL's file is named at the start, as with none).
  enum class Open { chromium, none, on_request };
  // What one program's shell is called by: the variables its port and its
  // opening are read from (the port-taken line names the first), the file
  // in the state folder that holds the start URL, and the session cookie.
  // Cookies do not tell ports apart, so two programs on 127.0.0.1 need two
  // cookie names.
  struct Names {
    std::string port_variable = "QUORIN_SHELL_PORT";
    std::string open_variable = "QUORIN_SHELL_OPEN";
    std::string url_file = "shell-url";
    std::string cookie = "quorin_shell";
  };
  uint16_t port = kDefaultPort;           // 0: any free port
  Open open = Open::chromium;
  Names names;
  std::optional<std::filesystem::path> state_dir;  // overrides the default
  std::string browser = "chromium";
  // Called on the event loop once the shell serves, with the bound port.
  std::function<void(uint16_t)> on_serving;

  // QUORIN_SHELL_PORT (a number, 0 = any) and QUORIN_SHELL_OPEN ("none");
  // an unreadable port is an error naming the variable.
  static base::Result<ShellOptions> from_environment();
  // The same read from the variables `names` gives, with the program's own
  // default port and opening.
  static base::Result<ShellOptions> from_environment(Names names, uint16_t default_port, Open default_open);
};

class App;

class Builder {
 public:
  // The program's media scheme; its routes file, image and video are served
  // at /file/..., /image/... and /video/... of the page's origin.
  Builder& register_scheme(std::string name, SchemeHandler handler);
  // The dialog plugin; ZenityDialogs when none is given.
  Builder& dialogs(std::shared_ptr<DialogProvider> provider);
  // Runs once, on the event loop's thread, before anything is served. An
  // error is written as one line and App::run returns 1.
  Builder& setup(std::function<base::Status(AppHandle&)> step);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& context(Context context);

  base::Result<App> build(ShellOptions options) &&;

 private:
  friend class App;
  std::string scheme_name_;
  SchemeHandler scheme_;
  std::shared_ptr<DialogProvider> dialogs_;
  std::function<base::Status(AppHandle&)> setup_;
  InvokeHandler invoke_;
  Context context_;
};

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  AppHandle handle() const;
  // Runs the start-up order above on the calling thread and returns the exit
  // status: 0 after SIGINT/SIGTERM or stop(), the browser's status when it
  // ends, 1 when the port is taken or the set-up fails.
  int run();
  // Ends run() from any thread.
  void stop();

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace webshell
