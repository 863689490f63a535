// Who the loopback server answers, checked with raw sockets: Host, cookie,
// the one-time token, Origin on upgrades and non-GET requests, the state
// file's mode, and that no secret reaches the log.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "shell_fixture.hpp"

namespace {

using webshell_test::HttpAnswer;
using webshell_test::raw_http;
using webshell_test::RunningShell;

// Reads the file in binary, so the result can be compared byte for byte with a response body. A
// file that cannot be opened gives an empty string and no error, so a caller has to check for that
// before comparing.
std::string read_fixture(const std::string& name) {
  const char* src = std::getenv("QUORIN_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : "") + "/webshell/tests/fixtures/assets/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each header in `extra` must bring its own line end, or the Connection line would run into it.
// "Connection: close" lets raw_http read up to the server's close rather than wait out its 20 s
// deadline.
std::string get(const std::string& target, const std::string& host, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

// The text "Upgrade:" makes raw_http stop at the blank line after the headers, because an accepted
// upgrade leaves the connection open. Cookie and Origin come in through `extra`, so a test can
// leave out either one.
std::string upgrade(const std::string& host, const std::string& extra) {
  return "GET /.shell/ws HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extra + "\r\n";
}

TEST(ShellAccess, RequestsWithoutTheRightHostCookieOrOriginAreRefused) {
  // Capturing starts before the server does, so the searches at the end also cover what is logged
  // at the start.
  sorv_test::CaptureStderr log;
  // Atomic because the handler may run on a server thread while the test reads the count on its
  // own.
  std::atomic<int> scheme_calls{0};
  RunningShell shell([&](webshell::Builder& b) {
    b.register_scheme("quorin", [&](webshell::SchemeRequest, webshell::SchemeResponder r) {
      ++scheme_calls;
      r.respond({200, {}, {}});
    });
  });
  ASSERT_NE(shell.port(), 0);
  const std::string host = shell.host();
  const std::string port = std::to_string(shell.port());
  const std::string url = shell.start_url();
  // "token=" is six characters long, hence the + 6. The fixture has already taken the newline off
  // the URL, so the rest is the bare token.
  const std::string token = url.substr(url.find("token=") + 6);
  ASSERT_EQ(token.size(), 32u);

  // Before signing in.
  struct Case {
    std::string name, request;
    int status;
  } before[] = {
      {"no cookie", get("/", host), 403},
      {"no cookie, media route", get("/video/abcd", host, "Range: bytes=0-1\r\n"), 403},
      {"foreign host", get("/", "evil.example:" + port), 421},
      {"foreign host with the token", get(shell.start_target(), "evil.example:" + port), 421},
      {"no host", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 421},
      {"wrong token", get("/.shell/auth?token=" + std::string(32, '0'), host), 403},
      {"token of the wrong length", get("/.shell/auth?token=" + token.substr(0, 31), host), 403},
  };
  // None of these may use up the token, since the sign-in below still needs it. That includes the
  // foreign-host case, which carries the real token and must be answered 421 without spending it.
  for (const auto& c : before) EXPECT_EQ(raw_http(shell.port(), c.request).status, c.status) << c.name;

  // This spends the one-time token. From here on the cookie is what lets a request in.
  HttpAnswer signed_in = raw_http(shell.port(), get(shell.start_target(), host));
  // The page moves on to "/" by script from its own origin, so the
  // SameSite=Strict cookie goes with that navigation.
  EXPECT_EQ(signed_in.status, 200);
  // header() gives an empty string for a missing header, so this says that sign-in answers with a
  // page and not a redirect.
  EXPECT_EQ(signed_in.header("location"), "");
  EXPECT_EQ(signed_in.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(signed_in.body.find("<script>location.replace(\"/\")</script>"), std::string::npos) << signed_in.body;
  std::string set_cookie = signed_in.header("set-cookie");
  EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("; SameSite=Strict"), std::string::npos);
  EXPECT_NE(set_cookie.find("; Path=/"), std::string::npos);
  // A browser sends back only the name and value, so everything from the first semicolon on is cut
  // off.
  std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  // The name with its equals sign is 13 characters and the value 32, so the whole must be 45.
  ASSERT_EQ(cookie.size(), std::string("quorin_shell=").size() + 32);
  std::string cookie_header = "Cookie: " + cookie + "\r\n";

  // These run after the sign-in, so the first case finds the token already spent. Several cases
  // differ from an accepted one in a single point, which ties the refusal to that point. The two
  // POSTs also show the order of the checks: without Origin the answer is 403, while with it the
  // request gets as far as the method and is answered 405.
  Case after[] = {
      {"the token twice", get(shell.start_target(), host), 403},
      {"page with the cookie", get("/", host, cookie_header), 200},
      {"page by localhost", get("/settings", "localhost:" + port, cookie_header), 200},
      {"cookie among others", get("/", host, "Cookie: a=b; " + cookie + "; c=d\r\n"), 200},
      {"another cookie value", get("/", host, "Cookie: quorin_shell=" + std::string(32, 'a') + "\r\n"), 403},
      {"foreign host with the cookie", get("/", "evil.example:" + port, cookie_header), 421},
      {"upgrade from a foreign origin", upgrade(host, cookie_header + "Origin: http://evil.example\r\n"), 403},
      {"upgrade without origin", upgrade(host, cookie_header), 403},
      {"upgrade without cookie", upgrade(host, "Origin: http://" + host + "\r\n"), 403},
      {"upgrade done right", upgrade(host, cookie_header + "Origin: http://" + host + "\r\n"), 101},
      {"POST without origin",
       "POST / HTTP/1.1\r\nHost: " + host + "\r\n" + cookie_header + "Content-Length: 0\r\nConnection: close\r\n\r\n", 403},
      {"POST from the page",
       "POST / HTTP/1.1\r\nHost: " + host + "\r\n" + cookie_header + "Origin: http://" + host +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405},
  };
  for (const auto& c : after) EXPECT_EQ(raw_http(shell.port(), c.request).status, c.status) << c.name;
  // The cookieless request for /video/abcd must have been refused before the scheme's handler was
  // reached.
  EXPECT_EQ(scheme_calls.load(), 0);

  // The mode is read while the server still runs, because stopping removes the file. The mask
  // drops the file type bits of st_mode, and 0600 leaves the file to its owner, as it holds the
  // token.
  struct stat st{};
  ASSERT_EQ(stat(shell.url_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // stop() joins the server thread, so the log is complete when it is read below.
  EXPECT_EQ(shell.stop(), 0);
  std::string text = log.text();
  // Finding the file's name shows that the start was logged and captured, which gives the two
  // absences below their meaning.
  EXPECT_NE(text.find("shell-url"), std::string::npos);
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find(cookie.substr(cookie.find('=') + 1)), std::string::npos);
}

// A tab of an earlier start reloading gets the page's own words, still as
// a refusal; everything but a page load keeps the bare answer.
TEST(ShellAccess, ARefusedPageLoadGetsTheRefusalPage) {
  RunningShell shell;
  const std::string host = shell.host();
  const std::string refusal = read_fixture("stale-window.html");
  // A missing fixture reads as empty, and comparing bodies with it would then say nothing about
  // the page.
  ASSERT_FALSE(refusal.empty());
  struct Case {
    std::string name, request;
    // True when the body must be the refusal page, false when it must be the bare "forbidden"
    // line.
    bool page;
  } cases[] = {
      {"the page's root", get("/", host), true},
      {"a view's path", get("/settings", host), true},
      {"a script", get("/app.js", host), true},
      {"a media route", get("/video/abcd", host), false},
      {"the shell's script", get("/.shell/page.js", host), false},
      {"an upgrade", upgrade(host, "Origin: http://" + host + "\r\n"), false},
      {"a used-up token", get("/.shell/auth?token=" + std::string(32, '0'), host), false},
  };
  // No request here carries a cookie, so the status is 403 throughout and the body alone tells the
  // two kinds of refusal apart.
  for (const auto& c : cases) {
    HttpAnswer a = raw_http(shell.port(), c.request);
    EXPECT_EQ(a.status, 403) << c.name;
    if (c.page) {
      EXPECT_EQ(a.body, refusal) << c.name;
      // rfind at position 0 is a prefix test, so a charset may follow the type.
      EXPECT_EQ(a.header("content-type").rfind("text/html", 0), 0u) << c.name;
    } else {
      EXPECT_EQ(a.body, "forbidden\n") << c.name;
    }
  }
}

TEST(ShellAccess, PageDocumentCarriesThePageInterfaceFirst) {
  RunningShell shell;
  std::string cookie = "Cookie: " + shell.sign_in() + "\r\n";
  HttpAnswer page = raw_http(shell.port(), get("/", shell.host(), cookie));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  // Plain script tags run in document order, so a tag inside the head and ahead of the first meta
  // runs before any script that comes after it.
  size_t script = page.body.find("<script src=\"/.shell/page.js\"></script>");
  ASSERT_NE(script, std::string::npos);
  EXPECT_LT(script, page.body.find("<meta"));
  EXPECT_GT(script, page.body.find("<head>"));

  HttpAnswer js = raw_http(shell.port(), get("/.shell/page.js", shell.host(), cookie));
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_NE(js.body.find("window.webshell"), std::string::npos);

  HttpAnswer css = raw_http(shell.port(), get("/style.css", shell.host(), cookie));
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  // The whole body is compared, so nothing may be added to a stylesheet on its way out, unlike the
  // page document above.
  EXPECT_EQ(css.body, "body { font-family: sans-serif; margin: 0; }\n");
}

TEST(ShellAccess, MediaRoutesReachTheHandlerWhichMayAnswerFromAnotherThread) {
  // Guards `seen`, which the handler fills outside the test's own thread.
  std::mutex mu;
  std::vector<webshell::SchemeRequest> seen;
  RunningShell shell([&](webshell::Builder& b) {
    b.register_scheme("quorin", [&](webshell::SchemeRequest req, webshell::SchemeResponder r) {
      {
        std::lock_guard lock(mu);
        seen.push_back(req);
      }
      // The handler returns before there is an answer. The responder moves into the thread, which
      // captures nothing by reference and so may outlive the handler's call.
      std::thread([r = std::move(r)]() mutable {
        r.respond({206, {{"content-range", "bytes 2-5/10"}, {"content-type", "video/mp4"}},
                   base::Bytes{2, 3, 4, 5}});
      }).detach();
    });
  });
  std::string cookie = "Cookie: " + shell.sign_in() + "\r\n";
  // The handler itself sets the status and content-range. The checks below show that they and the
  // four bytes come through as given.
  HttpAnswer a = raw_http(shell.port(), get("/video/00ff?t=1", shell.host(), cookie + "Range: bytes=2-5\r\n"));
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.header("content-range"), "bytes 2-5/10");
  EXPECT_EQ(a.body, std::string("\x02\x03\x04\x05", 4));
  // A route the scheme does not own is a page file.
  EXPECT_EQ(raw_http(shell.port(), get("/videos/00ff", shell.host(), cookie)).status, 200);
  std::lock_guard lock(mu);
  // One entry means that /videos/00ff never reached the handler, although it begins with the same
  // letters as /video/.
  ASSERT_EQ(seen.size(), 1u);
  // The handler gets an absolute URL with the host, port and query string still in it.
  EXPECT_EQ(seen[0].uri, "http://" + shell.host() + "/video/00ff?t=1");
  // The lookup must ignore case, as "Range" here and "range" below have to find the same header.
  // The null check comes first because the next line dereferences the result.
  ASSERT_NE(seen[0].header("Range"), nullptr);
  EXPECT_EQ(*seen[0].header("range"), "bytes=2-5");
}

TEST(ShellAccess, AResponderDroppedUnansweredAnswers500) {
  RunningShell shell([&](webshell::Builder& b) {
    // The responder is destroyed when the handler returns, without respond() having been called.
    // The client must then get a 500 and not be left waiting.
    b.register_scheme("quorin", [](webshell::SchemeRequest, webshell::SchemeResponder) {});
  });
  std::string cookie = "Cookie: " + shell.sign_in() + "\r\n";
  EXPECT_EQ(raw_http(shell.port(), get("/file/00", shell.host(), cookie)).status, 500);
}

TEST(ShellAccess, ATakenPortIsOneLineAndExitStatusOne) {
  // Binding to port 0 lets the kernel pick a port, which getsockname then reads back. The socket
  // stays open and listening until the end of the test, so the app cannot listen on the same port.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t port = ntohs(addr.sin_port);

  sorv_test::TempDir dir;
  bool setup_ran = false;
  webshell::Builder b;
  b.context({"Quorin", "webshell-test", &webshell_test::fixture_assets()});
  b.setup([&](webshell::AppHandle&) -> base::Status {
    setup_ran = true;
    return {};
  });
  webshell::ShellOptions o;
  o.port = port;
  o.open = webshell::ShellOptions::Open::none;
  o.state_dir = dir.path();
  auto app = std::move(b).build(std::move(o));
  ASSERT_TRUE(app.ok());
  // Started after the build, so the single line counted below comes from run().
  sorv_test::CaptureStderr log;
  // Nothing here calls stop(), so run() has to return on its own.
  EXPECT_EQ(app->run(), 1);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The text ends in a colon and a space because the reason follows it. Only this prefix is
  // compared.
  const std::string fatal = "[fatal] Quorin failed to start: cannot listen on 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_EQ(lines[0].rfind(fatal, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("QUORIN_SHELL_PORT"), std::string::npos) << lines[0];
  // Listening has to fail before the set-up runs and before the start URL is written, so a start
  // that fails this way leaves neither behind.
  EXPECT_FALSE(setup_ran);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "shell-url"));
  close(fd);
}

// A second program on 127.0.0.1 goes by names of its own (cookies do not
// tell ports apart), and asking for its window again hands out a new
// one-time start URL while the session's cookie stays good. Where the start
// URL's file is gets said once, at the start; each later request for the
// window says "opened" and where its new address is.
TEST(ShellAccess, AProgramsOwnNamesAndANewStartUrlOnEachRequestForTheWindow) {
  sorv_test::CaptureStderr log;
  // The options callback runs after the fixture's own settings and before it notes the file name,
  // so url_file() and start_target() follow "other-url".
  RunningShell shell({}, 0, [](webshell::ShellOptions& o) {
    o.names = {.port_variable = "OTHER_PORT", .open_variable = "OTHER_OPEN", .url_file = "other-url",
               .cookie = "other_shell"};
  });
  ASSERT_NE(shell.port(), 0);
  const std::string host = shell.host();
  const std::string first = shell.start_target();
  // Works on its own copy of the log, since the server thread may add lines during the search.
  auto count = [&](const std::string& line) {
    const std::string text = log.text();
    size_t c = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++c;
    return c;
  };
  const std::string opened = "webshell: opened; the page's new address is in " + shell.url_file().string() + "\n";
  // The loop says so each time; the bound only stops a hung loop.
  auto said_times = [&](size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count(opened) < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Counts once more, so a line written just as the time ran out still counts.
    return count(opened) >= n;
  };
  // Not yet opened, the start URL stays the one already handed out.
  shell.handle().open_window();
  ASSERT_TRUE(said_times(1));
  // An unused token is not replaced, so an address handed out earlier still works.
  EXPECT_EQ(shell.start_target(), first);
  // Signing in spends the first token. That is what makes the next request for the window produce
  // a new one.
  const std::string cookie = shell.sign_in();
  ASSERT_EQ(cookie.rfind("other_shell=", 0), 0u) << cookie;
  const std::string value = cookie.substr(cookie.find('=') + 1);
  // The right value under the default cookie name is refused, so the name itself is part of the
  // check.
  EXPECT_EQ(raw_http(shell.port(), get("/", host, "Cookie: quorin_shell=" + value + "\r\n")).status, 403);

  shell.handle().open_window();
  // The wait must come before start_target() reads the file, because the line is the sign that the
  // new address is in it.
  ASSERT_TRUE(said_times(2));
  EXPECT_EQ(count("webshell: serving the page; its address is in " + shell.url_file().string()), 1u) << log.text();
  const std::string second = shell.start_target();
  ASSERT_NE(second, first);
  EXPECT_EQ(raw_http(shell.port(), get(first, host)).status, 403) << "the old token";
  HttpAnswer again = raw_http(shell.port(), get(second, host));
  EXPECT_EQ(again.status, 200);
  // The second sign-in hands out the same name and value, so a tab that signed in earlier is not
  // signed out. Cutting to the cookie's length leaves the attributes out of the comparison.
  EXPECT_EQ(again.header("set-cookie").substr(0, cookie.size()), cookie);
  EXPECT_EQ(raw_http(shell.port(), get(second, host)).status, 403) << "the new token twice";
  EXPECT_EQ(raw_http(shell.port(), get("/", host, "Cookie: " + cookie + "\r\n")).status, 200);

  EXPECT_EQ(shell.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(shell.url_file()));
  EXPECT_EQ(log.text().find(second.substr(second.find("token=") + 6)), std::string::npos);
}

TEST(ShellOptions, AProgramsOwnVariablesDefaultPortAndOpening) {
  // Values inherited from the caller's environment would hide the defaults that the first call is
  // meant to show.
  unsetenv("OTHER_PORT");
  unsetenv("OTHER_OPEN");
  const webshell::ShellOptions::Names names{.port_variable = "OTHER_PORT", .open_variable = "OTHER_OPEN"};
  auto o = webshell::ShellOptions::from_environment(names, 9124, webshell::ShellOptions::Open::on_request);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->port, 9124);
  EXPECT_EQ(o->open, webshell::ShellOptions::Open::on_request);
  setenv("OTHER_PORT", "0", 1);
  setenv("OTHER_OPEN", "none", 1);
  // Set to a valid port on purpose: the result below must be 0 from OTHER_PORT, not 5, so the
  // default variable is not consulted when a program names its own.
  setenv("QUORIN_SHELL_PORT", "5", 1);
  o = webshell::ShellOptions::from_environment(names, 9124, webshell::ShellOptions::Open::on_request);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->port, 0);
  EXPECT_EQ(o->open, webshell::ShellOptions::Open::none);
  setenv("OTHER_PORT", "x", 1);
  o = webshell::ShellOptions::from_environment(names, 9124, webshell::ShellOptions::Open::on_request);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().text.rfind("OTHER_PORT must be a port number", 0), 0u) << o.error().text;
  // The environment belongs to the whole process, so values left here would leak into later tests.
  unsetenv("OTHER_PORT");
  unsetenv("OTHER_OPEN");
  unsetenv("QUORIN_SHELL_PORT");
}

