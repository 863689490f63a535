// What a page (or anything that reaches the loopback port) can send the
// shell: text and binary WebSocket frames, and the facts of an HTTP request
// that the access gate judges. The first byte picks which. The gate's
// secrets are random, so no request made here may ever be let in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "access.hpp"
#include "frames.hpp"

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)webshell::detail::parse_text_frame(text);
      break;
    case 1: {
      auto frame = webshell::detail::parse_binary_frame(base::ByteView(data + 1, size - 1));
      if (frame.ok() && frame.value().payload.size() + webshell::detail::kBinaryHeader != size - 1) {
        std::fprintf(stderr, "a binary frame's payload is not the rest of its bytes\n");
        std::abort();
      }
      break;
    }
    default: {
      // Lines: method, target, then "H:host", "C:cookie", "O:origin", "U".
      static webshell::detail::AccessGate gate(8080, "quorin_shell");
      auto lines = split(text, '\n');
      webshell::detail::RequestFacts facts;
      facts.method = lines[0];
      if (lines.size() > 1) facts.target = lines[1];
      for (size_t i = 2; i < lines.size(); ++i) {
        std::string_view l = lines[i];
        if (l.starts_with("H:")) facts.hosts.push_back(l.substr(2));
        else if (l.starts_with("C:")) facts.cookies.push_back(l.substr(2));
        else if (l.starts_with("O:")) facts.origins.push_back(l.substr(2));
        else if (l == "U") facts.upgrade = true;
      }
      auto decision = gate.check(facts);
      using K = webshell::detail::AccessDecision::Kind;
      if (decision.kind == K::allow || decision.kind == K::signed_in) {
        std::fprintf(stderr, "the gate let in a request that holds neither its token nor its cookie\n");
        std::abort();
      }
      (void)webshell::detail::query_param(facts.target, "token");
      break;
    }
  }
  return 0;
}
