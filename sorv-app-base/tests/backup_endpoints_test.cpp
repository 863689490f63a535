// The page's backup methods over a real vault and store and an in-memory
// file store: the words' life from setup to confirmation, typed words, the
// export's answers and its temporary file, what an export that fails
// midway leaves behind, and restores: their refusals, their answer, the
// adoption of the words and the file phase after the answer.
#include "sorv-app-base/backup_endpoints.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "document-store/sqlite.hpp"
#include "page_calls.hpp"
#include "sorv-keyslots/slots.hpp"
#include "sorv-testing/backup_read_back.hpp"
#include "sorv-testing/backup_streams.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/deadlines.hpp"
#include "sorv-testing/login_fixtures.hpp"
#include "sorv-testing/memory_file_store.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/test_env.hpp"

namespace backup_endpoints {
namespace {

namespace fs = std::filesystem;
using namespace sorv_test;
using page_test::Page;
using sorv_test::Bool;

// RestoreTest::backup_file spells the same name out in its label, and one refusal text does too,
// so a change here has to be made there as well.
constexpr const char* kApp = "Quorin";
// A phrase whose checksum holds, in four-letter short forms that the methods have to accept. The
// log check further down searches for its first nine characters.
const std::string kZeroPhrase = "aban aban aban aban aban aban aban aban aban aban aban abou";

// Positions count from zero, as the words' indexes in the array do.
CborValue pair(uint64_t position, const char* word) { return A({U(position), T(word)}); }

// Registers the methods over an encrypted store and a vault in dir_, with files in memory; exports
// go to out_. A listener on the bus writes each signal down as one line of text, which the tests
// compare, since signals may come from other threads and after the answer.
class BackupEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = std::make_shared<services::Services>();
    // SecretBytes<32> is given a pointer without a length, so the buffer must hold the full 32
    // bytes.
    auto key = base::Bytes(32, 0x5e);
    auto opened = sqlite::SqlitePersistence::open_encrypted(dir_ / "ds.db", base::SecretBytes<32>(key.data()));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    services_->persistence = opened.value();
    services_->store = std::make_shared<store::Store>(services_->persistence);
    services_->secrets = test_vault(dir_ / "vault", kApp);
    // The listener captures the fixture and is not removed, so no signal may come once the members
    // start to go. RestoreTest waits for that in TearDown.
    bus_->add_listener([this](const std::string& name, const CborValue::Array& args) {
      std::lock_guard lk(m_);
      // name, then the operation, the phase and how many are done.
      std::string seen = name;
      // Parts that are missing or of another type are passed over. A progress signal ends up as,
      // for example, "backup.progress export documents 0".
      if (!args.empty())
        for (const char* key : {"op", "phase"})
          if (const CborValue* v = args[0].get(key); v && v->as_text()) seen += " " + *v->as_text();
      if (!args.empty())
        if (const CborValue* done = args[0].get("done"); done && done->as_integer())
          seen += " " + std::to_string(done->as_integer()->arg);
      // The report that ends a file phase has counts or an error instead of a phase, so it is
      // added whole, in the form files_signal builds.
      if (name == "backup.restore.files" && !args.empty()) seen += " " + wire(args[0]);
      signals_.push_back(seen);
      changed_.notify_all();
    });
    register_methods(page_.server, services_, bus_, kApp, files_);
  }

  // Without `args` the call carries none, which is a different case from an empty list; the
  // refusal tests use both.
  Page::Answer call(const std::string& op, std::optional<CborValue> args = std::nullopt) {
    return page_.call(op, std::move(args));
  }
  // Turns any refusal into the word "error", so a comparison with an expected answer fails instead
  // of dereferencing nothing. Code and message are checked on the answer itself.
  static std::string wire_of(const Page::Answer& a) { return a.ack ? wire(*a.ack) : "error"; }
  fs::path key_file() const { return dir_ / "vault" / "backup-key.sealed"; }
  // A failed ASSERT leaves this helper, not the test that called it.
  void set_up_words() { ASSERT_EQ(wire_of(call("backup.words", A({T(kZeroPhrase)}))), wire(M({{"ready", Bool(true)}}))); }
  std::vector<std::string> signals() {
    std::lock_guard lk(m_);
    return signals_;
  }
  // The signals once one starting with `prefix` has come (bounded wait).
  std::vector<std::string> signals_through(const std::string& prefix) {
    std::unique_lock lk(m_);
    // The predicate runs under the lock, so a signal that came before the wait counts too. After a
    // timeout the lines seen so far are returned, and the caller's comparison shows what was
    // missing.
    changed_.wait_for(lk, scaled(std::chrono::seconds(30)), [&] {
      return std::any_of(signals_.begin(), signals_.end(), [&](const auto& s) { return s.rfind(prefix, 0) == 0; });
    });
    return signals_;
  }
  // Sorted because a directory iterator gives no fixed order.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members go in reverse order, so the fixture's handles on the store and the vault are released
  // before the folders are removed.
  sorv_test::TempDir dir_, out_;
  services::SharedServices services_;
  std::shared_ptr<app_base::SignalBus> bus_ = std::make_shared<app_base::SignalBus>();
  std::shared_ptr<MemoryFileStore> files_ = std::make_shared<MemoryFileStore>();
  Page page_;
  // These three go before bus_, whose listener uses them.
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<std::string> signals_;
};

