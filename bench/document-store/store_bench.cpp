// Local edits per second on SQLCipher: a whole Store::apply_local_edit
// (root turn, load, filter, update, write rules, record hashing, a signer
// that answers at once, log append, document write) against the two writes
// it makes issued directly as SQL on the same kind of keyed connection
// (the log insert and the document upsert, bound and stepped on the calling
// thread, each prepared afresh or, in the Kept variant, prepared once for the
// run). The ratio of the two rates is the store's overhead. Each runs in a
// database holding 10,000 or 100,000 other rows per table.
// The databases live on /dev/shm when it exists, so the figures measure the
// CPU cost of the layers rather than the disk's fsync latency.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <unistd.h>

#include "edit_record.hpp"
#include "document-store/operators.hpp"
#include "document-store/persistence.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"

namespace {

using base::Bytes;
using base::ByteView;
using base::Id32;
using cbor::CborValue;

std::filesystem::path store_bench_dir() {
  std::filesystem::path base =
      std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  auto dir = base / ("quorin-store-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

base::SecretBytes<32> bench_key() {
  Bytes k(32, 0x42);
  return base::SecretBytes<32>(k.data());
}

// Answers at once with a fixed 64-byte signature for the uid asked.
class InstantSigner final : public store::Signer {
 public:
  base::Expected<store::Signature, std::string> sign(ByteView uid, const Id32&, ByteView) override {
    return store::Signature{Bytes(uid.begin(), uid.end()), "ed25519", Bytes(64, 7), Bytes(32, 8), std::nullopt};
  }
};

CborValue text(const char* s) { return CborValue::text(s); }

store::Document sample_document(const Bytes& uid) {
  CborValue::Map m;
  m.emplace_back(text("uid"), CborValue::bytes(ByteView(uid)));
  m.emplace_back(text("time"), CborValue::uinteger(1700000000000ULL));
  m.emplace_back(text("title"), text("A card with a title of ordinary length"));
  m.emplace_back(text("body"), CborValue::text(std::string(400, 'x')));
  m.emplace_back(text("n"), CborValue::integer(0));
  CborValue::Map write;
  write.emplace_back(text("*"), text("uid"));
  m.emplace_back(text("write"), CborValue::map(std::move(write)));
  return store::Document(std::move(m));
}

// Fills the tables with `rows` other documents and log entries (of the
// sizes an edit writes) in one transaction, so the edits below land in a
// database of that size.
bool prefill(const sqlite::SharedConnection& conn, int64_t rows) {
  if (rows == 0) return true;
  auto guard = conn->mutex().lock();
  sqlite3* db = conn->handle();
  const std::string doc_json = "{\"uid\":{\"__buf\":\"" + std::string(64, '2') +
                               "\"},\"time\":1700000000000,\"title\":\"Another card\",\"body\":\"" +
                               std::string(400, 'y') + "\",\"n\":1,\"_type\":\"card\"}";
  const Bytes record(170, 0x5b), signed_blob(140, 0x34), luid(32, 1);
  sqlite3_stmt* doc = nullptr;
  sqlite3_stmt* log = nullptr;
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "INSERT INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, ?1)",
                               -1, &doc, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db,
                               "INSERT INTO _ds_log (hash, prev, root, doc_type, time, received_at, cbor, signed) "
                               "VALUES (?1, NULL, ?1, 'card', ?2, ?2, ?3, ?4)",
                               -1, &log, nullptr) == SQLITE_OK;
  for (int64_t i = 0; ok && i < rows; ++i) {
    Id32 id{};
    std::memcpy(id.data(), &i, sizeof i);
    id[31] = 0xee;  // never a hash the benchmarks write
    sqlite3_bind_blob(doc, 1, id.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 2, doc_json.c_str(), int(doc_json.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(doc, 3, luid.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(log, 1, id.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_int64(log, 2, i);
    sqlite3_bind_blob(log, 3, record.data(), int(record.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(log, 4, signed_blob.data(), int(signed_blob.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(doc) == SQLITE_DONE && sqlite3_step(log) == SQLITE_DONE;
    sqlite3_reset(doc);
    sqlite3_reset(log);
  }
  sqlite3_finalize(doc);
  sqlite3_finalize(log);
  return sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
}

void BM_StoreLocalEdit(benchmark::State& state) {
  auto path = store_bench_dir() / "store.db";
  std::filesystem::remove(path);
  auto opened = sqlite::SqlitePersistence::open_encrypted(path, bench_key());
  if (!opened.ok()) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  if (!prefill((*opened)->connection(), state.range(0))) {
    state.SkipWithError("prefill failed");
    return;
  }
  store::Store store(*opened);
  store.with_signer(std::make_shared<InstantSigner>());
  Bytes uid(32, 1);
  auto hash = store.create("card", sample_document(uid), uid);
  if (!hash.ok()) {
    state.SkipWithError(hash.error().text().c_str());
    return;
  }
  store::Filter filter = store::Filter::hash_eq({}, *hash);
  int64_t i = 0;
  for (auto _ : state) {
    operators::Update u;
    u.set.emplace("n", CborValue::integer(++i));
    auto r = store.apply_local_edit(uid, filter, u, std::nullopt);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove(path);
}
// The argument is the number of other rows in each table.
BENCHMARK(BM_StoreLocalEdit)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Binds and steps one statement, prepared afresh or (`kept`) once for the
// whole run; false on any failure.
struct Statements {
  bool kept = false;
  std::map<const char*, sqlite3_stmt*> prepared;
  ~Statements() {
    for (auto& [sql, st] : prepared) sqlite3_finalize(st);
  }
};
bool run_statement(Statements& cache, sqlite3* db, const char* sql, const std::function<void(sqlite3_stmt*)>& bind) {
  sqlite3_stmt* st = nullptr;
  if (cache.kept && cache.prepared.count(sql)) {
    st = cache.prepared[sql];
  } else if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    return false;
  }
  bind(st);
  int rc = sqlite3_step(st);
  if (cache.kept) {
    sqlite3_reset(st);
    cache.prepared[sql] = st;
  } else {
    sqlite3_finalize(st);
  }
  return rc == SQLITE_DONE;
}

void direct_two_statements(benchmark::State& state, bool kept) {
  auto path = store_bench_dir() / "direct.db";
  std::filesystem::remove(path);
  auto opened = sqlite::SqlitePersistence::open_encrypted(path, bench_key());
  if (!opened.ok()) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  auto conn = (*opened)->connection();
  if (!prefill(conn, state.range(0))) {
    state.SkipWithError("prefill failed");
    return;
  }
  Statements cache;
  cache.kept = kept;
  // Values of the sizes an edit writes: the document as JSON, a record of
  // about 170 bytes and one signature.
  const std::string doc_json = "{\"uid\":{\"__buf\":\"" + std::string(64, '1') +
                               "\"},\"time\":1700000000000,\"title\":\"A card with a title of ordinary length\","
                               "\"body\":\"" + std::string(400, 'x') + "\",\"n\":1,\"write\":{\"*\":\"uid\"},"
                               "\"_type\":\"card\"}";
  const Bytes record(170, 0x5a), signed_blob(140, 0x33), luid(32, 1), root(32, 2);
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    Id32 edit{};
    std::memcpy(edit.data(), &i, sizeof i);
    auto guard = conn->mutex().lock();
    sqlite3* db = conn->handle();
    bool ok = run_statement(
        cache, db,
        "INSERT OR IGNORE INTO _ds_log (hash, prev, root, doc_type, time, received_at, cbor, signed) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        [&](sqlite3_stmt* st) {
          sqlite3_bind_blob(st, 1, edit.data(), 32, SQLITE_TRANSIENT);
          sqlite3_bind_blob(st, 2, root.data(), 32, SQLITE_TRANSIENT);
          sqlite3_bind_blob(st, 3, root.data(), 32, SQLITE_TRANSIENT);
          sqlite3_bind_text(st, 4, "card", -1, SQLITE_TRANSIENT);
          sqlite3_bind_int64(st, 5, i);
          sqlite3_bind_int64(st, 6, i);
          sqlite3_bind_blob(st, 7, record.data(), int(record.size()), SQLITE_TRANSIENT);
          sqlite3_bind_blob(st, 8, signed_blob.data(), int(signed_blob.size()), SQLITE_TRANSIENT);
        });
    ok = ok && run_statement(cache, db,
                             "INSERT INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, ?4) "
                             "ON CONFLICT(hash) DO UPDATE SET doc = excluded.doc, luid = excluded.luid, "
                             "prev_edit = excluded.prev_edit",
                             [&](sqlite3_stmt* st) {
                               sqlite3_bind_blob(st, 1, root.data(), 32, SQLITE_TRANSIENT);
                               sqlite3_bind_text(st, 2, doc_json.c_str(), int(doc_json.size()), SQLITE_TRANSIENT);
                               sqlite3_bind_blob(st, 3, luid.data(), 32, SQLITE_TRANSIENT);
                               sqlite3_bind_blob(st, 4, edit.data(), 32, SQLITE_TRANSIENT);
                             });
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove(path);
}
void BM_DirectTwoStatements(benchmark::State& state) { direct_two_statements(state, false); }
void BM_DirectTwoStatementsKept(benchmark::State& state) { direct_two_statements(state, true); }
BENCHMARK(BM_DirectTwoStatements)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DirectTwoStatementsKept)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
