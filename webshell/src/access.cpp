/*
 * Decides from an HTTP request's facts whether it may pass, and makes the two secrets this rests
 * on. A page first presents the token carried by start_url(); check() accepts it once, and from
 * then on requests need the cookie that set_cookie() words. check() and renew_token() both change
 * the token's state and take no lock here, so calls on one gate must not overlap.
 */
#include "access.hpp"

#include <cstring>

#include "base/crypto.hpp"
#include "base/hex.hpp"

namespace webshell::detail {

namespace {

// 16 random bytes become 32 hex digits, which need no escaping in a URL or a cookie.
std::string random_secret() {
  base::Bytes b = base::random_bytes(16);
  std::string hex = base::to_hex(b);
  base::secure_wipe(b.data(), b.size());
  return hex;
}

bool equal_secret(std::string_view a, std::string_view b) {
  // The early return tells only that the length is wrong, and the length is no secret.
  if (a.size() != b.size()) return false;
  return base::equal_ct(base::ByteView(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
                        base::ByteView(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

int AccessDecision::status() const {
  switch (kind) {
    case Kind::allow: return 200;
    case Kind::misdirected: return 421;
    case Kind::forbidden: return 403;
    case Kind::signed_in: return 303;
  }
  return 403;
}

AccessGate::AccessGate(uint16_t port, std::string cookie_name)
    : port_(port), cookie_name_(std::move(cookie_name)), token_(random_secret()), cookie_(random_secret()) {}

void AccessGate::renew_token() {
  // An unused token stays, so a start URL already handed out keeps working; the cookie is
  // untouched, so signed-in pages stay signed in.
  if (!token_used_) return;
  base::secure_wipe(token_.data(), token_.size());
  token_ = random_secret();
  token_used_ = false;
}

AccessGate::~AccessGate() {
  base::secure_wipe(token_.data(), token_.size());
  base::secure_wipe(cookie_.data(), cookie_.size());
}

std::string AccessGate::start_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(kAuthPath) + "?token=" + token_;
}

std::string AccessGate::set_cookie() const {
  return cookie_name_ + "=" + cookie_ + "; HttpOnly; SameSite=Strict; Path=/";
}

bool AccessGate::host_ok(std::string_view host) const {
  const std::string port = std::to_string(port_);
  for (std::string_view name : {std::string_view("127.0.0.1:"), std::string_view("localhost:")}) {
    // The length test comes first, so "localhost:80801" fails for port 8080, as does "localhost"
    // with no port.
    if (host.size() == name.size() + port.size() && host.substr(0, name.size()) == name &&
        host.substr(name.size()) == port) {
      return true;
    }
  }
  return false;
}

bool AccessGate::has_cookie(const std::vector<std::string_view>& cookies) const {
  bool found = false;
  for (std::string_view header : cookies) {
    while (!header.empty()) {
      size_t semi = header.find(';');
      std::string_view pair = trim(header.substr(0, semi));
      // Moves on before the checks below, whose `continue` would otherwise loop on the same pair
      // forever.
      header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != cookie_name_) continue;
      // Every candidate is compared, so the time taken does not depend on
      // which one matched.
      if (equal_secret(trim(pair.substr(eq + 1)), cookie_)) found = true;
    }
  }
  return found;
}

AccessDecision AccessGate::check(const RequestFacts& r) {
  using K = AccessDecision::Kind;
  // Comes first because the Origin test below reads hosts[0]; a missing or repeated Host is
  // refused.
  if (r.hosts.size() != 1 || !host_ok(r.hosts[0])) return {K::misdirected};
  bool strict = r.upgrade || r.method != "GET";
  if (strict) {
    if (r.origins.size() != 1 || r.origins[0] != "http://" + std::string(r.hosts[0])) {
      return {K::forbidden};
    }
  }
  // Judged before the cookie, which a page signing in does not have yet.
  if (target_path(r.target) == kAuthPath && !r.upgrade && r.method == "GET") {
    std::string offered = query_param(r.target, "token");
    bool match = equal_secret(offered, token_);
    base::secure_wipe(offered.data(), offered.size());
    // A wrong token leaves token_used_ alone, so it does not spend the real one.
    if (!match || token_used_) return {K::forbidden};
    token_used_ = true;
    return {K::signed_in};
  }
  if (!has_cookie(r.cookies)) return {K::forbidden};
  return {K::allow};
}

std::string_view target_path(std::string_view target) {
  size_t end = target.find_first_of("?#");
  return end == std::string_view::npos ? target : target.substr(0, end);
}

// The first parameter of that name wins, its value decoded: "/a?t=x%20y+z" gives "x y z" for "t".
// An absent name and an empty value both give "".
std::string query_param(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (key != name) continue;
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      auto hexval = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      // "%41" becomes 4 * 16 + 1 = 65, "A"; a cut or non-hex escape such as "%4" stays as written.
      if (c == '%' && i + 2 < raw.size() && hexval(raw[i + 1]) >= 0 && hexval(raw[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hexval(raw[i + 1]) * 16 + hexval(raw[i + 2])));
        i += 2;
      } else if (c == '+') {
        out.push_back(' ');
      } else {
        out.push_back(c);
      }
    }
    return out;
  }
  return "";
}

}  // namespace webshell::detail
