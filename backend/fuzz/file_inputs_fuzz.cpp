// What the page and the dialogs hand the file commands: a files_ingest_bytes
// body as JSON, header values, dialog locations given as URLs, and path
// bytes made into text. Whatever arrives: a body is refused or read as
// exactly one byte per array element; a header is kept whole or emptied,
// never left holding a control byte; a URL yields an absolute path without
// NUL or nothing; path text is always well-formed UTF-8 and unchanged when
// it already was.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "blobstore/blob_store.hpp"
#include "files/commands.hpp"
#include "files/picked_path.hpp"
#include "files/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto body = nlohmann::json::parse(text, nullptr, false);
  if (!body.is_discarded()) {
    auto bytes = files::ingest_body_bytes(std::nullopt, body);
    if (bytes.ok() && (!body.is_array() || bytes->size() != body.size())) __builtin_trap();
  }

  const std::string header = files::plain_header(&text);
  if (!header.empty() && header != text) __builtin_trap();
  for (char c : header)
    if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)) __builtin_trap();

  if (auto path = files::file_url_to_path(text)) {
    const std::string& p = path->native();
    if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) __builtin_trap();
  }

  const std::string shown = files::lossy_utf8(text);
  if (!files::is_utf8(shown)) __builtin_trap();
  if (files::is_utf8(text) && shown != text) __builtin_trap();
  if (blobstore::mime_type_of(text).empty()) __builtin_trap();
  return 0;
}
