// Serving a forum to a peer through forum.sync.
// - ServeAllPages against ReadLogRows over one forum of 2,000 posts, 10,000
//   comments (five per post) and 10,000 statements (five per post) in a
//   keyed ds.db: every page of 500 from 0, each asked from the last
//   receivedAt of the one before, until an empty page; the selection (the
//   follow, the page's rows read from the log by forum with their
//   documents, the links each item is kept by, the visibility of each root
//   to the peer and the page rule) against reading the log rows of the same
//   22,000 roots once with Persistence::log_of_root_since.
//   Ratio: ServeAllPages time / ReadLogRows time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "document-store/doc_cbor.hpp"
#include "document-store/schema_answers.hpp"
#include "document-store/sqlite.hpp"
#include "forums/statements/schema.hpp"
#include "forums/sync.hpp"
#include "forums/types.hpp"

namespace {

constexpr int kPosts = 2000;
constexpr int kPerPost = 5;

using cbor::CborValue;

// 32 equal bytes. user(1) writes every document, user(2) is the other party in the sync request,
// and user(0x21) supplies the bytes of the database key.
base::Bytes user(uint8_t fill) { return base::Bytes(32, fill); }

// Every document and the sync request carry this one key, which ties them to the same forum.
base::Id32 forum_key() {
  base::Id32 k;
  k.fill(0xf0);
  return k;
}

// The store and the persistence object work on one database: ServeAllPages goes through the store,
// ReadLogRows straight to the persistence. `roots` lists the documents in the order they were
// created.
struct Forum {
  std::filesystem::path dir;
  std::shared_ptr<sqlite::SqlitePersistence> persistence;
  std::shared_ptr<store::Store> store;
  std::vector<base::Id32> roots;

  Forum() {
    char tmpl[] = "/tmp/forum-sync-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    auto opened = sqlite::SqlitePersistence::open_encrypted(dir / "ds.db", base::SecretBytes<32>(user(0x21).data()));
    if (!opened.ok()) std::abort();
    persistence = opened.value();
    store = std::make_shared<store::Store>(persistence);
    store->with_write_rules_enforced(false);
    // create looks up the schema of its type and dereferences the result, so each type that fill
    // uses has to be registered before fill runs.
    for (auto decl : {forums::forum_post_schema(), forums::forum_comment_schema(), forums::forum_follow_schema(),
                      statements::forum_statement_schema()})
      if (!store->register_schema(decl, {}).ok()) std::abort();
    fill();
  }
  ~Forum() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Adds what all documents share, the author in front and the write rules of the type at the end,
  // so callers pass only their own fields. A failure aborts the run, because a partly filled forum
  // would give a ratio for the wrong amount of data.
  base::Id32 create(const std::string& type, std::vector<std::pair<std::string, CborValue>> fields) {
    fields.insert(fields.begin(), {"uid", CborValue::bytes(user(1))});
    fields.emplace_back("write", store::write_rules_to_value(*store->schema(type)));
    auto doc = store::Document::from_value(CborValue::map(forums::map_from_pairs(std::move(fields))));
    if (!doc.ok()) std::abort();
    auto h = store->create(type, std::move(doc).value(), user(1));
    if (!h.ok()) {
      std::fprintf(stderr, "%s: %s\n", type.c_str(), h.error().text().c_str());
      std::abort();
    }
    return *h;
  }

  void fill() {
    const CborValue key = forums::id_value(forum_key());
    const CborValue license = forums::id_value(store::license_v1());
    // The follow is stored but not added to `roots`, so that list holds 2,000 x (1 + 5 + 5) =
    // 22,000 entries while the store holds one document more.
    create("forumFollow", {{"forum", key},
                           {"license", license},
                           {"title", CborValue::text("Forum")},
                           {"share", CborValue::map({{CborValue::text("self"), CborValue::boolean(true)}})}});
    for (int p = 0; p < kPosts; ++p) {
      // Created before its comments and statements, because they refer to it by id.
      const base::Id32 post = create("forumPost", {{"forum", key},
                                                   {"license", license},
                                                   {"title", CborValue::text("post " + std::to_string(p))},
                                                   {"share", forums::public_share()}});
      roots.push_back(post);
      for (int c = 0; c < kPerPost; ++c)
        roots.push_back(create("forumComment", {{"forum", key},
                                                {"license", license},
                                                {"post", forums::id_value(post)},
                                                {"body", CborValue::text("comment " + std::to_string(c))},
                                                {"share", forums::public_share()}}));
      // Even `s` scores -1 and odd `s` scores 1, so the five statements on a post add up to -1.
      for (int s = 0; s < kPerPost; ++s)
        roots.push_back(create("forumStatement", {{"forum", key},
                                                  {"kind", CborValue::text("score")},
                                                  {"subjectType", CborValue::text("forumPost")},
                                                  {"subject", forums::id_value(post)},
                                                  {"score", CborValue::integer(s % 2 ? 1 : -1)},
                                                  {"share", forums::public_share()}}));
    }
  }
};

Forum& forum() {
  // Filling takes thousands of creates. It happens on the first call, which both benchmarks make
  // before their loop.
  static Forum f;
  return f;
}

// Plays the peer that pulls the whole forum, one page after another. A failed page aborts, since a
// shortened pass would look fast.
void ServeAllPages(benchmark::State& state) {
  Forum& f = forum();
  size_t records = 0, pages = 0;
  for (auto _ : state) {
    // Reset in each iteration, so the counters describe one pass and not a sum.
    records = pages = 0;
    uint64_t from = 0;
    for (;;) {
      forums::ServeRequest request{user(1), user(2), forums::SyncArgs{forum_key(), from, forums::kForumPageLimit}};
      auto page = forums::serve_forum_sync(*f.store, request);
      if (!page.ok()) std::abort();
      // Counted before the check for an empty page, so the final empty one is included. Pages
      // filled to the limit would give 22,000 / 500 = 44, plus 1.
      ++pages;
      if (page->empty()) break;
      records += page->size();
      // The next request starts from the last receivedAt of this page. The loop ends only because
      // this value moves forward until nothing is left after it.
      from = static_cast<uint64_t>(page->back().received_at);
      // Turning the page into its wire value is part of the timed work, and the row-reading
      // baseline has no counterpart for it.
      benchmark::DoNotOptimize(sorv_sync::protocol::envelopes_to_value(*page));
    }
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["pages"] = static_cast<double>(pages);
}
// One iteration already walks the entire forum, so the count is fixed at a single pass.
BENCHMARK(ServeAllPages)->Unit(benchmark::kMillisecond)->Iterations(1);

void ReadLogRows(benchmark::State& state) {
  Forum& f = forum();
  size_t records = 0;
  for (auto _ : state) {
    records = 0;
    for (const auto& root : f.roots) {
      // Starting at 0 asks for the root's whole log. This makes one call per root, 22,000 in a
      // pass, whereas the served side fetches rows a page at a time.
      auto log = f.persistence->log_of_root_since(root, 0);
      if (!log.ok()) std::abort();
      // Counts log rows, reported under the same name as the served records so the two amounts can
      // be compared.
      records += log->size();
      benchmark::DoNotOptimize(*log);
    }
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(ReadLogRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
