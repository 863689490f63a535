// Serving files to peers: "document.file" and "document.fileMeta" on a
// peer-facing server over a real blob store, with the frames a requesting
// peer receives and the upload progress the page hears.
#include <gtest/gtest.h>

#include <fstream>

#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/frames.hpp"
#include "transfer/serve.hpp"
#include "transfer_support.hpp"

namespace transfer {
namespace {

using namespace std::chrono_literals;
using namespace transfer::testing;
using sorv_test::RecordingSink;
using sorv_test::A;
using sorv_test::B;
using sorv_test::Bool;
using sorv_test::I;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;

// The cast to unsigned char comes first because toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

CborValue call(const std::string& op, CborValue args, uint64_t id) {
  return M({{"op", T(op)}, {"args", std::move(args)}, {"id", U(id)}});
}

// A stream runner that holds every stream for the test to pull.
struct Streams {
  std::vector<std::pair<sdk::Reply, sdk::ItemSource>> held;
  // The returned function keeps a pointer to this object, which must stay in place as long as the
  // server may call it. With this hook, handle returns before any chunk is read; without one, the
  // stream is pulled in the calling thread.
  sdk::StreamHook hook() {
    return std::make_shared<const sdk::StreamHookFn>(
        [this](sdk::Reply reply, sdk::ItemSource items) { held.emplace_back(std::move(reply), std::move(items)); });
  }
};

// Both sessions are served alike; they differ in whether the lookup finds a peer, and only then is
// upload progress signalled.
struct ServingTest : ::testing::Test {
  static constexpr uint64_t kKnown = 1;    // a session of a known peer
  static constexpr uint64_t kUnknown = 2;  // a session the table does not know
  BlobFolder folder;
  Signals signals;
  sdk::RpcServer server;
  sorv_test::TestEnv env;
  // Puts `env` in use for the fixture's lifetime, so it has to be declared after it.
  sorv_test::UseEnv use{env};

