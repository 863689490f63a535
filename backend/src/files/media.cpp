/*
 * Answers requests for stored blobs out of the sealed store. file_protocol_handler moves a request
 * to a blocking thread, where serve_media_protocol parses the URI, picks a route and adds the
 * closing headers to whatever answer comes back. Files, original pictures and video pieces stream
 * through ReaderBody, which holds its first piece before a status is chosen, so an early failure
 * can still become an error answer. Sized pictures are built in memory instead: cache lookup,
 * permit, file budget, making budget, then decode and encode. The permits and both budgets are
 * process-wide and shared between requests.
 */
#include "files/media.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "blobstore/blob_store.hpp"
#include "base/env.hpp"
#include "base/runtime.hpp"
#include "files/files.hpp"
#include "files/media_request.hpp"
#include "files/memory_budget.hpp"
#include "files/variants.hpp"

namespace files {

namespace {

using webshell::SchemeResponse;

constexpr const char* kFileNotFound = "file not found";
constexpr const char* kEmptyFile = "empty file";
constexpr const char* kReadFailed = "read failed";
constexpr const char* kResponseBuild = "response build";
constexpr const char* kOctetStream = "application/octet-stream";
constexpr const char* kDefaultVideoType = "video/mp4";
constexpr const char* kVariantType = "image/jpeg";
// What a streamed answer reads before its head goes out.
constexpr size_t kFirstPiece = 65536;

// Replaces rather than adds, so the header ends up with one value. Names are compared exactly,
// case included, and the erase has to come before the append because the append moves the name
// away.
void set_header(std::vector<webshell::Header>& headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const webshell::Header& h) { return h.first == name; });
  headers.emplace_back(std::move(name), std::move(value));
}

// Copies as much of the reader's plaintext into `into` as there is, up to
// its size.
base::Result<size_t> fill(filecrypt::Reader& reader, std::span<uint8_t> into) {
  size_t done = 0;
  while (done < into.size()) {
    auto got = reader.read(into.subspan(done));
    if (!got.ok()) return base::err(got.error().text());
    // A zero read is the end of the data, not an error: the caller gets a short count and decides
    // what that means.
    if (got.value() == 0) break;
    done += got.value();
  }
  return done;
}

// `count` bytes of a blob from the reader's position on, the first piece
// already read so a failure there still gets its own answer.
class ReaderBody : public webshell::BodySource {
 public:
  // Reads the first piece: the reader's error text, or "data ended early".
  static base::Result<std::shared_ptr<ReaderBody>> start(filecrypt::Reader reader, uint64_t count) {
    // The constructor is private, which std::make_shared could not reach, hence the plain new.
    auto body = std::shared_ptr<ReaderBody>(new ReaderBody(std::move(reader), count));
    body->first_.resize(static_cast<size_t>(std::min<uint64_t>(count, kFirstPiece)));
    auto got = fill(body->reader_, body->first_);
    if (!got.ok()) return std::move(got.error());
    // A count of zero leaves first_ empty, so nothing is read and an empty blob still gives a
    // valid, empty body.
    if (got.value() < body->first_.size()) return base::err("data ended early");
    // From here remaining_ counts only what lies beyond the first piece: for a count of 100000,
    // first_ holds 65536 bytes and 34464 remain.
    body->remaining_ -= body->first_.size();
    return body;
  }

  // Valid only until read() has handed out the last of first_, which frees the buffer behind this
  // view.
  base::ByteView first_piece() const { return first_; }

  base::Result<size_t> read(std::span<uint8_t> into) override {
    if (taken_ < first_.size()) {
      const size_t n = std::min(into.size(), first_.size() - taken_);
      std::copy_n(first_.begin() + static_cast<ptrdiff_t>(taken_), n, into.begin());
      taken_ += n;
      // Swapping with a temporary gives the buffer's memory back, which clear() need not do, so a
      // long stream does not carry it to the end. With first_ empty and taken_ at 0, later calls
      // go on to the reader.
      if (taken_ == first_.size()) base::Bytes().swap(first_), taken_ = 0;
      return n;
    }
    if (remaining_ == 0) return size_t{0};
    auto got = fill(reader_, into.first(static_cast<size_t>(std::min<uint64_t>(into.size(), remaining_))));
    if (!got.ok()) return std::move(got.error());
    // Nothing came although remaining_ is above zero, so the promised length cannot be met. A
    // merely short fill is passed on as it is, and the next call finds the end here.
    if (got.value() == 0) return base::err("data ended early");
    remaining_ -= got.value();
    return got.value();
  }

