// The loopback server: HTTP for the page's files and the media routes, one
// WebSocket per page for commands, answers and channels, and the browser it
// starts. The only file of the shell that sees Boost.Beast and Asio; what
// each path serves is the page's rules (page_rules.hpp), how the browser
// gets the start URL is the launch page's (launch_page.hpp).
#include <utility>  // before Asio: Boost 1.74 with GCC 12 in C++20 needs it

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>

#include "access.hpp"
#include "base/env.hpp"
#include "core.hpp"
#include "frames.hpp"
#include "launch_page.hpp"
#include "page_rules.hpp"

extern char** environ;

namespace webshell {
namespace detail {

const AssetTable& shell_page_files();  // generated from src/page/

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kHttpIdle = std::chrono::seconds(120);

void log_line(const std::string& line) {
  std::string l = line + "\n";
  fwrite(l.data(), 1, l.size(), stderr);
  fflush(stderr);
}

}  // namespace

// Lets threads outside the loop post to it only while it exists.
struct LoopGuard {
  std::mutex mu;
  bool alive = true;
  asio::io_context* ioc = nullptr;

  template <typename F>
  bool post(F&& f) {
    std::lock_guard lock(mu);
    if (!alive) return false;
    asio::post(*ioc, std::forward<F>(f));
    return true;
  }
  void end() {
    std::lock_guard lock(mu);
    alive = false;
  }
  bool on_loop() const { return ioc && ioc->get_executor().running_in_this_thread(); }
};

// A streamed body between the thread that pulls its source and the session
// that writes it: at most kStreamPieces pieces wait here. The session
// marks it `gone` when the connection fails or the session ends, which
// stops the pulling.
constexpr size_t kStreamPiece = 65536;
constexpr size_t kStreamPieces = 2;

struct StreamState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pieces;
  bool ended = false;   // every piece of the source is queued
  bool broken = false;  // the source failed or broke its length
  bool gone = false;    // nobody writes any more

  void mark_gone() {
    std::lock_guard lock(mu);
    gone = true;
    cv.notify_all();
  }
};

class WsSession;

class WsLink : public Link {
 public:
  WsLink(std::shared_ptr<LoopGuard> guard, std::string window)
      : guard_(std::move(guard)), window_(std::move(window)) {}
  bool send_text(std::string frame) override { return send(true, std::move(frame)); }
  bool send_binary(std::string frame) override { return send(false, std::move(frame)); }
  std::string window() const override { return window_; }

  void attach(std::weak_ptr<WsSession> s, std::weak_ptr<WsLink> self) {
    session_ = std::move(s);
    self_ = std::move(self);
  }
  void mark_closed() { closed_ = true; }
  void sent(size_t bytes) { queued_ -= bytes; }

 private:
  bool send(bool text, std::string frame);
  void hand_over();  // on the loop
  std::shared_ptr<LoopGuard> guard_;
  std::string window_;
  std::weak_ptr<WsSession> session_;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> queued_{0};
  std::weak_ptr<WsLink> self_;
  std::mutex mu_;
  std::deque<std::pair<bool, std::string>> outbox_;
  bool handover_posted_ = false;
};

class Server {
 public:
  explicit Server(Core& core) : core(core), acceptor(ioc), signals(ioc) {
    guard->ioc = &ioc;
  }

  void accept();
  void finish(int status) {
    exit_status = status;
    ioc.stop();
  }

  Core& core;
  asio::io_context ioc{1};
  tcp::acceptor acceptor;
  asio::signal_set signals;
  std::shared_ptr<LoopGuard> guard = std::make_shared<LoopGuard>();
  std::unique_ptr<AccessGate> gate;
  uint16_t port = 0;
  int exit_status = 0;
  std::string page_script;
  pid_t browser = -1;
  std::thread browser_watch;
  // The page the browser was started with; it holds the start URL, so it
  // goes as soon as the token is used (or the shell ends).
  std::filesystem::path launch_page;

