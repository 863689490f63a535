// A restore's file phase over sealed streams made record by record: what it
// stores, counts and reports, how a damaged file or stream ends, and that
// the completion action runs once, after the end.
#include <gtest/gtest.h>

#include "sorv-backup/app_backup.hpp"
#include "sorv-testing/backup_streams.hpp"
#include "sorv-testing/memory_file_store.hpp"

namespace sorv_test {
namespace {

using store::BackupProgress;

// The pattern repeats after 251 bytes, which does not divide 65536, so consecutive blocks of that
// size start at different values. Swapped or repeated blocks would change the content.
Bytes counting(size_t n, uint8_t from) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i % 251);
  return b;
}

BackupProgress files_progress(uint64_t done, uint64_t total, uint64_t bytes, uint64_t total_bytes) {
  return BackupProgress{done, total, bytes, total_bytes, BackupProgress::Phase::Files};
}

struct Ran {
  std::vector<BackupProgress> progress;
  std::vector<std::string> events;  // "end" or "error: …", then "completion"
  FilePhaseEnd end = FilesRestored{};
};

// Opens `file`, reads up to the first File record as the document phase
// does, and runs the file phase to its end.
Ran run_phase(ByteView file, std::shared_ptr<sorv_test::MemoryFileStore> files) {
  Ran out;
  auto reader = open(file);
  EXPECT_TRUE(reader.ok()) << reader.error().text();
  if (!reader.ok()) return out;
  // The loop takes the first File record out of the reader, so it has to be passed on beside it;
  // its content is still unread in the stream. Without File records the loop runs past the End
  // record and `first` stays empty. A read error ends the loop too, and the reader keeps it for
  // the phase to meet.
  std::optional<FileRecord> first;
  for (;;) {
    auto next = reader->next();
    if (!next.ok() || !*next) break;
    if (auto* f = std::get_if<FileRecord>(&**next)) {
      first = *f;
      break;
    }
  }
  FilePhase phase{std::move(reader).value(), first, files, nullptr, nullptr, nullptr};
  // The callbacks hold references to `out`, so they must have run by the time this function
  // returns.
  phase.progress = [&out](const BackupProgress& p) { out.progress.push_back(p); };
  phase.finished = [&out](const FilePhaseEnd& end) {
    out.end = end;
    out.events.push_back(end.ok() ? "end" : "error: " + end.error());
  };
  phase.completion = [&out] { out.events.push_back("completion"); };
  restore_files_task(std::move(phase));
  return out;
}

