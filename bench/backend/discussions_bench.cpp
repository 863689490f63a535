// `discussion.list` (the first 50) over 10,000 discussions of one member
// with 100,000 comments in a keyed `rendered.db`, against running its
// statement directly and stepping through the rows without converting them:
// what the handler adds on top of the query (binding, reading the columns,
// turning the JSON back into answer maps).
// Ratio: Handler time / Statement time.
//
// Then `discussion.list` and `comment.tree` (a target and five options, with
// an empty page, so the arguments weigh most) called through a page server,
// once registered through the page-method frame and once the way they were
// registered before it (a closure spawning the task, the family's
// hand-written reading of the arguments), in the same run.
// Ratio: ThroughFrame time / ThroughLandedPath time, at most 1.05.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/hex.hpp"
#include "base/runtime.hpp"
#include "discussions/discussions.hpp"
#include "frame/page_arguments.hpp"
#include "app/read_schema.hpp"
#include "sorv-app-base/page_method.hpp"
#include "rendered_bench_db.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace {

constexpr int kDiscussions = 10000;
constexpr int kCommentsEach = 10;

// 64 hex digits stand for 32 bytes. The handler and the page calls take the decoded bytes, while
// the stored JSON and the bare statement use this text.
const std::string kUser(64, 'a');

// Two hex digits for the kind, then `i` padded to 62, so ids of different kinds cannot collide.
// hash_hex(1, 5) is "01", then 61 zeros and a 5. The buffer holds these 64 digits and the
// terminator.
std::string hash_hex(int kind, int i) {
  char hash[65];
  std::snprintf(hash, sizeof hash, "%02x%062x", kind, i);
  return hash;
}

// Discussions of kUser with their comments, analysed for the planner.
sqlite::EngineResult<void> fill(sqlite3* h) {
  for (int i = 0; i < kDiscussions; ++i) {
    const std::string d = hash_hex(1, i);
    // Every discussion names kUser as owner, so all 10,000 match and the query has to pick its 50
    // from the full set. createdAt grows by one with `i`, which gives each discussion its own
    // time.
    const std::string content = "{\"_type\":\"discussion\",\"createdAt\":" + std::to_string(1700000000000 + i) +
                                ",\"members\":[{\"role\":\"owner\",\"userId\":{\"__buf\":\"" + kUser +
                                "\"}},{\"role\":\"member\",\"userId\":{\"__buf\":\"" + std::string(64, 'b') +
                                "\"}}],\"title\":\"Discussion number " + std::to_string(i) + "\"}";
    if (auto r = sqlite::execute(h, "INSERT INTO discussion(hash, content) VALUES (?1, ?2)",
                                 {sqlite::SqlValue(*base::from_hex(d)), sqlite::SqlValue(content)});
        !r.ok())
      return r;
    for (int c = 0; c < kCommentsEach; ++c) {
      // Numbers comments across all discussions: comment 4 of discussion 3 is 34. The hash and the
      // body both use it, so both are unique.
      const int n = i * kCommentsEach + c;
      // Multiplying by 7919 scatters the times: comment 200 gets 1,583,800 % 1,000,000 = 583,800.
      // As 7919 shares no factor with 1,000,000 and `n` stays below 100,000, no two comments get
      // the same time, and their order differs from the order of insertion.
      const std::string comment = "{\"_type\":\"comment\",\"body\":\"comment " + std::to_string(n) +
                                  "\",\"createdAt\":" + std::to_string(1700000000000 + (n * 7919) % 1000000) +
                                  ",\"parent\":{\"__buf\":\"" + d + "\"}}";
      if (auto r = sqlite::execute(h, "INSERT INTO comment(hash, content) VALUES (?1, ?2)",
                                   {sqlite::SqlValue(*base::from_hex(hash_hex(2, n))), sqlite::SqlValue(comment)});
          !r.ok())
        return r;
    }
  }
  return {};
}

bench_backend::RenderedBenchDb& filled() {
  // Filled once and shared by every benchmark here. The closing SQL commits the rows before
  // ANALYZE gathers the statistics the planner reads.
  static bench_backend::RenderedBenchDb db(fill, "COMMIT; ANALYZE;");
  return db;
}

