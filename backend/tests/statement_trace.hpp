// The statements a `rendered.db` connection runs while a trace is alive,
// and what the engine plans for one of them.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

#include "document-store/sqlite.hpp"
#include "sorv-core-services/services.hpp"

namespace backend::testing {

class StatementTrace {
 public:
  explicit StatementTrace(services::RenderedDb db) : db_(std::move(db)) {
    install(SQLITE_TRACE_STMT, &StatementTrace::record, this);
  }
  ~StatementTrace() { install(0, nullptr, nullptr); }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  // The text of each statement started, in order.
  std::vector<std::string> statements() const {
    std::lock_guard lk(lock_);
    return statements_;
  }
  // Those whose text names `word` as a whole name (not a longer one).
  std::vector<std::string> naming(const std::string& word) const {
    std::vector<std::string> out;
    for (const auto& s : statements())
      for (size_t at = s.find(word); at != std::string::npos; at = s.find(word, at + 1)) {
        const size_t end = at + word.size();
        const bool whole = (at == 0 || !is_name_char(s[at - 1])) && (end == s.size() || !is_name_char(s[end]));
        if (whole) {
          out.push_back(s);
          break;
        }
      }
    return out;
  }
  void clear() {
    std::lock_guard lk(lock_);
    statements_.clear();
  }

  // The detail lines of the engine's plan for `sql`, parameters unbound.
  std::vector<std::string> plan(const std::string& sql) const {
    std::vector<std::string> out;
    auto r = sqlite::run_locked<void>(db_, [&](sqlite3* h) -> sqlite::EngineResult<void> {
      sqlite3_stmt* st = nullptr;
      const std::string eqp = "EXPLAIN QUERY PLAN " + sql;
      if (sqlite3_prepare_v2(h, eqp.c_str(), -1, &st, nullptr) != SQLITE_OK) return sqlite::engine_error(h);
      while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
      sqlite3_finalize(st);
      return {};
    });
    EXPECT_TRUE(r.ok() && r.value().ok()) << sql;
    return out;
  }

 private:
  static bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

  void install(unsigned mask, int (*cb)(unsigned, void*, void*, void*), void* ctx) {
    auto r = sqlite::run_locked<void>(db_, [&](sqlite3* h) -> sqlite::EngineResult<void> {
      sqlite3_trace_v2(h, mask, cb, ctx);
      return {};
    });
    EXPECT_TRUE(r.ok());
  }

  static int record(unsigned, void* ctx, void* stmt, void*) {
    auto* self = static_cast<StatementTrace*>(ctx);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    std::lock_guard lk(self->lock_);
    self->statements_.emplace_back(sql ? sql : "");
    return 0;
  }

  services::RenderedDb db_;
  mutable std::mutex lock_;
  std::vector<std::string> statements_;
};

}  // namespace backend::testing
