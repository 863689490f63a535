/*
 * Plays the part of a page towards a shell's HTTP server on loopback. open() fetches the start URL
 * for a cookie, presents it in a WebSocket handshake, and keeps one read outstanding that files
 * answers, errors and signals in Impl. The link has no thread of its own: its handlers run only
 * while a call such as call_all() or wait_signal() drives the io_context. get() stands apart, with
 * a fresh connection and context, and borrows just the port, host and cookie.
 */
#include "sorv-testing/page_client.hpp"


#include <utility>  // before Asio: Boost 1.74 with GCC 12 in C++20 needs it

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <limits>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

namespace sorv_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using cbor::CborValue;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kBodyFrame = 1;
constexpr uint8_t kChannelFrame = 2;
constexpr uint32_t kChannel = 1;

// The header is five bytes: the kind, then the id with its highest byte first. An id of 258 gives
// 0, 0, 1, 2, as the shifts run 24, 16, 8, 0.
std::string binary_frame(uint8_t kind, uint32_t id, const base::Bytes& payload) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(kind);
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((id >> (24 - 8 * i)) & 0xff);
  out.append(payload.begin(), payload.end());
  return out;
}

struct Url {
  std::string host;  // 127.0.0.1:<port>
  uint16_t port = 0;
  std::string target;
};

std::optional<Url> parse_url(const std::string& url) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  const size_t path = url.find('/', scheme.size());
  if (path == std::string::npos) return std::nullopt;
  Url u;
  u.host = url.substr(scheme.size(), path - scheme.size());
  const size_t colon = u.host.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  try {
    u.port = static_cast<uint16_t>(std::stoul(u.host.substr(colon + 1)));
  } catch (...) {
    return std::nullopt;
  }
  u.target = url.substr(path);
  return u;
}

}  // namespace

struct PageClient::Impl {
  asio::io_context ioc;
  Url url;
  std::string cookie;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer in;
  std::string out;  // the frame being written; lives until its write ends
  std::string failure;  // why the link is unusable, once it is
  // Shell invocations and channel requests are numbered apart: rpc_init takes invocation 1 and no
  // request id, so the signals request after it is invocation 2 but request 1.
  uint32_t next_invoke = 1;
  uint64_t next_id = 1;
  uint64_t subscription = 0;
  std::map<uint64_t, CborValue> answers;         // channel answers by request id
  std::map<uint32_t, std::string> invoke_errors;  // shell invocations that failed
  std::vector<CborValue> signals;

  bool broken() const { return !failure.empty(); }

  // Each finished read starts the next, until an error ends the chain. The handler uses this and
  // fills the buffer, so Impl must outlive the outstanding read.
  void read_next() {
    ws.async_read(in, [this](beast::error_code ec, size_t) {
      if (ec) {
        if (failure.empty()) failure = "read: " + ec.message();
        return;
      }
      take(ws.got_binary(), beast::buffers_to_string(in.data()));
      // A read appends to what the buffer still holds; without this, take() would get the old
      // message and the new one joined.
      in.consume(in.size());
      read_next();
    });
  }

  // Text is the shell's verdict on an invocation. Only failures are kept, because the result of a
  // successful one comes separately as a binary channel frame.
  void take(bool binary, const std::string& m) {
    if (!binary) {
      auto j = nlohmann::json::parse(m, nullptr, false);
      if (j.is_object() && j.value("t", "") == "answer" && !j.value("ok", false))
        invoke_errors[j.value("id", 0u)] = j.value("error", std::string("failed"));
      return;
    }
    if (m.size() < 5 || static_cast<uint8_t>(m[0]) != kChannelFrame) return;
    auto frame = cbor::decode(base::ByteView(reinterpret_cast<const uint8_t*>(m.data()) + 5, m.size() - 5));
    if (!frame.ok() || !frame->is_map()) return;
    if (const CborValue* sig = frame->get("sig")) {
      if (sig->as_u64() == subscription && frame->get("data")) signals.push_back(*frame->get("data"));
      return;
    }
    // The whole frame is filed, so call_all() can still tell an err from the others. The return is
    // needed because frame has been moved from and cannot be searched again.
    for (const char* key : {"ack", "err", "fin"}) {
      if (const CborValue* id = frame->get(key); id && id->as_u64()) {
        answers[*id->as_u64()] = std::move(frame).value();
        return;
      }
    }
  }