  // The file that holds the start URL.
  std::filesystem::path url_file;

  void remove_launch_page() {
    if (launch_page.empty()) return;
    std::error_code ec;
    std::filesystem::remove(launch_page, ec);
    launch_page.clear();
  }

  // Where the start URL is: said once, when the page is first served
  // without a browser of ours; each later request to show the page says it
  // was opened and where the new address is.
  bool said_serving = false;
  void say_url_file() {
    if (said_serving) {
      log_line("webshell: opened; the page's new address is in " + url_file.string());
      return;
    }
    said_serving = true;
    log_line("webshell: serving the page; its address is in " + url_file.string() + " (until SIGINT or SIGTERM)");
  }

  // Starts the browser on a launch page that moves on to the current start
  // URL; false (with its line) when there is no display or it cannot start.
  bool open_browser(bool ends_program);
  // AppHandle::open_window on the loop.
  void open_window();
};

// ---- WebSocket sessions ----------------------------------------------------

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Server& server, tcp::socket socket, std::string window)
      : server_(server), ws_(std::move(socket)), window_(std::move(window)),
        link_(std::make_shared<WsLink>(server.guard, window_)) {}

  ~WsSession() { link_->mark_closed(); }

  void run(http::request<http::string_body> req) {
    link_->attach(weak_from_this(), link_);
    ws_.read_message_max(kMaxMessageBytes + kBinaryHeader);
    // One frame per message: splitting a large message into small frames
    // costs a round through the event loop per piece.
    ws_.auto_fragment(false);
    // A page that breaks the rules is not waited for long while closing.
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = std::chrono::seconds(5);
    ws_.set_option(timeouts);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      auto w = self->server_.core.window(self->window_, true);
      {
        std::lock_guard lock(w->mu);
        w->links.push_back(self->link_);
      }
      self->read();
    });
  }

  void enqueue(bool text, std::string frame) {
    if (closed_) return;
    queue_.emplace_back(text, std::move(frame));
    if (queue_.size() == 1) write_next();
  }

  void abort(const std::string& why) {
    if (closed_) return;
    closed_ = true;
    link_->mark_closed();
    log_line(why);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        abort("webshell: a message from window '" + window_ +
              "' is over 64 MiB; its connection is closed");
      }
      closed_ = true;
      link_->mark_closed();
      return;
    }
    std::string data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (ws_.got_text()) {
      on_text(data);
    } else {
      on_binary(data);
    }
    if (!closed_) read();
  }

  void on_text(const std::string& text) {
    auto frame = parse_text_frame(text);
    if (!frame.ok()) {
      log_line("webshell: window '" + window_ + "': " + frame.error().text);
      return;
    }
    if (auto* inv = std::get_if<InvokeFrame>(&frame.value())) {
      if (inv->body) {
        if (pending_.size() >= 1024) {
          abort("webshell: window '" + window_ + "' announced too many bodies; its connection is closed");
          return;
        }
        uint32_t id = inv->id;
        pending_[id] = std::move(*inv);
      } else {
        dispatch(std::move(*inv), std::nullopt);
      }
    } else if (auto* ev = std::get_if<EventFrame>(&frame.value())) {
      auto w = server_.core.window(window_, true);
      if (ev->event == "focus") w->emit(WindowEvent{WindowEvent::Kind::focused});
      if (ev->event == "blur") w->emit(WindowEvent{WindowEvent::Kind::blurred});
    } else if (auto* op = std::get_if<WindowOpFrame>(&frame.value())) {
      if (op->op == "close") {
        server_.core.window(window_, true)->emit(WindowEvent{WindowEvent::Kind::close_requested});
      }
    }
  }

  void on_binary(const std::string& data) {
    base::ByteView bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    auto frame = parse_binary_frame(bytes);
    if (!frame.ok() || frame->kind != kBodyFrame) {
      log_line("webshell: window '" + window_ + "': bad binary frame");
      return;
    }
    auto it = pending_.find(frame->id);
    if (it == pending_.end()) {
      log_line("webshell: window '" + window_ + "': a body nobody announced");
      return;
    }
    InvokeFrame inv = std::move(it->second);
    pending_.erase(it);
    dispatch(std::move(inv), base::Bytes(frame->payload.begin(), frame->payload.end()));
  }

  void dispatch(InvokeFrame f, std::optional<base::Bytes> body) {
    Invocation inv;
    inv.command = std::move(f.command);
    inv.args = std::move(f.args);
    inv.body = std::move(body);
    inv.headers = std::move(f.headers);
    inv.window = window_;
    inv.reply = Reply(link_, f.id);
    inv.link = link_;
    auto core = server_.core.self.lock();
    inv.app = AppHandle(core);
    bool claimed = server_.core.invoke ? server_.core.invoke(inv) : false;
    if (!claimed && !inv.reply.answered()) inv.reply.fail("unknown command: " + inv.command);
  }

  void write_next() {
    auto& [text, frame] = queue_.front();
    ws_.text(text);
    ws_.async_write(asio::buffer(frame), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->link_->sent(self->queue_.front().second.size());
      self->queue_.pop_front();
      if (ec) {
        self->closed_ = true;
        self->link_->mark_closed();
        self->queue_.clear();
        return;
      }
      if (!self->queue_.empty()) self->write_next();
    });
  }

  Server& server_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::string window_;
  std::shared_ptr<WsLink> link_;
  std::deque<std::pair<bool, std::string>> queue_;
  std::unordered_map<uint32_t, InvokeFrame> pending_;
  bool closed_ = false;
};

