// The notification worker handling 100 comments of a contact in one
// discussion (identities cached, so the core is not asked), against the bare
// lookups the handling needs for the same comments: the discussion-name and
// profile statements on the same `rendered.db`, one hold of the connection
// per comment. The worker's figure adds reading the comment documents, the
// texts and the notifier's folding; the server is a sink that takes
// everything at once.
// Ratio: Worker time / Lookups time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/hex.hpp"
#include "notify/new_message.hpp"
#include "notify/service.hpp"
#include "rendered_bench_db.hpp"

namespace {

constexpr int kComments = 100;
const base::Bytes kDiscussion(32, 0xd1), kContact(32, 0xb0), kOwn(32, 0x01);

class TakingSink final : public notifications::Sink {
 public:
  void listen(notifications::SinkEvents) override {}
  base::Result<uint32_t> notify(const notifications::ToastRequest& request) override {
    return request.replaces_id != 0 ? request.replaces_id : 1u;
  }
  base::Status close(uint32_t) override { return {}; }
  bool body_markup() override { return true; }
};

std::string buf(const base::Bytes& b) { return "{\"__buf\":\"" + base::to_hex(b) + "\"}"; }

sqlite::EngineResult<void> fill(sqlite3* db) {
  const std::string rows =
      "INSERT INTO discussion (hash, content) VALUES (x'" + base::to_hex(kDiscussion) + "', '{\"name\":\"Trip\"}');"
      "INSERT INTO profile (hash, content) VALUES (x'" + base::to_hex(base::Bytes(32, 0xe1)) + "', '{\"uid\":" +
      buf(kContact) + ",\"firstname\":\"Bob\",\"lastname\":\"Builder\"}');";
  return sqlite::exec_batch(db, rows.c_str());
}

struct Bench {
  bench_backend::RenderedBenchDb rendered{fill};
  std::shared_ptr<notify::NotifyService> service =
      notify::create_service(nullptr, std::make_shared<services::Services>(), rendered.db(),
                             std::make_shared<TakingSink>());
  std::vector<cbor::CborValue> comments;

  Bench() {
    for (int i = 0; i < kComments; ++i) {
      cbor::CborValue::Map m;
      m.emplace_back(cbor::CborValue::text("uid"), cbor::CborValue::bytes(kContact));
      m.emplace_back(cbor::CborValue::text("parent"), cbor::CborValue::bytes(kDiscussion));
      m.emplace_back(cbor::CborValue::text("createdAt"), cbor::CborValue::integer(service->started_at + i));
      m.emplace_back(cbor::CborValue::text("comment"), cbor::CborValue::text("message number " + std::to_string(i)));
      comments.push_back(cbor::CborValue::map(std::move(m)));
    }
    notify::IdentityCache cache;
    cache.own.insert(std::string(kOwn.begin(), kOwn.end()));
    cache.names[std::string(kContact.begin(), kContact.end())] = "Bob of the core";
    service->state->identities = cache;
  }

  // The cache stays warm however long the run takes.
  void keep_warm() {
    std::lock_guard lk(service->state->lock);
    service->state->identities->fetched_at = base::env().monotonic_now();
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_NotifyWorker_HundredComments(benchmark::State& state) {
  Bench& b = bench();
  uint64_t before = 0;
  if (auto e = b.service->notifier->entry(kDiscussion)) before = e->count;
  for (auto _ : state) {
    b.keep_warm();
    b.service->worker->hand_over(b.comments);
    b.service->worker->drain();
    b.service->notifier->delivery().drain();
  }
  // Every comment was notified (folded into the discussion's one entry).
  auto e = b.service->notifier->entry(kDiscussion);
  if (!e || e->count - before != static_cast<uint64_t>(kComments) * state.iterations())
    state.SkipWithError("not every comment was notified");
}
BENCHMARK(BM_NotifyWorker_HundredComments)->Unit(benchmark::kMicrosecond);

void BM_BareLookups_HundredComments(benchmark::State& state) {
  Bench& b = bench();
  const std::string author_hex = base::to_hex(kContact);
  for (auto _ : state) {
    for (int i = 0; i < kComments; ++i) {
      auto done = sqlite::run_locked<void>(b.rendered.db(), [&](sqlite3* db) -> sqlite::EngineResult<void> {
        auto name = sqlite::Statement::prepare(db, notify::kDiscussionName);
        if (name.ok() && name.value().bind(1, kDiscussion).ok()) {
          auto row = name.value().step();
          if (row.ok() && row.value()) benchmark::DoNotOptimize(name.value().text(0));
        }
        auto profile = sqlite::Statement::prepare(db, notify::kProfileName);
        if (profile.ok() && profile.value().bind(1, author_hex).ok()) {
          auto row = profile.value().step();
          if (row.ok() && row.value()) benchmark::DoNotOptimize(profile.value().text(0));
        }
        return {};
      });
      if (!done.ok()) state.SkipWithError("lookup failed");
    }
  }
}
BENCHMARK(BM_BareLookups_HundredComments)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
