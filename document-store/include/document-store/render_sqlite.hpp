// The rendered tables of `rendered.db` and the handler that applies the
// store's render rows to them.
//
// Type tables (one per registered document type) hold each document's
// current row; temporal tables (declared by registered types) keep the
// history of list-valued fields. A table's SQL name is table_name() of the
// type or table name, always written as a quoted identifier; it is the only
// text of outside origin placed into a statement, every value is bound.
//
// A name that is empty is refused. Rows for a type the application has not
// registered (or a temporal table no registered type declares) get no table:
// they are skipped without touching the database, so a document of a type
// this application does not know cannot make tables of its own choosing.
//
// Each row is one statement on the caller's thread under the connection's
// lock; no transaction spans a batch, so the rows before a failing one stay
// applied and the rows after it are not attempted.
//
// Thread safety: a SqliteRenderer may be used from any thread at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "document-store/records.hpp"
#include "base/result.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"

namespace render_sqlite {

// One output character per input character (Unicode scalar value): ASCII
// letters and digits stay, everything else becomes "_".
std::string table_name(std::string_view name);
// The SQL name as a quoted identifier.
std::string quoted_name(std::string_view sql_name);

// Which names may have tables: registered document types, and the temporal
// tables the registered types declare. Missing functions register nothing.
struct RegisteredTables {
  std::function<bool(std::string_view type_name)> is_type;
  std::function<bool(std::string_view table)> is_temporal_table;

  // Reads the store's types registry on every call.
  static RegisteredTables of_store(const store::Store& store);
};

// The type-table DDL on a connection the caller holds; the engine's error
// unchanged, or "empty table name" for an empty name. Does not record the
// table anywhere.
sqlite::EngineResult<void> create_type_table(sqlite3* db, const std::string& table);

class SqliteRenderer {
 public:
  SqliteRenderer(sqlite::SharedConnection db, RegisteredTables registered);

  // Applies the rows in order; the first failure text ends the batch.
  base::Status render(std::span<const store::RenderRow> rows);

  // Make sure a table (an SQL name from table_name) exists, running its DDL
  // only while the name is not yet known to this renderer.
  base::Status ensure_type_table(const std::string& table);
  base::Status ensure_temporal_table(const std::string& table);

 private:
  base::Status ensure(const std::string& table, bool temporal);
  base::Status run(const char* what, const std::string& sql, std::vector<sqlite::SqlValue> params);

  sqlite::SharedConnection db_;
  RegisteredTables registered_;
  struct Known {
    std::mutex mu;
    std::set<std::string> names;
  };
  std::shared_ptr<Known> known_ = std::make_shared<Known>();
};

}  // namespace render_sqlite