bool WsLink::send(bool text, std::string frame) {
  if (closed_) return false;
  size_t size = frame.size();
  size_t before = queued_.fetch_add(size);
  if (before + size > kMaxMessageBytes) {
    queued_ -= size;
    if (!closed_.exchange(true)) {
      std::string why = "webshell: the outgoing queue of window '" + window_ +
                        "' is over 64 MiB; its connection is closed";
      guard_->post([s = session_, why] {
        if (auto session = s.lock()) session->abort(why);
      });
    }
    return false;
  }
  // Frames sent while a hand-over is on its way to the loop join it, so a
  // burst from another thread wakes the loop once rather than per frame.
  std::lock_guard lock(mu_);
  outbox_.emplace_back(text, std::move(frame));
  if (handover_posted_) return true;
  handover_posted_ = guard_->post([this, keep = self_.lock()] { hand_over(); });
  if (!handover_posted_) {
    outbox_.clear();
    closed_ = true;
    return false;
  }
  return true;
}

void WsLink::hand_over() {
  std::deque<std::pair<bool, std::string>> frames;
  {
    std::lock_guard lock(mu_);
    frames.swap(outbox_);
    handover_posted_ = false;
  }
  auto session = session_.lock();
  if (!session) return;  // once the session is gone its queue no longer counts
  for (auto& [text, frame] : frames) session->enqueue(text, std::move(frame));
}

// ---- HTTP sessions ---------------------------------------------------------

