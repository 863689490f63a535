// Lists that outlive a damaged row: a rendered row whose content is not
// JSON makes the engine fail every statement that reads the row's JSON, so
// one such row would make a whole list answer 500. A list runs its plain
// statement; only after that failure does it run the statement's form that
// leaves such rows out, and it says so in one line on standard error
// ("<method>: rows whose content is not JSON left out").
//
// Thread safety: as query_rows, for the holder of the connection's lock.
#pragma once

#include <string_view>
#include <vector>

#include "frame/method_frame.hpp"

namespace frame {

// A list's statement, and its form that leaves out rows whose content is
// not JSON (json_valid first among its conditions, so no such row's JSON is
// read).
struct ListSql {
  std::string_view sql;
  std::string_view skipping_unreadable;
};

// Whether the engine refused a statement over content that is not JSON.
bool is_unreadable_content(const sqlite::EngineError& error);
// The one line of a list that left such rows out.
void log_unreadable_rows_left_out(std::string_view method);

template <typename Row>
sqlite::EngineResult<std::vector<Row>> query_list_rows(sqlite::Connection& conn, std::string_view method,
                                                       ListSql sql, const std::vector<sqlite::SqlValue>& params,
                                                       RowReader<Row> next, Text text = Text::Fixed) {
  auto rows = query_rows<Row>(conn, sql.sql, params, next, text);
  if (rows.ok() || !is_unreadable_content(rows.error())) return rows;
  log_unreadable_rows_left_out(method);
  return query_rows<Row>(conn, sql.skipping_unreadable, params, next, Text::Built);
}

}  // namespace frame
