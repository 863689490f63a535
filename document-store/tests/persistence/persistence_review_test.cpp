// Statements as the persistence actually runs them: the query plans of the
// type and parent look-ups, and a plain export of every table compared with
// the encrypted original.
#include <gtest/gtest.h>

#include <mutex>

#include "sql_test_support.hpp"

namespace {

using namespace persistence_test;
using cbor::CborValue;
using store::Filter;
using store::FilterPredicate;

// The statements one connection runs, with their bound values inline.
struct StatementCapture {
  // Held by trace while it appends to statements.
  std::mutex mu;
  std::vector<std::string> statements;
  // Has the signature sqlite3_trace_v2 asks for; `self` is the context pointer given at
  // registration, and for SQLITE_TRACE_STMT the third argument is the prepared statement.
  // sqlite3_expanded_sql can return null, for example when memory runs out; an empty string is
  // then stored so that the number of statements stays right. Its result belongs to the caller and
  // goes back through sqlite3_free.
  static int trace(unsigned, void* self, void* stmt, void*) {
    auto* capture = static_cast<StatementCapture*>(self);
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    std::lock_guard lock(capture->mu);
    capture->statements.emplace_back(sql != nullptr ? sql : "");
    sqlite3_free(sql);
    return 0;
  }
};

// Fills the store with twenty documents under one parent and offers two steps to its tests:
// statement_of catches the SQL that the persistence really runs, and plan_details asks SQLite how
// it would run that text.
class DsPlans : public DsFixture {
 protected:
  void SetUp() override {
    DsFixture::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so db_ may still be null here.
    if (HasFatalFailure()) return;
    const CborValue parent = CborValue::bytes(base::Bytes(32, 0xaa));
    // Even numbers become notes and odd ones cards, which gives ten of each: 2, 4 … 20 and 1, 3 …
    // 19.
    for (uint8_t i = 1; i <= 20; ++i) {
      const char* type = i % 2 == 0 ? "note" : "card";
      ASSERT_TRUE(db_->put_document(id_of(i), {doc_of({{"_type", CborValue::text(type)}, {"parent", parent}}), {},
                                                std::nullopt})
                      .ok());
    }
  }

  // Runs `op` with statement tracing on and returns the one statement it ran.
  template <typename Op>
  std::string statement_of(Op op) {
    StatementCapture capture;
    sqlite3* handle = db_->connection()->handle();
    {
      // The lock covers just the change of the hook and is released before op() runs, so that op()
      // can use the same connection.
      auto guard = db_->connection()->mutex().lock();
      sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &StatementCapture::trace, &capture);
    }
    op();
    {
      auto guard = db_->connection()->mutex().lock();
      // A zero mask and a null callback remove the hook. This has to happen before `capture` goes
      // out of scope, or the connection would keep a pointer to a dead object.
      sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    }
    // EXPECT is used because ASSERT needs a function that returns void. With no statement caught,
    // an empty string comes back instead of a call to front() on an empty vector.
    EXPECT_EQ(capture.statements.size(), 1u);
    return capture.statements.empty() ? std::string() : capture.statements.front();
  }

