// The media routes over a real sealed blob store: routing and its errors,
// video ranges, pictures with their variant cache, whole files, damaged
// blobs and the trace switch, called directly as the shell would call the
// handler; then the same routes through the shell's loopback server with
// the page's cookie, where a body that fails part-way must end the
// connection early.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include "blobstore/blob_store.hpp"
#include "base/hex.hpp"
#include "files/files.hpp"
#include "files/media.hpp"
#include "files/image_decode.hpp"
#include "files/media_request.hpp"
#include "picture_makers.hpp"
#include "shell_fixture.hpp"
#include "sorv-filecrypt/container.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/page_client.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace files {
namespace media_routes_test {
namespace {

namespace fs = std::filesystem;
using base::Bytes;
using webshell::SchemeRequest;
using webshell::SchemeResponse;

// Damage offsets and test ranges are worked out from this size, so they hit the intended chunk
// only while the store seals blobs with the default chunk size.
constexpr uint64_t kChunk = filecrypt::kDefaultChunkSize;
// Two and a half times the 4 MiB video piece, so an open range from zero has to be cut. The trace
// test spells the same number out as text.
constexpr uint64_t kTenMiB = 10485760;

// Kept at namespace scope because unstarted_app hands out its address, which has to outlive every
// app built with it.
const webshell::AssetTable kNoPage{};

// Byte i is (i * 131 + i / 251 + seed) mod 256. The division keeps the bytes from repeating every
// 256: with seed 7, index 0 gives 7 and index 256 gives 8. The whole pattern repeats after 32128
// bytes, so a body read from a wrong offset shows up unless it is off by a multiple of that.
Bytes pattern(size_t n, uint8_t seed = 7) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + i / 251 + seed) & 0xff);
  return b;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The caller keeps from + count within the size of b; nothing is checked here.
Bytes slice(const Bytes& b, uint64_t from, uint64_t count) {
  return Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(from + count));
}

// One answer as the page would receive it: a streamed body is drained, and
// a source that fails part-way is noted.
struct Answer {
  // Stays 0 when the handler gave no answer, which matches no expected status.
  int status = 0;
  std::vector<webshell::Header> headers;
  Bytes body;
  std::optional<std::string> broken;  // the failure that would cut the body

  // Finds the first header with exactly this name, case included, so names are asked for in lower
  // case. The pointer is good only as long as this Answer and its headers are unchanged.
  const std::string* header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return &v;
    return nullptr;
  }
  std::string value(const std::string& name) const { return header(name) ? *header(name) : "<none>"; }
};

// Turns a response into an Answer by reading its stream to the end. Headers and body are moved out
// first; the stream and the announced length stay in r and are used below.
Answer drain(SchemeResponse r) {
  Answer a{r.status, std::move(r.headers), std::move(r.body), std::nullopt};
  // Without a stream the body is already whole, and the announced length is not compared.
  if (!r.stream) return a;
  a.body.clear();
  Bytes buf(65536);
  for (;;) {
    auto got = r.stream->read(buf);
    // Bytes read before the failure stay in the body, so tests can check how far a cut answer got.
    if (!got.ok()) {
      a.broken = got.error().text;
      break;
    }
    // A read of zero bytes is the end of the stream.
    if (got.value() == 0) break;
    a.body.insert(a.body.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got.value()));
  }
  // A stream that ends cleanly but with a different byte count than announced also counts as
  // broken. The text gives the announced length, and an earlier read error is not overwritten.
  if (!a.broken && r.length && *r.length != a.body.size()) a.broken = "length " + std::to_string(*r.length);
  return a;
}

// Sends one GET straight to the handler and drains the answer. The handler must respond before it
// returns, because the responder writes into a local variable by reference.
Answer call(const webshell::AppHandle& app, const std::string& uri, std::optional<std::string> range = std::nullopt,
            bool trace = false) {
  SchemeRequest req;
  req.method = "GET";
  req.uri = uri;
  if (range) req.headers.emplace_back("range", *range);
  std::optional<SchemeResponse> got;
  serve_media_protocol(app, std::move(req), webshell::SchemeResponder([&](SchemeResponse r) { got = std::move(r); }),
                       trace);
  // A fatal assertion cannot be used in a function that returns a value, so a missing answer is
  // recorded here and an empty Answer goes back.
  EXPECT_TRUE(got.has_value()) << uri;
  return got ? drain(std::move(*got)) : Answer{};
}