  void SetUp() override {
    // Ties the constants to the numbers the server really hands out; the order of the two calls
    // matters.
    ASSERT_EQ(server.open_session(), kKnown);
    ASSERT_EQ(server.open_session(), kUnknown);
    // Upload reports are spaced by time, so the clock may move only when a test advances it.
    env.use_fake_clock();
    register_peer_methods(server, folder.blobs, signals.bus, [](uint64_t session) -> std::optional<sdk::Peer> {
      if (session == kKnown) return peer_n(1);
      return std::nullopt;
    });
  }
  // An empty string after a failed ingest, with the failure already recorded.
  std::string put(const Bytes& content, const std::string& name = "photo.jpg") {
    auto m = folder.blobs->ingest_bytes(content, name, "image/jpeg");
    EXPECT_TRUE(m.ok()) << m.error().text;
    return m.ok() ? m->hash : "";
  }
  // Every frame of one request pulled in the calling thread.
  std::vector<CborValue> ask(const std::string& op, CborValue args, uint64_t session = kUnknown) {
    RecordingSink sink;
    // The null hook makes handle run the whole stream before it returns, so the sink then holds
    // every frame, the last one included.
    server.handle(call(op, std::move(args), 7), sink.sink(), nullptr, session);
    return sink.frames();
  }
  // The reports in the order sent, each as bytes sent and whether it was the final one.
  std::vector<std::pair<uint64_t, bool>> uploads() {
    std::vector<std::pair<uint64_t, bool>> out;
    for (const auto& p : signals.of("upload.progress")) out.emplace_back(*p.get("sent")->as_u64(), *p.get("done")->as_bool());
    return out;
  }
  // Looks at the last frame only and joins code and message, so one comparison covers both. An
  // answer without an error, or no frame at all, gives "no error".
  static std::string error_of(const std::vector<CborValue>& frames) {
    if (frames.empty() || !frames.back().get("err")) return "no error";
    const CborValue* d = frames.back().get("data");
    return std::to_string(*d->get("code")->as_i64()) + " " + *d->get("msg")->as_text();
  }
  // Starts at frame 1 because frame 0 is the map describing the file; frames without bytes, such
  // as fin, are skipped.
  static std::vector<size_t> chunk_sizes(const std::vector<CborValue>& frames, std::vector<uint32_t>* indexes = nullptr) {
    std::vector<size_t> out;
    for (size_t i = 1; i < frames.size(); ++i)
      if (const CborValue* d = sorv_test::payload(frames[i], "sig"); d && d->is_bytes()) {
        const Bytes& b = *d->as_bytes();
        // The first four bytes are the chunk's index, highest byte first: 0, 0, 1, 2 would be 258.
        if (indexes) indexes->push_back((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
        // Counts the file's bytes only, without the four of the index.
        out.push_back(b.size() - 4);
      }
    return out;
  }
};

TEST_F(ServingTest, AFileInContainerChunksThenFin) {
  // 200,000 is three times 65,536 (196,608) plus 3,392, hence four chunks with a short last one.
  const Bytes content = content_of(200000);
  const std::string h = put(content);
  auto frames = ask("document.file", A({T(h)}));
  // The map, four chunks and fin.
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(sorv_test::wire(*sorv_test::payload(frames[0], "sig")),
            sorv_test::wire(M({{"hash", T(h)}, {"name", T("photo.jpg")}, {"type", T("image/jpeg")}, {"size", U(200000)}})));
  std::vector<uint32_t> indexes;
  EXPECT_EQ(chunk_sizes(frames, &indexes), (std::vector<size_t>{65536, 65536, 65536, 3392}));
  EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 1, 2, 3}));
  Bytes joined;
  for (size_t i = 1; i <= 4; ++i) {
    const Bytes& b = *sorv_test::payload(frames[i], "sig")->as_bytes();
    // Leaves out the index. The content repeats every 251 bytes and 65,536 leaves 25 over, so
    // chunks 0, 1 and 2 start with 0, 25 and 50, and a swapped chunk would show.
    joined.insert(joined.end(), b.begin() + 4, b.end());
  }
  EXPECT_EQ(joined, content);
  EXPECT_TRUE(frames.back().get("fin"));
  EXPECT_TRUE(uploads().empty());  // no peer known for the session
}

TEST_F(ServingTest, HashArguments) {
  const Bytes content = content_of(1000);
  const std::string h = put(content);
  struct Case {
    std::string name;
    CborValue args;
    std::string error;      // "" when served
    // The hash comes back as it was asked for: upper-case hex stays upper-case, raw bytes come
    // back as lower-case hex.
    std::string announced;  // the echoed hash
  };
  // Hex of a wrong length is looked up and simply not found, as are 16 bytes. A letter outside
  // hex, no bytes or 65 bytes are refused with 400 before that.
  const std::vector<Case> cases = {
      {"raw bytes", A({B(*base::from_hex(h))}), "", h},
      {"upper-case hex", A({T(upper(h))}), "", upper(h)},
      {"63 digits", A({T(h.substr(0, 63))}), "404 file not found", ""},
      {"16 bytes", A({B(16, 1)}), "404 file not found", ""},
      {"a g", A({T("g" + h.substr(1))}), "400 expected [hash: bytes|hex]", ""},
      {"65 bytes", A({B(65, 1)}), "400 invalid hash", ""},
      {"no bytes", A({B(Bytes{})}), "400 invalid hash", ""},
      {"nothing", A(), "400 expected [hash: bytes|hex]", ""},
      {"no array", T(h), "400 args must be array", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = ask("document.file", c.args);
    if (!c.error.empty()) {
      // A refusal is a single error frame, with no map before it.
      EXPECT_EQ(frames.size(), 1u);
      EXPECT_EQ(error_of(frames), c.error);
      continue;
    }
    // The map, one chunk of 1,000 bytes and fin.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(*sorv_test::payload(frames[0], "sig")->get("hash"), T(c.announced));
    EXPECT_EQ(chunk_sizes(frames), std::vector<size_t>{1000});
  }
}

TEST_F(ServingTest, UploadProgressForAKnownPeer) {
  // An empty file: the map, then fin; the page hears the start and the end.
  const std::string empty = put(Bytes{});
  auto frames = ask("document.file", A({T(empty)}), kKnown);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(*sorv_test::payload(frames[0], "sig")->get("size"), U(0));
  EXPECT_TRUE(frames[1].get("fin"));
  // Both reports come although no byte was sent, so the page sees an empty upload begin and end.
  EXPECT_EQ(uploads(), (std::vector<std::pair<uint64_t, bool>>{{0, false}, {0, true}}));
  const auto first = signals.of("upload.progress").front();
  // The four ids are those of peer_n(1), which the lookup gives for the known session.
  EXPECT_EQ(sorv_test::wire(first), sorv_test::wire(M({{"hash", T(empty)},
                                                     {"luid", B(32, 1)},
                                                     {"ruid", B(32, 2)},
                                                     {"rhid", B(32, 3)},
                                                     {"rsid", B(32, 4)},
                                                     {"sent", U(0)},
                                                     {"total", U(0)},
                                                     {"done", Bool(false)}})));

  // A chunk every 150 ms: a report at most every 250 ms between the first
  // and the last.
  signals.clear();
  const std::string h = put(content_of(200000));
  // The streams are held back so that the clock can be moved between two chunks.
  Streams streams;
  RecordingSink sink;
  server.handle(call("document.file", A({T(h)}), 8), sink.sink(), streams.hook(), kKnown);
  ASSERT_EQ(streams.held.size(), 1u);
  size_t items = 0;
  for (;;) {
    // The clock moves before each pull, so the first chunk is read 150 ms after the request.
    env.advance(150ms);
    if (!streams.held[0].second()) break;
    ++items;
  }
  // Only chunks are counted: the map was not among the items, and the fifth pull ends the stream.
  EXPECT_EQ(items, 4u);
  // The first report is at 0 ms. At 150 ms it is too early, at 300 ms 131,072 bytes are reported,
  // at 450 ms only 150 ms have passed since, and at 600 ms all 200,000 are reported. The end at
  // 750 ms is reported despite the short gap.
  EXPECT_EQ(uploads(),
            (std::vector<std::pair<uint64_t, bool>>{{0, false}, {131072, false}, {200000, false}, {200000, true}}));
}

TEST_F(ServingTest, ADamagedChunkEndsTheStreamEarly) {
  const std::string h = put(content_of(200000));
  // A bit of the third container chunk flipped (the last one holds 3,392
  // bytes and its 16-byte tag).
  const auto path = folder.dir.path() / "files" / *folder.blobs->file_name(h);
  const auto size = std::filesystem::file_size(path);
  {
    // Opened for reading and writing together, which keeps the rest of the file as it is.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // The last container chunk takes 3,392 + 16 = 3,408 bytes. Going 100 further back lands in the
    // third chunk, ahead of its own 16-byte tag.
    f.seekg(static_cast<std::streamoff>(size - 3408 - 100));
    char c = 0;
    f.get(c);
    // Reading the byte moved the file position on, so it is set back to overwrite that same byte.
    f.seekp(static_cast<std::streamoff>(size - 3408 - 100));
    f.put(static_cast<char>(c ^ 0x01));
  }
  sorv_test::CaptureStderr log;
  auto frames = ask("document.file", A({T(h)}), kKnown);
  // The two chunks before the damage are sent whole; nothing of the third goes out.
  EXPECT_EQ(chunk_sizes(frames), (std::vector<size_t>{65536, 65536}));
  // The stream ends with fin and not with an error, so the requester can tell only from the size:
  // 131,072 bytes came of the 200,000 announced.
  EXPECT_TRUE(frames.back().get("fin"));
  ASSERT_FALSE(log.lines().empty());
  // rfind from position 0 tests for a prefix, which leaves the wording of the read error open. The
  // log names the hash by its first eight digits.
  EXPECT_EQ(log.lines()[0].rfind("[transfer] serve " + h.substr(0, 8) + ": read failed: ", 0), 0u) << log.text();
  // The final report gives the bytes really sent, not the file's size.
  EXPECT_EQ(uploads().back(), (std::pair<uint64_t, bool>{131072, true}));
}

TEST_F(ServingTest, ARequesterThatClosesStopsTheReads) {
  const std::string h = put(content_of(200000));
  std::vector<CborValue> frames;
  auto sink = sdk::make_reply_sink([&](const CborValue& frame) {
    frames.push_back(frame);
    // Ends the request from within the sending of its first chunk. Session and id must be those
    // passed to handle below, or another request would be meant.
    if (const CborValue* d = frame.get("data"); d && d->is_bytes()) server.end_request(kKnown, 9);
    return base::Status();
  });
  server.handle(call("document.file", A({T(h)}), 9), sink, nullptr, kKnown);
  // The second chunk is not sent, although the file has four.
  EXPECT_EQ(chunk_sizes(frames), std::vector<size_t>{65536});
  // Only the opening report: a stream closed by the requester sends no final one.
  EXPECT_EQ(uploads(), (std::vector<std::pair<uint64_t, bool>>{{0, false}}));
}

TEST_F(ServingTest, AtMostSixteenOpenStreamsPerSession) {
  const std::string h = put(content_of(100));
  Streams streams;
  RecordingSink sink;
  // None of the held streams is pulled, so each stays open and counts towards the limit.
  for (uint64_t id = 1; id <= kMaxOpenStreams; ++id)
    server.handle(call("document.file", A({T(h)}), id), sink.sink(), streams.hook(), kKnown);
  ASSERT_EQ(streams.held.size(), kMaxOpenStreams);
  // Drops the frames of the accepted requests, so that the next error is looked for among its own
  // frames alone.
  sink.clear();
  server.handle(call("document.file", A({T(h)}), 100), sink.sink(), streams.hook(), kKnown);
  EXPECT_EQ(error_of(sink.frames()), "503 too many open file streams");
  // The refused request did not open a stream.
  EXPECT_EQ(streams.held.size(), kMaxOpenStreams);
  // Another session is not held back.
  sink.clear();
  server.handle(call("document.file", A({T(h)}), 101), sink.sink(), streams.hook(), kUnknown);
  EXPECT_EQ(streams.held.size(), kMaxOpenStreams + 1);

  // One stream runs to its end and goes: a new request is served.
  while (streams.held[0].second()) {
  }
  // Destroys the finished stream's reply and source, so nothing of it is left to count for the
  // session.
  streams.held.erase(streams.held.begin());
  sink.clear();
  server.handle(call("document.file", A({T(h)}), 102), sink.sink(), streams.hook(), kKnown);
  // Just the map: the chunks wait in the held stream, which nobody pulls here.
  ASSERT_EQ(sink.frames().size(), 1u);
  EXPECT_TRUE(sink.frames()[0].get("sig"));
}

TEST_F(ServingTest, FileMeta) {
  const std::string h = put(content_of(300), "notes.txt");
  // Stored with a record like the others; the record is deleted below, leaving only the blob.
  const std::string no_record = put(content_of(40), "x");
  // A record whose size differs from the container's.
  const std::string odd = put(content_of(50), "odd.bin");
  // Overwrites the record with size 999 for a file of 50 bytes, to show which of the two sizes
  // each method reports.
  folder.blobs->write_meta(blobstore::FileMeta{odd, "odd.bin", "image/jpeg", 999});
  // The blob without a record.
  std::filesystem::remove(folder.dir.path() / "files" / ".meta" / *folder.blobs->file_name(no_record));

  const auto entry = [](const std::string& hash, const std::string& name, const std::string& type, uint64_t size,
                        bool available) {
    return M({{"hash", T(hash)}, {"name", T(name)}, {"type", T(type)}, {"size", U(size)},
              {"contentAvailable", Bool(available)}});
  };
  struct Case {
    std::string name;
    CborValue args;
    // Requests without a single usable hash end in this error, and so does an empty list.
    std::optional<CborValue> entries;  // none: 13 "File meta not found"
  };
  // Entries that are no hash are skipped while a usable one remains, and a hash asked for twice is
  // answered twice. Without a record the name is made of the hash's first eight digits; "ab",
  // being shorter, is used whole.
  const std::vector<Case> cases = {
      {"nothing", A(), std::nullopt},
      {"an empty list", A({A()}), std::nullopt},
      {"no hash at all", A({I(5), Bool(true)}), std::nullopt},
      {"a short unknown hash", A({T("ab")}), A({entry("ab", "ab", "application/octet-stream", 0, false)})},
      {"one hash twice", A({T(h), T(h)}),
       A({entry(h, "notes.txt", "image/jpeg", 300, true), entry(h, "notes.txt", "image/jpeg", 300, true)})},
      {"the list inside", A({A({B(*base::from_hex(h)), I(3)})}), A({entry(h, "notes.txt", "image/jpeg", 300, true)})},
      {"a record of another size", A({T(odd)}), A({entry(odd, "odd.bin", "image/jpeg", 999, true)})},
      {"a blob without record", A({T(no_record)}),
       A({entry(no_record, no_record.substr(0, 8), "application/octet-stream", 40, true)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = ask("document.fileMeta", c.args);
    if (!c.entries) {
      EXPECT_EQ(error_of(frames), "13 File meta not found");
      continue;
    }
    // All entries come in one array in a single frame, followed by fin.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(sorv_test::wire(*sorv_test::payload(frames[0], "sig")), sorv_test::wire(*c.entries));
    EXPECT_TRUE(frames[1].get("fin"));
  }
  // A wrong argument type has its own error, apart from the one for finding nothing.
  EXPECT_EQ(error_of(ask("document.fileMeta", T("x"))), "400 args must be array");
  // The file itself is announced with the container's size.
  auto file = ask("document.file", A({T(odd)}));
  EXPECT_EQ(*sorv_test::payload(file[0], "sig")->get("size"), U(50));
}

}  // namespace
}  // namespace transfer