void BM_DiscussionList_Handler(benchmark::State& state) {
  const auto& db = filled().db();
  const base::Bytes uid = *base::from_hex(kUser);
  for (auto _ : state) {
    // Empty options leave the limit at its default; the check below expects that to give 50
    // entries.
    auto answer = discussions::discussion_list(db, uid, {});
    if (!answer.ok() || answer.value().as_array()->size() != 50) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_DiscussionList_Handler)->Unit(benchmark::kMillisecond);

void BM_DiscussionList_Statement(benchmark::State& state) {
  const auto& db = filled().db();
  // Building the SQL text stays outside the loop, so it counts only on the handler's side of the
  // ratio.
  const std::string sql = discussions::discussion_list_sql(false);
  for (auto _ : state) {
    // Held from prepare to finalize and released at the end of each iteration.
    auto guard = db->mutex().lock();
    sqlite3_stmt* st = nullptr;
    // Prepared anew in each iteration, so the baseline includes parsing and planning the statement
    // as well as stepping it.
    sqlite3_prepare_v2(db->handle(), sql.c_str(), -1, &st, nullptr);
    // SQLITE_STATIC tells SQLite not to copy the text, which is allowed because kUser outlives the
    // statement. The id is bound as hex because the stored members hold it that way.
    sqlite3_bind_text(st, 1, kUser.c_str(), -1, SQLITE_STATIC);
    // Parameters 2 and 3 are the limit and the skip, here the first 50 rows.
    sqlite3_bind_int64(st, 2, 50);
    sqlite3_bind_int64(st, 3, 0);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    sqlite3_finalize(st);
    if (rows != 50) state.SkipWithError("wrong row count");
  }
}
BENCHMARK(BM_DiscussionList_Statement)->Unit(benchmark::kMillisecond);

// ---- Through a page server -----------------------------------------------------

using cbor::CborValue;

// The landed reading of the two methods' arguments, kept as the baseline.
frame::Answer landed_discussion_list(const services::RenderedDb& db, const CborValue& args) {
  const auto* a = args.as_array();
  if (!a) return rpc::error(rpc::Code::Malformed, frame::kArgsMustBeArray);
  // An empty array and a first argument that is not bytes both end as null, so they share one
  // error.
  const base::Bytes* uid = a->empty() ? nullptr : a->front().as_bytes();
  if (!uid) return rpc::error(rpc::Code::Malformed, "expected [uid: bytes]");
  discussions::DiscussionListOptions o;
  // The options may be left out. A missing second argument, or one that is not a map, keeps the
  // defaults.
  if (const auto* options = a->size() > 1 ? (*a)[1].as_map() : nullptr) {
    for (const auto& [key, value] : *options) {
      const std::string* name = key.as_text();
      if (!name) continue;
      if (*name == "limit") {
        // A value that option_count does not accept leaves the default in place instead of failing
        // the call.
        if (auto n = page::option_count(value, frame::kDefaultLimit)) o.limit = *n;
      } else if (*name == "skip") {
        if (auto n = page::option_count(value, 0)) o.skip = *n;
      } else if (*name == "parent") {
        if (const auto* b = value.as_bytes()) o.parent = *b;
      }
    }
  }
  return discussions::discussion_list(db, *uid, o);
}

// Bytes choose a target, null or no argument leaves it empty, and any other type is an error. That
// error carries the code Failed, whereas an argument list that is not an array gives Malformed.
frame::Answer landed_comment_tree(const services::RenderedDb& db, const CborValue& args) {
  const auto* a = args.as_array();
  if (!a) return rpc::error(rpc::Code::Malformed, frame::kArgsMustBeArray);
  std::optional<base::Bytes> target;
  if (!a->empty()) {
    if (a->front().is_bytes()) {
      target = *a->front().as_bytes();
    } else if (!a->front().is_null()) {
      return rpc::error(rpc::Code::Failed, discussions::kFirstArgBytesOrNull);
    }
  }
  discussions::CommentTreeOptions o;
  if (const auto* options = a->size() > 1 ? (*a)[1].as_map() : nullptr) {
    // Entries are applied in map order and each one overwrites the field, so of two usable `limit`
    // entries the later wins. Unknown names fall through all branches.
    for (const auto& [key, value] : *options) {
      const std::string* name = key.as_text();
      if (!name) continue;
      if (*name == "limit") {
        if (auto n = page::option_count(value, 100)) o.limit = *n;
      } else if (*name == "skip") {
        if (auto n = page::option_count(value, 0)) o.skip = *n;
      } else if (*name == "before" || *name == "after") {
        // Skipped before the destination is chosen, so a bound of the wrong type leaves that side
        // open.
        if (!value.is_integer()) continue;
        (*name == "before" ? o.before : o.after) = value.as_i64();
      } else if (*name == "sortOrder") {
        // Setting bit 0x20 turns an ASCII capital into its small letter ('A' 0x41 becomes 0x61),
        // so "ASC", "asc" and "Asc" all sort ascending. Other text, such as "DESC", sets
        // descending, and a value that is not text keeps the default.
        if (const std::string* order = value.as_text())
          o.ascending = order->size() == 3 && (((*order)[0] | 0x20) == 'a') && (((*order)[1] | 0x20) == 's') &&
                        (((*order)[2] | 0x20) == 'c');
      }
    }
  }
  return discussions::comment_tree(db, target, o);
}

// The landed registration: a closure that spawns one task per call.
template <typename Body>
void landed_register(sdk::RpcServer& server, std::string name, Body body) {
  // The handler returns before the task has to run, so the task owns what it needs: its own copy
  // of `body`, and the arguments and the reply moved out of the call.
  server.register_method(name, [name, body](sdk::MethodCall call, sdk::Reply reply) {
    (void)base::Runtime::global().spawn([body, args = std::move(call.args), reply = std::move(reply)]() mutable {
      page::answer(std::move(reply), body(args));
    });
  });
}

// A page server with both forms of both methods, and a call that waits for
// its answer.
class Page {
 public:
  explicit Page(const services::RenderedDb& db) {
    page::add(server_, "discussion.list", discussions::discussion_list_shape(),
              [db](const base::Bytes& uid, const discussions::DiscussionListOptions& o) {
                return discussions::discussion_list(db, uid, o);
              });
    page::add(server_, "comment.tree", discussions::comment_tree_shape(),
              [db](const std::optional<base::Bytes>& target, const discussions::CommentTreeOptions& o) {
                return discussions::comment_tree(db, target, o);
              });
    // The "landed." prefix lets both forms live in one server. They end in the same discussions
    // functions over the same database, so the difference in time comes from registration and
    // argument reading.
    landed_register(server_, "landed.discussion.list",
                    [db](const CborValue& args) { return landed_discussion_list(db, args); });
    landed_register(server_, "landed.comment.tree",
                    [db](const CborValue& args) { return landed_comment_tree(db, args); });
  }

  // True when the call was acknowledged with an array of `items` entries.
  bool call(const char* op, const CborValue& args, size_t items) {
    // Each call builds a new frame with its own copy of the arguments and the next id, a cost that
    // both forms carry alike.
    CborValue::Map frame{{CborValue::text("op"), CborValue::text(op)},
                         {CborValue::text("args"), args},
                         {CborValue::text("id"), CborValue::uinteger(++id_)}};
    {
      // Cleared before the request goes out: the answer may come from another thread before handle
      // returns, and clearing it afterwards would erase it and leave the wait below hanging. The
      // lock is released first because the sink takes the same mutex.
      std::lock_guard lk(m_);
      answered_ = false;
    }
    server_.handle(CborValue::map(std::move(frame)), sink_, nullptr, session_);
    std::unique_lock lk(m_);
    // The predicate covers an answer that came before the wait began, and spurious wakeups.
    cv_.wait(lk, [&] { return answered_; });
    return size_ == items;
  }

 private:
  sdk::RpcServer server_;
  // Members are initialised in declaration order, so server_ has to stay above this line.
  uint64_t session_ = server_.open_session();
  uint64_t id_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  bool answered_ = false;
  size_t size_ = 0;
  // Captures `this`, so a Page must stay at one address; page_server keeps it as a static.
  sdk::ReplySink sink_ = sdk::make_reply_sink([this](const CborValue& frame) {
    const CborValue* data = frame.get("ack") ? frame.get("data") : nullptr;
    // SIZE_MAX marks an answer without an acknowledged array. It cannot equal an expected size, so
    // an error is not mistaken for the empty page of comment.tree.
    const size_t n = data && data->as_array() ? data->as_array()->size() : SIZE_MAX;
    std::lock_guard lk(m_);
    size_ = n;
    answered_ = true;
    cv_.notify_all();
    return base::Status();
  });
};

Page& page_server() {
  // filled() finishes building the database before the Page is complete, so at exit the Page is
  // destroyed first.
  static Page page(filled().db());
  return page;
}

CborValue list_args() {
  return CborValue::array({CborValue::bytes(*base::from_hex(kUser)),
                           CborValue::map({{CborValue::text("limit"), CborValue::uinteger(50)},
                                           {CborValue::text("skip"), CborValue::uinteger(0)}})});
}

// Replies to a comment nobody answered: the page is empty, so the call is
// mostly its arguments.
CborValue tree_args() {
  // Comment 5 exists, but every comment made by fill has a discussion as its parent, so nothing
  // replies to it. The unknown key and the second `limit` add reading work without changing the
  // empty result.
  return CborValue::array({CborValue::bytes(*base::from_hex(hash_hex(2, 5))),
                           CborValue::map({{CborValue::text("limit"), CborValue::uinteger(20)},
                                           {CborValue::text("skip"), CborValue::uinteger(0)},
                                           {CborValue::text("sortOrder"), CborValue::text("ASC")},
                                           {CborValue::text("unknown"), CborValue::boolean(true)},
                                           {CborValue::text("limit"), CborValue::uinteger(10)}})});
}

// The caller builds the arguments once and the server is fetched before the loop, so the timed
// part is the round trip from frame to answer.
void run_calls(benchmark::State& state, const char* op, const CborValue& args, size_t items) {
  Page& page = page_server();
  for (auto _ : state)
    if (!page.call(op, args, items)) state.SkipWithError("wrong answer");
}

void BM_DiscussionList_ThroughFrame(benchmark::State& state) { run_calls(state, "discussion.list", list_args(), 50); }
void BM_DiscussionList_ThroughLandedPath(benchmark::State& state) {
  run_calls(state, "landed.discussion.list", list_args(), 50);
}
void BM_CommentTree_ThroughFrame(benchmark::State& state) { run_calls(state, "comment.tree", tree_args(), 0); }
void BM_CommentTree_ThroughLandedPath(benchmark::State& state) {
  run_calls(state, "landed.comment.tree", tree_args(), 0);
}
BENCHMARK(BM_DiscussionList_ThroughLandedPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscussionList_ThroughFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommentTree_ThroughLandedPath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommentTree_ThroughFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