 private:
  ReaderBody(filecrypt::Reader reader, uint64_t count) : reader_(std::move(reader)), remaining_(count) {}
  filecrypt::Reader reader_;
  uint64_t remaining_;
  base::Bytes first_;
  size_t taken_ = 0;
};

// The length goes into both the header and the response, and must equal the count the body was
// started with.
SchemeResponse streamed(int status, std::shared_ptr<ReaderBody> body, uint64_t length) {
  SchemeResponse r;
  r.status = status;
  r.headers.emplace_back("content-length", std::to_string(length));
  r.stream = std::move(body);
  r.length = length;
  return r;
}

// At most one sized picture per core is decoded at a time: a gallery of
// large pictures would otherwise hold a decoded picture on every blocking
// thread at once.
class VariantPermits {
 public:
  // hardware_concurrency() may return 0 when the number is unknown; without the floor of 1 the
  // semaphore would start empty and the first acquire would wait forever.
  VariantPermits() : slots_(static_cast<std::ptrdiff_t>(std::max(1u, std::thread::hardware_concurrency()))) {}
  void acquire() { slots_.acquire(); }
  void release() { slots_.release(); }

 private:
  std::counting_semaphore<1 << 16> slots_;
};

// The local static is built once, on first use, even when several threads arrive together.
VariantPermits& variant_permits() {
  static VariantPermits permits;
  return permits;
}

// A picture at the pixel bound, made into the largest size, fits.
static_assert(variant_memory(kMaxPicturePixels, k8kTarget, false) <= kVariantsBudget);

// Taken in this order, each before the next: a taker waits only while
// holding what comes earlier, never the other way, so the two cannot lock.
MemoryBudget& picture_files_budget() {
  static MemoryBudget budget(kPictureFilesBudget);
  return budget;
}

MemoryBudget& variants_budget() {
  static MemoryBudget budget(kVariantsBudget);
  return budget;
}

SchemeResponse file_route(const blobstore::BlobStore& blobs, const MediaRequest& req) {
  auto opened = blobs.open(req.hash);
  if (!opened.ok()) return error_response(kNotFound, kFileNotFound);
  // Read before the next line moves the opened reader into the body.
  const uint64_t size = opened->plaintext_size();
  auto body = ReaderBody::start(std::move(opened).value(), size);
  if (!body.ok()) return error_response(kNotFound, kFileNotFound);
  SchemeResponse r = streamed(200, std::move(body).value(), size);
  r.headers.emplace_back("content-type", kOctetStream);
  return r;
}

SchemeResponse original_picture(const blobstore::BlobStore& blobs, const MediaRequest& req) {
  auto opened = blobs.open(req.hash);
  if (!opened.ok()) return error_response(kServerError, opened.error().text);
  const uint64_t size = opened->plaintext_size();
  auto body = ReaderBody::start(std::move(opened).value(), size);
  if (!body.ok()) return error_response(kServerError, "read blob: " + body.error().text);
  auto meta = blobs.meta(req.hash);
  // rfind with position 0 tests only the start of the string, so it is a prefix check. The
  // sniffing looks into the body's first piece and therefore has to happen before the body is
  // moved into the answer.
  std::string type = meta && meta->type.rfind("image/", 0) == 0 ? meta->type : sniff_image_type((*body)->first_piece());
  if (!valid_header_value(type)) return error_response(kServerError, kResponseBuild);
  SchemeResponse r = streamed(200, std::move(body).value(), size);
  r.headers.emplace_back("content-type", std::move(type));
  return r;
}

