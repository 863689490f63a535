/*
 * Decides which notifications become toasts, keeping for each tag a count, the newest time and the
 * id of the toast on screen. notify updates that entry and hands the toast to the delivery, whose
 * worker later reports back through mark_shown, open or forget_dismissed. Reading, viewing or
 * clicking ends in close, which drops the entry and so restarts the count. State is guarded by
 * lock_, which is released before the delivery, the window host or the callbacks are called.
 * register_methods and on_window_event feed in page calls and window focus.
 */
#include <string>

#include "sorv-app-base/notifications.hpp"
#include "sorv-app-base/page_method.hpp"

namespace notifications {

namespace {

// Copies the bytes one for one, zeros included, so activate can turn a key back into its tag.
std::string key_of(const base::Bytes& tag) { return std::string(tag.begin(), tag.end()); }

// The shell's window "main". A browser may decline to raise itself; the
// page is asked to take the focus all the same ("focus-requested").
class ShellWindowHost final : public WindowHost {
 public:
  explicit ShellWindowHost(webshell::AppHandle app) : app_(std::move(app)) {}
  void raise_main() override {
    // Looked up at each call, so a window that doesn't exist at the moment is simply not raised.
    if (auto window = app_.get_window("main")) window->request_focus();
  }

 private:
  webshell::AppHandle app_;
};

}  // namespace

Notifier::Notifier(NotifierConfig config, OnOpen on_open, std::shared_ptr<Sink> sink)
    : config_(std::move(config)),
      on_open_(std::move(on_open)),
      delivery_(std::make_unique<ToastDelivery>(config_.app_name, std::move(sink))) {}

// self_ can be set only once a shared pointer exists, so the constructor can't do it. An object
// built without create would hand the delivery an empty pointer, and clicks on its toasts would
// not reach it.
std::shared_ptr<Notifier> Notifier::create(NotifierConfig config, OnOpen on_open, std::shared_ptr<Sink> sink) {
  auto n = std::make_shared<Notifier>(std::move(config), std::move(on_open), std::move(sink));
  n->self_ = n;
  return n;
}

// Adds one notification to its tag and shows a toast that stands for all of them since the last
// close. With n.fold set, the third in a row shows its own body, a line break and fold(3).
void Notifier::notify(const base::Bytes& tag, const Notification& n) {
  uint32_t count;
  std::optional<uint32_t> replaced;
  {
    std::lock_guard lk(lock_);
    // Both must hold: the window has focus and this tag is the one being viewed. The entry is then
    // left untouched, so neither count nor time moves.
    if (state_.focused && state_.viewing && *state_.viewing == tag) return;
    ShownEntry& e = state_.shown[key_of(tag)];
    ++e.count;
    // An older notification arriving late must not lower the time that dismiss compares with.
    e.last_time = std::max(e.last_time, n.time);
    // The old id belongs to the toast about to be replaced. The entry has no id until the worker
    // has shown the new toast and calls mark_shown.
    replaced = std::exchange(e.toast_id, std::nullopt);
    count = e.count;
  }
  std::string body = n.body;
  if (count >= 2) {
    body += '\n';
    if (n.fold) body += n.fold(count);
  }
  delivery_->show_toast(self_, tag, replaced, n.title, body);
}

// Erases the entry whether or not it has a toast id, so the next notify for this tag counts from 1
// again.
void Notifier::close(const base::Bytes& tag) {
  std::optional<ShownEntry> removed;
  {
    std::lock_guard lk(lock_);
    auto it = state_.shown.find(key_of(tag));
    if (it == state_.shown.end()) return;
    removed = it->second;
    state_.shown.erase(it);
  }
  if (!removed->toast_id) return;
  log_line("close " + tag8(tag) + " (id " + std::to_string(*removed->toast_id) + ")");
  delivery_->remove_toast(*removed->toast_id);
}

// Closes when the read position has reached the newest notification: with last_time 100, a
// read_time of 100 closes and 99 does not. The lock is released first because close takes it
// itself.
void Notifier::dismiss(const base::Bytes& tag, int64_t read_time) {
  int64_t last_time;
  {
    std::lock_guard lk(lock_);
    auto it = state_.shown.find(key_of(tag));
    if (it == state_.shown.end()) return;
    last_time = it->second.last_time;
  }
  // A notification newer than the read position is still unread.
  if (read_time < last_time) return;
  close(tag);
}

// Without focus the tag is just remembered; set_focused(true) closes its toast when the user comes
// back.
void Notifier::set_viewing(std::optional<base::Bytes> tag) {
  bool focused;
  {
    std::lock_guard lk(lock_);
    state_.viewing = tag;
    focused = state_.focused;
  }
  if (tag && focused) close(*tag);
}

void Notifier::set_focused(bool focused) {
  std::optional<base::Bytes> viewing;
  {
    std::lock_guard lk(lock_);
    state_.focused = focused;
    // The new focus value is stored before this return, so losing focus is recorded even though
    // nothing is closed.
    if (!focused || !state_.viewing) return;
    viewing = state_.viewing;
  }
  close(*viewing);
}

// Raises the window before the tag is looked at, so a click on a test toast, which has no tag,
// still brings the window up. The host pointer is copied under its lock and called outside it.
void Notifier::open(const base::Bytes& tag) {
  std::shared_ptr<WindowHost> host;
  {
    std::lock_guard lk(host_lock_);
    host = host_;
  }
  if (host) host->raise_main();
  if (tag.empty()) return;
  // The entry is gone before on_open_ runs, so a notify made from that callback starts a new
  // count.
  close(tag);
  if (on_open_) on_open_(tag);
}

// Finds the tag that currently holds this toast id. An unknown id leaves the tag empty, and open
// then does no more than raise the window.
void Notifier::activate(uint32_t toast_id) {
  base::Bytes tag;
  {
    std::lock_guard lk(lock_);
    for (const auto& [key, e] : state_.shown)
      if (e.toast_id && *e.toast_id == toast_id) {
        tag.assign(key.begin(), key.end());
        break;
      }
  }
  open(tag);
}

// An empty tag keeps test toasts out of state_.shown: they are not counted, and they don't replace
// each other.
void Notifier::show_test(const std::string& title, const std::string& body) {
  delivery_->show_toast(self_, {}, std::nullopt, title, body);
}

// Runs on the delivery's worker, possibly after close has erased the entry; the entry is not
// created again in that case.
void Notifier::mark_shown(const base::Bytes& tag, uint32_t toast_id) {
  std::lock_guard lk(lock_);
  if (auto it = state_.shown.find(key_of(tag)); it != state_.shown.end()) it->second.toast_id = toast_id;
}

// The id must still match. If a newer notify has cleared or changed it, the dismissal concerns an
// older toast and the new count stays.
void Notifier::forget_dismissed(const base::Bytes& tag, uint32_t toast_id) {
  if (tag.empty()) return;
  std::lock_guard lk(lock_);
  auto it = state_.shown.find(key_of(tag));
  if (it != state_.shown.end() && it->second.toast_id && *it->second.toast_id == toast_id) state_.shown.erase(it);
}

void Notifier::set_app_handle(const webshell::AppHandle& app) {
  set_window_host(std::make_shared<ShellWindowHost>(app));
}

void Notifier::set_window_host(std::shared_ptr<WindowHost> host) {
  std::lock_guard lk(host_lock_);
  // The first host set wins; a later set_app_handle or set_window_host changes nothing.
  if (!host_) host_ = std::move(host);
}

std::optional<ShownEntry> Notifier::entry(const base::Bytes& tag) const {
  std::lock_guard lk(lock_);
  auto it = state_.shown.find(key_of(tag));
  if (it == state_.shown.end()) return std::nullopt;
  return it->second;
}

// The handlers each hold the shared pointer, so the notifier lives at least as long as they do.
void register_methods(sdk::RpcServer& server, std::shared_ptr<Notifier> notifier) {
  // The three answer on the delivering thread and refuse nothing: an
  // argument of another kind counts as left out.
  page::Wording lax = page::Wording::none();
  const page::How here{page::Run::Inline, {}};
  // A missing argument or one that is not bytes reads as no tag, which clears the viewed tag.
  page::Custom<std::optional<base::Bytes>> tag{[](const cbor::CborValue* v, size_t, const page::Wording&) {
    const base::Bytes* b = v ? v->as_bytes() : nullptr;
    return base::Result<std::optional<base::Bytes>>(b ? std::optional(*b) : std::nullopt);
  }};
  page::add(
      server, "notify.viewing", page::shape(lax, tag),
      [notifier](std::optional<base::Bytes> viewing) -> page::Answer {
        notifier->set_viewing(std::move(viewing));
        return cbor::CborValue::null();
      },
      here);
  // The id is the integer's low 32 bits.
  page::Custom<uint32_t> id{[](const cbor::CborValue* v, size_t, const page::Wording&) {
    std::optional<int64_t> n = v ? v->as_i64() : std::nullopt;
    // Going through uint64_t keeps the low 32 bits: 4294967297 becomes 1 and -1 becomes
    // 4294967295. A missing or non-integer argument becomes 0.
    return base::Result<uint32_t>(n ? static_cast<uint32_t>(static_cast<uint64_t>(*n)) : 0);
  }};
  page::add(
      server, "notify.clicked", page::shape(lax, id),
      [notifier](uint32_t clicked) -> page::Answer {
        notifier->activate(clicked);
        return cbor::CborValue::boolean(true);
      },
      here);
  // Makes a reader that falls back to a text fixed at registration, so the default title is the
  // app name as it was then.
  auto text_or = [](std::string fallback) {
    return page::Custom<std::string>{
        [fallback = std::move(fallback)](const cbor::CborValue* v, size_t, const page::Wording&) {
          const std::string* t = v ? v->as_text() : nullptr;
          return base::Result<std::string>(t ? *t : fallback);
        }};
  };
  page::add(
      server, "notify.test", page::shape(lax, text_or(notifier->app_name()), text_or(kTestBody)),
      [notifier](const std::string& title, const std::string& body) -> page::Answer {
        notifier->show_test(title, body);
        return cbor::CborValue::null();
      },
      here);
}

// Feeds focus changes to set_focused, which suppresses or closes toasts for the viewed tag; other
// window events are ignored.
void on_window_event(Notifier& notifier, const webshell::WindowEvent& event) {
  switch (event.kind) {
    case webshell::WindowEvent::Kind::focused: notifier.set_focused(true); break;
    case webshell::WindowEvent::Kind::blurred: notifier.set_focused(false); break;
    default: break;
  }
}

}  // namespace notifications