TEST(RestoreFiles, StoresCountsAndReportsEachFileAndEndsOnceWithTheCompletionAfter) {
  const Bytes a = counting(70000, 1), b = counting(300, 7), held = counting(5000, 9);
  const base::Id32 bad_hash{};  // Plain::file's fill: no content hashes to it
  struct Case {
    std::string name;
    Bytes plaintext;
    std::vector<Bytes> held_before;
    FilePhaseEnd end;
    std::vector<Bytes> stored;  // contents the store holds after
    std::optional<BackupProgress> last;  // the closing report
  };
  // The closing report counts a file that failed its hash as done: 40 + 70000 + 300 bytes make
  // 70340, with 3 of 3 files, while FilesRestored{2, 0, 1} puts the failed one last. A file
  // already held counts in the middle number and in the bytes, 5000 + 300. In the last case Meta
  // announces two files and End only one; both are stored by the time that shows.
  const std::vector<Case> cases = {
      {"no file records", Plain().meta().end({}).bytes, {}, FilesRestored{0, 0, 0}, {},
       files_progress(0, 0, 0, 0)},
      {"a file whose content is not its hash, then good ones",
       Plain().meta({0, 0, 3, 40 + a.size() + b.size()}).file(40, 0).file_of(a).file_of(b)
           .end({0, 0, 3, 40 + a.size() + b.size()}).bytes,
       {}, FilesRestored{2, 0, 1}, {a, b}, files_progress(3, 3, 40 + a.size() + b.size(), 40 + a.size() + b.size())},
      {"a file the store holds already",
       Plain().meta({0, 0, 2, held.size() + b.size()}).file_of(held).file_of(b).end({0, 0, 2, held.size() + b.size()}).bytes,
       {held}, FilesRestored{1, 1, 0}, {held, b},
       files_progress(2, 2, held.size() + b.size(), held.size() + b.size())},
      {"a stream cut inside a file",
       Plain().meta({0, 0, 2, b.size() + a.size()}).file_of(b).file_of(a).bytes, {}, FilePhaseEnd("backup is truncated"),
       {b}, std::nullopt},
      {"end totals that do not match",
       Plain().meta({0, 0, 2, a.size() + b.size()}).file_of(a).file_of(b).end({0, 0, 1, a.size()}).bytes, {},
       FilePhaseEnd(""), {a, b}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cut case loses the second half of its last file.
    const long cut = c.name == "a stream cut inside a file" ? static_cast<long>(a.size() / 2) : 0;
    // Cut before sealing, so the chunks open well and it is the plaintext that ends early: 35000
    // of the 70000 bytes of the last file are gone.
    const Bytes plaintext(c.plaintext.begin(), c.plaintext.end() - cut);
    auto files = std::make_shared<sorv_test::MemoryFileStore>();
    // The store finds a file by the hash of its content, so the name given here need not match the
    // one in the backup.
    for (const auto& h : c.held_before) files->add("held", h);
    auto ran = run_phase(sealed_file(plaintext), files);

    // Exactly two events, also when the phase fails: the end is reported once and the completion
    // follows it.
    ASSERT_EQ(ran.events.size(), 2u);
    EXPECT_EQ(ran.events[1], "completion");
    if (c.end.ok()) {
      ASSERT_TRUE(ran.end.ok()) << ran.end.error();
      EXPECT_EQ(*ran.end, *c.end);
    } else if (c.end.error().empty()) {
      ASSERT_FALSE(ran.end.ok());
      EXPECT_EQ(ran.end.error().rfind("malformed backup: End totals ", 0), 0u) << ran.end.error();
    } else {
      ASSERT_FALSE(ran.end.ok());
      EXPECT_EQ(ran.end.error(), c.end.error());
    }
    for (const auto& content : c.stored) EXPECT_EQ(files->content(hash_of(content)), content);
    EXPECT_FALSE(files->has_file(base::ByteView(bad_hash))) << "nothing under a hash its content does not have";
    // The equal count shows that nothing else was stored, such as the first half of the file that
    // was cut.
    EXPECT_EQ(files->list_files().size(), c.stored.size());

    ASSERT_GE(ran.progress.size(), 1u);
    EXPECT_EQ(ran.progress.front().done, 0u);
    EXPECT_EQ(ran.progress.front().bytes, 0u);
    EXPECT_EQ(ran.progress.front().phase, BackupProgress::Phase::Files);
    // The failing cases set no closing report, so for them only the opening one is checked.
    if (c.last) {
      ASSERT_GE(ran.progress.size(), 2u);
      EXPECT_EQ(ran.progress.back(), *c.last);
    }
  }
}

TEST(RestoreFiles, WithoutFileRecordsReportsTheStartAndTheEndOnly) {
  auto ran = run_phase(sealed_file(Plain().meta().end({}).bytes), std::make_shared<sorv_test::MemoryFileStore>());
  // Both reports are all zeros, and the second must still come although nothing changed since the
  // first.
  EXPECT_EQ(ran.progress, (std::vector<BackupProgress>{files_progress(0, 0, 0, 0), files_progress(0, 0, 0, 0)}));
  EXPECT_EQ(ran.events, (std::vector<std::string>{"end", "completion"}));
}

}  // namespace
}  // namespace sorv_test