TEST_F(BackupEndpointsTest, WithoutAVaultEveryWordMethodAndTheExportFail) {
  Page page;
  auto bare = std::make_shared<services::Services>();
  register_methods(page.server, bare, bus_, kApp, files_);
  // The one argument is wrong for confirm and words, yet the answer speaks of the vault: that
  // check comes before the arguments are looked at. Restore is not in the list because it works
  // without a vault.
  for (const char* op : {"backup.status", "backup.setup", "backup.confirm", "backup.words", "backup.export"}) {
    auto a = page.call(op, A({T("x")}));
    EXPECT_EQ(a.code, 500) << op;
    EXPECT_EQ(a.message, "app has no vault") << op;
  }
}

TEST_F(BackupEndpointsTest, WordsAreShownThenConfirmedByThreeOfThem) {
  const std::string fresh = wire(M({{"recovery", Bool(false)}, {"ready", Bool(false)}}));
  EXPECT_EQ(wire_of(call("backup.status")), fresh);
  // An empty list is refused with 409 here and with 400 once words have been shown, so having
  // words to confirm is checked before how many are typed back.
  EXPECT_EQ(call("backup.confirm", A({A()})).code, 409);

  auto shown = call("backup.setup");
  ASSERT_TRUE(shown.ack);
  const CborValue* words = shown.ack->get("words");
  ASSERT_TRUE(words && words->as_array());
  ASSERT_EQ(words->as_array()->size(), 12u);
  EXPECT_EQ(wire_of(call("backup.setup")), wire_of(shown)) << "the same words until confirmed";
  // Reads a shown word by its index from zero; the words are random, so the expected ones must be
  // taken from the answer.
  auto word = [&](size_t i) { return *(*words->as_array())[i].as_text(); };

  struct Case {
    const char* name;
    CborValue args;
    int64_t code;
    std::string message;
  };
  const std::string shape = "expected [[[position, word], …]]";
  // The first five break the shape and share one text. An empty list has the right shape and fails
  // on the count. The last one is wrong at position 1, and the message says word 2 because it
  // counts from one.
  const std::vector<Case> refused = {
      {"no arguments", A(), 400, shape},
      {"not a list", A({T("x")}), 400, shape},
      {"a negative position", A({A({A({I(-1), T(word(0).c_str())}), pair(1, "a"), pair(2, "b")})}), 400, shape},
      {"a numeric word", A({A({A({U(0), U(7)}), pair(1, "a"), pair(2, "b")})}), 400, shape},
      {"a pair of one", A({A({A({U(0)}), pair(1, "a"), pair(2, "b")})}), 400, shape},
      {"an empty list", A({A()}), 400, "type back at least 3 different words"},
      {"a wrong word", A({A({pair(0, word(0).c_str()), pair(1, "zzzz"), pair(2, word(2).c_str())})}), 400,
       "word 2 does not match"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto a = call("backup.confirm", c.args);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.message);
  }
  // Refused attempts set nothing up and do not use up the shown words: the right ones are still
  // taken below without a new setup.
  EXPECT_EQ(wire_of(call("backup.status")), fresh);

  // A third element of a pair is passed over.
  auto done = call("backup.confirm", A({A({A({U(3), T(word(3).c_str()), T("extra")}), pair(7, word(7).c_str()),
                                            pair(11, word(11).c_str())})}));
  EXPECT_EQ(wire_of(done), wire(M({{"ready", Bool(true)}}))) << done.message;
  EXPECT_EQ(wire_of(call("backup.status")), wire(M({{"recovery", Bool(true)}, {"ready", Bool(true)}})));
  // Once the key is ready, setup answers so and shows no words again.
  EXPECT_EQ(wire_of(call("backup.setup")), wire(M({{"ready", Bool(true)}})));
  EXPECT_EQ(call("backup.confirm", A({A()})).message, "no new words to confirm (backup.setup first)");

  // Without the key file the words are needed again.
  fs::remove(key_file());
  EXPECT_EQ(wire_of(call("backup.setup")), wire(M({{"needWords", Bool(true)}})));
}

TEST_F(BackupEndpointsTest, NewWordsAfterARestart) {
  auto first = call("backup.setup");
  // A second registration over the same vault and store plays the restart. Unconfirmed words
  // belong to the registration and were not stored, so the new one draws others.
  Page restarted;
  register_methods(restarted.server, services_, bus_, kApp, files_);
  auto second = restarted.call("backup.setup", std::nullopt);
  ASSERT_TRUE(first.ack && second.ack);
  EXPECT_NE(wire(*first.ack), wire(*second.ack));
}

