/*
 * Joins the sync library to the signal bus. A spawn function starts the library behind the Runner
 * interface, start_runner gives it default hooks that turn its reports into signals, and a bus
 * listener turns signals back into runner calls. The page methods part remembers the latest list
 * of stopped trees so that a page can ask for it. Links between bus and runner are weak in both
 * directions, so the caller has to keep the returned runner.
 */
#include "sorv-app-base/sync_signals.hpp"

#include <mutex>
#include <string>

#include "base/log.hpp"
#include "sorv-app-base/page_method.hpp"
#include "sorv-sync/runner.hpp"

namespace app_base::sync {

namespace {

constexpr const char* kPeerNotify = "peer.notify";

// Returned as bare entries, not a finished value, so that emit_sync_error can put its own key in
// front of them.
CborValue::Map tree_entries(const StoppedTree& tree) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("luid"), CborValue::bytes(tree.luid));
  m.emplace_back(CborValue::text("root"), CborValue::bytes(tree.root));
  m.emplace_back(CborValue::text("peer"), CborValue::text(tree.peer));
  m.emplace_back(CborValue::text("uid"), CborValue::bytes(tree.uid));
  m.emplace_back(CborValue::text("signerId"), tree.signer_id ? CborValue::bytes(*tree.signer_id) : CborValue::null());
  return m;
}

// The latest list of stopped trees. It starts as an empty array, so a page that asks before the
// first signal gets a list and not null.
struct StoppedCell {
  std::mutex lock;
  CborValue value = CborValue::array();
};

// Sync as the sync library started it, behind the app base's face.
class SdkRunner : public Runner {
 public:
  explicit SdkRunner(std::unique_ptr<sorv_sync::Sync> sync) : sync_(std::move(sync)) {}

  void trigger_pull(base::ByteView target) override { sync_->trigger_pull(target); }
  void changed() override { sync_->changed(); }
  std::optional<sdk::RpcServer> peer_server() const override { return sync_->server(); }
  std::shared_ptr<sorv_sync::runner::SessionPeers> session_peers() const override { return sync_->session_peers(); }
  std::shared_ptr<sorv_sync::SyncEngine> engine() const override { return sync_->engine(); }
  void stop() override { sync_->stop(); }

 private:
  std::unique_ptr<sorv_sync::Sync> sync_;
};

}  // namespace

// The returned function moves the hooks out of its options and hands them to the library. A failed
// start is logged and gives a null runner, which start_runner passes on.
RunnerSpawn runner_spawn() {
  return [](sdk::AppHandle link, const std::string& app, std::shared_ptr<store::Store> store,
            RunnerOptions options) -> std::shared_ptr<Runner> {
    sorv_sync::SyncSettings settings;
    sorv_sync::SyncOptions& o = settings.options;
    o.runtime = options.runtime;
    o.types = std::move(options.types);
    o.pull_roots = std::move(options.pull_roots);
    o.progress = std::move(options.progress);
    o.on_pull_done = std::move(options.on_pull_done);
    // The hook called on_error here is the library's unknown-signer hook, which is why
    // emit_sync_error can name that kind outright.
    o.on_unknown_signer = std::move(options.on_error);
    o.on_stopped_changed = std::move(options.on_stopped);
    o.also_pull = std::move(options.also_pull);
    o.on_online = std::move(options.on_online);
    o.on_offline = std::move(options.on_offline);
    o.serve = std::move(options.serve);
    settings.push_clock = std::move(options.push_clock);
    auto sync = sorv_sync::start_sync(std::move(link), app, std::move(store), std::move(settings));
    if (!sync.ok()) {
      base::log_line("[sync] " + sync.error().display());
      return nullptr;
    }
    return std::make_shared<SdkRunner>(std::move(sync).value());
  };
}

CborValue stopped_tree_value(const StoppedTree& tree) { return CborValue::map(tree_entries(tree)); }

