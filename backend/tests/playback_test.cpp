// Playback positions and the continue-watching list, as the page calls
// them, with the posts and comments the list finds rendered into
// `rendered.db`.
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "videos/playback.hpp"
#include "page_store.hpp"

namespace backend {
namespace playback_test {
namespace {

using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::F;
using sorv_test::I;
using sorv_test::M;
using sorv_test::Null;
using sorv_test::T;
using sorv_test::U;
using testing::BackendPage;
using testing::PageAnswer;

// Positions are stored under this text: hex_of(1) is "01" repeated 32 times, 64 digits.
std::string hex_of(uint8_t fill) { return base::to_hex(base::Bytes(32, fill)); }
// The hash is raw bytes here but hex text in the progress calls, so file(0x01, ...) belongs to the
// position stored under hex_of(0x01). Without a type the key is left out altogether.
CborValue file(uint8_t fill, std::optional<std::string> type, const std::string& name = "f") {
  std::vector<std::pair<std::string, CborValue>> f{{"hash", B(32, fill)}, {"name", T(name)}};
  if (type) f.emplace_back("type", T(*type));
  return M(std::move(f));
}

class PlaybackTest : public ::testing::Test {
 protected:
  PageAnswer set(const std::string& hash, CborValue progress, std::optional<CborValue> opts = std::nullopt) {
    std::vector<CborValue> args{T(hash), std::move(progress)};
    if (opts) args.push_back(*opts);
    return page_.page.call("video.progress.set", A(std::move(args)));
  }
  double get(const std::string& hash) {
    auto a = page_.page.call("video.progress.get", A({T(hash)}));
    EXPECT_TRUE(a.ok() && a.value->as_float()) << a.describe();
    // The expectation above does not end the test, so the value is tested again before it is
    // dereferenced, and a failed read answers -1.
    return a.ok() && a.value->as_float() ? *a.value->as_float() : -1;
  }
  CborValue::Array list(std::optional<CborValue> args = std::nullopt) {
    return testing::items(page_.page.call("video.progress.list", args));
  }
  // The list's entries as "hash progress [duration] [name type parentType]".
  std::vector<std::string> summary(const CborValue::Array& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      std::string s = e.get("hash")->as_text()->substr(0, 4);
      // Numbers are cut to whole ones, so a duration of 90.5 prints as 90. An absent key adds
      // nothing, which lets the expected strings show that a field is missing.
      for (const char* k : {"progress", "duration"})
        if (const CborValue* v = e.get(k)) s += " " + std::to_string(static_cast<int>(*v->as_float()));
      for (const char* k : {"name", "type", "parentType"})
        if (const CborValue* v = e.get(k)) s += " " + *v->as_text();
      out.push_back(s);
    }
    return out;
  }
  // Makes `hash`'s write the newest by pinning the updatedAt order.
  void order(const std::vector<std::string>& newest_first) {
    // Times count up from the oldest: order({b, z, c, a}) gives a 1000, c 1001, z 1002 and b 1003.
    // Writes made in quick succession could otherwise share a time. A row left out keeps its real,
    // far larger time and would sort as the newest.
    int64_t t = 1000;
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it)
      page_.rows.exec("UPDATE video_progress SET updatedAt = " + std::to_string(t++) + " WHERE hash = '" + *it + "'");
  }

