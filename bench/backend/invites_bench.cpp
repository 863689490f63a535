// The admission run every pull that applied something starts
// (`invites::admit_accepted_invitees`), over 1,000 accepted invitations
// whose invitees are all members of their discussions already, against the
// bare statements that read the same rows: the accepted invitations, then
// each one's discussion by hash. What the run adds on top is reading the
// JSON of both and comparing the members.
// Ratio: Admission time / Statements time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/hex.hpp"
#include "invites/admission.hpp"
#include "rendered_bench_db.hpp"

namespace {

constexpr int kInvites = 1000;
// Each discussion already lists a few members besides the invitee.
constexpr int kOtherMembers = 4;

std::string hex_id(int kind, int i) {
  char hash[65];
  std::snprintf(hash, sizeof hash, "%02x%062x", kind, i);
  return hash;
}
std::string buf(const std::string& hex) { return "{\"__buf\":\"" + hex + "\"}"; }

sqlite::EngineResult<void> fill(sqlite3* h) {
  for (int i = 0; i < kInvites; ++i) {
    const std::string context = hex_id(1, i), invitee = hex_id(2, i), inviter = hex_id(3, 0);
    std::string members = "[";
    for (int m = 0; m < kOtherMembers; ++m)
      members += "{\"role\":\"member\",\"userId\":" + buf(hex_id(4, i * kOtherMembers + m)) + "},";
    members += "{\"profileHash\":" + buf(hex_id(5, i)) + ",\"role\":\"member\",\"userId\":" + buf(invitee) + "}]";
    const std::string discussion = "{\"members\":" + members + ",\"name\":\"chat\",\"uid\":" + buf(inviter) + "}";
    const std::string invite = "{\"context\":" + buf(context) +
                               ",\"contextName\":\"chat\",\"contextType\":\"discussion\",\"invitee\":" + buf(invitee) +
                               ",\"profileHash\":" + buf(hex_id(5, i)) + ",\"status\":\"accepted\",\"uid\":" +
                               buf(inviter) + "}";
    if (auto r = sqlite::execute(h, "INSERT INTO discussion(hash, content) VALUES (?1, ?2)",
                                 {sqlite::SqlValue(*base::from_hex(context)), sqlite::SqlValue(discussion)});
        !r.ok())
      return r;
    if (auto r = sqlite::execute(h, "INSERT INTO invite(hash, content) VALUES (?1, ?2)",
                                 {sqlite::SqlValue(*base::from_hex(hex_id(6, i))), sqlite::SqlValue(invite)});
        !r.ok())
      return r;
  }
  return {};
}

bench_backend::RenderedBenchDb& filled() {
  static bench_backend::RenderedBenchDb db(fill);
  return db;
}

void BM_Invites_Admission(benchmark::State& state) {
  const auto& db = filled().db();
  app_base::SignalBus bus;
  int edits = 0;
  bus.add_listener([&](const std::string&, const cbor::CborValue::Array&) { ++edits; });
  // No store: a run that reached one would have found an invitee to admit.
  const services::SharedServices none;
  for (auto _ : state) invites::admit_accepted_invitees(none, db, bus);
  if (edits != 0) state.SkipWithError("an invitee was admitted");
}
BENCHMARK(BM_Invites_Admission)->Unit(benchmark::kMillisecond);

void BM_Invites_Statements(benchmark::State& state) {
  const auto& db = filled().db();
  for (auto _ : state) {
    auto guard = db->mutex().lock();
    sqlite3_stmt* accepted = nullptr;
    sqlite3_stmt* context = nullptr;
    sqlite3_prepare_v2(db->handle(),
                       "SELECT hash, content FROM invite WHERE json_extract(content, '$.status') = 'accepted'", -1,
                       &accepted, nullptr);
    sqlite3_prepare_v2(db->handle(), "SELECT hash, content FROM discussion WHERE hash = ? LIMIT 1", -1, &context,
                       nullptr);
    int rows = 0;
    while (sqlite3_step(accepted) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(accepted, 1));
      // The context of row i is written under the kind-1 id of i.
      const auto id = base::from_hex(hex_id(1, rows));
      sqlite3_bind_blob(context, 1, id->data(), static_cast<int>(id->size()), SQLITE_TRANSIENT);
      if (sqlite3_step(context) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(context, 1));
      sqlite3_reset(context);
      ++rows;
    }
    sqlite3_finalize(accepted);
    sqlite3_finalize(context);
    if (rows != kInvites) state.SkipWithError("wrong row count");
  }
}
BENCHMARK(BM_Invites_Statements)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
