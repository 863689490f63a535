// Who may talk to the shell: the gate that every request of the loopback
// server passes first. A one-time start token, carried by the start URL, is
// exchanged once for the session cookie; after that every request must carry
// the cookie, name the server by its loopback Host, and (for upgrades and
// anything but GET) come from the page's own Origin. Secrets are compared in
// constant time and never leave this object except in the start URL and the
// Set-Cookie header.
//
// Thread safety: check() changes the token's state; call it from the event
// loop's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webshell::detail {

inline constexpr std::string_view kAuthPath = "/.shell/auth";
// The answer to the start token, beside its cookie: it moves on to "/" by
// script, a navigation of the page's own origin.
inline constexpr std::string_view kSignedInPage =
    "<!doctype html><meta charset=\"utf-8\"><script>location.replace(\"/\")</script>\n";

struct RequestFacts {
  std::string_view method;                 // "GET", "POST" ...
  std::string_view target;                 // path and query
  std::vector<std::string_view> hosts;     // every Host header
  std::vector<std::string_view> cookies;   // every Cookie header
  std::vector<std::string_view> origins;   // every Origin header
  bool upgrade = false;                    // a WebSocket upgrade
};

struct AccessDecision {
  enum class Kind { allow, misdirected, forbidden, signed_in };
  Kind kind;
  int status() const;
};

class AccessGate {
 public:
  // Draws the token and the cookie from the kernel's randomness; the
  // cookie goes by `cookie_name`.
  AccessGate(uint16_t port, std::string cookie_name);
  ~AccessGate();

  std::string start_url() const;
  // A new one-time token in place of a used one (an unused one stays good,
  // so a start URL not yet opened is not taken away); the session cookie
  // stays. The next start URL carries it.
  void renew_token();
  // The Set-Cookie value that goes with a signed_in decision.
  std::string set_cookie() const;
  AccessDecision check(const RequestFacts& request);

 private:
  bool host_ok(std::string_view host) const;
  bool has_cookie(const std::vector<std::string_view>& cookies) const;
  uint16_t port_;
  std::string cookie_name_;
  std::string token_;   // 32 lower-case hex digits
  std::string cookie_;  // 32 lower-case hex digits
  bool token_used_ = false;
};

// The value of a query parameter of a target ("" when absent).
std::string query_param(std::string_view target, std::string_view name);
// The path of a target, without query or fragment.
std::string_view target_path(std::string_view target);

}  // namespace webshell::detail
