// The frame every general page method of the backend runs in.
//
// A registered closure does no work of its own: it copies the handles it
// holds (its body's captures), moves them with the argument value and the
// Reply into a handler task on base::Runtime::global(), and returns; the
// task is detached and answers exactly once. So the thread that delivers
// requests is never held by a task method, and any number of calls run at
// once. A body is a plain function of the arguments that returns its answer:
// the value to acknowledge, or an error whose code is the RPC code (400
// malformed, 404 not found, 500 failure, 503 core unreachable) and whose
// text is what the page sees.
//
// Reading `rendered.db`: a task takes the connection's FifoMutex on its own
// worker (a waiting worker lends its slot to a stand-in, so no worker is
// lost), prepares, runs and reads its statement there, and lets go before
// it converts the rows or answers. The lock is held for the statement alone.
//
// Thread safety: registration may happen from any thread; bodies run on the
// runtime's workers, many at once, and must share only thread-safe handles.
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
#include "sorv-core-services/services.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace frame {

using cbor::CborValue;

// What a handler answers: a value, or base::Error{text, code}.
using Answer = base::Result<CborValue>;

inline constexpr int64_t kMalformed = 400;
inline constexpr int64_t kNotFound = 404;
inline constexpr int64_t kFailed = 500;
inline constexpr int64_t kUnreachable = 503;

inline constexpr const char* kArgsMustBeArray = "args must be array";

inline base::Error failure(int64_t code, std::string text) { return base::Error(std::move(text), code); }

// Acknowledges the value or answers the error (code 500 when it has none).
void answer(sdk::Reply reply, Answer answer);

using TaskBody = std::function<Answer(CborValue args)>;
using NoArgsTaskBody = std::function<Answer()>;

// Starts `body` on the shared runtime with its own copy of the captured
// handles, `args` and `reply`, and forgets it. A body that throws answers
// 500 with `method`, ": " and the exception's text.
void spawn_handler(std::string method, TaskBody body, CborValue args, sdk::Reply reply);

// Registers `name` with a closure that starts `body` as a handler task.
void register_task(sdk::RpcServer& server, std::string name, TaskBody body);
// The same for a method whose arguments are ignored: they are dropped before
// the task starts.
void register_task_ignoring_args(sdk::RpcServer& server, std::string name, NoArgsTaskBody body);

// The argument array, or 400 "args must be array".
base::Result<const CborValue::Array*> args_array(const CborValue& args);

// The element `i` of `args` when it is a byte string; none for a missing
// element or another kind.
const base::Bytes* bytes_at(const CborValue::Array& args, size_t i);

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
