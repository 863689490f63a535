#include "app/command_dispatch.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "blobstore/blob_store.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "files/commands.hpp"
#include "files/files.hpp"
#include "sorv-app-base/bridge.hpp"
#include "webshell/dialogs.hpp"
#include "webshell/shell.hpp"

namespace backend {

namespace {

// The page's texts go into one log line: a line break, carriage return or
// NUL from the page would split the line, forge another or cut the write
// short, so control characters are written as escapes (tabs stay).
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// What a command's body is given beside its invocation, fetched from the
// program's kept state where the body runs: the windows' bridges, the blob
// store, the dialogs.
struct Bridges {
  static std::shared_ptr<app_base::BridgeRegistry> from(const webshell::Invocation& inv) {
    return inv.app.state<app_base::BridgeRegistry>();
  }
};
struct Blobs {
  static std::shared_ptr<blobstore::BlobStore> from(const webshell::Invocation& inv) {
    return files::blob_store_state(inv.app);
  }
};
struct Dialogs {
  static webshell::DialogProvider& from(const webshell::Invocation& inv) { return inv.app.dialogs(); }
};

// What a body answers: a value, or the text of its failure. A body that
// answers only whether it went answers null.
using Answer = base::Result<nlohmann::json>;
using Body = std::function<Answer(webshell::Invocation& inv)>;

// A body given the state `Needs` names, then the invocation.
template <typename... Needs, typename F>
Body uses(F body) {
  return [body](webshell::Invocation& inv) -> Answer {
    auto answer = body(Needs::from(inv)..., inv);
    if constexpr (std::is_same_v<decltype(answer), base::Status>) {
      if (!answer.ok()) return std::move(answer).error();
      return nlohmann::json(nullptr);
    } else {
      return answer;
    }
  };
}

// Where a command runs: to its end on the thread delivering it, or as a
// task of the process runtime that owns the invocation and answers it.
enum class Runs { Here, Task };

// A failure is answered; a logged one also goes to the log. The file
// dialogs' failures are logged: a dialog that cannot be shown is a fault of
// the machine (no display, no dialog program) that the log should show.
enum class Failures { Answered, Logged };

struct Command {
  std::string_view name;
  Runs runs;
  Failures failures;
  Body body;
};

// The bodies, each taking what its row's `uses` names, then the invocation.
using Registry = std::shared_ptr<app_base::BridgeRegistry>;
using Store = std::shared_ptr<blobstore::BlobStore>;

base::Status init_channel(const Registry& registry, webshell::Invocation& inv) {
  auto channel = inv.channel("channel");
  base::Result<app_base::PageChannel> page =
      channel ? base::Result<app_base::PageChannel>(app_base::page_channel(std::move(channel).value()))
              : base::Result<app_base::PageChannel>(std::move(channel.error()));
  return rpc_init(registry.get(), inv.window, std::move(page));
}
base::Status send_frame(const Registry& registry, webshell::Invocation& inv) {
  app_base::RpcBody body = inv.body ? app_base::RpcBody(std::move(*inv.body)) : app_base::RpcBody(std::move(inv.args));
  return rpc_send(registry.get(), inv.window, body);
}
base::Status log_page_line(webshell::Invocation& inv) { return webui_log(inv.body, inv.args); }
base::Status close_dashboard(webshell::Invocation&) { return {}; }
Answer ingest(const Store& blobs, webshell::Invocation& inv) { return files::files_ingest(*blobs, inv.args); }
Answer ingest_bytes(const Store& blobs, webshell::Invocation& inv) {
  return files::files_ingest_bytes(*blobs, inv.body, inv.args, inv.header("x-file-name"), inv.header("x-file-type"));
}
Answer pick(webshell::DialogProvider& dialogs, Store blobs, webshell::Invocation& inv) {
  return files::files_pick(dialogs, std::move(blobs), inv.args);
}
Answer export_file(webshell::DialogProvider& dialogs, Store blobs, webshell::Invocation& inv) {
  return files::files_export(dialogs, std::move(blobs), inv.args);
}
Answer pick_backup_save(webshell::DialogProvider& dialogs, webshell::Invocation& inv) {
  return files::backup_pick_save(dialogs, inv.args);
}
Answer pick_backup_open(webshell::DialogProvider& dialogs, webshell::Invocation&) {
  return files::backup_pick_open(dialogs);
}

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      // rpc_init runs on the delivering thread, never as a task: the page's
      // next commands (its first calls, sent without waiting for this
      // answer) are dispatched only after this returns, while as tasks they
      // could run first and have their answers dropped for want of a
      // channel. Setting it never blocks.
      {"rpc_init", Runs::Here, Failures::Answered, uses<Bridges>(init_channel)},
      {"rpc_send", Runs::Task, Failures::Answered, uses<Bridges>(send_frame)},
      {"webui_log", Runs::Task, Failures::Answered, uses<>(log_page_line)},
      {"dashboard_close", Runs::Here, Failures::Answered, uses<>(close_dashboard)},
      {"files_ingest", Runs::Here, Failures::Answered, uses<Blobs>(ingest)},
      {"files_ingest_bytes", Runs::Here, Failures::Answered, uses<Blobs>(ingest_bytes)},
      {"files_pick", Runs::Task, Failures::Logged, uses<Dialogs, Blobs>(pick)},
      {"files_export", Runs::Task, Failures::Logged, uses<Dialogs, Blobs>(export_file)},
      {"backup_pick_save", Runs::Task, Failures::Logged, uses<Dialogs>(pick_backup_save)},
      {"backup_pick_open", Runs::Task, Failures::Logged, uses<Dialogs>(pick_backup_open)},
  };
  return table;
}

