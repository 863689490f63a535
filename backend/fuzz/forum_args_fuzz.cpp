// The forum methods' reading of the page's arguments and the forum texts:
// a CBOR value from the input is read by the argument readers, answered by
// `forum.key` and checked as a `forum.react` request; read as a stored
// statement (CBOR, or the JSON of a rendered row) its fields are taken and
// its answer entry built; read as the core's identity list its contacts are
// taken. The input bytes are also trimmed as raw text. Every call is
// answered exactly once, an accepted key is the key of the trimmed texts,
// trimming is idempotent and leaves no white space at the ends, and an
// accepted request holds only what its kind allows. A page of posts always
// has a size from 1 to 200; an accepted post title is the trimmed title,
// within its limits, and an accepted comment body is not blank.
// It runs at several hundred inputs a second though the readers are cheap:
// the program links the whole backend, and the fuzzer's clearing and
// scanning of all its coverage counters after each input, with the writing
// of the many inputs it keeps, take most of the time (the readers about an
// eighth); there is no set-up here to build once.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/cbor.hpp"
#include "document-store/doc_cbor.hpp"
#include "forums/arguments.hpp"
#include "forums/comments.hpp"
#include "forums/keys.hpp"
#include "forums/methods.hpp"
#include "forums/posts.hpp"
#include "forums/statements/contacts.hpp"
#include "forums/statements/fields.hpp"
#include "forums/statements/loading.hpp"
#include "forums/statements/react.hpp"
#include "forums/statements/vocabulary.hpp"
#include "frame/rendered_rows.hpp"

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

void check_request(const forums::Arguments& args) {
  auto r = statements::read_request(args);
  if (!r.ok()) {
    if (r.error().code != 400 || r.error().text.empty()) __builtin_trap();
    return;
  }
  if (!statements::is_kind(r->kind) || !statements::is_subject_type(r->subject_type)) __builtin_trap();
  if (r->score.has_value() != (r->kind == "score")) __builtin_trap();
  if (r->score && *r->score != 1 && *r->score != -1) __builtin_trap();
  if (r->label && (r->kind != "mark" && r->kind != "decision")) __builtin_trap();
  if (r->fallacy && r->kind != "annotation") __builtin_trap();
  if (statements::is_unknown_label(r->label) || statements::is_unknown_fallacy(r->fallacy)) __builtin_trap();
  if (r->note && (r->note->empty() || forums::trim(*r->note) != *r->note || statements::note_too_long(r->note)))
    __builtin_trap();
  if (r->subject_type == "identity" && r->kind != "mark" && r->kind != "decision") __builtin_trap();
}

// A stored statement: its fields never fail, and its answer entry starts
// with the hash and carries `withdrawn` once, as a boolean.
void check_statement(const cbor::CborValue& doc) {
  if (!doc.is_map()) return;
  statements::LoadedStatement s;
  s.document = doc;
  s.fields = statements::statement_fields(base::Id32{}, doc);
  const cbor::CborValue entry = statements::statement_entry(s);
  const auto& m = *entry.as_map();
  if (m.empty() || !m.front().first.as_text() || *m.front().first.as_text() != "hash") __builtin_trap();
  const cbor::CborValue* w = entry.get("withdrawn");
  if (!w || !w->as_bool() || *w->as_bool() != s.fields.withdrawn) __builtin_trap();
  (void)statements::note_entry(s);
  (void)statements::latest_statements(std::vector<statements::LoadedStatement>{s, s});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  check_trim(std::string_view(reinterpret_cast<const char*>(data), size));

  // The JSON of a rendered statement row.
  if (auto content = frame::convert_content(std::string_view(reinterpret_cast<const char*>(data), size));
      content.ok())
    check_statement(*content);

  auto value = cbor::decode(base::ByteView(data, size));
  if (!value.ok()) return 0;
  check_statement(*value);
  if (auto contacts = statements::contacts_of(*value); contacts.ok()) {
    std::set<base::Bytes> seen(contacts->contacts.begin(), contacts->contacts.end());
    if (seen.size() != contacts->contacts.size()) __builtin_trap();
  }
  // The page sends the decoded value as the one element of the arguments,
  // and the readers read what the method reads.
  const cbor::CborValue args = cbor::CborValue::array({*value});
  // The fields are never refused: the methods word what they miss.
  auto as_args = forums::arguments_shape().read(*value);
  auto read = forums::arguments_shape().read(args);
  if (!as_args.ok() || !read.ok()) __builtin_trap();
  const forums::Arguments& named = std::get<0>(read.value());
  const std::string title = named.title.value_or("");
  const std::string description = named.description.value_or("");
  check_trim(title);
  check_trim(description);
  check_request(named);

  const forums::PostPage page = forums::post_page(named);
  if (page.limit < 1 || page.limit > forums::kMaxPageSize) __builtin_trap();
  const std::string body = named.body.value_or("");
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