TEST(ShellOptions, PortAndOpenModeFromTheEnvironment) {
  // A null pointer means the variable is unset. An empty open mode counts as unset, but an empty
  // port is an error. 65535 is the largest port, and 65536 must be refused rather than wrap round
  // to 0 in 16 bits.
  struct Case {
    const char* port;
    const char* open;
    bool ok;
    uint16_t want_port;
    webshell::ShellOptions::Open want_open;
  } cases[] = {
      {nullptr, nullptr, true, 9123, webshell::ShellOptions::Open::chromium},
      {"0", "none", true, 0, webshell::ShellOptions::Open::none},
      {"65535", "", true, 65535, webshell::ShellOptions::Open::chromium},
      {"65536", nullptr, false, 0, {}},
      {"12a", nullptr, false, 0, {}},
      {"", nullptr, false, 0, {}},
      {"-1", nullptr, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port ? c.port : "(unset)");
    // Each case sets or clears both variables, so nothing carries over from the case before.
    if (c.port) setenv("QUORIN_SHELL_PORT", c.port, 1); else unsetenv("QUORIN_SHELL_PORT");
    if (c.open) setenv("QUORIN_SHELL_OPEN", c.open, 1); else unsetenv("QUORIN_SHELL_OPEN");
    auto o = webshell::ShellOptions::from_environment();
    ASSERT_EQ(o.ok(), c.ok);
    if (!c.ok) {
      EXPECT_NE(o.error().text.find("QUORIN_SHELL_PORT"), std::string::npos);
      // A failed result holds no options, so the checks below must be skipped.
      continue;
    }
    EXPECT_EQ(o->port, c.want_port);
    EXPECT_EQ(o->open, c.want_open);
  }
  unsetenv("QUORIN_SHELL_PORT");
  unsetenv("QUORIN_SHELL_OPEN");
}

}  // namespace

