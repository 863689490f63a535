// The shell with a few test commands, driven by the browser tests:
//   echo        answers its arguments
//   echo_bytes  answers the body's length, a checksum, its first bytes and
//               the x-file-name / x-file-type headers
//   flood       {channel, count, size}: sends `count` messages of `size`
//               bytes from another thread, each starting with its number
//   big         {channel, size}: one message of `size` bytes (i % 251)
//   window      answers the calling window's label
//   kept        answers the name of the kept Marker object (set-up added two)
//   setup_runs  answers how often the set-up ran and whether it finished
//               before the first command
//   focus_me    asks the calling window to take the focus
//   scheme_calls answers how many media requests reached the handler
// The media handler answers from another thread with a JSON echo of the
// URI and the Range header.
#include <atomic>
#include <cstdio>
#include <thread>

#include "webshell/shell.hpp"

namespace webshell_test {
const webshell::AssetTable& fixture_assets();
}

namespace {

struct Marker {
  std::string name;
};

std::atomic<int> setup_runs{0};
std::atomic<bool> setup_done{false};
std::atomic<int> scheme_calls{0};

bool handle(webshell::Invocation& inv) {
  const std::string& cmd = inv.command;
  if (cmd == "echo") {
    inv.reply.ok(inv.args);
    return true;
  }
  if (cmd == "echo_bytes") {
    const base::Bytes body = inv.body ? *inv.body : base::Bytes();
    uint64_t sum = 0;
    for (uint8_t b : body) sum = (sum * 31 + b) % 1000000007;
    nlohmann::json first = nlohmann::json::array();
    for (size_t i = 0; i < body.size() && i < 8; ++i) first.push_back(body[i]);
    const std::string* name = inv.header("x-file-name");
    const std::string* type = inv.header("X-File-Type");
    inv.reply.ok({{"length", body.size()}, {"sum", sum}, {"first", first},
                  {"name", name ? *name : ""}, {"type", type ? *type : ""},
                  {"json", inv.args.is_null()}});
    return true;
  }
  if (cmd == "flood" || cmd == "big") {
    auto channel = inv.channel("channel");
    if (!channel.ok()) {
      inv.reply.fail(channel.error().text);
      return true;
    }
    size_t count = cmd == "flood" ? inv.args.value("count", 0) : 1;
    size_t size = inv.args.value("size", 4);
    std::thread([ch = channel.value(), count, size, big = cmd == "big"] {
      for (size_t n = 0; n < count; ++n) {
        base::Bytes m(std::max<size_t>(size, 4));
        if (big) {
          for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i % 251);
        } else {
          m[0] = static_cast<uint8_t>(n >> 24);
          m[1] = static_cast<uint8_t>(n >> 16);
          m[2] = static_cast<uint8_t>(n >> 8);
          m[3] = static_cast<uint8_t>(n);
        }
        ch.send(m);
      }
    }).detach();
    inv.reply.ok(nullptr);
    return true;
  }
  if (cmd == "window") {
    inv.reply.ok(inv.window);
    return true;
  }
  if (cmd == "kept") {
    auto m = inv.app.state<Marker>();
    inv.reply.ok(m ? m->name : "");
    return true;
  }
  if (cmd == "setup_runs") {
    inv.reply.ok({{"runs", setup_runs.load()}, {"done", setup_done.load()}});
    return true;
  }
  if (cmd == "focus_me") {
    inv.app.get_window(inv.window)->request_focus();
    inv.reply.ok(nullptr);
    return true;
  }
  if (cmd == "scheme_calls") {
    inv.reply.ok(scheme_calls.load());
    return true;
  }
  return false;
}

}  // namespace

int main() {
  auto options = webshell::ShellOptions::from_environment();
  if (!options.ok()) {
    fprintf(stderr, "%s\n", options.error().text.c_str());
    return 1;
  }
  webshell::Builder builder;
  builder.register_scheme("quorin", [](webshell::SchemeRequest req, webshell::SchemeResponder r) {
    ++scheme_calls;
    std::thread([req = std::move(req), r = std::move(r)]() mutable {
      const std::string* range = req.header("range");
      nlohmann::json echo = {{"uri", req.uri}, {"range", range ? *range : ""}};
      std::string text = echo.dump();
      r.respond({206, {{"content-type", "application/json"}, {"cache-control", "no-store"}},
                 base::Bytes(text.begin(), text.end())});
    }).detach();
  });
  builder.setup([](webshell::AppHandle& app) -> base::Status {
    ++setup_runs;
    app.manage(std::make_shared<Marker>(Marker{"first"}));
    app.manage(std::make_shared<Marker>(Marker{"second"}));
    setup_done = true;
    return {};
  });
  builder.invoke_handler(handle);
  builder.context({"Quorin", "webshell-test", &webshell_test::fixture_assets()});
  auto app = std::move(builder).build(std::move(options.value()));
  if (!app.ok()) {
    fprintf(stderr, "%s\n", app.error().text.c_str());
    return 1;
  }
  return app->run();
}
