// ProgressReader: every byte read is counted, reports come at most once per
// 250 ms of the environment's clock, failed reads count nothing.
#include <chrono>

#include "sorv-testing/backup_streams.hpp"
#include "sorv-testing/test_env.hpp"

namespace sorv_test {
namespace {

using namespace std::chrono_literals;

// Answers its bytes in reads of at most `piece`, then fails once when asked
// to, then goes on.
class ScriptedSource final : public ByteSource {
 public:
  ScriptedSource(size_t size, size_t piece) : left_(size), piece_(piece) {}
  // Counts bytes without filling `out`, so callers can check lengths but not content. A scripted
  // failure leaves `left_` as it was, and the next read carries on from there; once nothing is
  // left the answer is 0.
  IoResult<size_t> read(std::span<uint8_t> out) override {
    if (fail_next) {
      fail_next = false;
      return IoError{IoError::Kind::InvalidData, "authentication failed (wrong key or corrupted backup)"};
    }
    const size_t n = std::min({out.size(), piece_, left_});
    left_ -= n;
    return n;
  }
  bool fail_next = false;

 private:
  size_t left_;
  size_t piece_;
};

// `env` is declared before `use`, which is built from it and destroyed first. fn() captures
// `this`, so a Watch has to stay in place and outlive the reader that holds the callback.
struct Watch {
  sorv_test::TestEnv env;
  sorv_test::UseEnv use{env};
  std::vector<store::BackupProgress> reports;
  Watch() { env.use_fake_clock(); }
  store::BackupProgressFn fn() {
    return [this](const store::BackupProgress& p) { reports.push_back(p); };
  }
};

TEST(BackupProgressReader, ReportsAtMostOncePer250msAndExactly250msIsDue) {
  Watch w;
  ScriptedSource source(1000, 100);
  store::BackupProgress start{3, 10, 0, 1000, store::BackupProgress::Phase::Files};
  // The last argument is the time of the last report. Starting it at now means the first read is
  // not yet due.
  ProgressReader reader(source, start, w.fn(), w.env.monotonic_now());
  Bytes buf(100);

  struct Step {
    std::chrono::nanoseconds advance;
    size_t reports_after;
  };
  // Advances add up from the last report: 249 ms + 999,999 ns falls 1 ns short, and the next step
  // makes it due. Then 100 + 150 ms is due again, and a whole second still gives one report, not
  // four.
  const std::vector<Step> steps{{0ns, 0}, {249ms, 0}, {999'999ns, 0}, {1ns, 1},  // 250,000,000 ns in all
                                {100ms, 1}, {150ms, 2}, {1s, 3}};
  uint64_t bytes = 0;
  for (const auto& s : steps) {
    w.env.advance(s.advance);
    auto n = reader.read(buf);
    ASSERT_TRUE(n.ok());
    bytes += *n;
    EXPECT_EQ(w.reports.size(), s.reports_after) << "after " << s.advance.count() << " ns";
  }
  EXPECT_EQ(reader.progress().bytes, bytes);
  ASSERT_FALSE(w.reports.empty());
  // The report includes the read that triggered it, the fourth of 100 bytes. The other fields come
  // through from `start`.
  EXPECT_EQ(w.reports[0], (store::BackupProgress{3, 10, 400, 1000, store::BackupProgress::Phase::Files}));
  // The last step reported and the clock moves just by advance(), so both times agree.
  EXPECT_EQ(reader.last_report(), w.env.monotonic_now());
}

TEST(BackupProgressReader, FailedReadsAreNotCountedNorReported) {
  Watch w;
  ScriptedSource source(1000, 100);
  ProgressReader reader(source, {}, w.fn(), w.env.monotonic_now());
  Bytes buf(100);
  ASSERT_TRUE(reader.read(buf).ok());
  // A report is now overdue. The failing read must neither send it nor restart the interval, so
  // the next good read reports at once, with 100 + 100 bytes.
  w.env.advance(1s);
  source.fail_next = true;
  auto failed = reader.read(buf);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, IoError::Kind::InvalidData);  // passed through unchanged
  EXPECT_EQ(reader.progress().bytes, 100u);
  EXPECT_TRUE(w.reports.empty());
  ASSERT_TRUE(reader.read(buf).ok());
  ASSERT_EQ(w.reports.size(), 1u);
  EXPECT_EQ(w.reports[0].bytes, 200u);
}

TEST(BackupProgressReader, CountsTheContentOfAFileRecordReadThroughIt) {
  Watch w;
  // The brace lists differ in meaning: Meta's are ds, ds_bytes, files, file_bytes, while End's are
  // identities, ds, files, file_bytes.
  const Bytes plain = Plain().meta({0, 0, 1, 150000}).file(150000).end({0, 0, 1, 150000}).bytes;
  auto reader = open(sealed_file(plain));
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(reader->next().ok());
  auto content = reader->content();
  // A last report one second in the past makes the first read due immediately.
  ProgressReader counted(content, {}, w.fn(), w.env.monotonic_now() - 1s);
  Bytes buf(65536);
  for (;;) {
    auto n = counted.read(buf);
    ASSERT_TRUE(n.ok());
    // The content answers 0 at the end of the file, not of the stream; the End record is still
    // there for next().
    if (*n == 0) break;
  }
  EXPECT_EQ(counted.progress().bytes, 150000u);
  EXPECT_EQ(w.reports.size(), 1u);  // the clock stands still after the first
  auto end = reader->next();
  ASSERT_TRUE(end.ok() && *end);
  EXPECT_TRUE(std::holds_alternative<EndRecord>(**end));
}

}  // namespace
}  // namespace sorv_test