  // Runs the link until `done` holds, it breaks or `until` passes.
  template <typename F>
  bool run_until(F&& done, Clock::time_point until) {
    // done() is asked first, so an answer already filed counts even when the link has broken or
    // the deadline has passed.
    while (!done()) {
      if (broken() || Clock::now() > until) return false;
      // A context that ran out of work is stopped, and running it would return at once until it is
      // restarted.
      if (ioc.stopped()) ioc.restart();
      ioc.run_one_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // With a single buffer, writes go one after another. A finished write still returns false if a
  // read has failed meanwhile.
  bool write(std::string frame, bool binary, Clock::time_point until) {
    out = std::move(frame);
    bool done = false;
    ws.binary(binary);
    ws.async_write(asio::buffer(out), [this, &done](beast::error_code ec, size_t) {
      done = true;
      if (ec && failure.empty()) failure = "write: " + ec.message();
    });
    if (run_until([&] { return done; }, until)) return !broken();
    // The write still points at `out` and `done`: end it before they go.
    if (failure.empty()) failure = "write: no progress";
    beast::get_lowest_layer(ws).close();
    run_until([&] { return done; }, Clock::now() + std::chrono::seconds(5));
    return false;
  }

  // Sends one request on the channel; its id.
  std::optional<uint64_t> send(const std::string& op, CborValue args, Clock::time_point until) {
    // Both numbers are used up even when a write fails. A returned id means that the frames were
    // written, not that an answer came.
    const uint64_t id = next_id++;
    const uint32_t invoke = next_invoke++;
    const base::Bytes request = cbor::encode_to_vec(CborValue::map({{CborValue::text("op"), CborValue::text(op)},
                                                                    {CborValue::text("args"), std::move(args)},
                                                                    {CborValue::text("id"), CborValue::uinteger(id)}}));
    // The head goes first; the body frame after it repeats the invocation id, which ties the two
    // together.
    const nlohmann::json head = {{"t", "invoke"}, {"id", invoke}, {"cmd", "rpc_send"},
                                 {"headers", nlohmann::json::object()}, {"body", true}};
    if (!write(head.dump(), false, until)) return std::nullopt;
    if (!write(binary_frame(kBodyFrame, invoke, request), true, until)) return std::nullopt;
    return id;
  }
};

PageClient::PageClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing makes the outstanding read finish with an error, and its handler then starts no new one,
// so the run ends once nothing is left. Two seconds is just the upper bound.
PageClient::~PageClient() {
  if (!impl_) return;
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(impl_->ws).close();
  // Lets the outstanding read see the close before the buffers go.
  impl_->ioc.restart();
  impl_->ioc.run_for(std::chrono::seconds(2));
}

base::Result<std::unique_ptr<PageClient>> PageClient::open(const std::string& start_url,
                                                           std::chrono::milliseconds limit, Sending sending) {
  auto url = parse_url(start_url);
  if (!url) return base::err("page client: not a start URL: " + start_url);
  const auto until = Clock::now() + limit;
  auto impl = std::make_unique<Impl>();
  // The connection goes to loopback whatever host the URL names; that host is used only in
  // headers.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), url->port);
  std::string cookie;
  try {
    // The token for the cookie, on a connection of its own.
    beast::tcp_stream s(impl->ioc);
    s.connect(at);
    http::request<http::empty_body> req(http::verb::get, url->target, 11);
    req.set(http::field::host, url->host);
    req.set(http::field::connection, "close");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    const std::string set(res[http::field::set_cookie]);
    // Cuts the attributes, so a=b; Path=/ becomes a=b. A missing header leaves the string empty
    // and leads to the error below, whatever the status.
    cookie = set.substr(0, set.find(';'));
    if (cookie.empty())
      return base::err("page client: no cookie for the start token (status " + std::to_string(res.result_int()) + ")");

    auto& socket = beast::get_lowest_layer(impl->ws);
    socket.connect(at);
    // A request is two writes in a row; without this the second may be held back until the first
    // is acknowledged.
    if (sending == Sending::AtOnce) socket.socket().set_option(tcp::no_delay(true));
    impl->ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
      r.set(http::field::cookie, cookie);
      r.set(http::field::origin, "http://" + url->host);
    }));
    impl->ws.read_message_max(256 * 1024 * 1024);
    impl->ws.handshake(url->host, "/.shell/ws?window=main");
  } catch (const std::exception& e) {
    return base::err(std::string("page client: ") + e.what());
  }
  impl->url = *url;
  impl->cookie = cookie;
  impl->read_next();
  const nlohmann::json init = {{"t", "invoke"}, {"id", impl->next_invoke++}, {"cmd", "rpc_init"},
                               {"args", {{"channel", {{"__channel", kChannel}}}}}};
  if (!impl->write(init.dump(), false, until)) return base::err("page client: rpc_init: " + impl->failure);
  // The page's own subscription to its signals.
  auto sub = impl->send("signals", CborValue::array(), until);
  if (!sub) return base::err("page client: signals: " + impl->failure);
  // Signal frames name the request that subscribed, and take() drops those with a different id.
  impl->subscription = *sub;
  return std::unique_ptr<PageClient>(new PageClient(std::move(impl)));
}

