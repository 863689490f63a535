// Running statements on a connection its caller holds locked: the engine's
// errors, the shorthands that pass them up, and the runs of a connection's
// kept statements that the persistence's jobs are made of. Private to the
// document store's database files.
//
// Thread safety: every function here is called by the holder of the
// connection's lock only (a job of run_locked or of a transaction).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "document-store/sqlite.hpp"

namespace sqlite {

inline EngineError make_error(int code, std::string message) { return EngineError{code, std::move(message)}; }

using Stmt = Statement;

// Shorthands for propagating engine errors inside jobs.
#define ETRY(decl, expr)                                              \
  auto QUORIN_CONCAT(etry_, __LINE__) = (expr);                       \
  if (!QUORIN_CONCAT(etry_, __LINE__).ok())                           \
    return std::move(QUORIN_CONCAT(etry_, __LINE__)).error();         \
  decl = std::move(QUORIN_CONCAT(etry_, __LINE__)).value()
#define ETRY_VOID(expr)                                  \
  do {                                                   \
    auto etry_v_ = (expr);                               \
    if (!etry_v_.ok()) return std::move(etry_v_).error(); \
  } while (0)

// execute() with the connection's kept statement of `sql`.
inline EngineResult<void> execute_kept(Connection& conn, std::string_view sql, const std::vector<SqlValue>& params) {
  ETRY(Stmt st, Stmt::kept(conn, sql));
  ETRY_VOID(st.bind_all(params));
  return st.run();
}

// Every row of a query, read with `read`; the first failure ends the call.
template <typename Row, typename Read>
EngineResult<std::vector<Row>> read_all(Connection& conn, std::string_view sql, const std::vector<SqlValue>& params,
                                        Read read) {
  ETRY(Stmt st, Stmt::kept(conn, sql));
  ETRY_VOID(st.bind_all(params));
  std::vector<Row> rows;
  for (;;) {
    ETRY(bool more, st.step());
    if (!more) break;
    ETRY(Row row, read(st));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The first row of a query, if any.
template <typename Row, typename Read>
EngineResult<std::optional<Row>> read_first(Connection& conn, std::string_view sql,
                                            const std::vector<SqlValue>& params, Read read) {
  ETRY(Stmt st, Stmt::kept(conn, sql));
  ETRY_VOID(st.bind_all(params));
  ETRY(bool more, st.step());
  if (!more) return std::optional<Row>();
  ETRY(Row row, read(st));
  return std::optional<Row>(std::move(row));
}

}  // namespace sqlite
