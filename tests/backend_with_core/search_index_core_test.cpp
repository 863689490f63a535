// The full-text index of a booted backend against a running core: what the
// page writes through `document.add` and removes through `document.delete`
// is what `rendered.db` holds once the backend has stopped.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/boot.hpp"
#include "base/hex.hpp"
#include "page_server.hpp"
#include "sorv-keyslots/sealed.hpp"
#include "sorv-testing/admin_client.hpp"
#include "sorv-testing/core_process.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace backend {
namespace {

using namespace sorv_test;
using Rows = std::vector<std::vector<std::string>>;

// Every row of `sql`, each column as text.
Rows read_rows(const services::RenderedDb& db, const std::string& sql) {
  Rows out;
  // Two results are nested here: the outer one tells whether the locked run took place, the inner
  // one whether the statement could be prepared. Both are checked after the call.
  auto r = sqlite::run_locked<void>(db, [&](sqlite3* h) -> sqlite::EngineResult<void> {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return sqlite::engine_error(h);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i)
        row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return {};
  });
  // A failure is recorded without ending the test; when the statement could not be prepared the
  // caller gets no rows.
  EXPECT_TRUE(r.ok() && r.value().ok()) << sql;
  return out;
}

// Lower-case hex matches what base::to_hex gives in the expected rows, and sorting by doc_type
// puts "comment" before "discussion" whatever the order of insertion.
constexpr const char* kIndexRows = "SELECT lower(hex(hash)), doc_type, title, body FROM doc_fts ORDER BY doc_type";

TEST(SearchIndexCoreTest, PageWritesReachTheIndexAndStayAfterTheStop) {
  ::setenv("SORV_KEYSTORE", "off", 1);
  sorv_test::CoreProcess core(true);
  sorv_test::TempDir dir;
  // The login comes before the boot so that this app holds the admin right, which the grant below
  // relies on.
  auto admin = sorv_test::AdminClient::login(core.socket_path());
  ASSERT_TRUE(admin.ok()) << admin.error().display() << "\n" << core.output();
  services::CoreAccess core_access{services::CoreAccess::Socket{core.socket_path(), {"quorin"}, false}};
  auto booted = boot_backend(dir.path() / "state", core_access, "Quorin");
  ASSERT_TRUE(booted.ok()) << booted.error().text << "\n" << core.output();
  auto owner = std::make_shared<BackendOwner>(std::move(booted).value());
  // `h` refers into the owner and must not be used once the owner is reset.
  const BackendHandles& h = owner->handles();
  // The key is derived while the backend still runs, because its secrets are out of reach after
  // the stop and the file is opened again with this key.
  const base::SecretBytes<32> key = keyslots::at_rest_key(h.services->secrets->master_key(), "rendered");

  auto created = admin.value()->create_identity("Ann");
  ASSERT_TRUE(created.ok()) << created.error().display();
  const base::Bytes uid = created.value().uid;
  {
    sdk::AppSlot& link = *h.services->app;
    std::lock_guard lk(link.lock);
    ASSERT_TRUE(admin.value()->grant(link.app->app_id(), uid).ok());
  }

  // Declared outside the block because the expected rows after the stop still need the
  // discussion's hash.
  base::Bytes discussion, comment;
  {
    // The page server lives only in this block, so it is gone before the backend it talks to is
    // stopped.
    testing::PageServer page(h.bridge->server());
    auto added = page.call(
        "document.add",
        A({B(uid), T("discussion"),
           M({{"uid", B(uid)}, {"name", T("Weekend plans")}, {"description", T("Where to go")},
              {"write", M({{"*", T("uid")}, {"$child", M({{"comment", M({{"$create", T("any")}, {"$delete", T("uid")}, {"*", T("uid")}})}})}})},
              {"share", M({{"self", Bool(true)}})}})}));
    ASSERT_TRUE(added.ok() && added.value->as_bytes()) << added.describe();
    discussion = *added.value->as_bytes();
    // The comment names the discussion as its parent and takes its sharing from there, so the
    // discussion has to be added first and its hash kept.
    auto said = page.call("document.add", A({B(uid), T("comment"),
                                             M({{"uid", B(uid)}, {"parent", B(discussion)}, {"comment", T("The lake")},
                                                {"share", M({{"ref", T("parent")}})}})}));
    ASSERT_TRUE(said.ok() && said.value->as_bytes()) << said.describe();
    comment = *said.value->as_bytes();
    // A discussion's name becomes the title and its description the body; a comment has only its
    // text, so its title is empty.
    EXPECT_EQ(read_rows(h.rendered, kIndexRows),
              (Rows{{base::to_hex(comment), "comment", "", "The lake"},
                    {base::to_hex(discussion), "discussion", "Weekend plans", "Where to go"}}));

    // Only the comment is deleted; the effect on the index is checked in the reopened file below.
    auto gone = page.call("document.delete", A({B(uid), B(comment)}));
    ASSERT_TRUE(gone.ok()) << gone.describe();
  }
  // The path is copied out now, since `h` is no longer valid after the reset on the next line.
  const std::filesystem::path rendered = h.state_dir / "rendered.db";
  owner.reset();

  // The stopped backend's file, opened anew.
  auto db = services::open_db_blocking(rendered, key);
  ASSERT_TRUE(db.ok()) << db.error().text;
  // The remaining row shows that the added discussion was kept on disk, and the absent one that
  // the deletion reached the file too.
  EXPECT_EQ(read_rows(db.value(), kIndexRows),
            (Rows{{base::to_hex(discussion), "discussion", "Weekend plans", "Where to go"}}));
}

}  // namespace
}  // namespace backend
