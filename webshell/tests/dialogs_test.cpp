// File dialogs: the scripted provider answers in order; zenity is run with
// the right arguments, and its exit status with what it says on standard
// error decides the outcome and the reason of a failure (a stand-in `zenity`
// on PATH records what it was given).
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "sorv-testing/temp_dir.hpp"
#include "webshell/dialogs.hpp"

namespace {

using webshell::DialogOutcome;
using Kind = webshell::DialogOutcome::Kind;

// Four answers are queued and five dialogs opened, so the last call meets an empty queue. Open and
// save draw from the same queue: the save at index 3 gets the fourth answer.
TEST(ScriptedDialogs, AnswersInOrderAndDropsWhenEmpty) {
  webshell::ScriptedDialogs d;
  d.push(DialogOutcome::chosen({"/tmp/a.png", "/tmp/b.png"}));
  d.push(DialogOutcome::cancelled());
  d.push(DialogOutcome::dropped());
  d.push(DialogOutcome::chosen({"/tmp/out.sbk"}));

  std::vector<DialogOutcome> got;
  for (int i = 0; i < 5; ++i) {
    // A fresh wait for each dialog, since each one delivers its own outcome.
    webshell::DialogWait wait;
    if (i == 3) d.save({"backup.sbk", {}, ""}, wait.callback());
    else d.open({i == 0, {{"files", {"png"}}}, ""}, wait.callback());
    got.push_back(wait.wait());
  }
  EXPECT_EQ(got[0].kind, Kind::chosen);
  EXPECT_EQ(got[0].paths, (std::vector<std::filesystem::path>{"/tmp/a.png", "/tmp/b.png"}));
  EXPECT_EQ(got[1].kind, Kind::cancelled);
  EXPECT_EQ(got[2].kind, Kind::dropped);
  EXPECT_EQ(got[3].kind, Kind::chosen);
  EXPECT_EQ(got[3].paths, (std::vector<std::filesystem::path>{"/tmp/out.sbk"}));
  EXPECT_EQ(got[4].kind, Kind::dropped);  // nothing left in the queue

  auto requests = d.requests();
  // The call that found the queue empty is recorded too, hence five. The assertion also guards the
  // indexing below.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_TRUE(requests[0].open.multiple);
  EXPECT_EQ(requests[3].kind, webshell::ScriptedDialogs::Request::Kind::save);
  EXPECT_EQ(requests[3].save.default_name, "backup.sbk");
}

// The second call carries a different kind, so if it got through, both the count and the kind
// check would fail. The inner scope destroys the callback before the count is read, which shows
// that destruction after an answer adds no further call.
TEST(DialogCallback, CalledAtMostOnce) {
  int calls = 0;
  {
    webshell::DialogCallback cb([&](DialogOutcome o) {
      ++calls;
      EXPECT_EQ(o.kind, Kind::cancelled);
    });
    cb(DialogOutcome::cancelled());
    cb(DialogOutcome::chosen({"/x"}));
  }
  EXPECT_EQ(calls, 1);
}

// A stand-in zenity: writes its arguments (NUL-terminated) to args, prints
// the file out and exits with the number in status.
class FakeZenity : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::path bin = dir_.path() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream s(bin / "zenity");
    // Arguments end in NUL because they may hold spaces or the \x1f separator. The answer is
    // written before the error text, and the exit status comes last; the files are read at run
    // time, so one script serves all cases.
    s << "#!/bin/sh\n"
      << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << (dir_.path() / "args").string() << "'\n"
      << "cat '" << (dir_.path() / "out").string() << "'\n"
      << "cat '" << (dir_.path() / "err").string() << "' >&2\n"
      << "exit $(cat '" << (dir_.path() / "status").string() << "')\n";
    // Flushes the script and gives up the write handle before it is run; Linux refuses to execute
    // a file that is open for writing.
    s.close();
    chmod((bin / "zenity").c_str(), 0755);
    const char* old = std::getenv("PATH");
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // PATH.
    old_path_ = old ? old : "";
    setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  // Has to be called before a dialog is opened, since the script prints all three files when it
  // runs.
  void script(const std::string& out, int status, const std::string& err = {}) {
    std::string s = std::to_string(status);
    dir_.write("out", base::Bytes(out.begin(), out.end()));
    dir_.write("err", base::Bytes(err.begin(), err.end()));
    dir_.write("status", base::Bytes(s.begin(), s.end()));
  }
  // Splits the record at each NUL. The last argument is terminated as well, so nothing is left in
  // cur at the end, and an empty argument survives as an empty string. Each run overwrites the
  // file, so this shows the latest dialog only.
  std::vector<std::string> args() const {
    base::Bytes b = dir_.read("args");
    std::vector<std::string> out;
    std::string cur;
    for (uint8_t c : b) {
      if (c == 0) {
        out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(static_cast<char>(c));
      }
    }
    return out;
  }

  sorv_test::TempDir dir_;
  std::string old_path_;
};