TEST_F(BackupEndpointsTest, TypedWordsSetUpTheKeyOnlyWhenTheyFitTheVault) {
  const std::string shape = "expected [12-word phrase]";
  std::string twelve_abandon;
  // Twelve words, of which only the last differs from what kZeroPhrase stands for, so the count is
  // right and the checksum is what fails.
  for (int i = 0; i < 12; ++i) twelve_abandon += "abandon ";
  struct Case {
    const char* name;
    std::optional<CborValue> args;
    std::string message;
  };
  // The four cases share one message: the page is not told whether the count, the checksum or the
  // type was wrong.
  const std::vector<Case> refused = {
      {"nothing", std::nullopt, shape},
      {"eleven words", A({T("aban aban aban aban aban aban aban aban aban aban abou")}), shape},
      {"a bad checksum", A({T(twelve_abandon.c_str())}), shape},
      {"not a text", A({U(12)}), shape},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto a = call("backup.words", c.args);
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.message, c.message);
  }
  set_up_words();
  EXPECT_EQ(wire_of(call("backup.status")), wire(M({{"recovery", Bool(true)}, {"ready", Bool(true)}})));

  const base::Bytes before = dir_.read("vault/backup-key.sealed");
  EXPECT_EQ(before.size(), 104u);
  // This phrase is valid in itself, so it passes the shape check and is refused for not fitting
  // the vault, with another message.
  auto other = call("backup.words", A({T("zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong")}));
  EXPECT_EQ(other.code, 400);
  EXPECT_EQ(other.message, "these words do not open this app's vault");
  // Comparing the bytes shows that the refused phrase did not even cause the key file to be
  // written anew.
  EXPECT_EQ(dir_.read("vault/backup-key.sealed"), before);
}

TEST_F(BackupEndpointsTest, ExportRefusalsLeaveNothingBehind) {
  // Without a key the export is refused before it creates anything. The call is made twice, once
  // for the message and once for the code.
  EXPECT_EQ(call("backup.export", A({T((out_ / "b.sbk").c_str())})).message,
            "backups are not set up yet (backup.setup)");
  EXPECT_EQ(call("backup.export", A({T((out_ / "b.sbk").c_str())})).code, 409);
  set_up_words();
  for (auto args : {A(), A({U(1)})}) {
    auto a = call("backup.export", args);
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.message, "expected [path]");
  }
  // The error names the file that could not be created: the target's name with ".partial" added,
  // in the target's own folder. So the export writes there first and not to the target.
  const fs::path missing = out_ / "missing" / "b.sbk";
  auto a = call("backup.export", A({T(missing.c_str())}));
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.message, "create " + (out_ / "missing" / "b.sbk.partial").string() + ": No such file or directory");

  // A target without extension is written as "backup..partial": a folder
  // of that name stops the export where it creates it.
  fs::create_directory(out_ / "backup..partial");
  a = call("backup.export", A({T((out_ / "backup").c_str())}));
  EXPECT_EQ(a.message, "create " + (out_ / "backup..partial").string() + ": Is a directory");
  // Removed so that the last check can ask for a completely empty folder.
  fs::remove(out_ / "backup..partial");

  auto damaged = dir_.read("vault/backup-key.sealed");
  // One flipped bit keeps the file present and its length right, so the export gets past the setup
  // check and fails at opening the key, with 500 and not 409.
  damaged[30] ^= 0x80;
  dir_.write("vault/backup-key.sealed", damaged);
  a = call("backup.export", A({T((out_ / "b.sbk").c_str())}));
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.message, "open backup key: wrong secret (or tampered slot)");
  EXPECT_TRUE(folder().empty()) << ::testing::PrintToString(folder());
}

TEST_F(BackupEndpointsTest, AnExportReplacesTheTargetAndReportsItsProgress) {
  set_up_words();
  // The sizes give the total expected below: 100,000 + 10 = 100,010 bytes in 2 files.
  files_->add("a.txt", base::Bytes(100000, 0x61));
  files_->add("b.txt", base::Bytes(10, 0x62));
  // An older file at the target, which the export has to replace and not refuse or append to.
  out_.write("b.sbk", base::Bytes{1, 2, 3});

  auto a = call("backup.export", A({T((out_ / "b.sbk").c_str())}));
  EXPECT_EQ(wire_of(a), wire(M({{"ds", U(0)}, {"files", U(2)}, {"fileBytes", U(100010)}, {"leftOut", A()}})))
      << a.message;
  // With the target alone in the folder, the temporary file was renamed and not copied.
  EXPECT_EQ(folder(), std::vector<std::string>{"b.sbk"});

  // Opens the written file with the key the vault holds and compares the contents, so a file that
  // merely exists would not pass.
  auto reader = backup::Reader::open(std::make_unique<backup::MemorySource>(out_.read("b.sbk")),
                                     backup::load_backup_key(*services_->secrets).value());
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  const auto back = sorv_test::read_all(*reader);
  EXPECT_EQ(back.error, "");
  EXPECT_EQ(back.contents, (std::vector<base::Bytes>{base::Bytes(100000, 0x61), base::Bytes(10, 0x62)}));

  const auto seen = signals();
  // Just the ends are fixed: the first report has nothing done and the last has both files done.
  // How many reports lie between is left open.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "backup.progress export documents 0");
  EXPECT_EQ(seen.back(), "backup.progress export files 2");
}

