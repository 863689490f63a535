/*
 * Serves the front end's files from a table of brotli-compressed entries. A request path goes
 * through resolve_asset(), which tries several spellings with AssetTable::find() and falls back to
 * the index page; the entry found is unpacked by decompress_asset(), and content_type_for() names
 * its media type by extension. compress_asset() is the reverse of the unpacking. The functions
 * share no state, but the lookup relies on the table being sorted by path.
 */
#include "webshell/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace webshell {

// A binary search: `entries` must be sorted by path in byte order, or existing entries are missed.
// The pointer refers into the table and is valid only as long as its entries are.
const AssetEntry* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries.end() || it->path != path) return nullptr;
  return &*it;
}

const AssetEntry* resolve_asset(const AssetTable& table, std::string_view path) {
  if (path.empty() || path == "/") return table.find("/index.html");
  if (auto* e = table.find(path)) return e;
  std::string p(path);
  // For "/about" the order is "/about", "/about.html", "/about/index.html" and at last
  // "/index.html", so an unknown path yields the index page, and null only if the table lacks that
  // too.
  if (auto* e = table.find(p + ".html")) return e;
  std::string base = p;
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (auto* e = table.find(base + "/index.html")) return e;
  return table.find("/index.html");
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  };
  size_t slash = path.rfind('/');
  // The directory part is cut off first, so a dot in it does not count: "/v1.2/readme" has no
  // extension. Only the last dot of the name matters, and case does not: "app.min.JS" is looked up
  // as ".js".
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

base::Result<std::string> decompress_asset(const AssetEntry& entry) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return base::Error("brotli: out of memory");
  std::string out;
  const uint8_t* next_in = entry.compressed.data();
  size_t avail_in = entry.compressed.size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t chunk[65536];
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = chunk;
    size_t avail_out = sizeof chunk;
    // The decoder moves next_in and avail_in forward itself; only the output chunk is reset each
    // round.
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - avail_out);
  }
  BrotliDecoderDestroyInstance(s);
  // The loop also ends when the decoder asks for more input, which means a truncated entry. Bytes
  // left over after a complete stream count as damage too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) {
    return base::Error("brotli: damaged entry " + std::string(entry.path));
  }
  return out;
}

base::Result<std::string> compress_asset(std::string_view bytes) {
  BrotliEncoderState* s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return base::Error("brotli: out of memory");
  BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY);
  BrotliEncoderSetParameter(s, BROTLI_PARAM_LGWIN, 22);
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t avail_in = bytes.size();
  uint8_t chunk[65536];
  bool ok = true;
  for (;;) {
    uint8_t* next_out = chunk;
    size_t avail_out = sizeof chunk;
    // The whole input is at hand, so FINISH is given from the first call. It must be repeated
    // until the encoder reports the end, because the output may not fit one chunk.
    if (!BrotliEncoderCompressStream(s, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                     &next_out, nullptr)) {
      ok = false;
      break;
    }
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - avail_out);
    if (BrotliEncoderIsFinished(s)) break;
  }
  BrotliEncoderDestroyInstance(s);
  if (!ok) return base::Error("brotli: compression failed");
  return out;
}

}  // namespace webshell