namespace {

TEST(ShellAccess, AnIncomingMessageOver64MiBClosesTheConnectionWithOneLine) {
  sorv_test::CaptureStderr log;
  RunningShell shell;
  std::string cookie = "Cookie: " + shell.sign_in() + "\r\n";
  int fd = webshell_test::connect_loopback(shell.port());
  ASSERT_GE(fd, 0);
  std::string req = upgrade(shell.host(), cookie + "Origin: http://" + shell.host() + "\r\n");
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // Stops at the blank line after the headers, since the connection stays open after a 101.
  HttpAnswer a = webshell_test::read_answer(fd, true);
  ASSERT_EQ(a.status, 101);
  // One binary frame, masked, announcing 64 MiB + 6 bytes (the limit allows
  // the 5-byte body header on top of 64 MiB).
  uint64_t len = (uint64_t{64} << 20) + 6;
  // 0x82 marks a final binary frame. 0xff is the mask bit plus 127, which says that a 64-bit
  // length follows.
  std::string frame{'\x82', '\xff'};
  // The length goes out highest byte first: 67108870 is 0x04000006, sent as 00 00 00 00 04 00 00
  // 06.
  for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>(len >> (8 * i)));
  // The mask key ends the frame's header and no payload is sent, so the server has to act on the
  // announced length alone.
  frame += std::string("\x01\x02\x03\x04", 4);
  ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  // The server closes: reads end (a close frame may come first).
  char buf[256];
  // One deadline of 20 s covers both waits, for the close and for the log line.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    // Zero is an orderly close and a negative result a reset. Either counts as the end, while
    // bytes that still arrive are dropped.
    ended = n <= 0;
  }
  close(fd);
  EXPECT_TRUE(ended);
  // The line is written once the server has finished closing.
  const std::string line = "webshell: a message from window 'main' is over 64 MiB; its connection is closed";
  auto count = [&] {
    int n = 0;
    for (const auto& l : log.lines()) n += l == line;
    return n;
  };
  while (count() == 0 && std::chrono::steady_clock::now() < deadline) {
    poll(nullptr, 0, 20);
  }
  // Stopping joins the server thread before the final count, so a second copy of the line could
  // not slip in after it.
  shell.stop();
  int lines = count();
  EXPECT_EQ(lines, 1) << log.text();
}

}  // namespace
