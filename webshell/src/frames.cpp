/*
 * Translates between the frames on a page's connection and the shell's own types. Incoming text is
 * JSON whose "t" field selects an invoke, event or window frame; incoming binary frames have a
 * fixed header with a kind and an id before the payload. The parsers report malformed input as an
 * error instead of throwing, and the builders below produce the answers, events and binary frames
 * sent back. Nothing is kept between calls.
 */
#include "frames.hpp"

#include <algorithm>
#include <cctype>

namespace webshell::detail {

namespace {

base::Error bad(std::string what) { return base::Error("bad frame: " + std::move(what)); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

base::Result<PageFrame> parse_text_frame(std::string_view text) {
  // With exceptions turned off, the parser marks broken text as discarded, and that is tested
  // first.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return bad("not JSON");
  if (!j.is_object()) return bad("not an object");
  auto t = j.find("t");
  if (t == j.end() || !t->is_string()) return bad("no type");
  const std::string& type = t->get_ref<const std::string&>();
  if (type == "invoke") {
    InvokeFrame f;
    auto id = j.find("id");
    // The id must fit 32 bits, which is checked before the cast: 4294967296 would otherwise become
    // 0 and the answer would carry the wrong id.
    if (id == j.end() || !id->is_number_unsigned() || id->get<uint64_t>() > UINT32_MAX) {
      return bad("invoke without a valid id");
    }
    f.id = static_cast<uint32_t>(id->get<uint64_t>());
    auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_string()) return bad("invoke without a command");
    f.command = cmd->get<std::string>();
    auto body = j.find("body");
    // Only a JSON true counts; a missing field or another type means false.
    f.body = body != j.end() && body->is_boolean() && body->get<bool>();
    auto args = j.find("args");
    // With a body, any "args" sent along are ignored and the arguments are null. Without one,
    // missing or null arguments become an empty object, so Invocation::channel() reports the
    // missing key.
    if (f.body) {
      f.args = nullptr;
    } else if (args == j.end() || args->is_null()) {
      f.args = nlohmann::json::object();
    } else {
      f.args = std::move(*args);
    }
    auto headers = j.find("headers");
    if (headers != j.end() && !headers->is_null()) {
      if (!headers->is_object()) return bad("headers must be an object");
      for (auto& [name, value] : headers->items()) {
        if (!value.is_string()) return bad("header " + name + " must be text");
        // Names are stored in lower case, while values stay as sent. A single value that is not
        // text rejects the whole frame.
        f.headers.emplace_back(lower(name), value.get<std::string>());
      }
    }
    return PageFrame(std::move(f));
  }
  if (type == "event") {
    auto e = j.find("event");
    if (e == j.end() || !e->is_string()) return bad("event without a name");
    return PageFrame(EventFrame{e->get<std::string>()});
  }
  if (type == "window") {
    auto op = j.find("op");
    if (op == j.end() || !op->is_string()) return bad("window frame without an op");
    return PageFrame(WindowOpFrame{op->get<std::string>()});
  }
  return bad("unknown type");
}

base::Result<BinaryFrame> parse_binary_frame(base::ByteView bytes) {
  // Must come before the indexing below. A frame of just the header passes and has an empty
  // payload.
  if (bytes.size() < kBinaryHeader) return bad("binary frame too short");
  BinaryFrame f;
  f.kind = bytes[0];
  // Big-endian: the bytes 00 00 01 02 give 256 + 2 = 258. Each byte is widened first, since
  // shifting a promoted int by 24 could reach its sign bit.
  f.id = (uint32_t{bytes[1]} << 24) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 8) |
         uint32_t{bytes[4]};
  // The payload is a view into `bytes`, not a copy, so the caller's buffer must outlive the frame.
  f.payload = bytes.subspan(kBinaryHeader);
  return f;
}

std::string answer_ok(uint64_t id, const nlohmann::json& value) {
  nlohmann::json j = {{"t", "answer"}, {"id", id}, {"ok", true}, {"value", value}};
  // Texts that are not UTF-8 are replaced rather than failing the answer.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string answer_fail(uint64_t id, std::string_view error) {
  // Error texts may quote arbitrary bytes, such as file names, so invalid UTF-8 is replaced here
  // too; by default dump() would throw.
  nlohmann::json j = {{"t", "answer"}, {"id", id}, {"ok", false}, {"error", std::string(error)}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string event_frame(std::string_view event) {
  nlohmann::json j = {{"t", "event"}, {"event", std::string(event)}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string binary_frame(uint8_t kind, uint32_t id, base::ByteView payload) {
  std::string out;
  out.reserve(kBinaryHeader + payload.size());
  // Mirrors parse_binary_frame(): the kind, then the id with its highest byte first, each cast
  // keeping the low eight bits. The bytes written here must add up to kBinaryHeader, where the
  // parser expects the payload.
  out.push_back(static_cast<char>(kind));
  out.push_back(static_cast<char>(id >> 24));
  out.push_back(static_cast<char>(id >> 16));
  out.push_back(static_cast<char>(id >> 8));
  out.push_back(static_cast<char>(id));
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

}  // namespace webshell::detail
