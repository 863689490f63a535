// The page's backup methods over a real vault and store and an in-memory
// file store: the words' life from setup to confirmation, typed words, the
// export's answers and its temporary file, and what an export that fails
// midway leaves behind.
#include "sorv-app-base/backup_endpoints.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "document-store/sqlite.hpp"
#include "page_calls.hpp"
#include "sorv-testing/backup_read_back.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/login_fixtures.hpp"
#include "sorv-testing/memory_file_store.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/test_env.hpp"

namespace backup_endpoints {
namespace {

namespace fs = std::filesystem;
using namespace sdk::testing;
using page_test::Page;
using testcbor::Bool;

constexpr const char* kApp = "Quorin";
const std::string kZeroPhrase = "aban aban aban aban aban aban aban aban aban aban aban abou";

CborValue pair(uint64_t position, const char* word) { return A({U(position), T(word)}); }

class BackupEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = std::make_shared<services::Services>();
    auto key = base::Bytes(32, 0x5e);
    auto opened = sqlite::SqlitePersistence::open_encrypted(dir_ / "ds.db", base::SecretBytes<32>(key.data()));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    services_->persistence = opened.value();
    services_->store = std::make_shared<store::Store>(services_->persistence);
    services_->secrets = test_vault(dir_ / "vault", kApp);
    bus_->add_listener([this](const std::string& name, const CborValue::Array& args) {
      std::lock_guard lk(m_);
      // name, then the operation, the phase and how many are done.
      std::string seen = name;
      if (!args.empty())
        for (const char* key : {"op", "phase"})
          if (const CborValue* v = args[0].get(key); v && v->as_text()) seen += " " + *v->as_text();
      if (!args.empty())
        if (const CborValue* done = args[0].get("done"); done && done->as_integer())
          seen += " " + std::to_string(done->as_integer()->arg);
      signals_.push_back(seen);
    });
    register_methods(page_.server, services_, bus_, kApp, files_);
  }

  Page::Answer call(const std::string& op, std::optional<CborValue> args = std::nullopt) {
    return page_.call(op, std::move(args));
  }
  static std::string wire_of(const Page::Answer& a) { return a.ack ? wire(*a.ack) : "error"; }
  fs::path key_file() const { return dir_ / "vault" / "backup-key.sealed"; }
  void set_up_words() { ASSERT_EQ(wire_of(call("backup.words", A({T(kZeroPhrase)}))), wire(M({{"ready", Bool(true)}}))); }
  std::vector<std::string> signals() {
    std::lock_guard lk(m_);
    return signals_;
  }
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  base::testing::TempDir dir_, out_;
  services::SharedServices services_;
  std::shared_ptr<app_base::SignalBus> bus_ = std::make_shared<app_base::SignalBus>();
  std::shared_ptr<MemoryFileStore> files_ = std::make_shared<MemoryFileStore>();
  Page page_;
  std::mutex m_;
  std::vector<std::string> signals_;
};

TEST_F(BackupEndpointsTest, WithoutAVaultEveryWordMethodAndTheExportFail) {
  Page page;
  auto bare = std::make_shared<services::Services>();
  register_methods(page.server, bare, bus_, kApp, files_);
  for (const char* op : {"backup.status", "backup.setup", "backup.confirm", "backup.words", "backup.export"}) {
    auto a = page.call(op, A({T("x")}));
    EXPECT_EQ(a.code, 500) << op;
    EXPECT_EQ(a.message, "app has no vault") << op;
  }
}

TEST_F(BackupEndpointsTest, WordsAreShownThenConfirmedByThreeOfThem) {
  const std::string fresh = wire(M({{"recovery", Bool(false)}, {"ready", Bool(false)}}));
  EXPECT_EQ(wire_of(call("backup.status")), fresh);
  EXPECT_EQ(call("backup.confirm", A({A()})).code, 409);

  auto shown = call("backup.setup");
  ASSERT_TRUE(shown.ack);
  const CborValue* words = shown.ack->get("words");
  ASSERT_TRUE(words && words->as_array());
  ASSERT_EQ(words->as_array()->size(), 12u);
  EXPECT_EQ(wire_of(call("backup.setup")), wire_of(shown)) << "the same words until confirmed";
  auto word = [&](size_t i) { return *(*words->as_array())[i].as_text(); };

  struct Case {
    const char* name;
    CborValue args;
    int64_t code;
    std::string message;
  };
  const std::string shape = "expected [[[position, word], …]]";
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
  EXPECT_EQ(wire_of(call("backup.status")), fresh);

  // A third element of a pair is passed over.
  auto done = call("backup.confirm", A({A({A({U(3), T(word(3).c_str()), T("extra")}), pair(7, word(7).c_str()),
                                            pair(11, word(11).c_str())})}));
  EXPECT_EQ(wire_of(done), wire(M({{"ready", Bool(true)}}))) << done.message;
  EXPECT_EQ(wire_of(call("backup.status")), wire(M({{"recovery", Bool(true)}, {"ready", Bool(true)}})));
  EXPECT_EQ(wire_of(call("backup.setup")), wire(M({{"ready", Bool(true)}})));
  EXPECT_EQ(call("backup.confirm", A({A()})).message, "no new words to confirm (backup.setup first)");

  // Without the key file the words are needed again.
  fs::remove(key_file());
  EXPECT_EQ(wire_of(call("backup.setup")), wire(M({{"needWords", Bool(true)}})));
}

