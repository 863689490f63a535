// Fetching one file from one scripted peer: what the download takes from
// the stream, what it refuses and with which text, what it stores and tells
// the page, and that nothing of a failed download stays behind. Time passes
// on a fake clock.
#include <gtest/gtest.h>

#include "sorv-testing/capture_stderr.hpp"
#include "transfer/download.hpp"
#include "transfer_support.hpp"

namespace transfer {
namespace {

using namespace std::chrono_literals;
using namespace transfer::testing;

// Fixture for one download at a time. Members are built in declaration order, so `signals` and
// `folder` must stay above `service`, which is made from their bus and blob store. SetUp swaps the
// service's wait for the next stream item for `waits.next()`, which lets the rows about 5 s and 30
// s of silence finish without really waiting.
struct DownloadTest : ::testing::Test {
  BlobFolder folder;
  Signals signals;
  FakeWaits waits;
  std::shared_ptr<TransferService> service = std::make_shared<TransferService>(signals.bus, folder.blobs);
  void SetUp() override { service->set_next_item(waits.next()); }
};

TEST_F(DownloadTest, OutcomesOfOneStream) {
  const Bytes three = content_of(30);
  const std::string three_hash = hash_of(three);
  // Gives the ten bytes starting at 10 * i, so i may be 0, 1 or 2 for the 30 bytes of `three`. The
  // view is built from a pointer into `three`, which therefore has to outlive the frames made from
  // it.
  const auto part = [&](int i) { return base::ByteView(three.data() + 10 * i, 10); };
  const std::string long_text(100, 'x');
  struct Case {
    std::string name;
    std::string hash;
    // Takes the request id as a parameter because the id is known only once the peer has been
    // asked, and the scripted frames have to carry it.
    std::function<std::vector<CborValue>(uint64_t)> frames;
    DownloadResult::Kind kind;
    std::string error;
    // The exact names in order. Failed rows list no failure signal: the download itself reports
    // failure through its result, not on the bus.
    std::vector<std::string> signal_names;
  };
  // One row per stream. `download.start` is expected just where a usable meta frame came first; a
  // row that fails before that point expects no signal at all. The error texts are compared whole,
  // so rewording one in the download means changing its row here.
  const std::vector<Case> cases = {
      {"404: not held, no signal", three_hash, [](uint64_t id) { return std::vector{err(id, 404, "file not found")}; },
       DownloadResult::Kind::NotHeld, "", {}},
      {"the empty file under its hash", kEmptyHash, [](uint64_t id) { return std::vector{sig(id, meta(0)), fin(id)}; },
       DownloadResult::Kind::Fetched, "", {"download.start", "download.complete"}},
      {"the empty file under another hash", three_hash,
       [](uint64_t id) { return std::vector{sig(id, meta(0)), fin(id)}; }, DownloadResult::Kind::Failed,
       std::string("hash mismatch: got ") + kEmptyHash, {"download.start"}},
      {"chunks 1, 0, 2", three_hash,
       [&](uint64_t id) {
         // Chunk 1 comes before chunk 0, so it has to be kept until 0 is there. The hash is that
         // of the bytes in the order 0, 1, 2, and writing them as they arrive would end in a
         // mismatch.
         return std::vector{sig(id, meta(30)), sig(id, chunk(1, part(1))), sig(id, chunk(0, part(0))),
                            sig(id, chunk(2, part(2))), fin(id)};
       },
       DownloadResult::Kind::Fetched, "", {"download.start", "download.complete"}},
      {"chunks 0, 1, 1, 2", three_hash,
       [&](uint64_t id) {
         // After chunks 0 and 1 the next one wanted is 2, so the second copy of chunk 1 can no
         // longer be placed. It is still waiting when the stream ends and is the 1 in the error
         // text, although all 30 bytes did arrive.
         return std::vector{sig(id, meta(30)), sig(id, chunk(0, part(0))), sig(id, chunk(1, part(1))),
                            sig(id, chunk(1, part(1))), sig(id, chunk(2, part(2))), fin(id)};
       },
       DownloadResult::Kind::Failed, "stream ended with 1 chunks out of order", {"download.start"}},
      {"a long text first", three_hash,
       [&](uint64_t id) { return std::vector{sig(id, CborValue::text(long_text))}; }, DownloadResult::Kind::Failed,
       "invalid meta (first frame was text " + long_text.substr(0, 64) + ")", {}},
      {"an array first", three_hash,
       [&](uint64_t id) { return std::vector{sig(id, CborValue::array({CborValue::null(), CborValue::null()}))}; },
       DownloadResult::Kind::Failed, "invalid meta (first frame was array[2])", {}},
      {"a negative integer first", three_hash,
       [&](uint64_t id) { return std::vector{sig(id, CborValue::negative(UINT64_MAX))}; },
       DownloadResult::Kind::Failed, "invalid meta (first frame was integer -18446744073709551616)", {}},
      {"nothing within 5 s", three_hash, [](uint64_t) { return std::vector<CborValue>{}; },
       DownloadResult::Kind::Failed, "meta: request timed out after 5s", {}},
      {"fin before any value", three_hash, [](uint64_t id) { return std::vector{fin(id)}; },
       DownloadResult::Kind::Failed, "no meta frame", {}},
      {"another refusal first", three_hash, [](uint64_t id) { return std::vector{err(id, 400, "invalid hash")}; },
       DownloadResult::Kind::Failed, "meta: rpc error 400: invalid hash", {}},
      {"a 30 s gap", three_hash,
       [&](uint64_t id) { return std::vector{sig(id, meta(30)), sig(id, chunk(0, part(0)))}; },
       DownloadResult::Kind::Failed, "stream: request timed out after 30s", {"download.start"}},
      {"a 3-byte chunk frame", three_hash,
       [&](uint64_t id) { return std::vector{sig(id, meta(30)), sig(id, CborValue::bytes(Bytes{0, 0, 0}))}; },
       DownloadResult::Kind::Failed, "chunk frame too short", {"download.start"}},
      {"a chunk that is no byte string", three_hash,
       [&](uint64_t id) { return std::vector{sig(id, meta(30)), sig(id, CborValue::integer(7))}; },
       DownloadResult::Kind::Failed, "chunk frame was not bytes", {"download.start"}},
      {"err 500 midway", three_hash,
       [&](uint64_t id) { return std::vector{sig(id, meta(30)), sig(id, chunk(0, part(0))), err(id, 500, "open failed")}; },
       DownloadResult::Kind::Failed, "stream: rpc error 500: open failed", {"download.start"}},
      {"a text that is no hash", "xyz", [](uint64_t id) { return std::vector{fin(id)}; }, DownloadResult::Kind::Failed,
       "bad hash hex: invalid hex", {}},
      {"257 chunks far ahead", three_hash,
       [&](uint64_t id) {
         // The chunks are numbered 1000 to 1256 while chunk 0 is wanted, so none can be placed.
         // Together they hold just 2,570 bytes, which makes this the row for the number of waiting
         // chunks rather than their size. There is no fin: the refusal has to come from the chunks
         // themselves.
         std::vector<CborValue> frames{sig(id, meta(30))};
         for (uint32_t i = 0; i < 257; ++i) frames.push_back(sig(id, chunk(1000 + i, part(0))));
         return frames;
       },
       DownloadResult::Kind::Failed, kTooManyOutOfOrder, {"download.start"}},
      {"chunks far ahead beyond 16 MiB", three_hash,
       [&](uint64_t id) {
         std::vector<CborValue> frames{sig(id, meta(30))};
         // 2u << 20 is 2,097,152 bytes, or 2 MiB. Eight such chunks make exactly 16 MiB and the
         // ninth brings the total to 18 MiB, while a count of nine stays far below the 257 of the
         // row before.
         const Bytes big(2u << 20, 0x5a);
         for (uint32_t i = 0; i < 9; ++i) frames.push_back(sig(id, chunk(1000 + i, big)));
         return frames;
       },
       DownloadResult::Kind::Failed, kTooManyOutOfOrder, {"download.start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlobFolder fresh;
    // A new store and service for each row. Two rows do fetch `three_hash`, and with a shared
    // store the later failing rows would find that file still held and break their `has` check.
    service = std::make_shared<TransferService>(signals.bus, fresh.blobs);
    // The wait set in SetUp belonged to the service just replaced, so the new one needs it again;
    // otherwise the silent rows would not run on the fake clock.
    service->set_next_item(waits.next());
    // The signal recorder is shared by all rows, unlike the store, so names left by the previous
    // row have to go before this one is compared.
    signals.clear();
    ScriptedPeer peer(1, [&](uint64_t id, const CborValue&) { return c.frames(id); });
    auto result = download_from_peer(*service, peer.online(), c.hash);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(signals.names(), c.signal_names);
    // Expected for fetched rows as well as failed ones: a finished download must not leave its
    // ingest behind either.
    EXPECT_EQ(fresh.ingests(), 0u);
    if (c.kind == DownloadResult::Kind::Fetched) {
      auto held = fresh.blobs->read(c.hash);
      ASSERT_TRUE(held.ok()) << held.error().text;
      EXPECT_EQ(held->size(), c.hash == kEmptyHash ? 0u : three.size());
      // A successful download is still listed afterwards, as completed with progress 1.0. This
      // holds for the empty file too, where dividing bytes by size would be 0 / 0.
      const auto listed = service->status_snapshot().at(c.hash);
      EXPECT_EQ(listed.status, DownloadState::Completed);
      EXPECT_EQ(listed.progress, 1.0);
    } else {
      EXPECT_FALSE(fresh.blobs->has(c.hash));
    }
    if (c.hash != "xyz") {
      // Exactly one request per download, whatever the outcome: a refusal or a timeout is not
      // tried again at this level. The hash goes out as text, as the single argument.
      ASSERT_EQ(peer.requests().size(), 1u);
      EXPECT_EQ(*peer.requests()[0].get("op"), CborValue::text("document.file"));
      EXPECT_EQ(*peer.requests()[0].get("args"), CborValue::array({CborValue::text(c.hash)}));
    } else {
      // A hash that is not hex is turned down before the peer is asked and before the service
      // lists anything, so the fin scripted for that row is never used.
      EXPECT_TRUE(peer.requests().empty());
      EXPECT_TRUE(service->status_snapshot().empty());
    }
  }
}

// Follows one meta frame to the places its facts end up: the start signal, the status snapshot and
// the stored blob's record. The integer given as the second `name` is of the wrong kind and must
// not displace "a.txt".
TEST_F(DownloadTest, TheAnnouncedFactsGoToTheStatusAndThePage) {
  const Bytes content = content_of(70);
  const std::string hash = hash_of(content);
  ScriptedPeer peer(1, [&](uint64_t id, const CborValue&) {
    // A key given twice: the last of the right kind counts.
    CborValue first = CborValue::map({{CborValue::text("name"), CborValue::text("a.txt")},
                                      {CborValue::text("size"), CborValue::uinteger(70)},
                                      {CborValue::text("name"), CborValue::integer(3)},
                                      {CborValue::text("type"), CborValue::text("text/plain")}});
    return std::vector{sig(id, first), sig(id, chunk(0, content)), fin(id)};
  });
  auto result = download_from_peer(*service, peer.online(), hash);
  ASSERT_EQ(result.kind, DownloadResult::Kind::Fetched) << result.error;
  auto start = signals.of("download.start");
  ASSERT_EQ(start.size(), 1u);
  // The whole map is compared, so an added or missing key fails the test. The type is not among
  // the keys; it shows up in the blob record checked at the end.
  EXPECT_EQ(sorv_test::wire(start[0]),
            sorv_test::wire(sorv_test::M({{"hash", sorv_test::T(hash)},
                                        {"status", sorv_test::T("active")},
                                        {"progress", CborValue::floating(0.0)},
                                        {"filename", sorv_test::T("a.txt")},
                                        {"size", sorv_test::U(70)}})));
  auto complete = signals.of("download.complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(*complete[0].get("progress"), CborValue::floating(1.0));
  const auto s = service->status_snapshot().at(hash);
  EXPECT_EQ(s.total_bytes, std::optional<uint64_t>(70));
  EXPECT_EQ(s.bytes_transferred, 70u);
  auto record = folder.blobs->meta(hash);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->name, "a.txt");
  EXPECT_EQ(record->type, "text/plain");
}

TEST_F(DownloadTest, ProgressAtMostOncePerSecond) {
  // Seven chunks half a second apart: reports after 1, 2 and 3 seconds.
  const Bytes content = content_of(7 * 100);
  const std::string hash = hash_of(content);
  // Each wait for a stream item moves the fake clock by this much, so the spacing of the chunks
  // comes from the number of waits and not from real time.
  waits.step = 500ms;
  ScriptedPeer peer(1, [&](uint64_t id, const CborValue&) {
    std::vector<CborValue> frames{sig(id, meta(content.size()))};
    for (uint32_t i = 0; i < 7; ++i) frames.push_back(sig(id, chunk(i, base::ByteView(content.data() + 100 * i, 100))));
    frames.push_back(fin(id));
    return frames;
  });
  auto result = download_from_peer(*service, peer.online(), hash);
  ASSERT_EQ(result.kind, DownloadResult::Kind::Fetched) << result.error;
  auto progress = signals.of("download.progress");
  ASSERT_EQ(progress.size(), 3u);
  std::vector<uint64_t> bytes;
  for (const auto& p : progress) bytes.push_back(*p.get("bytesTransferred")->as_u64());
  // With 100 bytes every half second, the second, fourth and sixth chunks fall on whole seconds,
  // giving 200, 400 and 600 bytes. The seventh comes half a second after the last report and gets
  // none of its own; the complete signal covers it.
  EXPECT_EQ(bytes, (std::vector<uint64_t>{200, 400, 600}));
  // Progress is the share of the announced size: 200 of 700 bytes, about 0.286.
  EXPECT_EQ(*progress[0].get("progress"), CborValue::floating(200.0 / 700.0));
  EXPECT_EQ(signals.names().back(), "download.complete");
}
}  // namespace
}  // namespace transfer