// An export is answered only once the backup and then its folder are
// flushed, so the file the user chose survives a power cut.
TEST_F(BackupEndpointsTest, AnExportIsFlushedWithItsFolderBeforeItAnswers) {
  set_up_words();
  files_->add("a.txt", base::Bytes(10, 0x61));
  TestEnv env;
  env.record_files();
  {
    // The words and the file are set up before this scope, so the record holds the export's own
    // file operations.
    UseEnv use(env);
    auto a = call("backup.export", A({T((out_ / "b.sbk").c_str())}));
    ASSERT_TRUE(a.ack) << a.message;
    // Puts the moment of the answer into the record, so that the check can ask for the flushes to
    // lie before it.
    env.mark("answered");
  }
  // An empty text means that no fault was found in the order of the operations.
  EXPECT_EQ(sorv_test::durable_placement_fault(env.file_ops(), out_ / "b.sbk", "answered"), "");
}

TEST_F(BackupEndpointsTest, AFailedExportKeepsTheEarlierBackupAndNoTemporary) {
  set_up_words();
  // At 300,000 bytes the blob does not fit the 100,000 the full-disk case allows, so that fault
  // strikes while the temporary file is being written.
  const auto big = files_->add("big.bin", base::Bytes(300000, 0x42));
  const base::Bytes earlier{'o', 'l', 'd'};
  out_.write("b.sbk", earlier);
  struct Case {
    const char* name;
    std::function<void(sorv_test::TestEnv&)> fault;
    std::string message;
  };
  // The first three faults strike at writing, flushing and renaming, through the test environment.
  // The last lets one more open pass and fails from the one after: with 3 opens so far it would
  // fail from the 5th. It changes files_, which the loop does not restore, so it stands at the
  // end.
  const std::vector<Case> cases = {
      {"a full disk midway", [](auto& e) { e.fill_disk_after(100000); },
       "io: " + std::make_error_code(std::errc::no_space_on_device).message()},
      {"a failing sync", [](auto& e) { e.fail_sync(std::errc::io_error); },
       "sync: " + std::make_error_code(std::errc::io_error).message()},
      {"a failing rename", [](auto& e) { e.fail_rename(std::errc::permission_denied); },
       "rename: " + std::make_error_code(std::errc::permission_denied).message()},
      {"a blob that opens for the check only",
       [&](auto&) { files_->change(big.hash, [](auto& f) { f.fail_open_from = f.opens + 2; }); },
       "open blob: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case, so one fault does not carry over into the next.
    sorv_test::TestEnv env;
    c.fault(env);
    sorv_test::UseEnv use(env);
    auto a = call("backup.export", A({T((out_ / "b.sbk").c_str())}));
    EXPECT_EQ(a.code, 500);
    EXPECT_EQ(a.message, c.message);
    // The target still has its old bytes and is alone in the folder: the fault touched the
    // temporary file, and that was removed.
    EXPECT_EQ(out_.read("b.sbk"), earlier);
    EXPECT_EQ(folder(), std::vector<std::string>{"b.sbk"});
  }
}

}  // namespace
}  // namespace backup_endpoints