class HttpSession;
void pull_stream(BodySource& source, std::optional<uint64_t> length, const std::shared_ptr<StreamState>& body,
                 const std::shared_ptr<LoopGuard>& guard, const std::weak_ptr<HttpSession>& session);

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), idle_(stream_.get_executor()) {}
  ~HttpSession() {
    if (body_) body_->mark_gone();
  }

  void run() { read(); }

  // On the loop: sends the head of a streamed answer, then its pieces as
  // the puller queues them.
  void start_stream(SchemeResponse r, unsigned version, bool keep_alive, std::shared_ptr<StreamState> body) {
    body_ = std::move(body);
    streamed_.emplace(static_cast<http::status>(r.status), version);
    streamed_->keep_alive(keep_alive);
    for (auto& [name, value] : r.headers) streamed_->set(name, value);
    if (r.length) {
      streamed_->content_length(*r.length);
    } else {
      streamed_->chunked(true);
    }
    streamed_->body().data = nullptr;
    streamed_->body().more = true;
    serializer_.emplace(*streamed_);
    stream_.expires_after(kHttpIdle);
    http::async_write_header(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->break_stream();
      self->write_piece();
    });
  }

  // On the loop, after the puller queued something.
  void stream_ready() {
    if (!waiting_) return;
    waiting_ = false;
    idle_.cancel();
    write_piece();
  }

 private:
  using Response = http::response<http::string_body>;

  void read() {
    parser_.emplace();
    parser_->body_limit(kMaxMessageBytes);
    stream_.expires_after(kHttpIdle);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::body_limit) {
        log_line("webshell: a request body over 64 MiB; its connection is closed");
      }
      close();
      return;
    }
    http::request<http::string_body> req = parser_->release();
    parser_.reset();

    RequestFacts facts;
    std::string method(req.method_string());
    facts.method = method;
    facts.target = std::string_view(req.target().data(), req.target().size());
    for (auto& f : req.base()) {
      std::string_view v(f.value().data(), f.value().size());
      if (f.name() == http::field::host) facts.hosts.push_back(v);
      if (f.name() == http::field::cookie) facts.cookies.push_back(v);
      if (f.name() == http::field::origin) facts.origins.push_back(v);
    }
    facts.upgrade = websocket::is_upgrade(req);
    AccessDecision decision = server_.gate->check(facts);
    std::string target(facts.target);
    std::string host = facts.hosts.empty() ? std::string() : std::string(facts.hosts[0]);

    switch (decision.kind) {
      case AccessDecision::Kind::misdirected:
        return reply(req, 421, "text/plain; charset=utf-8", "misdirected request\n");
      case AccessDecision::Kind::forbidden:
        return refuse(req, facts.upgrade, target_path(target));
      case AccessDecision::Kind::signed_in: {
        // The page moves on from its own origin: a redirect would carry on
        // the cross-site navigation that brought the token, and the
        // browser would hold the SameSite=Strict cookie back.
        auto res = make(req, 200, "text/html; charset=utf-8", std::string(kSignedInPage));
        res->set(http::field::set_cookie, server_.gate->set_cookie());
        server_.remove_launch_page();
        return send(std::move(res));
      }
      case AccessDecision::Kind::allow:
        break;
    }

    std::string_view path = target_path(target);
    if (facts.upgrade) {
      if (path != kSocketPath) return reply(req, 404, "text/plain; charset=utf-8", "not found\n");
      std::string window = query_param(target, "window");
      if (window.empty()) window = "main";
      stream_.expires_never();
      auto ws = std::make_shared<WsSession>(server_, stream_.release_socket(), std::move(window));
      ws->run(std::move(req));
      return;
    }
    if (req.method() != http::verb::get) {
      return reply(req, 405, "text/plain; charset=utf-8", "method not allowed\n");
    }
    switch (route_for(path, static_cast<bool>(server_.core.scheme))) {
      case PageRoute::page_script:
        return reply(req, 200, std::string(content_type_for(path)), server_.page_script);
      case PageRoute::media:
        return to_scheme(req, host, target);
      case PageRoute::asset:
        return serve_asset(req, path);
    }
  }

  void refuse(const http::request<http::string_body>& req, bool upgrade, std::string_view path) {
    send_page(req, refusal_reply(*server_.core.context.assets, req.method() == http::verb::get, upgrade, path));
  }

  void serve_asset(const http::request<http::string_body>& req, std::string_view path) {
    send_page(req, asset_reply(*server_.core.context.assets, path));
  }

  void send_page(const http::request<http::string_body>& req, PageReply page) {
    if (page.problem) log_line("webshell: " + *page.problem);
    reply(req, page.status, page.type, std::move(page.body));
  }

  void to_scheme(const http::request<http::string_body>& req, const std::string& host,
                 const std::string& target) {
    SchemeRequest sr;
    sr.method = std::string(req.method_string());
    sr.uri = "http://" + host + target;
    for (auto& f : req.base()) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      sr.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    unsigned version = req.version();
    bool keep_alive = req.keep_alive();
    auto guard = server_.guard;
    auto self = shared_from_this();
    SchemeResponder responder([guard, self, version, keep_alive](SchemeResponse r) mutable {
      if (r.stream) return stream_answer(std::move(r), guard, std::move(self), version, keep_alive);
      guard->post([self, version, keep_alive, r = std::move(r)]() mutable {
        auto res = std::make_shared<Response>(static_cast<http::status>(r.status), version);
        res->keep_alive(keep_alive);
        for (auto& [name, value] : r.headers) res->set(name, value);
        res->body().assign(reinterpret_cast<const char*>(r.body.data()), r.body.size());
        res->prepare_payload();
        self->send(std::move(res));
      });
    });
    server_.core.scheme(std::move(sr), std::move(responder));
  }

  // Starts the session's streamed answer and pulls its source on this
  // thread, or on a thread of its own when this is the loop.
  static void stream_answer(SchemeResponse r, const std::shared_ptr<LoopGuard>& guard,
                            std::shared_ptr<HttpSession> self, unsigned version, bool keep_alive) {
    auto body = std::make_shared<StreamState>();
    std::shared_ptr<BodySource> source = r.stream;
    const std::optional<uint64_t> length = r.length;
    std::weak_ptr<HttpSession> weak = self;
    // Dropped unrun (the loop has ended), it stops the pulling.
    struct Start {
      std::shared_ptr<StreamState> body;
      ~Start() {
        if (body) body->mark_gone();
      }
    };
    auto start = std::make_shared<Start>();
    start->body = body;
    const bool posted = guard->post([self = std::move(self), version, keep_alive, start, r = std::move(r)]() mutable {
      self->start_stream(std::move(r), version, keep_alive, std::move(start->body));
    });
    if (!posted) return;
    start.reset();
    if (!guard->on_loop()) return pull_stream(*source, length, body, guard, weak);
    std::thread([source, length, body, guard, weak] { pull_stream(*source, length, body, guard, weak); }).detach();
  }

  std::shared_ptr<Response> make(const http::request<http::string_body>& req, int status,
                                 const std::string& type, std::string body) {
    auto res = std::make_shared<Response>(static_cast<http::status>(status), req.version());
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    res->keep_alive(req.keep_alive());
    res->body() = std::move(body);
    res->prepare_payload();
    return res;
  }

  void reply(const http::request<http::string_body>& req, int status, const std::string& type,
             std::string body) {
    send(make(req, status, type, std::move(body)));
  }

  void send(std::shared_ptr<Response> res) {
    stream_.expires_after(kHttpIdle);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || res->need_eof()) return self->close();
      self->read();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Writes the next queued piece, the end, or waits for the puller (at
  // most as long as an idle connection lives).
  void write_piece() {
    bool end = false;
    bool broken = false;
    {
      std::lock_guard lock(body_->mu);
      if (body_->pieces.empty() && body_->broken) {
        broken = true;
      } else if (!body_->pieces.empty()) {
        piece_ = std::move(body_->pieces.front());
        body_->pieces.pop_front();
        body_->cv.notify_all();
      } else if (body_->ended) {
        end = true;
      } else {
        waiting_ = true;
      }
    }
    if (broken) return break_stream();
    if (waiting_) {
      idle_.expires_after(kHttpIdle);
      idle_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || !self->waiting_) return;
        self->waiting_ = false;
        self->break_stream();
      });
      return;
    }
    auto& b = streamed_->body();
    b.data = end ? nullptr : piece_.data();
    b.size = end ? 0 : piece_.size();
    b.more = !end;
    stream_.expires_after(kHttpIdle);
    http::async_write(stream_, *serializer_, [self = shared_from_this(), end](beast::error_code ec, size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return self->break_stream();
      if (!end) return self->write_piece();
      const bool eof = self->streamed_->need_eof();
      self->end_stream();
      if (eof) return self->close();
      self->read();
    });
  }

  void end_stream() {
    body_->mark_gone();
    body_.reset();
    serializer_.reset();
    streamed_.reset();
    piece_.clear();
  }

  // A body that cannot be finished: the connection closes before its end.
  void break_stream() {
    end_stream();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  Server& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // The streamed answer in progress, if any.
  std::shared_ptr<StreamState> body_;
  std::optional<http::response<http::buffer_body>> streamed_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
  std::string piece_;
  asio::steady_timer idle_;
  bool waiting_ = false;
};