  std::string plan_details(const std::string& statement) {
    sqlite3_stmt* st = nullptr;
    // The plan is made on a second connection to the same file. The captured text has its values
    // inline, so it can be prepared again without binding anything.
    auto r = raw();
    const std::string sql = "EXPLAIN QUERY PLAN " + statement;
    EXPECT_EQ(sqlite3_prepare_v2(r->get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(r->get());
    // Each row of EXPLAIN QUERY PLAN carries its readable description in column 3; the
    // descriptions are joined one to a line for the searches in the tests.
    std::string plan;
    while (sqlite3_step(st) == SQLITE_ROW) plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
    sqlite3_finalize(st);
    return plan;
  }
};

TEST_F(DsPlans, TypeAndParentLookUpsUseTheExpressionIndexes) {
  const CborValue parent = CborValue::bytes(base::Bytes(32, 0xaa));
  struct Case {
    const char* name;
    Filter filter;
    const char* index;
  };
  // With both conditions the planner may pick either index, so the last case asks only for their
  // common name prefix.
  const std::vector<Case> cases = {
      {"type", Filter{{FilterPredicate::eq("_type", CborValue::text("note"))}}, "idx_documents_type"},
      {"parent", Filter{{FilterPredicate::eq("parent", parent)}}, "idx_documents_parent"},
      {"type and parent",
       Filter{{FilterPredicate::eq("_type", CborValue::text("note")), FilterPredicate::eq("parent", parent)}},
       "idx_documents_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string statement = statement_of([&] { ASSERT_TRUE(db_->query(c.filter).ok()); });
    const std::string plan = plan_details(statement);
    EXPECT_NE(plan.find(std::string("USING INDEX ") + c.index), std::string::npos) << statement << "\n" << plan;
    // A plan can name an index and still scan the table in another step, so the scan is ruled out
    // separately.
    EXPECT_EQ(plan.find("SCAN _ds_documents"), std::string::npos) << statement << "\n" << plan;
  }
  // The count of a parent's children by type reads through the parent index.
  const std::string count = statement_of([&] {
    // id_of(0xaa) has the same 32 bytes as the parent set in SetUp, so all twenty documents are
    // counted.
    auto counts = db_->count_by_type(id_of(0xaa));
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(*counts, (std::vector<store::TypeCount>{{"card", 10}, {"note", 10}}));
  });
  // rfind with position 0 yields 0 only if the statement starts with this text. The prefix stops
  // at the opening quote, just before the parent's inlined value.
  EXPECT_EQ(count.rfind("SELECT json_extract(doc, '$._type'), COUNT(*) FROM _ds_documents WHERE "
                        "json_extract(doc, '$.parent.__buf') = '",
                        0),
            0u)
      << count;
  EXPECT_NE(plan_details(count).find("USING INDEX idx_documents_parent"), std::string::npos) << count;
}

// Puts at least one row in each of the four counted tables, exports the store and compares the
// counts read from the copy with those of the source.
TEST_F(DsPlans, PlainExportHoldsEveryTableWithTheSameRows) {
  store::LogEntry e;
  e.hash = id_of(1);
  e.root = id_of(1);
  e.cbor = {0xa0};
  e.signed_ = std::vector<store::Signature>{};
  ASSERT_TRUE(db_->append_log(e).ok());
  // The entry is reused: only hash and prev change, so the second log row follows the first.
  e.hash = id_of(2);
  e.prev = id_of(1);
  ASSERT_TRUE(db_->append_log(e).ok());
  store::TrashEntry t;
  t.root = id_of(0x31);
  t.doc = doc_of({{"title", CborValue::text("gone")}, {"ref", CborValue::bytes(base::Bytes{1, 2})}});
  t.deleted_by = {7};
  t.deleted_at = -1;
  t.grp = id_of(0x40);
  ASSERT_TRUE(db_->put_trash(t).ok());
  ASSERT_TRUE(db_->ban_root(id_of(0x50)).ok());

  const std::string counts_sql =
      "SELECT (SELECT count(*) FROM _ds_documents) || ',' || (SELECT count(*) FROM _ds_log) || ',' || "
      "(SELECT count(*) FROM _ds_trash) || ',' || (SELECT count(*) FROM _ds_bans);";
  // Counted through a raw connection before the export. The 20 documents come from SetUp, the
  // other numbers from the rows added above.
  const auto source = raw()->column(counts_sql);
  ASSERT_EQ(source, std::vector<std::string>{"20,2,1,1"});

  const auto target = dir_ / "export" / "plain.db";
  std::filesystem::create_directories(target.parent_path());
  auto exported = db_->export_plaintext(target);
  ASSERT_TRUE(exported.ok()) << exported.error().text();

  // Debian's sqlite3 opens the copy without a key and finds the same rows,
  // the byte strings still as hexadecimal under __buf.
  auto read = run_tool("sqlite3", {"-batch", "-readonly", target.string()},
                       counts_sql + "\nPRAGMA integrity_check;\nSELECT json_extract(doc, '$.ref.__buf') FROM _ds_trash;\n");
  EXPECT_EQ(read.exit_code, 0) << read.out;
  // Three lines in the order of the statements: the counts, "ok" from the integrity check, and the
  // trash document's ref bytes 1 and 2 as 0102.
  EXPECT_EQ(read.out, source.front() + "\nok\n0102\n");
}

}  // namespace