sdk::ClientResult<CborValue> PageClient::call(const std::string& op, CborValue args, std::chrono::milliseconds limit) {
  std::vector<std::pair<std::string, CborValue>> one;
  one.emplace_back(op, std::move(args));
  return std::move(call_all(std::move(one), limit).front());
}

// Sends the whole batch before waiting, then reports in the order of the calls; answers may arrive
// in any order, as they are filed by id. One deadline covers all: if the first call times out
// while the second's answer is already filed, the second still succeeds.
std::vector<sdk::ClientResult<CborValue>> PageClient::call_all(std::vector<std::pair<std::string, CborValue>> calls,
                                                          std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  const auto started = Clock::now();
  const auto until = started + limit;
  struct Sent {
    std::string op;
    uint32_t invoke = 0;
    std::optional<uint64_t> id;
  };
  std::vector<Sent> sent;
  for (auto& [op, args] : calls) {
    // Reads next_invoke before send() takes that same number, so a shell error can be matched to
    // this call.
    Sent one{op, s.next_invoke, std::nullopt};
    one.id = s.send(op, std::move(args), until);
    sent.push_back(std::move(one));
  }
  std::vector<sdk::ClientResult<CborValue>> out;
  for (const Sent& c : sent) {
    if (!c.id) {
      out.emplace_back(sdk::ClientError::io(c.op + ": " + s.failure));
      continue;
    }
    if (!s.run_until([&] { return s.answers.count(*c.id) > 0 || s.invoke_errors.count(c.invoke) > 0; }, until)) {
      out.emplace_back(s.broken() ? sdk::ClientError::io(c.op + ": " + s.failure)
                                  : sdk::ClientError::timeout(Clock::now() - started));
      continue;
    }
    if (auto e = s.invoke_errors.find(c.invoke); e != s.invoke_errors.end()) {
      out.emplace_back(sdk::ClientError::io(c.op + ": " + e->second));
      continue;
    }
    // Taken out so that answers do not pile up. A late answer to a timed-out call stays filed, but
    // its id is not given to a later request.
    CborValue frame = std::move(s.answers[*c.id]);
    s.answers.erase(*c.id);
    const CborValue* data = frame.get("data");
    // A code that is missing or not an integer becomes 0; without a text msg the whole data is
    // printed instead.
    if (frame.get("err")) {
      const CborValue* code = data ? data->get("code") : nullptr;
      const CborValue* msg = data ? data->get("msg") : nullptr;
      out.emplace_back(sdk::ClientError::rpc(code && code->as_i64() ? *code->as_i64() : 0,
                                        msg && msg->as_text() ? *msg->as_text() : (data ? data->debug() : std::string())));
      continue;
    }
    out.emplace_back(data ? *data : CborValue::null());
  }
  return out;
}

