// An App on a thread of the test, serving the fixture page on a free
// loopback port with its state in a temporary folder, plus a raw HTTP/1.1
// client that speaks exactly the bytes a test gives it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "webshell/shell.hpp"

namespace webshell_test {

const webshell::AssetTable& fixture_assets();

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string header(const std::string& name) const {
    std::string lower_head = head;
    for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + name + ":";
    size_t at = lower_head.find(key);
    if (at == std::string::npos) return "";
    size_t start = at + key.size();
    size_t end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
};

inline int connect_loopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes (or 20 s pass) and splits the answer.
inline HttpAnswer read_answer(int fd, bool until_head = false) {
  std::string data;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (until_head && data.find("\r\n\r\n") != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  HttpAnswer a;
  size_t split = data.find("\r\n\r\n");
  a.head = data.substr(0, split);
  if (split != std::string::npos) a.body = data.substr(split + 4);
  if (a.head.size() > 12) a.status = std::atoi(a.head.c_str() + 9);
  return a;
}

// Sends `request` as it is and reads the whole answer; the request should
// say "Connection: close".
inline HttpAnswer raw_http(uint16_t port, const std::string& request) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  size_t done = 0;
  while (done < request.size()) {
    ssize_t n = write(fd, request.data() + done, request.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  HttpAnswer a = read_answer(fd, request.find("Upgrade:") != std::string::npos);
  close(fd);
  return a;
}

// A port that was free a moment ago.
inline uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class RunningShell {
 public:
  // `configure` adds handlers to the builder before it is built.
  // `options` may change the options after the fixture's own.
  explicit RunningShell(std::function<void(webshell::Builder&)> configure = {},
                        uint16_t port = 0, std::function<void(webshell::ShellOptions&)> options = {}) {
    webshell::Builder b;
    b.context({"Quorin", "webshell-test", &fixture_assets()});
    if (configure) configure(b);
    webshell::ShellOptions o;
    o.port = port;
    o.open = webshell::ShellOptions::Open::none;
    o.state_dir = dir_.path() / "state";
    auto serving = std::make_shared<std::promise<uint16_t>>();
    auto ready = serving->get_future();
    o.on_serving = [serving](uint16_t p) { serving->set_value(p); };
    if (options) options(o);
    url_file_ = o.names.url_file;
    auto app = std::move(b).build(std::move(o));
    EXPECT_TRUE(app.ok());
    app_ = std::make_unique<webshell::App>(std::move(app.value()));
    thread_ = std::thread([this] { status_ = app_->run(); });
    if (ready.wait_for(std::chrono::seconds(30)) == std::future_status::ready) port_ = ready.get();
  }
  ~RunningShell() { stop(); }

  int stop() {
    if (thread_.joinable()) {
      app_->stop();
      thread_.join();
    }
    return status_;
  }

  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path url_file() const { return dir_.path() / "state" / url_file_; }
  std::string start_url() const {
    base::Bytes b = dir_.read("state/" + url_file_);
    std::string s(b.begin(), b.end());
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string start_target() const {
    std::string url = start_url();
    return url.substr(url.find('/', 7));
  }
  // Signs in and answers the "name=value" of the session cookie.
  std::string sign_in() {
    HttpAnswer a = raw_http(port_, "GET " + start_target() + " HTTP/1.1\r\nHost: " + host() +
                                       "\r\nConnection: close\r\n\r\n");
    std::string c = a.header("set-cookie");
    return c.substr(0, c.find(';'));
  }
  webshell::AppHandle handle() const { return app_->handle(); }

 private:
  sorv_test::TempDir dir_;
  std::unique_ptr<webshell::App> app_;
  std::thread thread_;
  uint16_t port_ = 0;
  int status_ = -1;
  std::string url_file_;
};

}  // namespace webshell_test