const Command* find_command(std::string_view name) {
  for (const auto& command : commands())
    if (command.name == name) return &command;
  return nullptr;
}

void answer(const Command& command, webshell::Invocation& inv, Answer result) {
  if (result.ok()) {
    inv.reply.ok(std::move(result).value());
    return;
  }
  if (command.failures == Failures::Logged)
    base::log_line("[files] " + inv.command + ": " + one_line(result.error().text));
  inv.reply.fail(result.error().text);
}

}  // namespace

bool claims(std::string_view command) { return find_command(command) != nullptr; }

std::string webui_log_line(const nlohmann::json& payload) {
  std::string level = "log";
  std::string line;
  std::string msg;
  const nlohmann::json* args = nullptr;
  if (payload.is_object()) {
    if (auto it = payload.find("level"); it != payload.end() && it->is_string()) level = it->get<std::string>();
    if (auto it = payload.find("msg"); it != payload.end() && it->is_string()) msg = it->get<std::string>();
    if (auto it = payload.find("args"); it != payload.end() && it->is_array()) args = &*it;
  }
  line = "[webui:" + one_line(level) + "] " + one_line(msg);
  if (args) {
    for (const auto& a : *args) {
      line += ' ';
      // Invalid UTF-8 from the page is shown replaced, never refused.
      line += a.is_string() ? one_line(a.get<std::string>())
                            : a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return line;
}

base::Status webui_log(const std::optional<base::Bytes>& body, const nlohmann::json& payload) {
  if (body) return base::err("webui_log expects JSON payload, got raw bytes");
  base::log_line(webui_log_line(payload));
  return {};
}

bool invoke_handler(webshell::Invocation& inv) {
  const Command* command = find_command(inv.command);
  if (!command) return false;
  if (command->runs == Runs::Here) {
    answer(*command, inv, command->body(inv));
    return true;
  }
  (void)base::Runtime::global().spawn([command, inv = std::make_shared<webshell::Invocation>(std::move(inv))] {
    answer(*command, *inv, command->body(*inv));
  });
  return true;
}

}  // namespace backend