// Pulls a streamed body's source on the calling thread into `body`, while
// the session writes it out.
void pull_stream(BodySource& source, std::optional<uint64_t> length, const std::shared_ptr<StreamState>& body,
                 const std::shared_ptr<LoopGuard>& guard, const std::weak_ptr<HttpSession>& session) {
  auto wake = [&] {
    return guard->post([session] {
      if (auto s = session.lock()) s->stream_ready();
    });
  };
  std::string buf(kStreamPiece, '\0');
  uint64_t sent = 0;
  for (;;) {
    {
      std::unique_lock lock(body->mu);
      body->cv.wait(lock, [&] { return body->gone || body->pieces.size() < kStreamPieces; });
      if (body->gone) return;
    }
    auto got = source.read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    const bool failed = !got.ok() || (length && got.value() > *length - sent) ||
                        (got.ok() && got.value() == 0 && length && sent != *length);
    {
      std::lock_guard lock(body->mu);
      if (failed) {
        body->broken = true;
      } else if (got.value() == 0) {
        body->ended = true;
      } else {
        body->pieces.emplace_back(buf.data(), got.value());
        sent += got.value();
      }
    }
    if (!wake()) return body->mark_gone();
    if (failed) {
      log_line("webshell: a streamed body failed (" + (got.ok() ? std::string("length") : got.error().text) +
               "); its connection is closed");
      return;
    }
    if (got.value() == 0) return;
  }
}

