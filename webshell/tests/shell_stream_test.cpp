// Streamed answers of the media scheme through the real loopback server: a
// body pulled piece by piece arrives whole with its length or chunked, and
// a source that fails or breaks its length ends the connection before the
// body's end, whichever thread answered.
#include <gtest/gtest.h>

#include <thread>

#include "shell_fixture.hpp"

namespace {

using webshell_test::HttpAnswer;
using webshell_test::raw_http;
using webshell_test::RunningShell;

// i * 7 alone repeats every 256 bytes. Adding i / 509 shifts the pattern, so a lost, repeated or
// swapped block shows up: bytes 0 and 256 are both 0, but byte 512 is 1.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 509) & 0xff);
  return s;
}

// Hands out `content` in pieces of at most `piece` bytes; fails once
// `fail_at` bytes went out, when given.
class Pieces : public webshell::BodySource {
 public:
  Pieces(std::string content, size_t piece, std::optional<size_t> fail_at = std::nullopt)
      : content_(std::move(content)), piece_(piece), fail_at_(fail_at) {}
  base::Result<size_t> read(std::span<uint8_t> into) override {
    // Checked before a piece is handed out, so the failure falls on a piece boundary. With pieces
    // of 65536 and a limit of 300000, five reads can give out 327680 bytes and the sixth fails.
    if (fail_at_ && at_ >= *fail_at_) return base::err("damaged");
    // The smallest of the room offered, the piece size and what is left. Once the content is used
    // up this is 0, which marks the end.
    const size_t n = std::min({into.size(), piece_, content_.size() - at_});
    std::copy_n(content_.data() + at_, n, into.begin());
    at_ += n;
    return n;
  }

 private:
  std::string content_;
  size_t piece_;
  std::optional<size_t> fail_at_;
  size_t at_ = 0;
};

struct Case {
  std::string name;
  std::string content;
  size_t piece;
  std::optional<size_t> fail_at;
  // Without a value the answer must be chunked. It may differ from the content's size, as two
  // cases use one byte more or less.
  std::optional<uint64_t> length;
  bool on_loop;     // answered on the event loop itself
  bool whole;       // the body must arrive whole
};

TEST(ShellStream, StreamedBodiesArriveWholeOrEndTheConnectionEarly) {
  const std::string big = pattern(1 << 20);
  const std::vector<Case> cases = {
      {"with length", big, 10000, std::nullopt, big.size(), false, true},
      {"with length, on the loop", big, 65536, std::nullopt, big.size(), true, true},
      {"chunked", big, 30000, std::nullopt, std::nullopt, false, true},
      {"empty", "", 10, std::nullopt, 0, false, true},
      {"fails part-way", big, 65536, 300000, big.size(), false, false},
      {"fails part-way, chunked", big, 65536, 300000, std::nullopt, false, false},
      {"ends short of its length", big, 65536, std::nullopt, big.size() + 1, false, false},
      {"passes its length", big, 65536, std::nullopt, big.size() - 1, false, false},
  };
  for (const Case& c : cases) {
    sorv_test::CaptureStderr quiet;
    RunningShell shell([&](webshell::Builder& b) {
      b.register_scheme("quorin", [&](webshell::SchemeRequest, webshell::SchemeResponder r) {
        webshell::SchemeResponse res;
        res.headers = {{"content-type", "video/mp4"}};
        // A new source for each request, because a source remembers how far it has been read.
        res.stream = std::make_shared<Pieces>(c.content, c.piece, c.fail_at);
        res.length = c.length;
        if (c.on_loop) return r.respond(std::move(res));
        // Both the response and the responder move into the thread, which may go on after the
        // handler has returned.
        std::thread([r = std::move(r), res = std::move(res)]() mutable { r.respond(std::move(res)); }).detach();
      });
    });
    const std::string cookie = "Cookie: " + shell.sign_in() + "\r\n";
    HttpAnswer a = raw_http(shell.port(), "GET /video/00 HTTP/1.1\r\nHost: " + shell.host() + "\r\n" + cookie +
                                              "Connection: close\r\n\r\n");
    // The cases that break off get 200 as well, so the failure shows in the body and not in the
    // status.
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.header("content-type"), "video/mp4") << c.name;
    std::string body = a.body;
    if (!c.length) {
      EXPECT_EQ(a.header("transfer-encoding"), "chunked") << c.name;
      // A complete chunked body ends in the zero-length chunk, five bytes in all. Its absence
      // tells the client that the body was cut off.
      const bool finished = body.size() >= 5 && body.substr(body.size() - 5) == "0\r\n\r\n";
      EXPECT_EQ(finished, c.whole) << c.name;
      std::string plain;
      // Takes the chunks apart: a size in hex, a line end, the data and another line end. For a
      // chunk of 3 bytes at 0, the line end is at 1, the data at 3 and the next chunk at 8. A
      // chunk that was cut off is left out.
      for (size_t at = 0; at < body.size();) {
        const size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos) break;
        const size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
        if (n == 0 || eol + 2 + n > body.size()) break;
        plain += body.substr(eol + 2, n);
        at = eol + 2 + n + 2;
      }
      body = plain;
    } else {
      EXPECT_EQ(a.header("content-length"), std::to_string(*c.length)) << c.name;
    }
    if (c.whole) {
      EXPECT_EQ(body, c.content) << c.name;
    } else {
      // A body that breaks off must be shorter than the announced length. Without one, the bound
      // is the content's size plus one, which also lets the full content pass.
      EXPECT_LT(body.size(), c.length.value_or(c.content.size() + 1)) << c.name;
      // Whatever did arrive must be an unaltered beginning of the content.
      EXPECT_EQ(body, c.content.substr(0, body.size())) << c.name;
    }
  }
}

}  // namespace
