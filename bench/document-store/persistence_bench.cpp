// Document persistence on SQLCipher: 100,000 documents of about 1 KB stored
// one put_document at a time through the persistence interface, then read
// back with one query over a freshly opened connection (every page read and
// decrypted again), on three engines of the same library:
//   ours    - our page-cipher provider (the application's configuration)
//   builtin - SQLCipher's own OpenSSL provider
//   plain   - no key: the same engine without page encryption
// The databases live on /dev/shm when it exists, so the figures measure the
// CPU cost of the layers rather than the disk's fsync latency.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "crypto_provider.hpp"
#include "document-store/sqlite.hpp"

extern "C" {
void* sqlcipher_malloc(sqlite3_uint64 size);
int sqlcipher_register_provider(crypto_provider::ProviderRecord* record);
int sqlcipher_openssl_setup(crypto_provider::ProviderRecord* record);
}

namespace {

using cbor::CborValue;

constexpr int kDocuments = 100000;

enum class Engine { Ours, Builtin, Plain };

const char* engine_name(Engine e) {
  switch (e) {
    case Engine::Ours: return "ours";
    case Engine::Builtin: return "builtin";
    default: return "plain";
  }
}

std::filesystem::path bench_dir() {
  std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  auto dir = base / ("quorin-persistence-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path db_path(Engine e) { return bench_dir() / (std::string(engine_name(e)) + ".db"); }

// Makes the provider of the next keyed databases ours or SQLCipher's own.
void select_provider(Engine e) {
  if (!crypto_provider::register_once().ok()) std::abort();
  if (e == Engine::Plain) return;
  auto* record = static_cast<crypto_provider::ProviderRecord*>(sqlcipher_malloc(sizeof(crypto_provider::ProviderRecord)));
  if (e == Engine::Ours) {
    crypto_provider::setup(record);
  } else {
    sqlcipher_openssl_setup(record);
  }
  sqlcipher_register_provider(record);
}

std::shared_ptr<sqlite::SqlitePersistence> open(Engine e) {
  static const base::SecretBytes<32> fixed = base::SecretBytes<32>::random();
  auto opened = e == Engine::Plain ? sqlite::SqlitePersistence::open(db_path(e))
                                   : sqlite::SqlitePersistence::open_encrypted(db_path(e), fixed);
  if (!opened.ok()) std::abort();
  return std::move(opened).value();
}

std::string provider_of(const std::shared_ptr<sqlite::SqlitePersistence>& p) {
  auto r = p->run_blocking<std::string>([](sqlite3* db) -> sqlite::EngineResult<std::string> {
    sqlite3_stmt* st = nullptr;
    std::string out = "none";
    if (sqlite3_prepare_v2(db, "PRAGMA cipher_provider;", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  });
  return r.ok() ? r.value() : "error";
}

// About 1 KB of JSON text per document.
store::Document make_doc(int i) {
  std::string body;
  for (int k = 0; body.size() < 820; ++k) body += "word" + std::to_string((i * 31 + k) % 997) + " ";
  base::Bytes parent(32, static_cast<uint8_t>(i % 50));
  return store::Document(cbor::cbor_map_from_pairs({
      {"_type", CborValue::text(i % 3 == 0 ? "card" : "note")},
      {"parent", CborValue::bytes(parent)},
      {"title", CborValue::text("Document number " + std::to_string(i))},
      {"body", CborValue::text(body)},
      {"n", CborValue::integer(i)},
      {"tags", CborValue::array({CborValue::text("alpha"), CborValue::text("beta")})},
  }));
}

base::Id32 id_of(int i) {
  base::Id32 id{};
  for (int b = 0; b < 4; ++b) id[b] = static_cast<uint8_t>(i >> (8 * b));
  id[31] = 0x5a;
  return id;
}

void fill(Engine e) {
  std::filesystem::remove(db_path(e));
  auto p = open(e);
  for (int i = 0; i < kDocuments; ++i) {
    if (!p->put_document(id_of(i), store::StoredDocument{make_doc(i), {1, 2, 3}, std::nullopt}).ok()) std::abort();
  }
}

void BM_Insert100k(benchmark::State& state, Engine e) {
  select_provider(e);
  for (auto _ : state) {
    std::filesystem::remove(db_path(e));
    auto p = open(e);
    const std::string provider = provider_of(p);
    const auto docs_start = std::chrono::steady_clock::now();
    for (int i = 0; i < kDocuments; ++i) {
      if (!p->put_document(id_of(i), store::StoredDocument{make_doc(i), {1, 2, 3}, std::nullopt}).ok()) {
        state.SkipWithError("put_document failed");
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - docs_start).count());
    state.SetLabel("provider " + provider);
  }
  state.counters["docs_per_s"] = benchmark::Counter(kDocuments, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(db_path(e))) / 1e6;
}

void BM_ScanCold100k(benchmark::State& state, Engine e) {
  select_provider(e);
  if (!std::filesystem::exists(db_path(e))) fill(e);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto p = open(e);  // a new connection: nothing of the file is cached by the engine
    auto rows = p->query(store::Filter{});
    const auto end = std::chrono::steady_clock::now();
    if (!rows.ok() || rows->size() != static_cast<size_t>(kDocuments)) {
      state.SkipWithError("scan failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    state.SetLabel("provider " + provider_of(p));
  }
  state.counters["docs_per_s"] = benchmark::Counter(kDocuments, benchmark::Counter::kIsIterationInvariantRate);
}

// The same cold scan reading only the raw rows, without JSON decoding, so the
// page cipher's share is visible.
void BM_ScanColdRaw100k(benchmark::State& state, Engine e) {
  select_provider(e);
  if (!std::filesystem::exists(db_path(e))) fill(e);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto p = open(e);
    auto bytes = p->run_blocking<int64_t>([](sqlite3* db) -> sqlite::EngineResult<int64_t> {
      sqlite3_stmt* st = nullptr;
      int64_t total = 0;
      sqlite3_prepare_v2(db, "SELECT hash, doc, luid, prev_edit FROM _ds_documents", -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) total += sqlite3_column_bytes(st, 1);
      sqlite3_finalize(st);
      return total;
    });
    const auto end = std::chrono::steady_clock::now();
    if (!bytes.ok() || bytes.value() < kDocuments * 900LL) {
      state.SkipWithError("raw scan failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["docs_per_s"] = benchmark::Counter(kDocuments, benchmark::Counter::kIsIterationInvariantRate);
}

void cleanup(benchmark::State& state) {
  for (auto _ : state) {
  }
  std::filesystem::remove_all(bench_dir());
}

#define PERSISTENCE_BENCH(fn, engine, runs)                                                     \
  BENCHMARK_CAPTURE(fn, engine, Engine::engine)->UseManualTime()->Iterations(runs)->Unit(benchmark::kMillisecond)

// The inserts take long and run once; the scans are short and averaged.
PERSISTENCE_BENCH(BM_Insert100k, Ours, 1);
PERSISTENCE_BENCH(BM_ScanCold100k, Ours, 3);
PERSISTENCE_BENCH(BM_ScanColdRaw100k, Ours, 5);
PERSISTENCE_BENCH(BM_Insert100k, Builtin, 1);
PERSISTENCE_BENCH(BM_ScanCold100k, Builtin, 3);
PERSISTENCE_BENCH(BM_ScanColdRaw100k, Builtin, 5);
PERSISTENCE_BENCH(BM_Insert100k, Plain, 1);
PERSISTENCE_BENCH(BM_ScanCold100k, Plain, 3);
PERSISTENCE_BENCH(BM_ScanColdRaw100k, Plain, 5);
BENCHMARK(cleanup)->Iterations(1);

}  // namespace