void emit_sync_error(SignalBus& bus, const StoppedTree& tree) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("kind"), CborValue::text("unknownSigner"));
  for (auto& e : tree_entries(tree)) m.push_back(std::move(e));
  bus.emit_signal("sync.error", {CborValue::map(std::move(m))});
}

// The whole list travels as one argument. With no trees the arguments are [[]], which is not
// empty, so the listener in register_methods stores [] and the earlier list is cleared.
void emit_sync_stopped(SignalBus& bus, const std::vector<StoppedTree>& trees) {
  CborValue::Array list;
  for (const auto& t : trees) list.push_back(stopped_tree_value(t));
  bus.emit_signal("sync.stopped", {CborValue::array(std::move(list))});
}

void emit_peer_notify(SignalBus& bus) { bus.emit_signal(kPeerNotify, {}); }

std::function<void(const std::string&, const CborValue::Array&)> peer_notify_listener(std::function<void()> changed) {
  return [changed = std::move(changed)](const std::string& name, const CborValue::Array&) {
    if (name == kPeerNotify) changed();
  };
}

// Signals the peers first and then calls `then`, which runs with either value of the flag and even
// when the bus has gone.
std::function<void(bool)> on_pull_finished(std::weak_ptr<SignalBus> bus, std::function<void(bool)> then) {
  return [bus = std::move(bus), then = std::move(then)](bool changed) {
    if (changed)
      if (auto b = bus.lock()) emit_peer_notify(*b);
    if (then) then(changed);
  };
}

// The cell is shared by the listener that fills it and the method that reads it. A list signalled
// before this call is not seen, so register before the runner starts.
void register_methods(sdk::RpcServer& server, SignalBus& bus) {
  auto cell = std::make_shared<StoppedCell>();
  bus.add_listener([cell](const std::string& name, const CborValue::Array& args) {
    if (name != "sync.stopped" || args.empty()) return;
    std::lock_guard lk(cell->lock);
    cell->value = args[0];
  });
  page::add(
      server, "sync.stopped",
      [cell]() -> page::Answer {
        std::lock_guard lk(cell->lock);
        return cell->value;
      },
      page::How{page::Run::Inline, {}});
}

// Returns null, with no listener added, when there is no app link, no spawn function or the start
// fails.
std::shared_ptr<Runner> start_runner(const services::Services& services, const std::shared_ptr<SignalBus>& bus,
                                     const std::string& app, RunnerOptions options, const RunnerSpawn& spawn) {
  if (!services.app || !spawn) return nullptr;
  if (!options.runtime) options.runtime = &base::Runtime::global();
  // The hooks end up inside the runner, which the bus's listener holds: a
  // strong bus reference there would keep both alive for ever.
  std::weak_ptr<SignalBus> weak = bus;
  // A hook the caller has set is kept, and then no signal is sent from here for it.
  if (!options.on_error)
    options.on_error = [weak](const StoppedTree& tree) {
      if (auto b = weak.lock()) emit_sync_error(*b, tree);
    };
  if (!options.on_stopped)
    options.on_stopped = [weak](const std::vector<StoppedTree>& trees) {
      if (auto b = weak.lock()) emit_sync_stopped(*b, trees);
    };
  auto runner = spawn(services.app, app, services.store, std::move(options));
  if (!runner) return nullptr;
  // Held weakly too: the runner keeps the store, whose render handler
  // signals on this bus, and the peer methods it serves use the bus.
  std::weak_ptr<Runner> weak_runner = runner;
  auto changed = peer_notify_listener([weak_runner] {
    if (auto runner = weak_runner.lock()) runner->changed();
  });
  // One listener serves both signals. The peer signal carries no arguments, so it is passed on
  // before the check for empty arguments.
  bus->add_listener([weak_runner, changed](const std::string& name, const CborValue::Array& args) {
    changed(name, args);
    if (name != "sync.trigger_pull" || args.empty()) return;
    auto runner = weak_runner.lock();
    if (!runner) return;
    // A target that is not a byte string is ignored.
    if (const auto* target = args[0].as_bytes()) runner->trigger_pull(*target);
  });
  return runner;
}

}  // namespace app_base::sync
