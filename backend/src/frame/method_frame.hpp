// What the backend's page methods share beside the page-method frame of
// the app base: the answer type under the backend's name, and the reading
// of `rendered.db`. Errors are the app base's (rpc::error with its codes).
//
// Reading `rendered.db`: a method takes the connection's FifoMutex on its
// own worker (a waiting worker lends its slot to a stand-in, so no worker is
// lost), prepares, runs and reads its statement there, and lets go before
// it converts the rows or answers. The lock is held for the statement alone.
//
// Thread safety: pure functions; read_rendered serialises on the
// connection's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/cbor.hpp"
#include "base/result.hpp"
#include "document-store/sqlite.hpp"
#include "sorv-app-base/page_method.hpp"
#include "sorv-core-services/services.hpp"

namespace frame {

using cbor::CborValue;

// What a handler answers: a value, or base::Error{text, code}.
using Answer = page::Answer;

using page::kArgsMustBeArray;

// 500: `method`, ": " and the engine's text.
base::Error db_failure(std::string_view method, const sqlite::EngineError& error);

// Runs `read(connection)` holding the rendered.db lock on the calling
// thread, and lets go as soon as it returns.
template <typename F>
auto read_rendered(const services::RenderedDb& db, F&& read) -> std::invoke_result_t<F, sqlite::Connection&> {
  auto guard = db->mutex().lock();
  return std::forward<F>(read)(*db);
}

// Reads the next row of a statement, or none at its end.
template <typename Row>
using RowReader = sqlite::EngineResult<std::optional<Row>> (*)(sqlite::Statement& statement);

// How a statement text is prepared: a fixed text is kept by the connection
// from call to call; a text built per call (bounds written into it) is
// prepared for one use, so it never crowds the fixed ones out.
enum class Text { Fixed, Built };

// Prepares `sql`, binds `params` and reads every row with `next`; the first
// engine failure ends the read.
template <typename Row>
sqlite::EngineResult<std::vector<Row>> query_rows(sqlite::Connection& conn, std::string_view sql,
                                                  const std::vector<sqlite::SqlValue>& params, RowReader<Row> next,
                                                  Text text = Text::Fixed,
                                                  size_t max_rows = std::numeric_limits<size_t>::max()) {
  auto prepared = text == Text::Fixed ? sqlite::Statement::kept(conn, sql)
                                      : sqlite::Statement::prepare(conn.handle(), sql);
  if (!prepared.ok()) return std::move(prepared).error();
  sqlite::Statement& st = prepared.value();
  if (auto bound = st.bind_all(params); !bound.ok()) return std::move(bound).error();
  std::vector<Row> rows;
  while (rows.size() < max_rows) {
    auto row = next(st);
    if (!row.ok()) return std::move(row).error();
    if (!row.value()) break;
    rows.push_back(std::move(*row.value()));
  }
  return rows;
}

}  // namespace frame