// The match is exact and get() stores names in lower case, so ask for content-type. Of repeated
// headers the first is returned.
const std::string* PageClient::HttpAnswer::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

base::Result<PageClient::HttpAnswer> PageClient::get(const std::string& target, const Headers& headers,
                                                     std::chrono::milliseconds limit) {
  base::Bytes body;
  auto answer = get(target, headers, [&](base::ByteView piece) { body.insert(body.end(), piece.begin(), piece.end()); },
                    limit);
  if (answer.ok()) answer->body = std::move(body);
  return answer;
}

base::Result<PageClient::HttpAnswer> PageClient::get(const std::string& target, const Headers& headers,
                                                     const std::function<void(base::ByteView)>& piece,
                                                     std::chrono::milliseconds limit) {
  // Its own context: the page's link keeps a read outstanding on impl_->ioc.
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  const auto until = Clock::now() + limit;
  // All steps share one deadline. When it passes, the socket is closed and the context run again,
  // so the pending handler fires while the locals it refers to still exist.
  auto run = [&](bool& done) {
    while (!done) {
      if (Clock::now() > until) {
        s.close();
        ioc.restart();
        ioc.run_for(std::chrono::seconds(5));
        return false;
      }
      if (ioc.stopped()) ioc.restart();
      ioc.run_one_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  beast::error_code ec;
  bool done = false;
  s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->url.port),
                  [&](beast::error_code e) { ec = e, done = true; });
  if (!run(done)) return base::err("get " + target + ": no connection in time");
  if (ec) return base::err("get " + target + ": connect: " + ec.message());

  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, impl_->url.host);
  req.set(http::field::cookie, impl_->cookie);
  req.set(http::field::connection, "close");
  // set() replaces a field, so the caller can override the host, cookie or connection above.
  for (const auto& [name, value] : headers) req.set(name, value);
  done = false;
  http::async_write(s, req, [&](beast::error_code e, size_t) { ec = e, done = true; });
  if (!run(done)) return base::err("get " + target + ": write: no progress");
  if (ec) return base::err("get " + target + ": write: " + ec.message());

  // Serves the head and the body reads alike, because reading the head may already pull in the
  // first body bytes.
  beast::flat_buffer in;
  http::response_parser<http::buffer_body> parser;
  // Boost 1.74 compares a Content-Length against boost::none as larger, so
  // "no limit" is the largest value instead.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  done = false;
  http::async_read_header(s, in, parser, [&](beast::error_code e, size_t) { ec = e, done = true; });
  if (!run(done)) return base::err("get " + target + ": no head in time");
  if (ec) return base::err("get " + target + ": head: " + ec.message());
  HttpAnswer answer;
  answer.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get().base()) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  std::vector<uint8_t> buf(65536);
  while (!parser.is_done()) {
    parser.get().body().data = buf.data();
    parser.get().body().size = buf.size();
    done = false;
    http::async_read(s, in, parser, [&](beast::error_code e, size_t) { ec = e, done = true; });
    if (!run(done)) return base::err("get " + target + ": body: no progress");
    // need_buffer means that the buffer is full, not that the read failed. size now holds the room
    // left: 61440 of 65536 means that 4096 bytes came.
    if (ec == http::error::need_buffer) ec = {};
    const size_t got = buf.size() - parser.get().body().size;
    // Comes before the error check so that the last bytes ahead of a break are delivered. The next
    // round overwrites the view, so the receiver must copy what it keeps.
    if (got) piece(base::ByteView(buf.data(), got));
    if (ec) return answer;  // closed before the end
  }
  answer.complete = true;
  return answer;
}

const std::vector<CborValue>& PageClient::signals() const { return impl_->signals; }

// Starts at the first signal stored, so one that came before the call matches at once, and a match
// removes nothing. seen carries over between polls, so a signal is tested once per call.
bool PageClient::wait_signal(const std::function<bool(const CborValue&)>& match, std::chrono::milliseconds limit) {
  size_t seen = 0;
  return impl_->run_until(
      [&] {
        for (; seen < impl_->signals.size(); ++seen)
          if (match(impl_->signals[seen])) return true;
        return false;
      },
      Clock::now() + limit);
}

}  // namespace sorv_test