namespace backup_endpoints {
namespace {

using sorv_test::Plain;
using sorv_test::B;

// The line the fixture's listener writes for a file phase that ended without an error. Lines are
// compared as text, so the keys must stand in the order the report has them.
std::string files_signal(uint64_t restored, uint64_t present, uint64_t failed) {
  return "backup.restore.files " + wire(M({{"restored", U(restored)}, {"alreadyPresent", U(present)},
                                           {"failed", U(failed)}}));
}

// Adds backup files made by hand and restores of them. An answered restore goes on with its file
// phase after the answer, so the fixture counts the answers and waits for as many reports before
// it goes. A test that starts a restore without `restore` or `counted` has to raise answered_
// itself.
class RestoreTest : public BackupEndpointsTest {
 protected:
  // A backup of `plaintext` that `phrase` opens for this app, written as
  // `name`.
  std::string backup_file(const std::string& name, const base::Bytes& plaintext,
                          const std::string& phrase = kZeroPhrase) {
    const auto entropy = kek::parse_recovery_phrase(phrase);
    EXPECT_TRUE(entropy);
    // The secret depends on the phrase and on a label with the app's name. It must equal what the
    // restore derives for kApp, or a good file would look like one with wrong words.
    const auto secret = keyslots::derived_secret(*entropy, "backup:Quorin");
    out_.write(name, sorv_test::sealed_file(plaintext, &secret));
    return (out_ / name).string();
  }
  // The default phrase matches backup_file's, so a test that gives neither gets a pair that fits.
  Page::Answer restore(const std::string& path, const std::string& phrase = kZeroPhrase) {
    return counted(call("backup.restore", A({T(path.c_str()), T(phrase.c_str())})));
  }
  // An answered restore has a file phase that signals this fixture's bus.
  Page::Answer counted(Page::Answer a) {
    // A refusal starts no file phase, so counting it would make TearDown wait in vain until its
    // limit.
    if (a.ack) ++answered_;
    return a;
  }
  // Every file phase has ended before the fixture goes.
  void TearDown() override {
    // Returns at once when nothing was answered. The wait has a limit, so a missing report delays
    // the end of a test but does not hang it.
    std::unique_lock lk(m_);
    changed_.wait_for(lk, scaled(std::chrono::seconds(30)), [&] {
      return static_cast<size_t>(std::count_if(signals_.begin(), signals_.end(), [](const auto& s) {
               return s.rfind("backup.restore.files", 0) == 0;
             })) >= answered_;
    });
  }
  // Touched by the test's own thread alone, which also runs the predicate above, so it needs no
  // lock.
  size_t answered_ = 0;
  // How many of the Ds items refused_item makes the log holds.
  size_t logged() const {
    size_t n = 0;
    // The fills must be those the tests give to refused_item: fill 1 stands for a hash of 32 bytes
    // of value 1.
    for (uint8_t fill : {1, 2}) {
      base::Id32 hash;
      hash.fill(fill);
      auto entry = services_->persistence->log_entry(hash);
      // A failed look-up counts as not logged, the same as an absent entry.
      n += entry.ok() && *entry ? 1 : 0;
    }
    return n;
  }
  // Names with contents, so comparing two of these maps finds a file that was added, removed or
  // changed.
  std::map<std::string, base::Bytes> vault_files() const {
    std::map<std::string, base::Bytes> out;
    for (const auto& e : fs::directory_iterator(dir_ / "vault"))
      out[e.path().filename().string()] = dir_.read("vault/" + e.path().filename().string());
    return out;
  }
};

// A Ds record the store refuses (its hash is not its data's), well formed.
base::Bytes refused_item(uint8_t fill) {
  // The record decodes without trouble, so it passes the reader and it is the store that turns it
  // down. Such records are counted as rejected and do not stop a restore.
  return cbor::encode_to_vec(M({{"hash", B(32, fill)}, {"data", B(base::Bytes{0xa0})}, {"time", U(1)}}));
}

TEST_F(RestoreTest, RefusalsChangeNeitherTheStoreNorTheVault) {
  const std::string other_phrase = "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong";
  // The sound file that the damaged variants are cut from, so each differs from it in one respect.
  const std::string good = backup_file("good.sbk", Plain().meta().end({}).bytes);
  base::Bytes damaged_slots = out_.read("good.sbk");
  // Three bytes past the fixed header lies inside the key slots. A damaged slot cannot be told
  // from wrong words, and so the two cases share a message.
  damaged_slots[backup::kFixedHeaderSize + 3] ^= 0x01;
  out_.write("slots.sbk", damaged_slots);
  base::Bytes v2 = out_.read("good.sbk");
  // The byte at index 4 is the format version.
  v2[4] = 2;
  out_.write("v2.sbk", v2);
  // The header announces 65,537 bytes of slots and nothing follows it. The refusal speaks of the
  // size and not of a cut file, so the length is judged before the slots are read.
  base::Bytes big_slots = sorv_test::fixed_header(65537);
  out_.write("big.sbk", big_slots);
  base::Bytes cut = out_.read("good.sbk");
  // Keeps the whole fixed header and ten bytes of the slots, so the file ends in the middle of
  // them.
  cut.resize(backup::kFixedHeaderSize + 10);
  out_.write("cut.sbk", cut);
  out_.write("empty.sbk", {});
  out_.write("eleven.sbk", base::Bytes(11, 'S'));
  sorv_test::Meta other_meta = sorv_test::meta_of();
  // The file is sealed for this app's label all the same, so the words open it and the name in
  // Meta is what gets it refused.
  other_meta.app = "Other";
  const std::string other_app =
      backup_file("other.sbk", Plain().raw(sorv_test::frame(1, backup::encode_meta(other_meta))).end({}).bytes);
  // The first Ds item is well formed and the second breaks off after two bytes, so the fault comes
  // to light in the middle of the stream, after the header, words and Meta have passed.
  const std::string malformed = backup_file(
      "malformed.sbk",
      Plain().meta({2, 0, 0, 0}).ds(refused_item(1)).ds(base::Bytes{0xa1, 0x61}).end({0, 2, 0, 0}).bytes);
  const std::string missing = (out_ / "missing.sbk").string();
  const auto at = [&](const char* name) { return (out_ / name).string(); };

  struct Case {
    std::string name;
    CborValue args;
    int64_t code;
    std::string message;  // a prefix for 404 and 500
  };
  // The bad checksum is paired with a path that does not exist: the answer is 400 and not 404, so
  // the phrase is checked before the file is opened.
  const std::vector<Case> cases = {
      {"a missing path", A({T(missing.c_str()), T(kZeroPhrase.c_str())}), 404, "open " + missing + ": "},
      {"an empty file", A({T(at("empty.sbk").c_str()), T(kZeroPhrase.c_str())}), 400, "not a sorv backup file"},
      {"an 11-byte file", A({T(at("eleven.sbk").c_str()), T(kZeroPhrase.c_str())}), 400, "not a sorv backup file"},
      {"version 2", A({T(at("v2.sbk").c_str()), T(kZeroPhrase.c_str())}), 400, "unsupported backup version 2"},
      {"key slots of 65,537 bytes", A({T(at("big.sbk").c_str()), T(kZeroPhrase.c_str())}), 400,
       "malformed backup: key-slot header too large"},
      {"a file ending in its key slots", A({T(at("cut.sbk").c_str()), T(kZeroPhrase.c_str())}), 400,
       "backup is truncated"},
      {"wrong words", A({T(good.c_str()), T(other_phrase.c_str())}), 400, "these words do not open this backup"},
      {"damaged key slots", A({T(at("slots.sbk").c_str()), T(kZeroPhrase.c_str())}), 400,
       "these words do not open this backup"},
      {"another app's backup", A({T(other_app.c_str()), T(kZeroPhrase.c_str())}), 400,
       "this is a backup of Other, not Quorin"},
      {"a bad checksum", A({T(missing.c_str()), T("abandon abandon abandon abandon abandon abandon abandon abandon "
                                                  "abandon abandon abandon abandon")}),
       400, "not a valid 12-word phrase"},
      {"a path alone", A({T(good.c_str())}), 400, "expected [path, phrase]"},
      {"a phrase that is no text", A({T(good.c_str()), U(12)}), 400, "expected [path, phrase]"},
      {"a malformed Ds item", A({T(malformed.c_str()), T(kZeroPhrase.c_str())}), 500,
       "change record: malformed backup: decode: "},
  };
  // Taken before the first case and compared after each one, so a change is pinned to the case
  // that made it.
  const auto vault_before = vault_files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("backup.restore", c.args);
    EXPECT_EQ(a.code, c.code);
    // The 400 messages are fixed texts and compared whole. The others end in words from the system
    // or the decoder, so just their beginning is compared.
    if (c.code == 400)
      EXPECT_EQ(a.message, c.message);
    else
      EXPECT_EQ(a.message.rfind(c.message, 0), 0u) << a.message;
    EXPECT_EQ(logged(), 0u) << "nothing injected";
    EXPECT_EQ(vault_files(), vault_before);
  }
  const std::vector<std::string> seen = signals();
  EXPECT_TRUE(std::none_of(seen.begin(), seen.end(),
                           [](const auto& s) { return s.rfind("backup.restore.files", 0) == 0; }))
      << "no file phase after a refusal";
}

TEST_F(RestoreTest, AnswersMetaTotalsAndTheDocumentCountsThenTheFilesFollow) {
  // Meta announces more than the stream holds: the answer echoes Meta, and
  // the End check fails the file phase after its one file.
  const base::Bytes small(300, 0x33);
  // Meta promises 5 documents of 1,234 bytes and 7 files of 99,999. The stream holds 2 and 1, and
  // End says so truthfully, so the totals disagree with Meta alone.
  const std::string path = backup_file("b.sbk", Plain()
                                                    .meta({5, 1234, 7, 99999})
                                                    .ds(refused_item(1))
                                                    .ds(refused_item(2))
                                                    .file_of(small)
                                                    .end({0, 2, 1, small.size()})
                                                    .bytes);
  // Set up before the restore, since the line about refused records is written while it runs.
  sorv_test::CaptureStderr capture;
  auto a = restore(path);
  ASSERT_TRUE(a.ack) << a.message;
  std::vector<std::string> keys;
  for (const auto& [k, unused] : *a.ack->as_map()) keys.push_back(*k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"asOf", "documents", "documentBytes", "files", "fileBytes", "accepted",
                                            "duplicate", "rejected", "unknownSigners"}));
  // The totals repeat Meta's promise, while the counts after them tell what happened: both items
  // were refused by the store, so rejected is 2. Refused records do not turn the answer into an
  // error.
  EXPECT_EQ(wire(*a.ack), wire(M({{"asOf", U(0)}, {"documents", U(5)}, {"documentBytes", U(1234)}, {"files", U(7)},
                                  {"fileBytes", U(99999)}, {"accepted", U(0)}, {"duplicate", U(0)}, {"rejected", U(2)},
                                  {"unknownSigners", A()}})));
  const auto seen = signals_through("backup.restore.files");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "backup.progress restore documents 0");
  const std::string end_error =
      "malformed backup: End totals Summary { identities: 0, ds: 2, files: 1, file_bytes: 300 } do not match the "
      "records read Summary { identities: 0, ds: 2, files: 1, file_bytes: 300 } or Meta's Totals { ds: 5, ds_bytes: "
      "1234, files: 7, file_bytes: 99999 }";
  // The mismatch can be seen only at the end of the stream, long after the answer, so it is
  // reported by signal in place of the counts.
  EXPECT_EQ(seen.back(), "backup.restore.files " + wire(M({{"error", T(end_error.c_str())}})));
  EXPECT_TRUE(files_->content(sorv_test::hash_of(small))) << "the file before the fault stays";
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The two refusals are gathered into one line with an example, not logged one by one.
  EXPECT_EQ(lines[0].rfind("[backup] restore: 2 records refused, e.g. [", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find(kZeroPhrase.substr(0, 9)), std::string::npos) << "no words in the log";
}

