// Local edits per second on SQLCipher: a whole Store::apply_local_edit
// (root turn, load, filter, update, write rules, record hashing, a signer
// that answers at once, log append, document write) against the two writes
// it makes issued directly as SQL on the same kind of keyed connection
// (the log insert and the document upsert, prepared, bound and stepped on
// the calling thread). The ratio of the two rates is the store's overhead.
// The databases live on /dev/shm when it exists, so the figures measure the
// CPU cost of the layers rather than the disk's fsync latency.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <functional>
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

void BM_StoreLocalEdit(benchmark::State& state) {
  auto path = store_bench_dir() / "store.db";
  std::filesystem::remove(path);
  auto opened = sqlite::SqlitePersistence::open_encrypted(path, bench_key());
  if (!opened.ok()) {
    state.SkipWithError(opened.error().text().c_str());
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
BENCHMARK(BM_StoreLocalEdit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Prepares, binds and steps one statement; false on any failure.
bool run_statement(sqlite3* db, const char* sql, const std::function<void(sqlite3_stmt*)>& bind) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
  bind(st);
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

void BM_DirectTwoStatements(benchmark::State& state) {
  auto path = store_bench_dir() / "direct.db";
  std::filesystem::remove(path);
  auto opened = sqlite::SqlitePersistence::open_encrypted(path, bench_key());
  if (!opened.ok()) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  auto conn = (*opened)->connection();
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
        db,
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
    ok = ok && run_statement(db,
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
BENCHMARK(BM_DirectTwoStatements)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
