// The media routes: stored files served to the page through the shell's
// scheme handler, straight from the sealed blob store.
//
//   file/<hash>         the whole content, as an opaque download
//   image/<hash>/<size> a picture: "original" as stored, any other size
//                       name a JPEG made once (files/variants.hpp) and then
//                       answered from the store's sealed variant cache
//   video/<hash>        a byte range, at most 4 MiB per answer, with HTTP
//                       range semantics
//
// Routes, size names, hashes and Range values are read as
// files/media_request.hpp describes. Answers (errors in plain text, each also
// written to standard error as "[quorin://] <status> <text>"):
//   file:  404 "file not found" when the blob does not open or its first
//          piece does not decrypt; else 200 application/octet-stream.
//   image: 404 "file not found" for an absent blob; a read failure is 500
//          with the store's text, a variant that cannot be made 500 with
//          the maker's ("decode: ..."); "original" is typed by its record
//          when that says "image/...", else by its leading bytes; a type
//          that is not a valid header value is 500 "response build".
//   video: 404 "file not found" or "empty file"; 500 "read failed" when the
//          first piece does not decrypt; 200 with the whole of a blob of at
//          most 4 MiB asked without a usable range, else 206 with
//          Content-Range; typed by its record, else "video/mp4".
// Whole files, originals and video pieces are streamed from the blob's
// reader: the first piece is read before the head goes out, and a later
// piece that fails closes the connection before the body's end. A sized
// picture reads its source whole to decode it; no more of them are made at
// once than the machine has cores, while answers from the cache never wait.
// Pictures come from peers, so what making sizes may hold is bounded, 1 GiB
// in all: the stored pictures being read (kPictureFilesBudget, which is
// also the largest picture file a size is made from) and the making itself
// (kVariantsBudget), taken for each picture by its file's size and by
// files::variant_memory of the size its header declares, before either is
// allocated. A picture past a bound is answered as an undecodable one (500
// "decode: ..."); its "original" is still served.
//
// Any peer chooses the type recorded with a file it serves, so every answer,
// errors included, is made inert as a document at the page's origin:
// Cache-Control "no-store", X-Content-Type-Options "nosniff" and a
// sandboxing Content-Security-Policy. Pictures in <img> and media in <video>
// are not affected by it.
//
// With the trace switch on (QUORIN_MEDIA_TRACE present, read once per
// process), each video answer writes
//   "[media] video <8 of hash> range <start>-<end>/<size> (<KiB> KiB) in <ms> ms"
// ending in " (no Range header)" when none was used.
//
// Thread safety: file_protocol_handler may be called on the shell's event
// loop; it hands each request to the blocking pool of the process runtime
// and returns. serve_media_protocol blocks and may run on any number of
// threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "webshell/shell.hpp"

namespace files {

// The shell's scheme handler, given the application it serves.
void file_protocol_handler(const webshell::AppHandle& app, webshell::SchemeRequest request,
                           webshell::SchemeResponder responder);

// One request, answered exactly once through `responder`. The blob store is
// looked up in the application's state (files::blob_store_state) only once
// the route has passed its checks. `trace` is the switch's value.
void serve_media_protocol(const webshell::AppHandle& app, webshell::SchemeRequest request,
                          webshell::SchemeResponder responder, bool trace);

// The trace switch, read once.
bool media_trace_enabled();

// The picture type that leading bytes show: PNG, WebP, GIF, SVG, else JPEG.
std::string sniff_image_type(base::ByteView bytes);

// A plain-text error answer, also written as one line to standard error.
webshell::SchemeResponse error_response(int status, std::string_view message);
// 200 with the bytes as the body.
webshell::SchemeResponse bytes_response(base::Bytes bytes, std::string_view content_type);

inline constexpr uint64_t kPictureFilesBudget = uint64_t{160} << 20;
inline constexpr uint64_t kVariantsBudget = uint64_t{864} << 20;

// The headers every media answer ends with.
inline constexpr std::string_view kMediaPolicy = "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:";

}  // namespace files
