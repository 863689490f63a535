// The parts of the shell that need no network code: the application
// handle, windows, replies, channels, responders and options.
#include <cstdlib>
#include <strings.h>

#include "core.hpp"
#include "frames.hpp"

namespace webshell {

namespace detail {

// The listeners are copied under the lock and called after it is released, so one may call
// on_event() on the same window without deadlocking. A listener added during an emit is first
// called for the next event.
void WindowState::emit(const WindowEvent& event) {
  std::vector<std::function<void(const WindowEvent&)>> copy;
  {
    std::lock_guard lock(mu);
    copy = listeners;
  }
  for (auto& l : copy) l(event);
}

// Turns each weak reference into an owning one and, in the same pass, drops those whose connection
// has ended; no other step here prunes `links`. The returned pointers keep the connections alive
// after the lock is gone, so callers can send without holding it.
std::vector<std::shared_ptr<Link>> WindowState::live_links() {
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<Link>> out;
  std::vector<std::weak_ptr<Link>> keep;
  for (auto& w : links) {
    if (auto l = w.lock()) {
      out.push_back(l);
      keep.push_back(w);
    }
  }
  links = std::move(keep);
  return out;
}

// Lookup and insertion share one lock, so two threads asking for the same new label get the same
// WindowState. Null comes back only for an unknown label with `create` false.
std::shared_ptr<WindowState> Core::window(std::string_view label, bool create) {
  std::lock_guard lock(windows_mu);
  auto it = windows.find(label);
  if (it != windows.end()) return it->second;
  if (!create) return nullptr;
  auto w = std::make_shared<WindowState>();
  w->label = std::string(label);
  windows.emplace(w->label, w);
  return w;
}

// Only computes a path, creating nothing. An explicit option wins, then XDG_DATA_HOME, then HOME:
// with HOME=/home/u and the identifier "demo" the result is /home/u/.local/share/demo.
std::filesystem::path Core::state_dir() const {
  if (options.state_dir) return *options.state_dir;
  std::filesystem::path root;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // The XDG rules accept absolute paths only, so a relative value counts as unset and HOME is
  // tried next.
  if (xdg && *xdg == '/') {
    root = xdg;
  } else if (home && *home) {
    root = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::filesystem::temp_directory_path() / "sorv-app-base";
  }
  return root / (context.identifier.empty() ? std::string("webshell") : context.identifier);
}

}  // namespace detail

// ---- Window ----------------------------------------------------------------

const std::string& Window::label() const { return s_->label; }

void Window::on_event(std::function<void(const WindowEvent&)> listener) const {
  std::lock_guard lock(s_->mu);
  s_->listeners.push_back(std::move(listener));
}

// Goes through live_links() so that no lock is held while sending. The results are ignored: a page
// that has gone away needs no focus.
void Window::request_focus() const {
  for (auto& link : s_->live_links()) link->send_text(detail::event_frame("focus-requested"));
}

base::Status Window::set_decorations(bool) const {
  return base::Error("unsupported on this platform");
}

// ---- AppHandle -------------------------------------------------------------

bool AppHandle::manage_any(std::type_index type, std::any object) const {
  std::any dropped;  // released outside the lock
  std::lock_guard lock(c_->objects_mu);
  // The first object of a type stays. A second one is moved into `dropped`, which is declared
  // before the lock and so destroyed after it; its destructor may then use the store again.
  if (c_->objects.count(type)) {
    dropped = std::move(object);
    return false;
  }
  c_->objects.emplace(type, std::move(object));
  return true;
}

// Returns a copy of the stored std::any, made under the lock; an empty one means that nothing of
// this type is managed.
std::any AppHandle::state_any(std::type_index type) const {
  std::lock_guard lock(c_->objects_mu);
  auto it = c_->objects.find(type);
  return it == c_->objects.end() ? std::any() : it->second;
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  auto w = c_->window(label, false);
  if (!w) return std::nullopt;
  return Window(w);
}

DialogProvider& AppHandle::dialogs() const { return *c_->dialogs; }

std::filesystem::path AppHandle::state_dir() const { return c_->state_dir(); }

// ---- Channel and Reply -----------------------------------------------------

bool Channel::send(base::ByteView message) const {
  // False covers both a channel without a link and a connection that is gone.
  if (!link_) return false;
  return link_->send_binary(detail::binary_frame(detail::kChannelFrame, id_, message));
}

// A reply still owed by this object is failed before the other's link is taken over; otherwise the
// page would wait for an answer that never comes.
Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (link_) fail("command dropped");
    link_ = std::move(other.link_);
    id_ = other.id_;
    other.link_ = nullptr;
  }
  return *this;
}

Reply::~Reply() {
  if (link_) fail("command dropped");
}

// The link is moved out before sending, so a Reply answers at most once: a later ok() or fail(),
// and the destructor, find no link and do nothing.
void Reply::ok(nlohmann::json value) {
  if (!link_) return;
  auto link = std::move(link_);
  link_ = nullptr;
  link->send_text(detail::answer_ok(id_, value));
}