// Builds an app without running it. Its handle is enough to manage a store and to call the handler
// directly.
webshell::App unstarted_app() {
  webshell::Builder b;
  b.context({"Quorin", "media-test", &kNoPage});
  auto app = std::move(b).build({});
  EXPECT_TRUE(app.ok());
  return std::move(app).value();
}

// Flips one bit inside chunk `index` of the blob's container.
void damage_chunk(const blobstore::BlobStore& blobs, const std::string& hash, uint64_t index) {
  const fs::path path = blobs.file_store()->root() / *blobs.file_name(hash);
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The header comes first, then each chunk followed by its tag, so chunk 2 starts after the
  // header and two full chunk-and-tag pairs. The 5 moves past the first bytes of the chunk, which
  // must therefore hold at least six.
  const off_t at = static_cast<off_t>(filecrypt::kHeaderSize + index * (kChunk + filecrypt::kTagSize) + 5);
  uint8_t b = 0;
  // A fatal assertion in this helper leaves only the helper; the calling test goes on.
  ASSERT_EQ(::pread(fd, &b, 1, at), 1);
  // Flipping the same bit again restores it, so damaging one chunk twice would repair it. Tests
  // that call this twice name different chunks.
  b ^= 0x10;
  ASSERT_EQ(::pwrite(fd, &b, 1, at), 1);
  ::close(fd);
}

// Gives each test its own directory, sealed store and app. The handler finds the store through the
// handle, so put fills the same store that get reads.
class MediaRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<uint8_t, 32> key{};
    // A fixed key is enough because the store is created and read within a single test.
    key.fill(0x5a);
    auto opened = filecrypt::FileStore::open(dir_.path() / "files", base::SecretBytes<32>(key.data()));
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    blobs_ = std::make_shared<blobstore::BlobStore>(opened.value());
    // The handler takes the store from the handle and stops the process if none is managed, so a
    // failure here must end the test early.
    ASSERT_TRUE(handle_.manage(blobs_));
  }

  // Stores the content and returns its hash, which is what the routes take in their path. A failed
  // ingest is recorded and gives an empty string.
  std::string put(const Bytes& content, std::string_view name = "x.bin", std::string_view type = "") {
    auto meta = blobs_->ingest_bytes(content, name, type);
    EXPECT_TRUE(meta.ok()) << meta.error().text;
    return meta.ok() ? meta->hash : std::string();
  }
  // Rewrites only the record of a stored blob, leaving its content alone. This lets a test record
  // a type different from the one given at ingest; the name becomes "x" and the size is whatever
  // the caller passes.
  void set_type(const std::string& hash, const std::string& type, uint64_t size) {
    blobs_->write_meta(blobstore::FileMeta{hash, "x", type, size});
  }
  // Removes the record but leaves the blob, so the routes must answer without a recorded type.
  void drop_record(const std::string& hash) { fs::remove(*blobs_->file_store()->meta_path(hash)); }

  // Calls the handler with stderr captured, to keep its log lines out of the test output. Tests
  // that check those lines use call under a capture of their own, since anything captured here is
  // dropped.
  Answer get(const std::string& uri, std::optional<std::string> range = std::nullopt, bool trace = false) {
    sorv_test::CaptureStderr quiet;
    return call(handle_, uri, std::move(range), trace);
  }

  // Declared first so that it is destroyed last, after the store and the app that work on files
  // inside it.
  sorv_test::TempDir dir_;
  std::shared_ptr<blobstore::BlobStore> blobs_;
  webshell::App app_ = unstarted_app();
  // Taken from app_, so it has to be declared after it.
  webshell::AppHandle handle_ = app_.handle();
};

