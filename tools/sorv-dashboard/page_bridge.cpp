#include "page_bridge.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "document-store/json_bridge.hpp"

namespace sorv_dashboard {

namespace {

using cbor::CborValue;

constexpr std::string_view kCallCommand = "dashboard_call";
constexpr std::string_view kEventsCommand = "dashboard_events";
// The page's own signal for the core link: [name, true] when the dashboard
// is logged in again after losing the core, [name, false] when it lost it.
constexpr std::string_view kLinkSignal = "core.connected";
// The page's own signal that an app's request was answered, [name, id]:
// the core tells the asking app, not the admin, and another window of the
// dashboard would otherwise keep offering a request that is gone.
constexpr std::string_view kAnsweredSignal = "admin.answered";

}  // namespace

bool page_may_call(std::string_view method) {
  return std::find(std::begin(kPageMethods), std::end(kPageMethods), method) != std::end(kPageMethods);
}

PageBridge::PageBridge(sdk::App& admin, std::function<void()> on_request)
    : admin_(admin), on_request_(std::move(on_request)) {
  open_signals();
  calls_ = std::thread([this] { run_calls(); });
  reader_ = std::thread([this] { read_signals(); });
}

PageBridge::~PageBridge() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  if (calls_.joinable()) calls_.join();
  if (reader_.joinable()) reader_.join();
}

bool PageBridge::handle(webshell::Invocation& call) {
  if (call.command == kEventsCommand) {
    auto channel = call.channel("channel");
    if (!channel) {
      call.reply.fail(channel.error().text);
      return true;
    }
    {
      std::lock_guard lock(mu_);
      channels_.push_back(channel.value());
    }
    call.reply.ok(nullptr);
    return true;
  }
  if (call.command != kCallCommand) return false;
  const auto& a = call.args;
  if (!a.is_object() || !a.contains("method") || !a["method"].is_string() ||
      (a.contains("args") && !a["args"].is_array())) {
    call.reply.fail("expected {method: string, args?: array}");
    return true;
  }
  const std::string method = a["method"].get<std::string>();
  if (!page_may_call(method)) {
    call.reply.fail("not a method of the dashboard: " + method);
    return true;
  }
  auto args = schema_validator::json_to_cbor(a.contains("args") ? a["args"] : nlohmann::json::array());
  if (!args) {
    call.reply.fail(args.error().text());
    return true;
  }
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(Job{method, std::move(args).value(), std::move(call.reply)});
  }
  cv_.notify_all();
  return true;
}

void PageBridge::run_calls() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
      if (ending_) return;  // the replies left answer "command dropped"
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The call takes its arguments; an answer's id is kept for the news.
    std::optional<CborValue> answering;
    if (const auto* items = job.args.as_array(); job.method == "admin.response" && items && !items->empty())
      answering = (*items)[0];
    auto answer = admin_.client().one_shot(job.method, std::move(job.args));
    if (!answer.ok()) {
      job.reply.fail(answer.error().display());
      continue;
    }
    auto json = schema_validator::cbor_to_json(answer.value());
    if (!json) {
      job.reply.fail(json.error().text());
      continue;
    }
    job.reply.ok(std::move(json).value());
    if (answering) answered(*answering);
  }
}

void PageBridge::read_signals() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (ending_) return;
    }
    // The link's own news first: a lost core ends the signal stream, and
    // a new login needs a new one.
    for (auto e = admin_.events().try_recv(); e; e = admin_.events().try_recv()) link_event(*e);
    // Bounded waits, so the bridge's end is seen within a quarter second.
    if (!signals_) {
      auto e = admin_.events().recv_for(std::chrono::milliseconds(250));
      if (e.status == base::RecvStatus::closed) return;
      if (e) link_event(*e);
      continue;
    }
    auto next = signals_->next_timeout(std::chrono::milliseconds(250));
    if (next.status == sdk::RpcStream::Next::Status::Closed ||
        (next.status == sdk::RpcStream::Next::Status::Item && next.item &&
         next.item->kind == sdk::ReplyItem::Kind::Failed)) {
      // The link is gone; the stream is opened again once it is back.
      signals_.reset();
      continue;
    }
    if (next.status != sdk::RpcStream::Next::Status::Item || !next.item) continue;
    if (next.item->kind == sdk::ReplyItem::Kind::Sig) forward(next.item->data);
  }
}

void PageBridge::answered(const CborValue& id) {
  forward(CborValue::array({CborValue::text(std::string(kAnsweredSignal)), id}));
}

void PageBridge::link_event(const sdk::AppEvent& e) {
  const bool up = e.kind == sdk::AppEvent::Kind::Reconnected;
  if (!up && e.kind != sdk::AppEvent::Kind::Disconnected) return;
  if (up)
    open_signals();
  else
    signals_.reset();
  forward(CborValue::array({CborValue::text(std::string(kLinkSignal)), CborValue::boolean(up)}));
}

void PageBridge::open_signals() {
  auto stream = admin_.client().stream("signals", CborValue::array());
  if (stream.ok()) signals_.emplace(std::move(stream).value());
}

void PageBridge::forward(const CborValue& signal) {
  const auto* items = signal.as_array();
  if (!items || items->empty() || !(*items)[0].as_text()) return;
  if (*(*items)[0].as_text() == "admin.request" && on_request_) on_request_();
  auto text = schema_validator::value_to_json_text(signal);
  if (!text) return;
  const base::ByteView bytes(reinterpret_cast<const uint8_t*>(text->data()), text->size());
  std::lock_guard lock(mu_);
  channels_.erase(std::remove_if(channels_.begin(), channels_.end(),
                                 [&](const webshell::Channel& c) { return !c.send(bytes); }),
                  channels_.end());
}

}  // namespace sorv_dashboard
