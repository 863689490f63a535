// Alice and Bob, each with a granted `quorin` and a Sorv dashboard on a core
// of their own, the cores linked over loopback, for a browser to drive all
// four pages. The users start as strangers: each identity's document names
// its core's loopback address, and the browser makes them contacts through
// their dashboards as people would. The programs serve their pages but
// nothing opens them: a start token signs a browser in once, so the browser
// must be the first to use it.
//
// Once all serve, one JSON line on standard output names the start URLs and
// identities; everything else (failures, and at the end what the programs
// and cores wrote) goes to standard error. A line "link" on standard input,
// once the users are contacts, connects Alice's core to Bob's and is
// answered by {"linked":true} (or false). Closing standard input (or
// SIGTERM) stops the dashboards, both programs and both cores and ends the
// launcher.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dashboard_process.hpp"
#include "two_cores.hpp"

namespace {

constexpr const char* kUsage =
    "usage: two_users_chat [--help]\n"
    "Starts Alice's and Bob's quorin and Sorv dashboard on two sorv cores linked over\n"
    "loopback, the users not yet contacts, prints\n"
    "{\"alice\":{\"url\":…,\"dashboard\":…,\"uid\":…},\"bob\":{…}} on one line once all\n"
    "serve their pages, connects the cores on a line \"link\" (answering\n"
    "{\"linked\":true}), and stops everything when standard input closes.\n";

// The set-up reports its failures as the sync tests do; here they go to
// standard error, since standard output carries only the JSON line.
class FailuresToStderr : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (r.failed())
      std::cerr << (r.file_name() ? r.file_name() : "?") << ":" << r.line_number() << ": " << r.summary() << "\n";
  }
};

// A JSON string of text the programs wrote: their URLs and hex ids hold
// nothing to escape but we take no chance.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string user_json(const sync_e2e::User& user, const std::string& url, const std::string& dashboard) {
  return "{\"url\":" + json_string(url) + ",\"dashboard\":" + json_string(dashboard) +
         ",\"uid\":" + json_string(user.hex()) + "}";
}

volatile std::sig_atomic_t stop_asked = 0;
void ask_stop(int) { stop_asked = 1; }

// SIGTERM and SIGINT end the wait as closing standard input does, so the
// programs and cores are stopped rather than left behind; without
// SA_RESTART the poll below returns at once.
void stop_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = ask_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// Until standard input reaches its end (or fails) or a stop is asked,
// draining the cores and answering each line "link".
void serve_stdin(sync_e2e::TwoCoreWorld& world) {
  char buf[256];
  std::string pending;
  while (!stop_asked) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int n = ::poll(&p, 1, 250);
    world.drain();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) continue;
    const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    pending.append(buf, static_cast<size_t>(got));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "link") {
        std::cout << "{\"linked\":" << (world.link() ? "true" : "false") << "}" << std::endl;
      } else {
        std::cerr << "two_users_chat: unknown line on standard input: " << line << "\n";
      }
    }
  }
}

using Dashboards = std::vector<std::unique_ptr<two_users::DashboardProcess>>;

// Each user's dashboard beside their program (both start at once), logged
// in as an admin app the test's admin approves. Its first run must find the
// identity and Quorin's grant in place and change nothing. Alice's and
// Bob's start URLs, or why not.
base::Result<std::pair<std::string, std::string>> start_dashboards(sync_e2e::TwoCoreWorld& world,
                                                                   Dashboards& dashboards) {
  const std::pair<sync_e2e::CoreSide*, sync_e2e::User*> users[] = {{&world.one, &world.alice},
                                                                    {&world.two, &world.bob}};
  for (auto [side, user] : users) {
    auto& dashboard = *dashboards.emplace_back(std::make_unique<two_users::DashboardProcess>(
        user->name, user->proc->home(), user->proc->data(), side->core->socket_path()));
    QTRY_VOID(dashboard.start());
  }
  for (size_t i = 0; i < dashboards.size(); ++i) {
    QTRY_VOID(dashboards[i]->wait_for("waiting for it to approve", sync_e2e::kStart));
    auto approved = users[i].first->admin->approve_pending();
    if (!approved.ok() || approved.value() != 1)
      return base::err(users[i].second->name + "'s dashboard: not approved: " +
                       (approved.ok() ? std::to_string(approved.value()) + " apps were waiting"
                                      : approved.error().display()));
  }
  std::string urls[2];
  for (size_t i = 0; i < dashboards.size(); ++i) {
    QTRY(std::string done, dashboards[i]->wait_for("sorv-dashboard: ready\n", sync_e2e::kStart));
    if (done.find("sorv-dashboard: nothing to change\n") == std::string::npos)
      return base::err(users[i].second->name + "'s dashboard changed what its first run should have found in place:\n" +
                       done);
    QTRY(urls[i], dashboards[i]->start_url());
  }
  return std::pair{urls[0], urls[1]};
}

void dump_output(sync_e2e::TwoCoreWorld& world, Dashboards& dashboards) {
  for (auto& d : dashboards) {
    d->stop();
    std::cerr << "--- " << d->name() << "'s dashboard\n" << d->output();
  }
  for (auto* u : {&world.alice, &world.bob})
    if (u->proc) std::cerr << "--- " << u->name << "'s quorin\n" << u->proc->output();
  std::cerr << "--- Alice's core\n" << world.one.core->output() << "--- Bob's core\n" << world.two.core->output();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << "two_users_chat: unknown argument " << argv[i] << "\n" << kUsage;
    return 2;
  }
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  delete listeners.Release(listeners.default_result_printer());
  listeners.Append(new FailuresToStderr);

  stop_on_signals();
  int code = 0;
  {
    sync_e2e::TwoCoreWorld world;
    Dashboards dashboards;
    world.open_pages = false;
    world.make_contacts = false;
    world.set_up();
    if (!world.ready) {
      std::cerr << "two_users_chat: the set-up failed\n";
      dump_output(world, dashboards);
      code = 1;
    } else {
      auto urls = start_dashboards(world, dashboards);
      auto alice_url = world.alice.proc->start_url(sync_e2e::kStep);
      auto bob_url = world.bob.proc->start_url(sync_e2e::kStep);
      if (!urls.ok()) {
        std::cerr << "two_users_chat: " << urls.error().text << "\n";
        dump_output(world, dashboards);
        code = 1;
      } else if (!alice_url.ok() || !bob_url.ok()) {
        std::cerr << "two_users_chat: a program stopped serving its page\n";
        dump_output(world, dashboards);
        code = 1;
      } else {
        std::cout << "{\"alice\":" << user_json(world.alice, *alice_url, urls->first)
                  << ",\"bob\":" << user_json(world.bob, *bob_url, urls->second) << "}" << std::endl;
        serve_stdin(world);
        dump_output(world, dashboards);
      }
    }
  }  // the dashboards stopped, then both programs, then both cores
  return code;
}
