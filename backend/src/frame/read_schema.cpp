/*
 * Creates the rendered tables and their indexes, each function working through its whole list in
 * one locked job. Statement failures are logged inside the loop, so the prefix given to with_lock
 * appears only when the job itself could not be run. The tables must exist before the indexes over
 * them are created.
 */
#include "frame/read_schema.hpp"

#include <string>

#include "document-store/render_sqlite.hpp"
#include "document-store/sqlite.hpp"
#include "frame/rendered_sql.hpp"

namespace frame {

void ensure_rendered_tables(const services::RenderedDb& db, std::span<const std::string_view> types) {
  rendered_sql::with_lock(db, "ensure_rendered_tables: ", [types](sqlite3* h) {
    for (std::string_view type : types) {
      const std::string table = render_sqlite::table_name(type);
      if (auto r = render_sqlite::create_type_table(h, table); !r.ok())
        rendered_sql::log_line("ensure_rendered_tables(" + table + "): ", r.error().message);
    }
  });
}

void ensure_indexes(const services::RenderedDb& db, std::span<const RenderedIndex> indexes) {
  rendered_sql::with_lock(db, "ensure_indexes: ", [indexes](sqlite3* h) {
    for (const auto& index : indexes)
      if (auto r = sqlite::exec_batch(h, index.sql); !r.ok()) rendered_sql::log_line(index.on_failure, r.error().message);
  });
}

}  // namespace frame