void Reply::fail(std::string text) {
  if (!link_) return;
  auto link = std::move(link_);
  link_ = nullptr;
  link->send_text(detail::answer_fail(id_, text));
}

// ---- Invocation ------------------------------------------------------------

namespace {
// Lengths are compared first because strncasecmp looks at n characters only: "accept" would
// otherwise match "Accept-Language". The first match wins, and the pointer is good only while
// `headers` is unchanged.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return &v;
  }
  return nullptr;
}
}  // namespace

const std::string* Invocation::header(std::string_view name) const {
  return find_header(headers, name);
}

// A channel argument is an object holding its number: with args {"out": {"__channel": 7}},
// channel("out") gives channel 7 on this invocation's link.
base::Result<Channel> Invocation::channel(std::string_view name) const {
  std::string key(name);
  if (!args.is_object() || !args.contains(key)) {
    return base::Error("missing required key " + key);
  }
  const auto& v = args.at(key);
  // The order matters: the type is checked before the key is looked up, and the number before it
  // is read. Negative and fractional numbers are refused, and so is 4294967296, which the cast
  // below would turn into channel 0.
  if (!v.is_object() || !v.contains("__channel") || !v.at("__channel").is_number_unsigned() ||
      v.at("__channel").get<uint64_t>() > UINT32_MAX) {
    return base::Error("invalid args `" + key + "`: expected a channel");
  }
  return Channel(link, static_cast<uint32_t>(v.at("__channel").get<uint64_t>()));
}

const std::string* SchemeRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

// ---- SchemeResponder -------------------------------------------------------

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& o) noexcept {
  // As with Reply, a request still open here is answered before it is replaced, with status 500.
  if (this != &o) {
    if (deliver_) respond(SchemeResponse{500, {}, {}});
    deliver_ = std::move(o.deliver_);
    o.deliver_ = nullptr;
  }
  return *this;
}

SchemeResponder::~SchemeResponder() {
  if (deliver_) respond(SchemeResponse{500, {}, {}});
}

// `deliver_` is emptied before the call, so the first response is the only one, even if the
// callback leads back here.
void SchemeResponder::respond(SchemeResponse response) {
  if (!deliver_) return;
  auto deliver = std::move(deliver_);
  deliver_ = nullptr;
  deliver(std::move(response));
}

// ---- options and builder ---------------------------------------------------

base::Result<ShellOptions> ShellOptions::from_environment() {
  return from_environment(Names{}, kDefaultPort, Open::chromium);
}

// Variables override the defaults passed in; an unset one leaves its default. For the open
// variable only "none" has an effect.
base::Result<ShellOptions> ShellOptions::from_environment(Names names, uint16_t default_port, Open default_open) {
  ShellOptions o;
  o.names = std::move(names);
  o.port = default_port;
  o.open = default_open;
  if (const char* port = std::getenv(o.names.port_variable.c_str())) {
    std::string_view text(port);
    unsigned long value = 0;
    // At most five digits, so the sum cannot overflow for text that is still good. "8080" passes,
    // "70000" fails the range check below, and "", "+80" and "80 " fail here or in the loop.
    bool good = !text.empty() && text.size() <= 5;
    for (char c : text) {
      if (c < '0' || c > '9') good = false;
      else value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!good || value > 65535) {
      return base::Error(o.names.port_variable + " must be a port number (0 for any), not \"" +
                         std::string(text) + "\"");
    }
    o.port = static_cast<uint16_t>(value);
  }
  if (const char* open = std::getenv(o.names.open_variable.c_str())) {
    if (std::string_view(open) == "none") o.open = Open::none;
  }
  return o;
}

// Each setter fills a single slot, so a second call replaces what the first one gave.
Builder& Builder::register_scheme(std::string name, SchemeHandler handler) {
  scheme_name_ = std::move(name);
  scheme_ = std::move(handler);
  return *this;
}

Builder& Builder::dialogs(std::shared_ptr<DialogProvider> provider) {
  dialogs_ = std::move(provider);
  return *this;
}

Builder& Builder::setup(std::function<base::Status(AppHandle&)> step) {
  setup_ = std::move(step);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

Builder& Builder::context(Context context) {
  context_ = std::move(context);
  return *this;
}

// Callable on an rvalue only, since the pieces are moved out of the builder into the Core. The
// asset check comes first, before anything has been moved.
base::Result<App> Builder::build(ShellOptions options) && {
  if (!context_.assets) return base::Error("webshell: the context has no asset table");
  auto core = std::make_shared<detail::Core>();
  // `self` is a weak pointer, so the Core does not keep itself alive.
  core->self = core;
  core->scheme = std::move(scheme_);
  core->dialogs = dialogs_ ? std::move(dialogs_) : std::make_shared<ZenityDialogs>();
  core->setup = std::move(setup_);
  core->invoke = std::move(invoke_);
  core->context = std::move(context_);
  core->options = std::move(options);
  // The main window exists from the start, so get_window("main") succeeds before any page has
  // connected.
  core->window("main", true);
  return App(std::move(core));
}

}  // namespace webshell
