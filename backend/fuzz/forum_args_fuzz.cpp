// The forum methods' reading of the page's arguments and the forum texts:
// a CBOR value from the input is read by the argument readers and answered
// by `forum.key`; the first input bytes are also trimmed as raw text. Every
// call is answered exactly once, an accepted key is the key of the trimmed
// texts, and trimming is idempotent and leaves no white space at the ends.
// A page of posts always has a size from 1 to 200; an accepted post title is
// the trimmed title, within its limits, and an accepted comment body is not
// blank.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/cbor.hpp"
#include "document-store/doc_cbor.hpp"
#include "forums/args.hpp"
#include "forums/comments.hpp"
#include "forums/keys.hpp"
#include "forums/methods.hpp"
#include "forums/posts.hpp"

namespace {

// The first and the last whole character of a non-empty text: a lone byte
// of a longer character is no character at all, and trimming may drop it.
std::string_view first_char(std::string_view t) {
  size_t n = 1;
  while (n < t.size() && n < 4 && (static_cast<uint8_t>(t[n]) & 0xc0) == 0x80) ++n;
  return t.substr(0, n);
}
std::string_view last_char(std::string_view t) {
  size_t at = t.size() - 1;
  while (at > 0 && t.size() - at < 4 && (static_cast<uint8_t>(t[at]) & 0xc0) == 0x80) --at;
  return t.substr(at);
}

void check_trim(std::string_view text) {
  const std::string_view t = forums::trim(text);
  if (forums::trim(t) != t) __builtin_trap();
  if (forums::code_points(t) > forums::code_points(text)) __builtin_trap();
  if (!t.empty() && (forums::trim(first_char(t)).empty() || forums::trim(last_char(t)).empty())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  check_trim(std::string_view(reinterpret_cast<const char*>(data), size));

  auto value = cbor::decode(base::ByteView(data, size));
  if (!value.ok()) return 0;
  // The page sends the decoded value as the one element of the arguments,
  // and the readers read what the method reads.
  const cbor::CborValue args = cbor::CborValue::array({*value});
  (void)forums::arg_bytes(*value, "uid");
  (void)forums::arg_bytes(args, "uid");
  (void)forums::arg_id(args, "license");
  (void)forums::arg_int(args, "limit");
  const std::string title = forums::arg_text(args, "title").value_or("");
  const std::string description = forums::arg_text(args, "description").value_or("");
  check_trim(title);
  check_trim(description);

  const forums::PostPage page = forums::post_page(args);
  if (page.limit < 1 || page.limit > forums::kMaxPageSize) __builtin_trap();
  const std::string body = forums::arg_text(args, "body").value_or("");
  if (auto checked = forums::check_post_texts(title, body); checked.ok()) {
    const size_t chars = forums::code_points(*checked);
    if (*checked != forums::trim(title) || chars < 1 || chars > forums::kMaxPostTitleChars) __builtin_trap();
    if (forums::code_points(body) > forums::kMaxPostBodyChars) __builtin_trap();
  }
  if (forums::comment_body_fits(body) && forums::trim(body).empty()) __builtin_trap();

  sdk::RpcServer server;
  forums::register_methods(server, forums::MethodDeps{}, {"forum.key"});
  int answers = 0;
  cbor::CborValue answer;
  auto sink = sdk::make_reply_sink([&](const cbor::CborValue& frame) {
    ++answers;
    answer = frame;
    return base::Status();
  });
  cbor::CborValue::Map call;
  call.emplace_back(cbor::CborValue::text("op"), cbor::CborValue::text("forum.key"));
  call.emplace_back(cbor::CborValue::text("args"), args);
  call.emplace_back(cbor::CborValue::text("id"), cbor::CborValue::uinteger(1));
  server.handle(cbor::CborValue::map(std::move(call)), sink, nullptr, server.open_session());
  if (answers != 1) __builtin_trap();
  if (answer.get("ack")) {
    auto keyed = forums::forum_key(forums::trim(title), forums::trim(description), store::license_v1());
    const cbor::CborValue* key = answer.get("data") ? answer.get("data")->get("key") : nullptr;
    if (!keyed.ok() || !key || *key != cbor::CborValue::bytes(base::ByteView(keyed->key))) __builtin_trap();
  }
  return 0;
}
