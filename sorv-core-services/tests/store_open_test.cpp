// Opening the document database and the read database with their keys.
#include <gtest/gtest.h>

#include "sorv-core-services/services.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace services {
namespace {

// A key of 32 equal bytes, so different fills give different keys: key_of(1) and key_of(2) differ
// in every byte.
base::SecretBytes<32> key_of(uint8_t fill) {
  base::Bytes raw(32, fill);
  return base::SecretBytes<32>(raw.data());
}

// Asks the open connection itself, under the database's mutex. If the query fails the result is an
// empty string, which then fails the comparison with "wal".
std::string journal_mode(const RenderedDb& db) {
  auto guard = db->mutex().lock();
  sqlite3_stmt* stmt = nullptr;
  std::string mode;
  if (sqlite3_prepare_v2(db->handle(), "PRAGMA journal_mode", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  // The column text belongs to the statement, so it is copied into `mode` before this call.
  // Finalizing a null statement, as after a failed prepare, does nothing.
  sqlite3_finalize(stmt);
  return mode;
}

TEST(OpenDbBlockingTest, OpensInWalModeAndRefusesAnotherKey) {
  sorv_test::TempDir dir;
  const auto path = dir / "rendered.db";
  auto first = open_db_blocking(path, key_of(1));
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(journal_mode(first.value()), "wal");
  // Gives up the first handle, so the next open has to work from the file and the key.
  first.value().reset();

  // Opening with the right key first shows that the file is sound, so the refusal below is due to
  // the key alone.
  auto again = open_db_blocking(path, key_of(1));
  ASSERT_TRUE(again.ok()) << again.error().text;
  auto other = open_db_blocking(path, key_of(2));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text, std::string("open rendered db: ") + sqlite::kNotReadableMessage);
}

TEST(OpenStoreDbTest, OpensTheStoreOrSaysWhichStepFailed) {
  struct Case {
    const char* name;
    // Sets up the folder's contents and returns the state path, which need not exist yet: "a/b" is
    // left for open_store_db to create.
    std::function<std::filesystem::path(sorv_test::TempDir&)> prepare;  // the state folder
    std::string error;  // empty: opened
  } cases[] = {
      {"new folder with parents", [](auto& d) { return d / "a" / "b"; }, ""},
      {"folder beneath a file",
       [](auto& d) {
         d.write("file", base::Bytes{1});
         return d / "file" / "state";
       },
       "create state dir: Not a directory"},
      {"ds.db written with another key",
       [](auto& d) {
         d.write("ds.db", base::Bytes(4096, 0x33));
         return d.path();
       },
       std::string("open ds: ") + sqlite::kNotReadableMessage},
      {"ds.db is a folder",
       [](auto& d) {
         std::filesystem::create_directories(d / "ds.db");
         return d.path();
       },
       "open: unable to open database file"},
  };
  for (const auto& c : cases) {
    sorv_test::TempDir dir;
    const auto state = c.prepare(dir);
    // The app slot is empty, so the store opens with no core behind it.
    auto opened = open_store_db(state, key_of(7), {}, std::make_shared<sdk::AppSlot>());
    if (c.error.empty()) {
      ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().text;
      const Services& s = *opened.value();
      EXPECT_EQ(s.state_dir, state) << c.name;
      EXPECT_TRUE(s.store && s.persistence && s.login) << c.name;
      // No vault was passed in, only the key, so there are no secrets to hold.
      EXPECT_FALSE(s.secrets) << c.name;
      EXPECT_EQ(s.login->get(), LoginState::normal()) << c.name;
      EXPECT_TRUE(std::filesystem::exists(state / "ds.db")) << c.name;
      // Without a core the signer cannot sign; the store says why.
      EXPECT_FALSE(s.call_core("host.get", cbor::CborValue::array()).ok()) << c.name;
    } else {
      ASSERT_FALSE(opened.ok()) << c.name;
      // The prefix tells the steps apart: "create state dir" for the folder, "open" for the
      // database file, "open ds" for reading it with the key.
      EXPECT_EQ(opened.error().text, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace services