TEST_F(BackupEndpointsTest, NewWordsAfterARestart) {
  auto first = call("backup.setup");
  Page restarted;
  register_methods(restarted.server, services_, bus_, kApp, files_);
  auto second = restarted.call("backup.setup", std::nullopt);
  ASSERT_TRUE(first.ack && second.ack);
  EXPECT_NE(wire(*first.ack), wire(*second.ack));
}

TEST_F(BackupEndpointsTest, TypedWordsSetUpTheKeyOnlyWhenTheyFitTheVault) {
  const std::string shape = "expected [12-word phrase]";
  std::string twelve_abandon;
  for (int i = 0; i < 12; ++i) twelve_abandon += "abandon ";
  struct Case {
    const char* name;
    std::optional<CborValue> args;
    std::string message;
  };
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
  auto other = call("backup.words", A({T("zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong")}));
  EXPECT_EQ(other.code, 400);
  EXPECT_EQ(other.message, "these words do not open this app's vault");
  EXPECT_EQ(dir_.read("vault/backup-key.sealed"), before);
}

TEST_F(BackupEndpointsTest, ExportRefusalsLeaveNothingBehind) {
  EXPECT_EQ(call("backup.export", A({T((out_ / "b.sbk").c_str())})).message,
            "backups are not set up yet (backup.setup)");
  EXPECT_EQ(call("backup.export", A({T((out_ / "b.sbk").c_str())})).code, 409);
  set_up_words();
  for (auto args : {A(), A({U(1)})}) {
    auto a = call("backup.export", args);
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.message, "expected [path]");
  }
  const fs::path missing = out_ / "missing" / "b.sbk";
  auto a = call("backup.export", A({T(missing.c_str())}));
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.message, "create " + (out_ / "missing" / "b.sbk.partial").string() + ": No such file or directory");

  // A target without extension is written as "backup..partial": a folder
  // of that name stops the export where it creates it.
  fs::create_directory(out_ / "backup..partial");
  a = call("backup.export", A({T((out_ / "backup").c_str())}));
  EXPECT_EQ(a.message, "create " + (out_ / "backup..partial").string() + ": Is a directory");
  fs::remove(out_ / "backup..partial");

  auto damaged = dir_.read("vault/backup-key.sealed");
  damaged[30] ^= 0x80;
  dir_.write("vault/backup-key.sealed", damaged);
  a = call("backup.export", A({T((out_ / "b.sbk").c_str())}));
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.message, "open backup key: wrong secret (or tampered slot)");
  EXPECT_TRUE(folder().empty()) << ::testing::PrintToString(folder());
}

TEST_F(BackupEndpointsTest, AnExportReplacesTheTargetAndReportsItsProgress) {
  set_up_words();
  files_->add("a.txt", base::Bytes(100000, 0x61));
  files_->add("b.txt", base::Bytes(10, 0x62));
  out_.write("b.sbk", base::Bytes{1, 2, 3});

  auto a = call("backup.export", A({T((out_ / "b.sbk").c_str())}));
  EXPECT_EQ(wire_of(a), wire(M({{"ds", U(0)}, {"files", U(2)}, {"fileBytes", U(100010)}, {"leftOut", A()}})))
      << a.message;
  EXPECT_EQ(folder(), std::vector<std::string>{"b.sbk"});

  auto reader = backup::Reader::open(std::make_unique<backup::MemorySource>(out_.read("b.sbk")),
                                     backup::load_backup_key(*services_->secrets).value());
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  const auto back = backup_test::read_all(*reader);
  EXPECT_EQ(back.error, "");
  EXPECT_EQ(back.contents, (std::vector<base::Bytes>{base::Bytes(100000, 0x61), base::Bytes(10, 0x62)}));

  const auto seen = signals();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "backup.progress export documents 0");
  EXPECT_EQ(seen.back(), "backup.progress export files 2");
}

TEST_F(BackupEndpointsTest, AFailedExportKeepsTheEarlierBackupAndNoTemporary) {
  set_up_words();
  const auto big = files_->add("big.bin", base::Bytes(300000, 0x42));
  const base::Bytes earlier{'o', 'l', 'd'};
  out_.write("b.sbk", earlier);
  struct Case {
    const char* name;
    std::function<void(base::testing::TestEnv&)> fault;
    std::string message;
  };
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
    base::testing::TestEnv env;
    c.fault(env);
    base::testing::UseEnv use(env);
    auto a = call("backup.export", A({T((out_ / "b.sbk").c_str())}));
    EXPECT_EQ(a.code, 500);
    EXPECT_EQ(a.message, c.message);
    EXPECT_EQ(out_.read("b.sbk"), earlier);
    EXPECT_EQ(folder(), std::vector<std::string>{"b.sbk"});
  }
}

}  // namespace
}  // namespace backup_endpoints