void Server::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // A command's answer and its channel messages are small writes in a
      // row; without this each later one waits for the page's delayed ACK.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(*this, std::move(socket))->run();
    }
    accept();
  });
}

Core::Core() = default;
Core::~Core() = default;

bool Server::open_browser(bool ends_program) {
  const std::filesystem::path dir = core.state_dir();
  if (!has_display()) return false;
  remove_launch_page();
  auto page = write_launch_page(launch_folder(dir), gate->start_url());
  if (!page.ok()) {
    log_line("webshell: " + page.error().text);
    return false;
  }
  launch_page = page.value();
  std::vector<std::string> args{core.options.browser, "--app=" + file_url(launch_page),
                                "--user-data-dir=" + (dir / "chromium").string()};
  if (geteuid() == 0) args.push_back("--no-sandbox");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, core.options.browser.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    log_line("webshell: cannot start " + core.options.browser + ": " + strerror(rc));
    remove_launch_page();
    return false;
  }
  if (browser_watch.joinable()) browser_watch.join();  // the last browser has ended
  browser = pid;
  auto g = guard;
  Server* sp = this;
  browser_watch = std::thread([pid, g, sp, ends_program] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    g->post([sp, code, ends_program] {
      sp->browser = -1;
      sp->remove_launch_page();
      if (ends_program) sp->finish(code);
    });
  });
  return true;
}

void Server::open_window() {
  if (browser > 0) {
    if (auto w = core.window("main", false)) Window(w).request_focus();
    log_line("webshell: opened; the page's window is brought to the front");
    return;
  }
  gate->renew_token();
  base::Status wrote = write_private_file(url_file, gate->start_url() + "\n");
  if (!wrote.ok()) log_line("webshell: " + wrote.error().text);
  if (core.options.open == ShellOptions::Open::none || !open_browser(/*ends_program=*/false)) {
    say_url_file();
    return;
  }
  said_serving = true;
  log_line("webshell: opened the page in a window of " + core.options.browser);
}

}  // namespace detail