TEST_F(FakeZenity, ArgumentsOfTheThreeDialogs) {
  webshell::ZenityDialogs z;
  // The arguments are compared exactly, order included. A filter named files with png and jpg
  // becomes "files | *.png *.jpg". Multiple selection sets \x1f as separator, a character far less
  // likely in a file name than zenity's default "|".
  struct Case {
    bool save;
    webshell::OpenDialog open;
    webshell::SaveDialog save_dialog;
    std::vector<std::string> want;
  } cases[] = {
      {false, {false, {{"files", {"png", "jpg"}}}, ""}, {},
       {"--file-selection", "--file-filter=files | *.png *.jpg"}},
      {false, {true, {}, ""}, {}, {"--file-selection", "--multiple", "--separator=\x1f"}},
      {true, {}, {"Quorin-2026-12-14.sbk", {}, ""},
       {"--file-selection", "--save", "--confirm-overwrite", "--filename=Quorin-2026-12-14.sbk"}},
  };
  for (const auto& c : cases) {
    // Status 1 with a silent standard error is a plain cancel, so the outcome stays the same while
    // the arguments vary.
    script("", 1);
    webshell::DialogWait wait;
    if (c.save) z.save(c.save_dialog, wait.callback());
    else z.open(c.open, wait.callback());
    // Waiting comes first: the outcome depends on the exit status, so by then the script has
    // finished writing args.
    EXPECT_EQ(wait.wait().kind, Kind::cancelled);
    EXPECT_EQ(args(), c.want);
  }
}

TEST_F(FakeZenity, ExitStatusDecidesTheOutcome) {
  webshell::ZenityDialogs z;
  // UTF-8 bytes outside ASCII, which have to come back in the path unchanged.
  const std::string accented = "/home/u/caf\xC3\xA9 \xE6\x97\xA5\xE8\xA8\x98.txt";
  // The prefix GTK puts before its messages; the expected reasons below show it stripped.
  const std::string gtk = "(zenity:4242): Gtk-WARNING **: 09:29:29.510: ";
  // Status 0 is a choice even with warnings on standard error. Status 1 is a cancel unless the
  // text says the display cannot be opened. Other statuses fail, with the error text as reason or,
  // if that is empty, the number; paths printed by a failed run are ignored. A reason keeps only
  // the first line and loses a dangling colon, as in "cannot open display: ".
  struct Case {
    std::string out;
    int status;
    std::string err;
    Kind kind;
    std::vector<std::filesystem::path> paths;
    std::string reason;
  } cases[] = {
      {"/home/u/a.txt\x1f" + accented + "\n", 0, gtk + "GtkDialog mapped without a transient parent\n", Kind::chosen,
       {"/home/u/a.txt", accented}, ""},
      {"", 1, "", Kind::cancelled, {}, ""},
      {"", 1, gtk + "GtkDialog mapped without a transient parent\n", Kind::cancelled, {}, ""},
      // GTK gives up on the display with the status of a cancel.
      {"", 1, gtk + "cannot open display: \n", Kind::failed, {}, "zenity: cannot open display"},
      {"", 1, gtk + "cannot open display: :99\nmore\n", Kind::failed, {}, "zenity: cannot open display: :99"},
      {"/home/u/a.txt\n", 5, "", Kind::failed, {}, "zenity exited with status 5"},
      {"", 255, "This option is not available. Please see --help for all possible usages.\n", Kind::failed, {},
       "zenity: This option is not available. Please see --help for all possible usages."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.err);
    script(c.out, c.status, c.err);
    webshell::DialogWait wait;
    // Multiple selection is on, so the answer is split at \x1f and its final newline dropped.
    z.open({true, {}, ""}, wait.callback());
    DialogOutcome o = wait.wait();
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.paths, c.paths);
    EXPECT_EQ(o.reason, c.reason);
  }
}

TEST_F(FakeZenity, AStandardErrorLargerThanAPipeEndsTheDialog) {
  webshell::ZenityDialogs z;
  // A reader of one pipe at a time would wait for ever for the answer's end
  // while zenity waits for its error pipe to drain.
  script("/home/u/a.txt\n", 0, std::string(256 * 1024, 'w') + "\n");
  webshell::DialogWait wait;
  z.open({false, {}, ""}, wait.callback());
  DialogOutcome o = wait.wait();
  EXPECT_EQ(o.kind, Kind::chosen);
  EXPECT_EQ(o.paths, std::vector<std::filesystem::path>{"/home/u/a.txt"});
}

// An absolute path bypasses the PATH search, so an installed zenity cannot interfere. The failure
// arrives through the callback like any other outcome, with the system's error text after the
// colon.
TEST(ZenityDialogs, AMissingProgramFailsWithTheReason) {
  webshell::ZenityDialogs z("/nonexistent/zenity");
  webshell::DialogWait wait;
  z.open({}, wait.callback());
  DialogOutcome o = wait.wait();
  EXPECT_EQ(o.kind, Kind::failed);
  EXPECT_EQ(o.reason, "cannot start zenity: No such file or directory");
}

}  // namespace
