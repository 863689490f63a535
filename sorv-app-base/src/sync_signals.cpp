#include "sorv-app-base/sync_signals.hpp"

#include <mutex>

namespace app_base::sync {

namespace {

CborValue::Map tree_entries(const StoppedTree& tree) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("luid"), CborValue::bytes(tree.luid));
  m.emplace_back(CborValue::text("root"), CborValue::bytes(tree.root));
  m.emplace_back(CborValue::text("peer"), CborValue::text(tree.peer));
  m.emplace_back(CborValue::text("uid"), CborValue::bytes(tree.uid));
  m.emplace_back(CborValue::text("signerId"), tree.signer_id ? CborValue::bytes(*tree.signer_id) : CborValue::null());
  return m;
}

struct StoppedCell {
  std::mutex lock;
  CborValue value = CborValue::array();
};

}  // namespace

CborValue stopped_tree_value(const StoppedTree& tree) { return CborValue::map(tree_entries(tree)); }

void emit_sync_error(SignalBus& bus, const StoppedTree& tree) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("kind"), CborValue::text("unknownSigner"));
  for (auto& e : tree_entries(tree)) m.push_back(std::move(e));
  bus.emit_signal("sync.error", {CborValue::map(std::move(m))});
}

void emit_sync_stopped(SignalBus& bus, const std::vector<StoppedTree>& trees) {
  CborValue::Array list;
  for (const auto& t : trees) list.push_back(stopped_tree_value(t));
  bus.emit_signal("sync.stopped", {CborValue::array(std::move(list))});
}

void register_methods(sdk::RpcServer& server, SignalBus& bus) {
  auto cell = std::make_shared<StoppedCell>();
  bus.add_listener([cell](const std::string& name, const CborValue::Array& args) {
    if (name != "sync.stopped" || args.empty()) return;
    std::lock_guard lk(cell->lock);
    cell->value = args[0];
  });
  server.register_method("sync.stopped", [cell](sdk::MethodCall, sdk::Reply reply) {
    CborValue value;
    {
      std::lock_guard lk(cell->lock);
      value = cell->value;
    }
    std::move(reply).ack(std::move(value));
  });
}

std::shared_ptr<Runner> start_runner(const services::Services& services, const std::shared_ptr<SignalBus>& bus,
                                     const std::string& app, RunnerOptions options, const RunnerSpawn& spawn) {
  if (!services.app || !spawn) return nullptr;
  if (!options.runtime) options.runtime = &base::Runtime::global();
  // The hooks end up inside the runner, which the bus's listener holds: a
  // strong bus reference there would keep both alive for ever.
  std::weak_ptr<SignalBus> weak = bus;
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
  bus->add_listener([runner](const std::string& name, const CborValue::Array& args) {
    if (name != "sync.trigger_pull" || args.empty()) return;
    if (const auto* target = args[0].as_bytes()) runner->trigger_pull(*target);
  });
  return runner;
}

}  // namespace app_base::sync
