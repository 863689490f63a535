// Alice and Bob, each with a granted `quorin` on a core of their own, the
// cores contacts of each other's user and linked over loopback, for a
// browser to drive both pages. The programs serve their pages but nothing
// opens them: a start token signs a browser in once, so the browser must be
// the first to use it.
//
// Once both serve, one JSON line on standard output names both start URLs
// and identities; everything else (failures, and at the end what the
// programs and cores wrote) goes to standard error. Closing standard input
// (or SIGTERM) stops both programs and both cores and ends the launcher.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "two_cores.hpp"

namespace {

constexpr const char* kUsage =
    "usage: two_users_chat [--help]\n"
    "Starts Alice's and Bob's quorin on two sorv cores linked over loopback, prints\n"
    "{\"alice\":{\"url\":…,\"uid\":…},\"bob\":{…}} on one line once both serve their\n"
    "pages, and stops everything when standard input closes.\n";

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

std::string user_json(const sync_e2e::User& user, const std::string& url) {
  return "{\"url\":" + json_string(url) + ",\"uid\":" + json_string(user.hex()) + "}";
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
// draining the cores.
void wait_for_stdin_end(sync_e2e::TwoCoreWorld& world) {
  char buf[256];
  while (!stop_asked) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int n = ::poll(&p, 1, 250);
    world.drain();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) continue;
    const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

void dump_output(sync_e2e::TwoCoreWorld& world) {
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
    world.open_pages = false;
    world.set_up();
    if (!world.ready) {
      std::cerr << "two_users_chat: the set-up failed\n";
      dump_output(world);
      code = 1;
    } else {
      auto alice_url = world.alice.proc->start_url(sync_e2e::kStep);
      auto bob_url = world.bob.proc->start_url(sync_e2e::kStep);
      if (!alice_url.ok() || !bob_url.ok()) {
        std::cerr << "two_users_chat: a program stopped serving its page\n";
        dump_output(world);
        code = 1;
      } else {
        std::cout << "{\"alice\":" << user_json(world.alice, *alice_url) << ",\"bob\":" << user_json(world.bob, *bob_url)
                  << "}" << std::endl;
        wait_for_stdin_end(world);
        dump_output(world);
      }
    }
  }  // both programs stopped, then both cores
  return code;
}
