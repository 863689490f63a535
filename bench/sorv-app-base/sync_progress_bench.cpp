// A flush of 10,000 changed sync cursors, against the floor: the same
// INSERT OR REPLACE statements in one transaction on a connection opened
// the same way, with nothing around them.
// Ratio: Flush time / RawTransaction time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/hex.hpp"
#include "sorv-app-base/sync_progress.hpp"
#include "sorv-core-services/services.hpp"

namespace {

constexpr int kCursors = 10000;
const base::Bytes kUid(32, 0x11);
const std::string kPeer = "1111>2222@3333/4444/quorin";

// Puts the low 16 bits of `i` in the first two bytes, low byte first, and leaves the rest zero:
// 9999 (0x270F) gives 0x0F, 0x27. Roots stay distinct up to 65536 cursors, so raising kCursors
// beyond that would make rows collide.
base::Id32 root_of(int i) {
  base::Id32 r{};
  r[0] = static_cast<uint8_t>(i);
  r[1] = static_cast<uint8_t>(i >> 8);
  return r;
}

// The process id in the name keeps runs going on at the same time out of each other's folders.
struct Folder {
  std::filesystem::path path;
  explicit Folder(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

base::SecretBytes<32> key() {
  const base::Bytes k(32, 0x5c);
  return base::SecretBytes<32>(k.data());
}

void Flush(benchmark::State& state) {
  // Declared before the progress object so that it is destroyed after it, and the folder is
  // removed last.
  Folder dir("sync-progress-flush-bench");
  auto progress = app_base::SyncProgress::open(dir.path, key());
  if (!progress.ok()) std::abort();
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    // Every round writes values no earlier round used (10000 to 19999, then 20000 to 29999), so
    // each cursor has really changed before the timed flush.
    for (int i = 0; i < kCursors; ++i) (*progress)->set(kUid, root_of(i), kPeer, round * kCursors + i);
    state.ResumeTiming();
    (*progress)->flush();
  }
}
BENCHMARK(Flush)->Unit(benchmark::kMillisecond);

void RawTransaction(benchmark::State& state) {
  Folder dir("sync-progress-raw-bench");
  auto conn = services::open_db_blocking(dir.path / app_base::SyncProgress::kFileName, key(), "open: ");
  if (!conn.ok()) std::abort();
  sqlite3* db = (*conn)->handle();
  // This connection does not come from SyncProgress::open, so the table is created here from the
  // same statement.
  if (!sqlite::exec_batch(db, app_base::SyncProgress::kTableStatement).ok()) std::abort();
  const std::string uid = base::to_hex(kUid);
  std::vector<std::string> roots;
  // Hex conversion of the roots happens once, outside the timed loop, and is not part of the
  // floor.
  for (int i = 0; i < kCursors; ++i) roots.push_back(base::to_hex(root_of(i)));
  uint64_t round = 0;
  for (auto _ : state) {
    ++round;
    // Without an explicit transaction SQLite would commit after each of the 10,000 inserts.
    if (!sqlite::exec_batch(db, "BEGIN DEFERRED").ok()) std::abort();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO _ds_sync_progress (uid, root, peer, since)\nVALUES (?, ?, ?, ?)",
                           -1, &st, nullptr) != SQLITE_OK)
      std::abort();
    for (int i = 0; i < kCursors; ++i) {
      sqlite3_bind_text(st, 1, uid.data(), static_cast<int>(uid.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, roots[i].data(), static_cast<int>(roots[i].size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, kPeer.data(), static_cast<int>(kPeer.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 4, static_cast<int64_t>(round * kCursors + i));
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      // A stepped statement must be reset before its parameters can be bound again for the next
      // row.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (!sqlite::exec_batch(db, "COMMIT").ok()) std::abort();
  }
}
BENCHMARK(RawTransaction)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