TEST_F(RestoreTest, WithoutFilesTheFilePhaseReportsTwiceThenItsCounts) {
  auto a = restore(backup_file("b.sbk", Plain().meta().end({}).bytes));
  ASSERT_TRUE(a.ack) << a.message;
  // The full sequence can be compared because nothing varies: a phase reports at its start and at
  // its end, and with an empty backup both say 0.
  EXPECT_EQ(signals_through("backup.restore.files"),
            (std::vector<std::string>{"backup.progress restore documents 0", "backup.progress restore documents 0",
                                      "backup.progress restore files 0", "backup.progress restore files 0",
                                      files_signal(0, 0, 0)}));
}

// The page must have the answer before it hears of the files: the file
// phase starts only once the answer has been handed to the page's link.
TEST_F(RestoreTest, TheFilePhaseStartsOnlyOnceTheAnswerIsSent) {
  const std::string path = backup_file("b.sbk", Plain().meta().end({}).bytes);
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::string> order;
  // Called from the bus listener and from the reply sink, which may run on different threads, so
  // the list has a lock.
  auto note = [&](std::string what) {
    std::lock_guard lk(m);
    order.push_back(std::move(what));
    changed.notify_all();
  };
  bus_->add_listener([&](const std::string& name, const CborValue::Array& args) {
    const CborValue* phase = args.empty() ? nullptr : args[0].get("phase");
    if (name == "backup.restore.files") note("files ended");
    else if (phase && phase->as_text() && *phase->as_text() == "files") note("files progress");
  });
  // A server of its own with a hand-made sink, because the test needs the moment the answer is
  // handed over, which a finished answer no longer shows.
  sdk::RpcServer server;
  register_methods(server, services_, bus_, kApp, files_);
  auto sink = sdk::make_reply_sink([&](const CborValue& frame) {
    note(frame.get("ack") ? "answer" : "error");
    return base::Status();
  });
  server.handle(M({{"op", T("backup.restore")}, {"args", A({T(path.c_str()), T(kZeroPhrase.c_str())})}, {"id", U(1)}}),
                sink, nullptr, server.open_session());
  std::unique_lock lk(m);
  // Waiting for the end of the phase also keeps the locals alive that the listener refers to; it
  // stays on the bus after the test.
  ASSERT_TRUE(changed.wait_for(lk, scaled(std::chrono::seconds(30)), [&] {
    return std::find(order.begin(), order.end(), "files ended") != order.end();
  }));
  // This restore did not go through `counted`.
  ++answered_;
  ASSERT_FALSE(order.empty());
  // How many progress reports come between is left open; what matters is that the answer comes
  // before all of them.
  EXPECT_EQ(order.front(), "answer");
  EXPECT_EQ(order.back(), "files ended");
}