// ---- App -------------------------------------------------------------------

App::App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const { return AppHandle(core_); }

void App::stop() { AppHandle(core_).exit(0); }

void AppHandle::exit(int status) const {
  std::lock_guard lock(c_->running_mu);
  detail::Server* server = c_->running;
  if (!server) return;
  server->guard->post([server, status] { server->finish(status); });
}

void AppHandle::open_window() const {
  std::lock_guard lock(c_->running_mu);
  detail::Server* server = c_->running;
  if (!server) return;
  server->guard->post([server] { server->open_window(); });
}

int App::run() {
  namespace asio = boost::asio;
  using detail::log_line;
  detail::Core& core = *core_;
  core.server = std::make_unique<detail::Server>(core);
  detail::Server& s = *core.server;

  std::filesystem::path dir = core.state_dir();
  // The program's own folder and any missing parent are its user's alone.
  std::error_code fec = base::create_private_folder(dir);
  if (fec) {
    log_line("webshell: cannot create " + dir.string() + ": " + fec.message());
    return 1;
  }

  boost::system::error_code ec;
  detail::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), core.options.port);
  s.acceptor.open(ep.protocol(), ec);
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Most often a start of the same program still runs: the line says how
    // to run a second one beside it.
    log_line("[fatal] " + core.context.product_name + " failed to start: cannot listen on 127.0.0.1:" +
             std::to_string(core.options.port) + ": " + ec.message() + " (is " + core.context.product_name +
             " already running? " + core.options.names.port_variable + " chooses another port, 0 any free one)");
    return 1;
  }
  s.port = s.acceptor.local_endpoint().port();
  s.gate = std::make_unique<detail::AccessGate>(s.port, core.options.names.cookie);
  if (const auto* page = detail::shell_page_files().find("/page.js")) {
    auto text = decompress_asset(*page);
    if (text.ok()) s.page_script = std::move(text.value());
  }

  if (core.setup) {
    AppHandle handle(core_);
    base::Status st = core.setup(handle);
    if (!st.ok()) {
      log_line("webshell: set-up failed: " + st.error().text);
      return 1;
    }
  }

  {
    std::lock_guard lock(core.running_mu);
    core.running = &s;
  }
  s.accept();
  s.signals.add(SIGINT, ec);
  s.signals.add(SIGTERM, ec);
  s.signals.async_wait([&s](boost::system::error_code e, int) {
    if (!e) s.finish(0);
  });

  s.url_file = dir / core.options.names.url_file;
  base::Status wrote = detail::write_private_file(s.url_file, s.gate->start_url() + "\n");
  if (!wrote.ok()) {
    log_line("webshell: " + wrote.error().text);
    return 1;
  }
  if (core.options.on_serving) {
    asio::post(s.ioc, [&s, &core] { core.options.on_serving(s.port); });
  }

  // Only a browser started now ends the program when it ends. A program
  // that shows its page on request says at once where the page is, so a
  // user without a display has it before anything asks for it.
  if (core.options.open == ShellOptions::Open::chromium) {
    if (!s.open_browser(/*ends_program=*/true)) s.say_url_file();
  } else {
    s.say_url_file();
  }

  s.ioc.run();
  s.ioc.run();

  {
    std::lock_guard lock(core.running_mu);
    core.running = nullptr;
  }
  s.guard->end();
  if (s.browser > 0) kill(s.browser, SIGTERM);
  if (s.browser_watch.joinable()) s.browser_watch.join();
  s.remove_launch_page();
  std::error_code rm;
  std::filesystem::remove(s.url_file, rm);
  int status = s.exit_status;
  core.server.reset();
  return status;
}

}  // namespace webshell
