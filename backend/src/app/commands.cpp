#include "backend/commands.hpp"

#include <array>
#include <cstdio>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "files/commands.hpp"
#include "files/files.hpp"

namespace backend {

namespace {

constexpr std::array<std::string_view, 10> kCommands = {
    "rpc_init",     "rpc_send",        "webui_log",        "files_pick",       "files_ingest",
    "files_export", "dashboard_close", "backup_pick_save", "backup_pick_open", "files_ingest_bytes"};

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

void answer_with(webshell::Reply& reply, base::Result<nlohmann::json> r) {
  if (r.ok()) {
    reply.ok(std::move(r).value());
  } else {
    reply.fail(r.error().text);
  }
}

// A command that answers nothing but whether it went: null, or its error.
void answer_status(webshell::Reply& reply, const base::Status& s) {
  if (s.ok()) {
    reply.ok(nullptr);
  } else {
    reply.fail(s.error().text);
  }
}

// Runs a command off the event loop; the task owns the invocation and
// answers it.
template <typename F>
void spawn_command(webshell::Invocation& inv, F&& body) {
  (void)base::Runtime::global().spawn(
      [inv = std::make_shared<webshell::Invocation>(std::move(inv)), body = std::forward<F>(body)]() mutable {
        answer_status(inv->reply, body(*inv));
      });
}

// The same for commands that answer a value. The file dialogs' failures are
// logged as well as answered: a dialog that cannot be shown is a fault of
// the machine (no display, no dialog program) that the log should show.
template <typename F>
void spawn_answer(webshell::Invocation& inv, F&& body) {
  (void)base::Runtime::global().spawn(
      [inv = std::make_shared<webshell::Invocation>(std::move(inv)), body = std::forward<F>(body)]() mutable {
        base::Result<nlohmann::json> r = body(*inv);
        if (!r.ok()) base::log_line("[files] " + inv->command + ": " + one_line(r.error().text));
        answer_with(inv->reply, std::move(r));
      });
}

}  // namespace

bool claims(std::string_view command) {
  for (auto name : kCommands)
    if (name == command) return true;
  return false;
}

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
  std::string line = webui_log_line(payload) + "\n";
  std::fputs(line.c_str(), stderr);
  return {};
}

bool invoke_handler(webshell::Invocation& inv) {
  const std::string& cmd = inv.command;
  if (!claims(cmd)) return false;
  if (cmd == "dashboard_close") {
    inv.reply.ok(nullptr);
    return true;
  }
  if (cmd == "files_ingest") {
    answer_with(inv.reply, files::files_ingest(*files::blob_store_state(inv.app), inv.args));
    return true;
  }
  if (cmd == "files_ingest_bytes") {
    answer_with(inv.reply, files::files_ingest_bytes(*files::blob_store_state(inv.app), inv.body, inv.args,
                                                     inv.header("x-file-name"), inv.header("x-file-type")));
    return true;
  }
  if (cmd == "files_pick") {
    spawn_answer(inv, [](webshell::Invocation& i) {
      return files::files_pick(i.app.dialogs(), files::blob_store_state(i.app), i.args);
    });
    return true;
  }
  if (cmd == "files_export") {
    spawn_answer(inv, [](webshell::Invocation& i) {
      return files::files_export(i.app.dialogs(), files::blob_store_state(i.app), i.args);
    });
    return true;
  }
  if (cmd == "backup_pick_save") {
    spawn_answer(inv, [](webshell::Invocation& i) { return files::backup_pick_save(i.app.dialogs(), i.args); });
    return true;
  }
  if (cmd == "backup_pick_open") {
    spawn_answer(inv, [](webshell::Invocation& i) { return files::backup_pick_open(i.app.dialogs()); });
    return true;
  }
  if (cmd == "rpc_init") {
    // On the delivering thread, never as a task: the page's next commands
    // (its first calls, sent without waiting for this answer) are dispatched
    // only after this returns, while as tasks they could run first and have
    // their answers dropped for want of a channel. Setting it never blocks.
    auto channel = inv.channel("channel");
    base::Result<app_base::PageChannel> page =
        channel ? base::Result<app_base::PageChannel>(app_base::page_channel(std::move(channel).value()))
                : base::Result<app_base::PageChannel>(std::move(channel.error()));
    auto registry = inv.app.state<app_base::BridgeRegistry>();
    answer_status(inv.reply, rpc_init(registry.get(), inv.window, std::move(page)));
  } else if (cmd == "rpc_send") {
    spawn_command(inv, [](webshell::Invocation& i) {
      auto registry = i.app.state<app_base::BridgeRegistry>();
      app_base::RpcBody body = i.body ? app_base::RpcBody(std::move(*i.body)) : app_base::RpcBody(std::move(i.args));
      return rpc_send(registry.get(), i.window, body);
    });
  } else {
    spawn_command(inv, [](webshell::Invocation& i) { return webui_log(i.body, i.args); });
  }
  return true;
}

}  // namespace backend
