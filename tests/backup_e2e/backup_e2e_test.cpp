// Alice's `quorin` on one real core, driven through its page: she sets up
// her recovery words, confirms three of them, adds a file and exports a
// backup, watching its progress.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sorv-testing/core_process.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sync_world.hpp"

namespace sync_e2e {
namespace {

namespace fs = std::filesystem;
using sdk::testing::AdminClient;
using sdk::testing::CoreProcess;

CborValue text(const std::string& s) { return CborValue::text(s); }

// One page call that must succeed.
CborValue call(User& user, const std::string& op, CborValue args) {
  auto answer = user.page->call(op, std::move(args));
  EXPECT_TRUE(answer.ok()) << op << ": " << answer.error().display();
  return answer.ok() ? std::move(answer).value() : CborValue::null();
}

// The progress signal of the export's phase, or an empty text.
std::string export_phase(const CborValue& signal) {
  const auto* items = signal.as_array();
  if (!items || items->size() < 2 || !(*items)[0].as_text() || *(*items)[0].as_text() != "backup.progress") return "";
  const CborValue* op = (*items)[1].get("op");
  const CborValue* phase = (*items)[1].get("phase");
  if (!op || !op->as_text() || *op->as_text() != "export" || !phase || !phase->as_text()) return "";
  return *phase->as_text();
}

TEST(BackupE2e, AliceSetsUpHerWordsAndExportsABackup) {
  CoreProcess core;
  auto a = AdminClient::login(core.socket_path());
  ASSERT_TRUE(a.ok()) << a.error().display() << core.output();
  auto admin = std::move(a).value();
  User alice{"Alice", {}, {}, {}};
  auto id = admin->create_identity(alice.name);
  ASSERT_TRUE(id.ok()) << id.error().display();
  alice.uid = id->uid;
  ASSERT_NO_FATAL_FAILURE(register_app(*admin, alice, core.socket_path()));
  ASSERT_NO_FATAL_FAILURE(start_app(alice));

  const CborValue shown = call(alice, "backup.setup", CborValue::array());
  const CborValue* words = shown.get("words");
  ASSERT_TRUE(words && words->as_array() && words->as_array()->size() == 12) << shown.debug();
  CborValue::Array pairs;
  for (uint64_t position : {2, 6, 9})
    pairs.push_back(CborValue::array({CborValue::uinteger(position), (*words->as_array())[position]}));
  EXPECT_EQ(call(alice, "backup.confirm", CborValue::array({CborValue::array(pairs)})).debug(),
            CborValue::map({{text("ready"), CborValue::boolean(true)}}).debug());

  base::testing::TempDir out;
  const fs::path picked = out.path() / "photo.bin";
  {
    std::ofstream f(picked, std::ios::binary);
    f << std::string(150000, 'p');
  }
  call(alice, "file.ingest", CborValue::array({text(picked.string())}));

  const fs::path target = out.path() / "alice.sbk";
  const CborValue answer = call(alice, "backup.export", CborValue::array({text(target.string())}));
  const CborValue* ds = answer.get("ds");
  EXPECT_TRUE(ds && ds->as_u64()) << answer.debug();
  EXPECT_EQ(answer.get("files")->as_u64(), std::optional<uint64_t>(1));
  EXPECT_EQ(answer.get("fileBytes")->as_u64(), std::optional<uint64_t>(150000));
  EXPECT_EQ(answer.get("leftOut")->debug(), CborValue::array().debug());

  // Its progress: the documents, then the files, the last report of each
  // phase coming before the answer.
  std::vector<std::string> phases;
  EXPECT_TRUE(alice.page->wait_signal([](const CborValue& s) { return export_phase(s) == "files"; }));
  for (const auto& s : alice.page->signals())
    if (auto p = export_phase(s); !p.empty() && (phases.empty() || phases.back() != p)) phases.push_back(p);
  EXPECT_EQ(phases, (std::vector<std::string>{"documents", "files"}));

  std::ifstream in(target, std::ios::binary);
  char head[6] = {};
  in.read(head, 6);
  EXPECT_EQ(std::string(head, 4), "SBK1");
  EXPECT_EQ(head[4], 1);
  EXPECT_EQ(head[5], 16);
  EXPECT_FALSE(fs::exists(out.path() / "alice.sbk.partial"));

  stop_app(alice);
}

}  // namespace
}  // namespace sync_e2e