  BackendPage page_;
};

TEST_F(PlaybackTest, APositionIsStoredAndReadBack) {
  const std::string h = hex_of(1);
  EXPECT_EQ(get(h), 0.0);
  ASSERT_TRUE(set(h, I(12)).ok());
  EXPECT_EQ(get(h), 12.0);
  ASSERT_TRUE(set(h, F(3.25)).ok());
  EXPECT_EQ(get(h), 3.25);
  // Any text is kept as it is, and only that text finds it.
  ASSERT_TRUE(set("ABC", I(-4)).ok());
  EXPECT_EQ(get("ABC"), -4.0);
  EXPECT_EQ(get("abc"), 0.0);
}

TEST_F(PlaybackTest, MalformedArgumentsAreRefused) {
  struct Case {
    std::string method;
    std::optional<CborValue> args;
    std::string message;
  };
  // The hash is checked before the progress, so bytes in its place get the message about the shape
  // even when the progress is good. A missing progress and a null one get the same answer. Absent
  // arguments count as an array that is too short.
  const std::vector<Case> cases = {
      {"video.progress.set", A({T("h"), T("12")}), "progress must be a number"},
      {"video.progress.set", A({T("h")}), "progress must be a number"},
      {"video.progress.set", A({T("h"), Null()}), "progress must be a number"},
      {"video.progress.set", A({}), "expected [hashHex: string, progress: number, opts?]"},
      {"video.progress.set", A({B(32, 1), I(1)}), "expected [hashHex: string, progress: number, opts?]"},
      {"video.progress.set", M(), "args must be array"},
      {"video.progress.get", A({}), "expected [hashHex: string]"},
      {"video.progress.get", A({I(1)}), "expected [hashHex: string]"},
      {"video.progress.get", std::nullopt, "expected [hashHex: string]"},
      {"video.progress.get", T("h"), "args must be array"},
  };
  for (const auto& c : cases) {
    auto a = page_.page.call(c.method, c.args);
    EXPECT_EQ(a.code, 400) << c.method << " " << a.describe();
    EXPECT_EQ(a.message, c.message) << c.method;
  }
  // The refusals come before the write: even the calls with a good hash and a bad progress left no
  // row.
  EXPECT_TRUE(page_.rows.rows("SELECT * FROM video_progress").empty());
}

TEST_F(PlaybackTest, EveryWriteReplacesTheDuration) {
  const std::string h = hex_of(2);
  ASSERT_TRUE(set(h, I(30), M({{"duration", I(120)}})).ok());
  EXPECT_EQ(summary(list()), (std::vector<std::string>{"0202 30 120"}));
  ASSERT_TRUE(set(h, I(40)).ok());
  EXPECT_EQ(summary(list()), (std::vector<std::string>{"0202 40"}));
  // A duration of another kind is passed over; the first number counts.
  ASSERT_TRUE(set(h, I(50), M({{"duration", T("120")}})).ok());
  EXPECT_EQ(summary(list()), (std::vector<std::string>{"0202 50"}));
  // The map holds the key three times: "x" is skipped, 90.5 is taken and 7 has no effect.
  ASSERT_TRUE(set(h, I(60), M({{"duration", T("x")}, {"duration", F(90.5)}, {"duration", I(7)}})).ok());
  EXPECT_EQ(summary(list()), (std::vector<std::string>{"0202 60 90"}));
  // Options that are an array, not a map, are not refused; the position is stored and the earlier
  // duration is cleared.
  ASSERT_TRUE(set(h, I(60), A({I(5)})).ok());
  EXPECT_EQ(summary(list()), (std::vector<std::string>{"0202 60"}));
  const auto entry = list().front();
  ASSERT_NE(entry.get("updatedAt"), nullptr);
  EXPECT_GT(entry.get("updatedAt")->as_i64().value_or(0), 1700000000000);
}

TEST_F(PlaybackTest, TheListKeepsStartedFilesNewestFirstWithinItsLimit) {
  const std::string a = hex_of(0xa1), b = hex_of(0xb1), c = hex_of(0xc1), z = hex_of(0xd1);
  for (const auto& h : {a, b, c}) ASSERT_TRUE(set(h, I(10)).ok());
  ASSERT_TRUE(set(z, I(0)).ok());
  order({b, z, c, a});
  EXPECT_EQ(get(z), 0.0);
  // A stored zero and an unknown hash both read as 0, so it takes this count to show that the row
  // exists while the list leaves it out.
  EXPECT_EQ(page_.rows.rows("SELECT count(*) FROM video_progress WHERE hash = '" + z + "'")[0][0], "1");

  struct Case {
    std::optional<CborValue> args;
    std::vector<std::string> want;
  };
  // z stands second by time yet takes up no place: a limit of 2.9 is cut to 2 and gives b and c. A
  // negative limit means no limit, while 0 and NaN give an empty list. Arguments of the wrong
  // shape are ignored here, where set and get refuse them.
  const std::vector<Case> cases = {
      {std::nullopt, {"b1b1 10", "c1c1 10", "a1a1 10"}},
      {A({M({{"limit", F(2.9)}})}), {"b1b1 10", "c1c1 10"}},
      {A({M({{"limit", I(0)}})}), {}},
      {A({M({{"limit", I(-1)}})}), {"b1b1 10", "c1c1 10", "a1a1 10"}},
      {A({M({{"limit", T("1")}, {"limit", I(1)}})}), {"b1b1 10"}},
      {A({M({{"limit", F(std::nan(""))}})}), {}},
      {A({I(1)}), {"b1b1 10", "c1c1 10", "a1a1 10"}},
      {M({{"limit", I(1)}}), {"b1b1 10", "c1c1 10", "a1a1 10"}},
  };
  for (const auto& cs : cases)
    EXPECT_EQ(summary(list(cs.args)), cs.want) << (cs.args ? cs.args->debug() : "none");
}

TEST_F(PlaybackTest, EntriesNameThePostOrCommentTheFileBelongsTo) {
  // A post's video that a comment also carries: the post wins.
  page_.rows.put("videoPost", base::Bytes(32, 0x50),
                 M({{"title", T("My film")}, {"videoFile", file(0x01, "video/mp4", "film.mp4")}}));
  // The same file hash under another type and name, so the expected "My film video videoPost" can
  // only have come from the post.
  page_.rows.put("comment", base::Bytes(32, 0x60), M({{"files", A({file(0x01, "audio/mpeg", "also.mp3")})}}));
  // Comment attachments of several types.
  page_.rows.put("comment", base::Bytes(32, 0x61),
                 M({{"files", A({file(0x09, "image/png"), file(0x02, "audio/mpeg", "song.mp3")})}}));
  page_.rows.put("comment", base::Bytes(32, 0x62), M({{"files", A({file(0x03, "video/mp4", "clip.mp4")})}}));
  // "audio" without a slash does not count as audio: the entry is expected as video, and so is the
  // one with no type.
  page_.rows.put("comment", base::Bytes(32, 0x63), M({{"files", A({file(0x04, "audio", "short")})}}));
  page_.rows.put("comment", base::Bytes(32, 0x64), M({{"files", A({file(0x05, std::nullopt, "untyped")})}}));
  // A post without a title.
  page_.rows.put("videoPost", base::Bytes(32, 0x51), M({{"videoFile", file(0x06, "video/mp4")}}));

  std::vector<std::string> hashes;
  for (uint8_t f : {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}) {
    hashes.push_back(hex_of(f));
    ASSERT_TRUE(set(hashes.back(), I(1)).ok());
  }
  ASSERT_TRUE(set(base::to_hex(base::Bytes(32, 0xab)), I(1)).ok());
  ASSERT_TRUE(set("ABABABAB", I(1)).ok());  // upper case finds nothing
  // The seven hashes are made the newest and the two others the oldest, so the limit of 7 cuts
  // exactly those two off.
  auto all = hashes;
  all.push_back(base::to_hex(base::Bytes(32, 0xab)));
  all.push_back("ABABABAB");
  order(all);
  auto entries = list(A({M({{"limit", I(7)}})}));
  EXPECT_EQ(summary(entries), (std::vector<std::string>{"0101 1 My film video videoPost", "0202 1 song.mp3 audio comment",
                                                       "0303 1 clip.mp4 video comment", "0404 1 short video comment",
                                                       "0505 1 untyped video comment", "0606 1 video videoPost",
                                                       "0707 1"}));
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(*entries[0].get("parentHash")->as_text(), hex_of(0x50));
  EXPECT_EQ(*entries[1].get("parentHash")->as_text(), hex_of(0x61));
  EXPECT_EQ(entries[6].as_map()->size(), 3u);  // hash, progress, updatedAt

  const std::string upper = "ABABABAB";
  page_.rows.put("videoPost", base::Bytes(32, 0x52), M({{"title", T("x")}, {"videoFile", file(0xab, "video/mp4")}}));
  // A negative limit brings in the two oldest rows that the limit of 7 had hidden. The post just
  // added carries the bytes 0xab, and the entry stored under the upper-case text must still have
  // no parent.
  for (const auto& e : list(A({M({{"limit", I(-1)}})}))) {
    if (*e.get("hash")->as_text() == upper) {
      EXPECT_EQ(e.get("parentType"), nullptr);
    }
  }
}

TEST_F(PlaybackTest, ATitleThatIsNoTextFailsTheList) {
  // The title is a number. One such post fails the whole list with a 500; its entry is not simply
  // left without a name.
  page_.rows.put("videoPost", base::Bytes(32, 0x50), M({{"title", I(5)}, {"videoFile", file(0x01, "video/mp4")}}));
  ASSERT_TRUE(set(hex_of(1), I(1)).ok());
  auto a = page_.page.call("video.progress.list", std::nullopt);
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.message.rfind("video.progress.list: ", 0), 0u) << a.message;
}

}  // namespace
}  // namespace playback_test
}  // namespace backend