SchemeResponse sized_picture(const blobstore::BlobStore& blobs, const MediaRequest& req) {
  // Without a file store there is no cache path, and the size is made anew for each request.
  const auto cache = blobs.file_store() ? blobs.file_store()->cache_path(req.hash, req.size.name) : std::nullopt;
  if (cache) {
    // A cached variant that cannot be read is no error; control falls through and the picture is
    // made again.
    if (auto cached = blobs.read_sealed(*cache))
      return bytes_response(base::Bytes(cached->view().begin(), cached->view().end()), kVariantType);
  }
  VariantPermits& permits = variant_permits();
  permits.acquire();
  // Gives the slot back on every return below. Locals are destroyed in reverse order, so the
  // memory holds end before the permit does, and content is freed before the hold that accounts
  // for it.
  struct Release {
    VariantPermits& p;
    ~Release() { p.release(); }
  } release{permits};
  auto opened = blobs.open(req.hash);
  if (!opened.ok()) return error_response(kServerError, opened.error().text);
  const uint64_t file_size = opened->plaintext_size();
  // Reserved from the size the store reports, before blobs.read allocates that many bytes.
  MemoryBudget::Hold file_held(picture_files_budget(), file_size);
  if (!file_held)
    return error_response(kServerError, "decode: picture file too large (" + std::to_string(file_size) + " bytes)");
  auto content = blobs.read(req.hash);
  if (!content.ok()) return error_response(kServerError, content.error().text);
  const base::ByteView bytes(content->data(), content->size());
  auto declared = picture_size(bytes);
  if (!declared.ok()) return error_response(kServerError, declared.error().text);
  MemoryBudget::Hold making_held(variants_budget(),
                                 variant_memory(declared->pixels(), req.size.target, req.size.square));
  if (!making_held) return error_response(kServerError, "decode: not enough memory to make this size");
  DecodeLimits limits;
  // Ties the decode to what was reserved. A header declaring 4000 x 3000 gives a bound of 12000000
  // pixels, so a decode that met a larger size would fail instead of outgrowing making_held.
  limits.max_pixels = declared->pixels();
  auto jpeg = make_variant(bytes, req.size.target, req.size.square, limits);
  if (!jpeg.ok()) return error_response(kServerError, jpeg.error().text);
  // Has to precede the return, which moves the bytes out of jpeg.
  blobs.cache_put(req.hash, req.size.name, *jpeg);
  return bytes_response(std::move(jpeg).value(), kVariantType);
}

SchemeResponse image_route(const blobstore::BlobStore& blobs, const MediaRequest& req) {
  // Absence is settled here, so a failed open in either branch below is reported as a server error
  // rather than as not found.
  if (!blobs.has(req.hash)) return error_response(kNotFound, kFileNotFound);
  if (req.size.target == 0) return original_picture(blobs, req);
  return sized_picture(blobs, req);
}

SchemeResponse video_route(const blobstore::BlobStore& blobs, const MediaRequest& req,
                           const webshell::SchemeRequest& request, bool trace) {
  const auto started = base::env().monotonic_now();
  auto opened = blobs.open(req.hash);
  if (!opened.ok()) return error_response(kNotFound, kFileNotFound);
  const uint64_t size = opened->plaintext_size();
  // An empty blob has no last byte to name, and size - 1 further down would wrap around to a huge
  // value.
  if (size == 0) return error_response(kNotFound, kEmptyFile);
  const std::string* header = request.header("range");
  const ByteRange range = video_range(header ? std::optional<std::string_view>(*header) : std::nullopt, size);
  // The seek comes before the reader is moved, because ReaderBody counts from wherever the reader
  // stands.
  opened->seek(range.start);
  auto body = ReaderBody::start(std::move(opened).value(), range.length());
  if (!body.ok()) return error_response(kServerError, kReadFailed);

  if (trace) {
    // Covers opening, seeking and reading the first piece, not the streaming that follows.
    const std::chrono::duration<double, std::milli> elapsed = base::env().monotonic_now() - started;
    std::string line = "[media] video " + req.hash.substr(0, 8) + " range " + std::to_string(range.start) + "-" +
                       std::to_string(range.end) + "/" + std::to_string(size) + " (" +
                       std::to_string(range.length() / 1024) + " KiB) in ";
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", elapsed.count());
    line += std::string(ms) + " ms" + (range.usable ? "" : " (no Range header)") + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

  auto meta = blobs.meta(req.hash);
  std::string type = meta && !meta->type.empty() ? meta->type : kDefaultVideoType;
  if (!valid_header_value(type)) return error_response(kServerError, kResponseBuild);
  // range.end is inclusive. With no usable range, a 10485760-byte blob cut to 0-4194303 is partial
  // because 4194303 < 10485759, while a 1 MiB blob sent whole is a plain 200. A usable range gets
  // 206 even when it spans the whole blob.
  const bool partial = range.usable || range.start != 0 || range.end < size - 1;
  SchemeResponse r = streamed(partial ? 206 : 200, std::move(body).value(), range.length());
  r.headers.emplace_back("accept-ranges", "bytes");
  r.headers.emplace_back("content-type", std::move(type));
  if (partial) {
    r.headers.emplace_back("content-range", "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) +
                                                "/" + std::to_string(size));
  }
  return r;
}

}  // namespace