// A file phase the pool refuses because the program is stopping still ends
// with its report and its completion.
TEST_F(RestoreTest, AFilePhaseThatCannotStartAtShutdownIsReported) {
  const std::string path = backup_file("b.sbk", Plain().meta().end({}).bytes);
  base::Runtime stopped(base::Runtime::Options{1, 1});
  // Shut down before use, so it refuses the job that start_files gives it.
  stopped.shutdown();
  bool completed = false;
  const auto entropy = kek::parse_recovery_phrase(kZeroPhrase);
  ASSERT_TRUE(entropy);
  // Called directly, not through the page, so that the test can pass the stopped runtime and
  // choose when the file phase is started. The document part still succeeds.
  auto restored = restore_backup(path, *entropy, kApp, services_->store, services_->secrets, bus_, files_,
                                 [&] { completed = true; }, &stopped);
  ASSERT_TRUE(restored.ok()) << restored.error().text;
  const auto before = signals();
  EXPECT_TRUE(std::none_of(before.begin(), before.end(),
                           [](const auto& s) { return s.rfind("backup.restore.files", 0) == 0; }))
      << "nothing reported before the phase was asked to start";
  restored->start_files();
  // A plain flag read without waiting: the refusal is dealt with inside start_files, on this
  // thread, so the completion has already run.
  EXPECT_TRUE(completed);
  ++answered_;
  EXPECT_EQ(signals().back(), "backup.restore.files " + wire(M({{"error", T(std::string(kFilesNotStarted).c_str())}})));
}

