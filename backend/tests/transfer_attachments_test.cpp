// The scan for attachments the rendered documents reference and this device
// lacks, over a `rendered.db` with the set-up's type tables and a real blob
// store; and the pull follow-up that runs it once the transfer service runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app/read_schema.hpp"
#include "invites/follow_up.hpp"
#include "rendered_db.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "transfer/attachments.hpp"
#include "transfer_support.hpp"

namespace transfer {
namespace transfer_attachments_test {
namespace {

using namespace transfer::testing;

// Gives 64 lowercase hex digits from one repeated byte: `hex_of(0xa1)` is "a1" 32 times, so
// different fills give different hashes.
std::string hex_of(uint8_t fill) { return base::to_hex(Bytes(32, fill)); }

// `inner` is pasted in as raw JSON under "thumb", so a whole attachment can nest in another.
// Nothing is escaped: a quote in an argument would break the JSON.
std::string attachment(const std::string& hash, const std::string& type = "image/png", const std::string& inner = "") {
  return R"({"hash": {"__buf": ")" + hash + R"("}, "name": "a.png", "type": ")" + type + "\"" +
         (inner.empty() ? "" : ", \"thumb\": " + inner) + "}";
}
// `files` is pasted between the brackets as it stands, so a caller with two attachments joins them
// with ", " itself.
std::string comment_with(const std::string& files) { return R"({"text": "hi", "files": [)" + files + "]}"; }

// The order of the members matters: `service` is built from `signals.bus` and `folder.blobs`, so
// both must be declared before it.
struct ScanFixture {
  BlobFolder folder;
  Signals signals;
  backend::testing::RenderedDb rendered;
  std::shared_ptr<TransferService> service = std::make_shared<TransferService>(signals.bus, folder.blobs);