// Checks the headers that successes and refusals alike must carry. The second argument only labels
// a failure.
void expect_inert(const Answer& a, const std::string& what) {
  EXPECT_EQ(a.value("cache-control"), "no-store") << what;
  EXPECT_EQ(a.value("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(a.value("content-security-policy"), std::string(kMediaPolicy)) << what;
}

TEST_F(MediaRoutes, RoutesAnswerAlikeInBothFormsAndRefuseWhatTheyDoNotKnow) {
  const Bytes content = bytes("whole content of a file");
  const std::string h = put(content);
  // Every character is a hex digit, so only the length can make this hash invalid. The short "abc"
  // passes the form check and is merely not found.
  const std::string long_hash(129, 'a');
  struct Case {
    std::string uri;
    int status;
    std::string body;
  };
  // The custom form names the route in the host, the http form in the first path segment, and an
  // unknown route is reported with host and path as they came. Empty segments, queries and
  // fragments do not matter. The size is checked before the hash, so "not-a-hash/thumb" is an
  // unknown size, and size names are case-sensitive.
  const std::vector<Case> cases = {
      {"quorin://file/" + h, 200, text(content)},
      {"http://127.0.0.1:9123/file/" + h, 200, text(content)},
      {"quorin://file//" + h + "//?download=1", 200, text(content)},
      {"http://127.0.0.1:9123///file//" + h + "/?a=b#c", 200, text(content)},
      {"quorin://image/abc", 400, "unknown quorin:// route: host=image path=/abc"},
      {"http://127.0.0.1:9123/image/abc", 400, "unknown quorin:// route: host=127.0.0.1 path=/image/abc"},
      {"quorin://file/" + h + "/small", 400, "unknown quorin:// route: host=file path=/" + h + "/small"},
      {"http://127.0.0.1:9123/video/" + h + "/small", 400,
       "unknown quorin:// route: host=127.0.0.1 path=/video/" + h + "/small"},
      {"quorin://localhost/file/" + h, 200, text(content)},
      {"quorin://file", 400, "unknown quorin:// route: host=file path=/"},
      {"http://127.0.0.1:9123/", 400, "unknown quorin:// route: host=127.0.0.1 path=/"},
      {"quorin://image/not-a-hash/thumb", 400, "unknown size"},
      {"quorin://image/" + h + "/Small", 400, "unknown size"},
      {"quorin://file/" + long_hash, 400, "invalid hash"},
      {"quorin://video/abcg", 400, "invalid hash"},
      {"quorin://image/abcg/small", 400, "invalid hash"},
      {"quorin://file/abc", 404, "file not found"},
      {"quorin://image/abc/small", 404, "file not found"},
      {"quorin://video/abc", 404, "file not found"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so a refusal can be held to exactly one log line.
    sorv_test::CaptureStderr log;
    Answer a = call(handle_, c.uri);
    EXPECT_EQ(a.status, c.status) << c.uri;
    EXPECT_EQ(text(a.body), c.body) << c.uri;
    expect_inert(a, c.uri);
    if (c.status != 200) {
      EXPECT_EQ(a.value("content-type"), "text/plain; charset=utf-8") << c.uri;
      EXPECT_EQ(log.lines(), std::vector<std::string>{"[quorin://] " + std::to_string(c.status) + " " + c.body})
          << c.uri;
    } else {
      EXPECT_EQ(a.value("content-type"), "application/octet-stream") << c.uri;
      EXPECT_EQ(a.value("content-length"), std::to_string(content.size())) << c.uri;
    }
  }
}

TEST_F(MediaRoutes, VideoRangesOfALargeBlobAreCutAtFourMiB) {
  const Bytes content = pattern(kTenMiB);
  const std::string h = put(content, "v.mp4", "video/mp4");
  struct Case {
    std::optional<std::string> range;
    uint64_t start, end;
  };
  // Range ends are inclusive, so a 4 MiB piece from zero ends at 4194303.
  const uint64_t first_piece_end = kVideoPieceLimit - 1;
  // A plus sign before a number is accepted. Suffix, reversed, multiple, oddly spelled,
  // overflowing and past-the-end ranges are treated as if no Range had been sent, never refused.
  // The range from 10000000 has only 485760 bytes left, less than a piece, and so runs to the end
  // of the blob.
  const std::vector<Case> cases = {
      {std::nullopt, 0, first_piece_end},
      {"bytes=100-199", 100, 199},
      {"bytes=0-", 0, first_piece_end},
      {"bytes=+5-+9", 5, 9},
      {"bytes=10000000-", 10000000, kTenMiB - 1},
      {"bytes=-500", 0, first_piece_end},
      {"bytes=500-100", 0, first_piece_end},
      {"Bytes=0-1", 0, first_piece_end},
      {"bytes=1-2,5-6", 0, first_piece_end},
      {"bytes= 1-2", 0, first_piece_end},
      {std::string("bytes=0-1\x01", 10), 0, first_piece_end},
      {"bytes=20000000-", 0, first_piece_end},
      {"bytes=99999999999999999999-", 0, first_piece_end},
  };
  for (const Case& c : cases) {
    const std::string what = c.range.value_or("<no Range>");
    Answer a = get("quorin://video/" + h, c.range);
    // Partial even without a Range header, because the blob is larger than one piece.
    EXPECT_EQ(a.status, 206) << what;
    EXPECT_EQ(a.value("content-range"),
              "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/" + std::to_string(kTenMiB))
        << what;
    // Both ends count: 100-199 is 100 bytes.
    EXPECT_EQ(a.value("content-length"), std::to_string(c.end - c.start + 1)) << what;
    EXPECT_EQ(a.value("accept-ranges"), "bytes") << what;
    EXPECT_EQ(a.value("content-type"), "video/mp4") << what;
    EXPECT_FALSE(a.broken) << what;
    // Compared as a plain condition so that a failure does not print megabytes of bytes.
    EXPECT_TRUE(a.body == slice(content, c.start, c.end - c.start + 1)) << what;
    expect_inert(a, what);
  }
}

TEST_F(MediaRoutes, VideoOfSmallEmptyAndUntypedBlobs) {
  const Bytes content = pattern(1000, 3);
  const std::string h = put(content, "clip.webm", "video/webm");

  Answer whole = get("quorin://video/" + h);
  // The blob fits in one piece and no range was asked for, so this is an ordinary whole answer
  // without a content-range.
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-range"), nullptr);
  EXPECT_EQ(whole.value("accept-ranges"), "bytes");
  EXPECT_EQ(whole.value("content-type"), "video/webm");
  EXPECT_TRUE(whole.body == content);

  // Asking for a range gives 206 even when it covers everything, and an end past the blob is
  // pulled back to the last byte, 999.
  for (const std::string range : {"bytes=0-999", "bytes=0-5000"}) {
    Answer a = get("quorin://video/" + h, range);
    EXPECT_EQ(a.status, 206) << range;
    EXPECT_EQ(a.value("content-range"), "bytes 0-999/1000") << range;
    EXPECT_TRUE(a.body == content) << range;
  }
  Answer tail = get("quorin://video/" + h, "bytes=990-");
  EXPECT_EQ(tail.value("content-range"), "bytes 990-999/1000");
  EXPECT_TRUE(tail.body == slice(content, 990, 10));

  const std::string empty = put({}, "e.mp4", "video/mp4");
  // An empty blob has no first byte to name in a range, so it is answered as not found with its
  // own text.
  Answer none = get("quorin://video/" + empty);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(text(none.body), "empty file");

  // An empty recorded type and a missing record both fall back to video/mp4, although this blob
  // was stored as webm.
  set_type(h, "", content.size());
  EXPECT_EQ(get("quorin://video/" + h).value("content-type"), "video/mp4");
  drop_record(h);
  EXPECT_EQ(get("quorin://video/" + h).value("content-type"), "video/mp4");
  // A line break cannot be part of a header value, so building the response fails and a plain 500
  // goes out instead.
  set_type(h, "video/mp4\r\nx-evil: 1", content.size());
  Answer bad = get("quorin://video/" + h);
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(text(bad.body), "response build");
}

TEST_F(MediaRoutes, VideoDecryptsOnlyTheChunksOfItsRange) {
  // Four full chunks and a fifth of 100 bytes.
  const Bytes content = pattern(4 * kChunk + 100, 9);
  const std::string h = put(content);
  // With chunk 0 damaged, a good answer from chunk 2 shows that the chunks before the range are
  // not decrypted.
  damage_chunk(*blobs_, h, 0);
  const uint64_t in_third = 2 * kChunk + 10;
  const std::string range = "bytes=" + std::to_string(in_third) + "-" + std::to_string(in_third + 99);
  Answer a = get("quorin://video/" + h, range);
  EXPECT_EQ(a.status, 206);
  EXPECT_TRUE(a.body == slice(content, in_third, 100));

  damage_chunk(*blobs_, h, 2);
  // Now the first chunk of the range itself is damaged. That is found before the answer starts, so
  // the status can still be 500.
  Answer failed = get("quorin://video/" + h, range);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(text(failed.body), "read failed");
  expect_inert(failed, "read failed");

  // A range that starts in a sound chunk and runs into the damaged one is
  // cut where the damage is.
  Answer cut = get("quorin://video/" + h, "bytes=" + std::to_string(kChunk) + "-");
  EXPECT_EQ(cut.status, 206);
  EXPECT_TRUE(cut.broken.has_value());
  // From chunk 1 to the end there are 3 * kChunk + 100 bytes; a shorter body shows that the stream
  // stopped at the damage in chunk 2.
  EXPECT_LT(cut.body.size(), 3 * kChunk + 100);
}

// "[media] video <8 hex> range <what> in <digits>.<digit> ms<suffix>"
bool trace_line(const std::string& line, const std::string& what, const std::string& suffix) {
  const std::string head = "[media] video ";
  // rfind at position 0 tests for a prefix. The length check keeps the loop below within the line.
  if (line.rfind(head, 0) != 0 || line.size() < head.size() + 8) return false;
  for (size_t i = head.size(); i < head.size() + 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
  std::string rest = line.substr(head.size() + 8);
  const std::string mid = " range " + what + " in ";
  const std::string tail = " ms" + suffix;
  // The length check keeps the middle and the tail from matching overlapping characters and keeps
  // the subtraction below from wrapping.
  if (rest.rfind(mid, 0) != 0 || rest.size() < mid.size() + tail.size() ||
      rest.compare(rest.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string ms = rest.substr(mid.size(), rest.size() - mid.size() - tail.size());
  const size_t dot = ms.find('.');
  // Needs something before the dot and exactly one character after it: in "12.3" the dot is at 2
  // and the size is 4.
  if (dot == 0 || dot == std::string::npos || dot + 2 != ms.size()) return false;
  return std::all_of(ms.begin(), ms.end(), [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); });
}

TEST_F(MediaRoutes, TraceLinesFollowTheSwitch) {
  const std::string h = put(pattern(kTenMiB));
  {
    sorv_test::CaptureStderr log;
    call(handle_, "quorin://video/" + h, "bytes=100-199", true);
    call(handle_, "quorin://video/" + h, std::nullopt, true);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.text();
    // The size is whole KiB rounded down, so 100 bytes show as 0, while a full piece of 4194304
    // bytes shows as 4096.
    EXPECT_TRUE(trace_line(lines[0], "100-199/10485760 (0 KiB)", "")) << lines[0];
    // The head "[media] video " is 14 characters long, so the shortened hash starts at 14 and must
    // be the first eight digits of the real one.
    EXPECT_EQ(lines[0].substr(14, 8), h.substr(0, 8));
    EXPECT_TRUE(trace_line(lines[1], "0-4194303/10485760 (4096 KiB)", " (no Range header)")) << lines[1];
  }
  sorv_test::CaptureStderr log;
  call(handle_, "quorin://video/" + h, "bytes=100-199", false);
  // With the switch off, the same successful request logs nothing at all.
  EXPECT_EQ(log.text(), "");
}

TEST_F(MediaRoutes, OriginalPicturesAreTypedByRecordOrByTheirBytes) {
  const Bytes png = picture_makers::make_png(picture_makers::gradient(8, 8));
  const std::string png_hash = put(png, "p.bin", "application/octet-stream");
  const std::string odd_hash = put(bytes("not a picture at all"), "o.bin", "application/octet-stream");
  const std::string webp_hash = put(bytes("RIFF....WEBPVP8 and the rest"), "w.webp", "image/webp");
  struct Case {
    std::string hash;
    std::string type;
  };
  // application/octet-stream says nothing about the picture, so its leading bytes decide, and
  // bytes that match no known type become image/jpeg. A recorded picture type such as image/webp
  // is used.
  for (const Case& c : std::vector<Case>{{png_hash, "image/png"}, {odd_hash, "image/jpeg"}, {webp_hash, "image/webp"}}) {
    Answer a = get("quorin://image/" + c.hash + "/original");
    EXPECT_EQ(a.status, 200) << c.type;
    EXPECT_EQ(a.value("content-type"), c.type);
    EXPECT_EQ(a.value("content-length"), std::to_string(a.body.size()));
    expect_inert(a, c.type);
  }
  EXPECT_TRUE(get("quorin://image/" + png_hash + "/original").body == png);

  set_type(png_hash, "image/png\r\nx-evil: 1", png.size());
  Answer bad = get("quorin://image/" + png_hash + "/original");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(text(bad.body), "response build");

  // Well formed but never stored, so this gets past the hash check and fails at the lookup.
  Answer absent = get("quorin://image/" + std::string(64, 'a') + "/original");
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(text(absent.body), "file not found");
}

TEST(SniffImageType, LeadingBytesChooseTheType) {
  struct Case {
    std::string bytes;
    std::string type;
  };
  // Near misses stand beside the matches: "RIFF1234WEB" is one byte short of the WebP mark and
  // "<?xm" one short of the XML one. Whatever is not recognised, even empty input, becomes
  // image/jpeg.
  const std::vector<Case> cases = {
      {"\x89PNG\r\n", "image/png"},     {"RIFF1234WEBP", "image/webp"}, {"RIFF1234WEB", "image/jpeg"},
      {"GIF89a", "image/gif"},          {"<svg xmlns", "image/svg+xml"}, {"<?xml version", "image/svg+xml"},
      {"<?xm", "image/jpeg"},           {"\x89PN", "image/jpeg"},       {"", "image/jpeg"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_image_type(bytes(c.bytes)), c.type) << c.bytes;
}

TEST_F(MediaRoutes, SizedPicturesAreMadeOnceAndThenServedFromTheCache) {
  const Bytes jpeg = picture_makers::make_jpeg(picture_makers::gradient(800, 600));
  const std::string h = put(jpeg, "photo.jpg", "image/jpeg");
  // The store derives the cache path from the hash and the size name, so each size of a picture
  // has an entry of its own.
  const fs::path entry = *blobs_->file_store()->cache_path(h, "small");

  Bytes first;
  {
    sorv_test::CaptureStderr log;
    Answer a = call(handle_, "quorin://image/" + h + "/small");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.value("content-type"), "image/jpeg");
    expect_inert(a, "small");
    first = a.body;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    // The width becomes 360 and the height follows the ratio, 600 * 360 / 800 = 270. Only the
    // start of the line is compared.
    EXPECT_EQ(lines[0].rfind("[resize] 800x600 → 360x270", 0), 0u) << lines[0];
  }
  auto cached = blobs_->read_sealed(entry);
  ASSERT_TRUE(cached.has_value());
  // The cache entry is sealed on disk, but once opened it holds the very bytes that were sent.
  EXPECT_TRUE(Bytes(cached->view().begin(), cached->view().end()) == first);
  {
    sorv_test::CaptureStderr log;
    Answer again = call(handle_, "quorin://image/" + h + "/small");
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body == first);
    // A missing resize line shows that the second answer came from the cache and was not made
    // again.
    EXPECT_EQ(log.text(), "");
  }
  Answer square = get("quorin://image/" + h + "/square100");
  EXPECT_EQ(square.status, 200);
  EXPECT_TRUE(blobs_->read_sealed(*blobs_->file_store()->cache_path(h, "square100")).has_value());
}

// Pictures past a decoding bound are answered as content that does not
// decode at all, and stay available as they were stored.
TEST_F(MediaRoutes, APictureThatDoesNotDecodeLeavesNoCacheEntry) {
  using namespace picture_makers;
  JpegOptions scans;
  // One scan past the bound, with nothing else unusual about the picture.
  scans.progressive_scans = kMaxJpegScans + 1;
  struct Case {
    const char* name;
    Bytes content;
    const char* error;  // null: any "decode: " text
  };
  // Each content trips a different check. The PNG is really 4x4 and only declares 8192x8193, so it
  // is refused for its declared size. All four are stored as image/jpeg whatever they hold.
  const Case cases[] = {
      {"no picture", bytes("plain text, no picture"), nullptr},
      {"past the pixel bound", png_declaring(make_png(gradient(4, 4)), 8192, 8193),
       "decode: image too large (8192x8193)"},
      {"past the scans", make_jpeg(gradient(16, 16), scans), "decode: the picture has more than 100 scans"},
      {"past the working memory", webp_lossless_groups(1024, 65536),
       "decode: the picture needs more than 70 MiB of working memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string h = put(c.content, "n.jpg", "image/jpeg");
    Answer small = get("quorin://image/" + h + "/small");
    EXPECT_EQ(small.status, 500);
    if (c.error) {
      EXPECT_EQ(text(small.body), c.error);
    } else {
      EXPECT_EQ(text(small.body).rfind("decode: ", 0), 0u) << text(small.body);
    }
    expect_inert(small, "decode");
    // A failed resize must leave nothing behind that a later request could take for a finished
    // picture.
    EXPECT_FALSE(fs::exists(*blobs_->file_store()->cache_path(h, "small")));
    // The original route sends the stored bytes without decoding them, so the bounds do not apply
    // to it.
    Answer original = get("quorin://image/" + h + "/original");
    EXPECT_EQ(original.status, 200);
    EXPECT_TRUE(original.body == c.content);
  }
}

TEST_F(MediaRoutes, SimultaneousFirstRequestsBothAnswerAndLeaveOneEntry) {
  const std::string h = put(picture_makers::make_jpeg(picture_makers::gradient(640, 480)), "p.jpg", "image/jpeg");
  // One capture covers both threads because stderr belongs to the whole process; the threads use
  // call, which does not capture.
  sorv_test::CaptureStderr quiet;
  // Releases both threads together, so that they are likely to find the cache empty at the same
  // moment. Either order must pass.
  std::barrier both(2);
  // Sized beforehand so that each thread writes only its own element and the vector never moves.
  std::vector<Answer> answers(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      both.arrive_and_wait();
      answers[i] = call(handle_, "quorin://image/" + h + "/720p");
    });
  for (auto& t : threads) t.join();
  for (const Answer& a : answers) EXPECT_EQ(a.status, 200);
  auto entry = blobs_->read_sealed(*blobs_->file_store()->cache_path(h, "720p"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(Bytes(entry->view().begin(), entry->view().end()) == answers[0].body);
  size_t entries = 0;
  // Counts every regular file in the cache directory, so a leftover temporary file would fail the
  // test as well as a second entry.
  for (const auto& e : fs::directory_iterator(blobs_->file_store()->root() / "cache")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
}

TEST_F(MediaRoutes, WholeFilesAndTheirDamage) {
  const Bytes content = pattern(3 * kChunk + 7, 1);
  const std::string h = put(content, "doc.pdf", "application/pdf");
  Answer a = get("quorin://file/" + h);
  EXPECT_EQ(a.status, 200);
  // The file route does not pass on the recorded type, here application/pdf.
  EXPECT_EQ(a.value("content-type"), "application/octet-stream");
  EXPECT_TRUE(a.body == content);

  damage_chunk(*blobs_, h, 2);
  Answer cut = get("quorin://file/" + h);
  // The first chunk is sound, so the answer has already begun as 200 when chunk 2 fails; only the
  // cut body tells of the damage.
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(cut.broken.has_value());
  EXPECT_LT(cut.body.size(), content.size());

  damage_chunk(*blobs_, h, 0);
  Answer gone = get("quorin://file/" + h);
  // When the first chunk cannot be opened, this route answers 404, whereas the video route answers
  // 500 for a damaged first chunk of its range.
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(text(gone.body), "file not found");
  expect_inert(gone, "damaged first chunk");
}

TEST(MediaRoutesWithoutStore, ABadRouteAnswersButAGoodOneStopsTheProcess) {
  // This style runs the test binary again for the child instead of only forking, which holds up
  // better if the process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  webshell::App app = unstarted_app();
  {
    // The capture ends with this block, before the death test, which needs the child's stderr to
    // match the message.
    sorv_test::CaptureStderr quiet;
    // The route is checked before the store is looked up, so a bad route is answered even with no
    // store managed.
    Answer a = call(app.handle(), "quorin://image/abc");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(text(a.body), "unknown quorin:// route: host=image path=/abc");
  }
  EXPECT_DEATH(call(app.handle(), "quorin://file/abc"),
               "BlobStore not managed .* run\\(\\) must app.manage\\(quorin.blobs\\) on this boot path");
}

// ---- through the shell's loopback server ----------------------------------

class MediaOverLoopback : public MediaRoutes {
 protected:
  // The base comes first because it makes blobs_, which the shell's setup hands on.
  void SetUp() override {
    MediaRoutes::SetUp();
    shell_ = std::make_unique<webshell_test::RunningShell>([this](webshell::Builder& b) {
      // shell_ is read only when a request arrives, and the page connects only after the shell has
      // been built and assigned.
      b.register_scheme("quorin", [this](SchemeRequest r, webshell::SchemeResponder s) {
        file_protocol_handler(shell_->handle(), std::move(r), std::move(s));
      });
      b.setup([this](webshell::AppHandle& app) -> base::Status {
        // The shell runs its own app, so the store must be managed there too. Sharing one store
        // lets direct calls and the page see the same blobs.
        app.manage(blobs_);
        return {};
      });
    });
    auto page = sorv_test::PageClient::open(shell_->start_url());
    ASSERT_TRUE(page.ok()) << page.error().text;
    page_ = std::move(page).value();
  }
  // The client goes before the server it talks to, and both go while the base's store still
  // exists.
  void TearDown() override {
    page_.reset();
    shell_.reset();
  }

  std::unique_ptr<webshell_test::RunningShell> shell_;
  std::unique_ptr<sorv_test::PageClient> page_;
};

TEST_F(MediaOverLoopback, AnswersMatchTheDirectCalls) {
  sorv_test::CaptureStderr quiet;
  const Bytes content = pattern(3 * kChunk + 11, 4);
  const std::string h = put(content, "v.mp4", "video/mp4");
  const std::string pic = put(picture_makers::make_jpeg(picture_makers::gradient(400, 300)), "p.jpg", "image/jpeg");
  struct Case {
    std::string target;
    sorv_test::PageClient::Headers headers;
    std::string direct;
    std::optional<std::string> range;
  };
  // Each route is asked once over the connection and once directly, with two refusals among them:
  // "thumb" is not a known size, and the hash of all b is not stored.
  const std::vector<Case> cases = {
      {"/file/" + h, {}, "quorin://file/" + h, std::nullopt},
      {"/video/" + h, {{"Range", "bytes=100-199"}}, "quorin://video/" + h, "bytes=100-199"},
      {"/video/" + h, {}, "quorin://video/" + h, std::nullopt},
      {"/image/" + pic + "/small", {}, "quorin://image/" + pic + "/small", std::nullopt},
      {"/image/" + pic + "/original", {}, "quorin://image/" + pic + "/original", std::nullopt},
      {"/image/" + pic + "/thumb", {}, "quorin://image/" + pic + "/thumb", std::nullopt},
      {"/file/" + std::string(64, 'b'), {}, "quorin://file/" + std::string(64, 'b'), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = page_->get(c.target, c.headers);
    ASSERT_TRUE(got.ok()) << c.target << ": " << got.error().text;
    // For the small picture the request above filled the cache, so this direct call compares the
    // freshly made answer with the cached one.
    Answer direct = call(handle_, c.direct, c.range);
    EXPECT_TRUE(got->complete) << c.target;
    EXPECT_EQ(got->status, direct.status) << c.target;
    EXPECT_TRUE(got->body == direct.body) << c.target;
    for (const char* name : {"content-type", "content-length", "content-range", "accept-ranges", "cache-control",
                             "x-content-type-options", "content-security-policy"}) {
      const std::string* over = got->header(name);
      // The shell counts every whole body it sends.
      if (std::string_view(name) == "content-length" && !direct.header(name)) continue;
      EXPECT_EQ(over ? *over : "<none>", direct.value(name)) << c.target << " " << name;
    }
  }
}

TEST_F(MediaOverLoopback, ABodyThatFailsPartWayClosesTheConnectionBeforeItsEnd) {
  sorv_test::CaptureStderr quiet;
  const Bytes content = pattern(6 * kChunk, 5);
  const std::string h = put(content);
  // Chunk 4 is the fifth of six, so good data goes out before the failure.
  damage_chunk(*blobs_, h, 4);
  auto got = page_->get("/file/" + h);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got->status, 200);
  // The full length was announced before the damage was reached, so an early close is the only way
  // left to tell the page that the body is not whole.
  EXPECT_EQ(got->header("content-length") ? *got->header("content-length") : "", std::to_string(content.size()));
  EXPECT_FALSE(got->complete);
  EXPECT_LT(got->body.size(), content.size());
  // What did arrive must be an exact prefix of the content, with no damaged bytes at its end.
  EXPECT_TRUE(got->body == slice(content, 0, got->body.size()));

  // The server goes on answering on new connections.
  auto again = page_->get("/file/" + std::string(64, 'c'));
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again->status, 404);
  EXPECT_TRUE(again->complete);
}

}  // namespace
}  // namespace media_routes_test
}  // namespace files