TEST_F(RestoreTest, TheWordsAreAdoptedOnlyByAVaultWithoutABackupKey) {
  const std::string path = backup_file("b.sbk", Plain().meta().end({}).bytes);
  const std::string ready = wire(M({{"recovery", Bool(true)}, {"ready", Bool(true)}}));

  // A fresh vault takes the words.
  ASSERT_TRUE(restore(path).ack);
  // Status goes from unset to ready through the restore alone; neither setup nor words was called
  // here.
  EXPECT_EQ(wire_of(call("backup.status")), ready);
  EXPECT_TRUE(fs::exists(key_file()));

  // One that has a backup key is left alone, even when its key came from
  // other words.
  const auto after = vault_files();
  ASSERT_TRUE(restore(path).ack);
  // The contents are compared, so writing the key file anew would be noticed as well as a changed
  // binding.
  EXPECT_EQ(vault_files(), after);

  // One bound to other words keeps them and still restores.
  fs::remove(key_file());
  // Without the key file the vault is still bound to the first words, so it lacks a key but may
  // not take one from other words.
  const auto bound = vault_files();
  const std::string other_phrase = "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong";
  // The other phrase opens this backup, since the file was sealed with it, but does not fit the
  // vault. The restore answers and no key file appears.
  auto a = restore(backup_file("o.sbk", Plain().meta().end({}).bytes, other_phrase), other_phrase);
  EXPECT_TRUE(a.ack) << a.message;
  EXPECT_EQ(vault_files(), bound);

  // Without a vault nothing is adopted and the restore answers.
  Page page;
  auto bare = std::make_shared<services::Services>();
  // A store alone, without secrets, is enough for a restore.
  bare->store = services_->store;
  register_methods(page.server, bare, bus_, kApp, files_);
  // This page is separate but signals on the fixture's bus, so its file phase is counted as well.
  auto without = counted(page.call("backup.restore", A({T(path.c_str()), T(kZeroPhrase.c_str())})));
  EXPECT_TRUE(without.ack) << without.message;
}

// A file store whose restores wait until the test lets them go.
class GatedFiles final : public backup::BackupFileStore {
 public:
  explicit GatedFiles(std::shared_ptr<sorv_test::MemoryFileStore> inner) : inner_(std::move(inner)) {}
  std::vector<backup::BackupFileEntry> list_files() const override { return inner_->list_files(); }
  base::Result<std::unique_ptr<backup::ByteSource>> open_file(const base::Id32& hash) const override {
    return inner_->open_file(hash);
  }
  bool has_file(base::ByteView hash) const override { return inner_->has_file(hash); }
  // The wait has a limit: should open not be called, the file is restored after it and the test
  // fails on a comparison instead of hanging.
  base::Status restore_file(const backup::BackupFileEntry& entry, backup::ByteSource& source) const override {
    (void)gate_.wait_for(scaled(std::chrono::seconds(30)));
    return inner_->restore_file(entry, source);
  }
  // Call it once; a promise throws when its value is set a second time.
  void open() { opened_.set_value(); }

 private:
  std::shared_ptr<sorv_test::MemoryFileStore> inner_;
  std::promise<void> opened_;
  // Must stand after opened_, from which its initialiser takes the future. A shared one may be
  // waited on by several threads.
  std::shared_future<void> gate_ = opened_.get_future().share();
};

TEST_F(RestoreTest, TheAnswerComesBeforeTheFilesAndTheCompletionRunsOnceAfterThem) {
  // 64 MiB, that is 67,108,864 bytes, so the file does not pass as a small remainder read along
  // with the records before it.
  base::Bytes big(size_t{64} << 20);
  // The pattern repeats after 251 bytes, a prime, so blocks of a power-of-two size do not look
  // like their neighbours and a misplaced one would alter the contents.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i % 251);
  const std::string path =
      backup_file("b.sbk", Plain().meta({0, 0, 1, big.size()}).file_of(big).end({0, 0, 1, big.size()}).bytes);
  // Frees the plain bytes, which are no longer needed once the backup has been written.
  big = {};

  auto gated = std::make_shared<GatedFiles>(files_);
  std::mutex m;
  std::vector<std::string> order;
  bus_->add_listener([&](const std::string& name, const CborValue::Array&) {
    if (name != "backup.restore.files") return;
    std::lock_guard lk(m);
    order.push_back(name);
  });
  Page page;
  // The completion writes into the same list as the listener, so the list shows the order of the
  // two.
  register_methods(page.server, services_, bus_, kApp, gated, [&] {
    std::lock_guard lk(m);
    order.push_back("completion");
  });
  auto a = counted(page.call("backup.restore", A({T(path.c_str()), T(kZeroPhrase.c_str())})));
  // Noted before the gate opens but checked after it, so a failed check cannot leave the file
  // phase waiting.
  bool files_ended_first = false;
  {
    std::lock_guard lk(m);
    files_ended_first = !order.empty();
  }
  gated->open();
  EXPECT_FALSE(files_ended_first) << "answered while the file was still waiting";
  ASSERT_TRUE(a.ack) << a.message;
  EXPECT_EQ(a.ack->get("fileBytes")->as_integer()->arg, uint64_t{64} << 20);
  EXPECT_EQ(signals_through("backup.restore.files").back(), files_signal(1, 0, 0));
  // The completion runs after the signal waited for above, so it may still be on its way. The loop
  // ends with two entries or at the deadline.
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
  for (;;) {
    {
      std::lock_guard lk(m);
      if (order.size() >= 2 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::yield();
  }
  std::lock_guard lk(m);
  // One report and one completion, in this order; a missing, doubled or swapped entry makes the
  // lists differ.
  EXPECT_EQ(order, (std::vector<std::string>{"backup.restore.files", "completion"}));
}

}  // namespace
}  // namespace backup_endpoints