  ScanFixture() { backend::ensure_rendered_tables(rendered.db()); }
  // `content` lands in a single-quoted SQL literal unescaped, so it must hold no apostrophe. The
  // random hash lets a case insert several rows, even with equal content.
  void insert(const std::string& table, const std::string& content) {
    rendered.exec("INSERT INTO \"" + table + "\" (hash, content) VALUES (randomblob(32), '" + content + "')");
  }
  // Maps each hash to its priority, for entries in the Queued state alone; one in another state
  // would be missing from the comparison.
  std::map<std::string, int64_t> queued() const {
    std::map<std::string, int64_t> out;
    for (const auto& [hash, s] : service->status_snapshot())
      if (s.status == DownloadState::Queued) out.emplace(hash, s.priority);
    return out;
  }
};

TEST(AttachmentScan, QueuesWhatTheDocumentsReferenceAndTheStoreLacks) {
  const std::string held_content = "held file";
  // Computed from the same bytes each case ingests below, so a reference to this hash names a file
  // the store has.
  const std::string held = hash_of(base::ByteView(reinterpret_cast<const uint8_t*>(held_content.data()),
                                                  held_content.size()));
  const std::string a = hex_of(0xa1), b = hex_of(0xb2);
  // The fill 0xa1 has a letter digit, so upper case gives a different string, "A1A1…", for the
  // same bytes.
  std::string upper = a;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string every_table_but_presentation[] = {"profile", "discussion", "comment", "channel",
                                                     "videoPost", "album", "playlist"};

  struct Case {
    const char* name;
    std::function<void(ScanFixture&)> fill;
    std::map<std::string, int64_t> queued;
  };
  const std::vector<Case> cases = {
      {"a missing file is queued with priority 0",
       [&](ScanFixture& f) { f.insert("comment", comment_with(attachment(a))); },
       {{a, 0}}},
      {"a held file is not", [&](ScanFixture& f) { f.insert("comment", comment_with(attachment(held))); }, {}},
      {"a type without a slash makes no reference",
       [&](ScanFixture& f) { f.insert("comment", comment_with(attachment(a, "card"))); },
       {}},
      {"a reference inside a reference is found",
       [&](ScanFixture& f) { f.insert("discussion", comment_with(attachment(a, "image/png", attachment(b, "image/jpeg")))); },
       {{a, 0}, {b, 0}}},
      {"one hash in a profile and a comment is queued once",
       [&](ScanFixture& f) {
         // This reference sits directly under "avatar", not in a "files" list, so the case also
         // needs the scan to look beyond that list.
         f.insert("profile", R"({"avatar": )" + attachment(a) + "}");
         f.insert("comment", comment_with(attachment(a)));
       },
       {{a, 0}}},
      {"letter case makes two hashes",
       [&](ScanFixture& f) { f.insert("comment", comment_with(attachment(a) + ", " + attachment(upper))); },
       {{a, 0}, {upper, 0}}},
      {"129 digits or a z are no hash",
       [&](ScanFixture& f) {
         // Each string has one defect: the first is all hex digits but too long, the second keeps
         // the length of 64 and has a single "z".
         f.insert("comment", comment_with(attachment(std::string(129, 'a')) + ", " + attachment("z" + a.substr(1))));
       },
       {}},
      {"without a presentation table the other seven are read",
       [&](ScanFixture& f) {
         f.rendered.exec("DROP TABLE presentation");
         uint8_t n = 1;
         // Each table gets its own hash, from 1 to 7, so a table the scan passed over shows as a
         // missing entry.
         for (const auto& table : every_table_but_presentation) f.insert(table, comment_with(attachment(hex_of(n++))));
       },
       {{hex_of(1), 0}, {hex_of(2), 0}, {hex_of(3), 0}, {hex_of(4), 0}, {hex_of(5), 0}, {hex_of(6), 0}, {hex_of(7), 0}}},
      {"a row that is not JSON is skipped, the next is read",
       [&](ScanFixture& f) {
         f.insert("comment", "{not json");
         // A valid object with text after it counts as not JSON too: `a` must stay out of the
         // queue.
         f.insert("comment", comment_with(attachment(a)) + " trailing");
         f.insert("comment", comment_with(attachment(b)));
       },
       {{b, 0}}},
      {"references in tables the scan does not read are left",
       [&](ScanFixture& f) { f.insert("card", comment_with(attachment(a))); },
       {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFixture f;
    // Stored before `fill` runs, so the held file is there in every case and must never show up as
    // queued.
    ASSERT_TRUE(f.folder.blobs->ingest_bytes(base::ByteView(reinterpret_cast<const uint8_t*>(held_content.data()),
                                                            held_content.size()),
                                             "h.bin", "")
                    .ok());
    c.fill(f);
    std::vector<std::string> lines;
    {
      sorv_test::CaptureStderr log;
      auto_enqueue_missing(f.rendered.db(), f.service);
      // Copied while the capture is alive, as it ends with this block.
      lines = log.lines();
    }
    // Whole maps are compared, so an extra hash fails the case as much as a missing one.
    EXPECT_EQ(f.queued(), c.queued);
    std::vector<std::string> counted;
    for (const auto& l : lines)
      if (l.rfind("[transfer] auto-enqueued", 0) == 0) counted.push_back(l);
    // The line counts distinct hashes, not references: the profile and comment case has two
    // references and logs 1. With nothing queued there must be no such line.
    if (c.queued.empty())
      EXPECT_TRUE(counted.empty()) << counted.front();
    else
      EXPECT_EQ(counted, std::vector<std::string>{"[transfer] auto-enqueued " + std::to_string(c.queued.size()) +
                                                  " missing attachment(s)"});
  }
}

// Deep nesting is walked without the call stack.
TEST(AttachmentScan, CollectsAtAnyDepth) {
  const std::string h = hex_of(0x0d);
  const std::string text = std::string(20000, '[') + attachment(h) + std::string(20000, ']');
  // With exceptions off, a parse failure gives a discarded value, which the next line checks.
  auto value = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(value.is_discarded());
  std::set<std::string> found;
  collect_attachment_hashes(value, found);
  EXPECT_EQ(found, std::set<std::string>{h});
}

// After a pull that stored something: the scan once the service runs,
// nothing before.
TEST(PullFollowUp, ScansOnlyOnceTheTransferServiceRuns) {
  ScanFixture f;
  f.insert("comment", comment_with(attachment(hex_of(0x5e))));
  auto slot = std::make_shared<backend::TransferSlot>();
  // The handles carry the slot, still empty here, so a service set later is seen without building
  // them again.
  invites::FollowUpHandles handles{f.rendered.db(), nullptr, f.signals.bus, slot, nullptr};

  sorv_test::CaptureStderr log;
  invites::on_invite_signal(handles);
  EXPECT_TRUE(f.queued().empty());

  slot->set(f.service);
  // The row is older than both signals, so this call must find it by reading the stored documents;
  // the first signal did not use it up.
  invites::on_invite_signal(handles);
  EXPECT_EQ(f.queued(), (std::map<std::string, int64_t>{{hex_of(0x5e), 0}}));
}

}  // namespace
}  // namespace transfer_attachments_test
}  // namespace transfer