bool media_trace_enabled() {
  // Only the variable's presence counts, not its value, and later changes to it are not seen.
  static const bool enabled = base::env().variable("QUORIN_MEDIA_TRACE").has_value();
  return enabled;
}

std::string sniff_image_type(base::ByteView b) {
  auto starts = [&](size_t at, std::string_view text) {
    // The length check keeps the comparison inside the buffer. The cast matters where char is
    // signed: there 0x89 is negative and would never equal the byte 0x89.
    return b.size() >= at + text.size() && std::equal(text.begin(), text.end(), b.begin() + static_cast<ptrdiff_t>(at),
                                                      [](char c, uint8_t x) { return static_cast<uint8_t>(c) == x; });
  };
  if (b.size() < 4) return "image/jpeg";
  if (starts(0, "\x89PNG")) return "image/png";
  // Bytes 4 to 7 hold the RIFF chunk size, which varies from file to file, so they are skipped.
  if (b.size() >= 12 && starts(0, "RIFF") && starts(8, "WEBP")) return "image/webp";
  if (starts(0, "GIF8")) return "image/gif";
  // The match is at byte 0 only: leading white space before the tag makes the content fall through
  // to JPEG.
  if (starts(0, "<svg") || starts(0, "<?xml")) return "image/svg+xml";
  return "image/jpeg";
}

SchemeResponse error_response(int status, std::string_view message) {
  std::string line = "[quorin://] " + std::to_string(status) + " " + std::string(message) + "\n";
  // The line is built first and written with one call, so that lines from several threads do not
  // mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  SchemeResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body.assign(message.begin(), message.end());
  return r;
}

SchemeResponse bytes_response(base::Bytes bytes, std::string_view content_type) {
  SchemeResponse r;
  r.status = 200;
  r.headers.emplace_back("content-type", std::string(content_type));
  // Taken before the bytes are moved into the body.
  r.headers.emplace_back("content-length", std::to_string(bytes.size()));
  r.body = std::move(bytes);
  return r;
}

void serve_media_protocol(const webshell::AppHandle& app, webshell::SchemeRequest request,
                          webshell::SchemeResponder responder, bool trace) {
  SchemeResponse response;
  auto parsed = parse_media_uri(request.uri);
  if (!parsed.ok()) {
    response = error_response(static_cast<int>(parsed.error().code), parsed.error().text);
  } else {
    // The shared pointer keeps the store alive for as long as the route runs.
    const std::shared_ptr<blobstore::BlobStore> blobs = blob_store_state(app);
    switch (parsed->route) {
      case MediaRoute::file:
        response = file_route(*blobs, *parsed);
        break;
      case MediaRoute::image:
        response = image_route(*blobs, *parsed);
        break;
      case MediaRoute::video:
        response = video_route(*blobs, *parsed, request, trace);
        break;
    }
  }
  // Set after the switch so that error answers get these too, and through set_header so that they
  // replace a value a route has set.
  set_header(response.headers, "cache-control", "no-store");
  set_header(response.headers, "x-content-type-options", "nosniff");
  set_header(response.headers, "content-security-policy", std::string(kMediaPolicy));
  responder.respond(std::move(response));
}

void file_protocol_handler(const webshell::AppHandle& app, webshell::SchemeRequest request,
                           webshell::SchemeResponder responder) {
  // The task outlives this call, so it owns the request and responder and keeps its own copy of
  // app. The lambda is mutable because it moves the first two out of its captures, which also
  // means it can run only once.
  base::Runtime::global().spawn_blocking(
      [app, request = std::move(request), responder = std::move(responder)]() mutable {
        serve_media_protocol(app, std::move(request), std::move(responder), media_trace_enabled());
      });
}

}  // namespace files
