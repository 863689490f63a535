/*
 * Shows, replaces and closes desktop toasts through a Sink, with the Sink calls made as jobs on
 * one worker thread that starts at the first queued job. A toast has an id given out here and,
 * once shown, a second id from the server; the registry ties the two to a tag and a weak Notifier.
 * Server events arrive on another thread, pass the gate and become jobs too, so they see the
 * registry as earlier jobs left it. shown_by_tag_ has no lock because the jobs that touch it run
 * on that worker.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "sorv-app-base/notifications.hpp"

namespace notifications {

namespace {

constexpr const char* kHex = "0123456789abcdef";

// Two digits for each byte; input shorter than n gives a shorter string, so 0x0a 0xff with n = 4
// becomes "0aff".
std::string hex_prefix(const base::Bytes& bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::string optional_id(std::optional<uint32_t> id) {
  return id ? "Some(" + std::to_string(*id) + ")" : "None";
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char above 0x7f can be, hence the
  // cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The line is put together first and written with one fwrite, so lines from the worker and from
// callers don't mix halfway.
void log_line(const std::string& text) {
  std::string line = "[notify] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string tag8(const base::Bytes& tag) { return tag.empty() ? "-" : hex_prefix(tag, 4); }

// Goes over the input once, so the ampersand of an entity just written is not escaped again. An
// entity already in the input does have its ampersand escaped and is displayed as typed.
std::string escape_markup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The key under which toasts replace each other: the first 8 bytes as 16 hex digits. An empty tag
// takes the toast id instead, for example "test-3", so test toasts stay separate.
std::string toast_tag(const base::Bytes& tag, uint32_t toast_id) {
  return tag.empty() ? "test-" + std::to_string(toast_id) : hex_prefix(tag, 8);
}

// group_ is made from the member app_name_, since the parameter has been moved from by then;
// app_name_ must therefore be declared before group_. No thread starts here.
ToastDelivery::ToastDelivery(std::string app_name, std::shared_ptr<Sink> sink)
    : app_name_(std::move(app_name)), group_(lower(app_name_)), sink_(std::move(sink)) {
  gate_->delivery = this;
}

// The gate is closed first, so a late server event finds no delivery and queues nothing. The two
// locks are taken one after the other, not nested, because event callbacks take the gate lock and
// then queue_lock_. Jobs already queued still run before the worker ends.
ToastDelivery::~ToastDelivery() {
  {
    std::lock_guard lk(gate_->lock);
    gate_->delivery = nullptr;
  }
  {
    std::lock_guard lk(queue_lock_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  if (worker_.joinable()) {
    // The last reference may go on the worker itself (inside a callback).
    if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
    else worker_.join();
  }
}

// Starts the worker on first use. The listen job goes to the front, ahead of the job just pushed,
// so the sink has its callbacks before the first toast can be shown or clicked.
void ToastDelivery::queue(Job job) {
  std::lock_guard lk(queue_lock_);
  if (stopping_) return;  // dropped without a word
  jobs_.push_back(std::move(job));
  if (!worker_.joinable()) {
    if (!listening_) {
      listening_ = true;
      // Server events are queued behind the jobs, so they meet the registry
      // in the order the worker changed it.
      SinkEvents events;
      // The sink may outlive the delivery: its events pass through the gate.
      events.activated = [gate = gate_](uint32_t server_id) {
        std::lock_guard g(gate->lock);
        if (auto* d = gate->delivery) d->queue([d, server_id] { d->on_activated(server_id); });
      };
      events.closed = [gate = gate_](uint32_t server_id, std::optional<uint32_t> reason) {
        std::lock_guard g(gate->lock);
        if (auto* d = gate->delivery) d->queue([d, server_id, reason] { d->on_closed(server_id, reason); });
      };
      // `listen` must not call back synchronously into queue (the lock is held).
      jobs_.push_front([this, events = std::move(events)]() mutable { sink_->listen(std::move(events)); });
    }
    // Started with queue_lock_ held; the new thread waits at its first lock until this call
    // returns.
    worker_ = std::thread([this] { run_worker(); });
  }
  // The worker and drain wait on the same condition variable, so waking a single waiter could pick
  // the wrong one.
  queue_cv_.notify_all();
}

void ToastDelivery::run_worker() {
  std::unique_lock lk(queue_lock_);
  for (;;) {
    queue_cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Counts the job that has left the queue but not finished; without it drain would see an empty
    // queue and return too early.
    ++running_;
    // Jobs run unlocked because they may queue more: a click leads to Notifier::open, close,
    // remove_toast and back into queue.
    lk.unlock();
    job();
    // Destroys what the job captured while the lock is free and before running_ drops, so a drain
    // that sees the queue idle also finds the captures released.
    job = nullptr;
    lk.lock();
    --running_;
    queue_cv_.notify_all();
  }
}

// Waits until the queue is empty and no job runs, or until the delivery is stopping. Returns at
// once if no worker was started. A job must not call it, as running_ counts that very job.
void ToastDelivery::drain() {
  std::unique_lock lk(queue_lock_);
  if (!worker_.joinable()) return;
  queue_cv_.wait(lk, [&] { return (jobs_.empty() && running_ == 0) || stopping_; });
}

size_t ToastDelivery::registered() const {
  std::lock_guard lk(registry_lock_);
  return registry_.size();
}

// Registers the toast before queueing it, so show_job can find the record. The replaced id is just
// logged; the real replacement goes by toast tag through shown_by_tag_.
void ToastDelivery::show_toast(const std::weak_ptr<Notifier>& notifier, const base::Bytes& tag,
                               std::optional<uint32_t> replaced, const std::string& title, const std::string& body) {
  log_line("show " + tag8(tag) + " (replaces " + optional_id(replaced) + "): " + title);
  uint32_t id;
  {
    std::lock_guard lk(id_lock_);
    id = ++last_id_;
  }
  std::string ttag = toast_tag(tag, id);
  {
    std::lock_guard lk(registry_lock_);
    // Keeps one record per toast tag: an older toast with this tag is about to be replaced on
    // screen, so its record goes.
    std::erase_if(registry_, [&](const Record& r) { return r.toast_tag == ttag; });
    registry_.push_back(Record{id, ttag, std::nullopt, tag, notifier});
  }
  queue([this, id, ttag, title, body] { show_job(id, ttag, title, body); });
}

void ToastDelivery::remove_toast(uint32_t toast_id) {
  queue([this, toast_id] { remove_job(toast_id); });
}

// Finds and removes under one lock, so of several callers after the same toast one gets the record
// and the others get nothing.
std::optional<ToastDelivery::Record> ToastDelivery::take(uint32_t toast_id) {
  std::lock_guard lk(registry_lock_);
  auto it = std::find_if(registry_.begin(), registry_.end(), [&](const Record& r) { return r.id == toast_id; });
  if (it == registry_.end()) return std::nullopt;
  Record r = std::move(*it);
  registry_.erase(it);
  return r;
}

std::optional<ToastDelivery::Record> ToastDelivery::take_by_server(uint32_t server_id) {
  std::lock_guard lk(registry_lock_);
  auto it = std::find_if(registry_.begin(), registry_.end(),
                         [&](const Record& r) { return r.server_id && *r.server_id == server_id; });
  if (it == registry_.end()) return std::nullopt;
  Record r = std::move(*it);
  registry_.erase(it);
  return r;
}

// Erases the mapping if it still holds this server id; when a later toast with the tag has got
// another id, that newer mapping stays.
void ToastDelivery::forget_server_id(const std::string& tag, uint32_t server_id) {
  auto it = shown_by_tag_.find(tag);
  if (it != shown_by_tag_.end() && it->second == server_id) shown_by_tag_.erase(it);
}

void ToastDelivery::show_job(uint32_t id, const std::string& ttag, const std::string& title, const std::string& body) {
  ToastRequest request;
  request.app_name = app_name_;
  request.toast_tag = ttag;
  request.group = group_;
  // Passing the server id last shown for this tag makes the server replace that toast instead of
  // adding a second one.
  if (auto it = shown_by_tag_.find(ttag); it != shown_by_tag_.end()) request.replaces_id = it->second;
  request.title = title;
  // Escaped just for servers that parse markup; others would display the entities literally.
  request.body = sink_->body_markup() ? escape_markup(body) : body;
  auto shown = sink_->notify(request);
  if (!shown.ok()) {
    (void)take(id);
    log_line("toast failed (" + shown.error().text + ") \xe2\x80\x94 no notification service on the session bus");
    return;
  }
  const uint32_t server_id = shown.value();
  // Stored even if the record has gone meanwhile, so the next toast with this tag replaces this
  // one.
  shown_by_tag_[ttag] = server_id;
  std::weak_ptr<Notifier> notifier;
  base::Bytes tag;
  bool present = false;
  {
    std::lock_guard lk(registry_lock_);
    for (auto& r : registry_)
      if (r.id == id) {
        r.server_id = server_id;
        notifier = r.notifier;
        tag = r.tag;
        present = true;
      }
  }
  // A newer show_toast with the same tag may have dropped the record; its own job waits behind
  // this one and will replace the toast.
  if (!present) return;
  if (auto n = notifier.lock()) n->mark_shown(tag, id);
}

// Takes the record before asking the server to close, so the closed signal that follows finds no
// record and is ignored. Without a server id there is nothing to close.
void ToastDelivery::remove_job(uint32_t id) {
  auto record = take(id);
  if (!record) return;
  if (!record->server_id) return;
  forget_server_id(record->toast_tag, *record->server_id);
  if (auto closed = sink_->close(*record->server_id); closed.ok())
    log_line("closed " + std::to_string(id) + " (" + record->toast_tag + ")");
  else
    log_line("close " + std::to_string(id) + " failed: " + closed.error().text);
}

// The record is gone before open runs, so the removal that open may queue for the same toast finds
// nothing and does no second close.
void ToastDelivery::on_activated(uint32_t server_id) {
  auto record = take_by_server(server_id);
  if (!record) return;  // another program's notification, or one already finished
  log_line("toast " + std::to_string(record->id) + " activated");
  forget_server_id(record->toast_tag, server_id);
  if (auto n = record->notifier.lock()) n->open(record->tag);
}

// Reason 2, dismissal by the user, ends the toast and its count. Any other reason, such as expiry,
// or none at all, is just logged: the record stays, and a later close or activation can still find
// it.
void ToastDelivery::on_closed(uint32_t server_id, std::optional<uint32_t> reason) {
  constexpr uint32_t kDismissedByUser = 2;
  if (reason && *reason == kDismissedByUser) {
    auto record = take_by_server(server_id);
    if (!record) return;
    log_line("toast " + std::to_string(record->id) + " dismissed by the user");
    forget_server_id(record->toast_tag, server_id);
    if (auto n = record->notifier.lock()) n->forget_dismissed(record->tag, record->id);
    return;
  }
  std::optional<uint32_t> id;
  {
    std::lock_guard lk(registry_lock_);
    for (const auto& r : registry_)
      if (r.server_id && *r.server_id == server_id) id = r.id;
  }
  if (!id) return;
  log_line("toast " + std::to_string(*id) + " dismissed (kind " + optional_id(reason) + ") \xe2\x80\x94 not a close");
}

}  // namespace notifications
