// A keyed `rendered.db` in a fresh folder, with the few reads the backend's
// tests make of it: the names of its objects, a table's columns, and the
// rows of a query as texts.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "document-store/sqlite.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace backend::testing {

class RenderedDb {
 public:
  RenderedDb() {
    auto opened = services::open_db_blocking(dir_.path() / "rendered.db",
                                             base::SecretBytes<32>(base::Bytes(32, 0x3c).data()));
    EXPECT_TRUE(opened.ok()) << opened.error().text;
    if (opened.ok()) db_ = std::move(opened).value();
  }

  const services::RenderedDb& db() const { return db_; }
  const sorv_test::TempDir& dir() const { return dir_; }

  // Runs statements; a failure fails the test.
  void exec(const std::string& sql) const {
    auto r = sqlite::run_locked<void>(db_, [&](sqlite3* h) { return sqlite::exec_batch(h, sql.c_str()); });
    ASSERT_TRUE(r.ok() && r.value().ok()) << sql << ": " << (r.ok() ? r.value().error().message : r.error().text);
  }

  // Every row of `sql`, each column as text ("NULL" for null, hex for blobs).
  std::vector<std::vector<std::string>> rows(const std::string& sql) const {
    std::vector<std::vector<std::string>> out;
    auto r = sqlite::run_locked<void>(db_, [&](sqlite3* h) -> sqlite::EngineResult<void> {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return sqlite::engine_error(h);
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) row.push_back(column_text(st, i));
        out.push_back(std::move(row));
      }
      sqlite3_finalize(st);
      return {};
    });
    EXPECT_TRUE(r.ok() && r.value().ok()) << sql;
    return out;
  }

  // The names of the objects of one kind ("table", "index") in the schema.
  std::set<std::string> names(const std::string& kind) const {
    std::set<std::string> out;
    for (auto& row : rows("SELECT name FROM sqlite_master WHERE type = '" + kind + "'")) out.insert(row[0]);
    return out;
  }

  // The column names of a table, in order.
  std::vector<std::string> columns(const std::string& table) const {
    std::vector<std::string> out;
    for (auto& row : rows("SELECT name FROM pragma_table_info('" + table + "')")) out.push_back(row[0]);
    return out;
  }

  // The whole schema, object by object, with its SQL.
  std::vector<std::vector<std::string>> schema() const {
    return rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  }

 private:
  static std::string column_text(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_NULL:
        return "NULL";
      case SQLITE_BLOB: {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
        return base::to_hex(base::ByteView(p, static_cast<size_t>(sqlite3_column_bytes(st, i))));
      }
      default:
        return reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    }
  }

  sorv_test::TempDir dir_;
  services::RenderedDb db_;
};

}  // namespace backend::testing
