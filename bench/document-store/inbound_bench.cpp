// Inbound edits on SQLCipher: 1,000 edits of one root, a chain each made on
// the one before, injected in the order they were made (every edit extends
// the head: the fast path) and in reverse (every edit arrives before the
// ones it follows: the root's log is replayed), with a verifier that
// answers at once; against the same 1,000 update programs applied in
// memory with operators::apply_update. The ratios of the times are the
// cost of the inbound path over the bare update; `replays` counts the
// whole-log reads of one pass.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <sqlite3.h>
#include <unistd.h>

#include "document-store/doc_cbor.hpp"
#include "document-store/operators.hpp"
#include "document-store/persistence.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"

namespace {

using base::Bytes;
using base::ByteView;
using base::Id32;
using cbor::CborValue;

// Times one prebuilt chain of signed edits taken through the store, through bare SQL statements
// and through in-memory updates. The chain is built once and shared read-only, so the variants
// work from the same records. Each pass over a database opens a new keyed file in a per-process
// directory and puts the genesis in place with the clock paused, then times the edits and deletes
// the directory. A counting wrapper between store and database shows how often the whole log was
// read.
constexpr int kEdits = 1000;

std::filesystem::path inbound_bench_dir() {
  std::filesystem::path base =
      std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  // The process id keeps two runs at once from deleting each other's files. /dev/shm is
  // memory-backed on Linux, which keeps disk latency out of the figures where it exists.
  auto dir = base / ("quorin-inbound-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

class ZeroCostVerifier final : public store::Verifier {
 public:
  store::VerifyOutcome verify(const Id32&, const store::Signature&, ByteView, ByteView) override {
    // Accepting everything is needed as well as cheap: the envelopes carry 64 filler bytes where a
    // signature would be.
    return store::VerifyOutcome::Valid;
  }
};

// Forwards to the database, counting whole-log reads.
class ReplayCounter final : public store::Persistence {
 public:
  explicit ReplayCounter(std::shared_ptr<store::Persistence> inner) : in_(std::move(inner)) {}
  // Starts at zero for each pass, since inject_all makes a new wrapper per database. It is not
  // reset after the genesis, so reads made while injecting that are included.
  std::atomic<int64_t> log_reads{0};

  store::PersistenceResult<void> put_document(const Id32& h, const store::StoredDocument& d) override {
    return in_->put_document(h, d);
  }
  store::PersistenceResult<std::optional<store::StoredDocument>> get_document(const Id32& h) override {
    return in_->get_document(h);
  }
  store::PersistenceResult<void> append_log(store::LogEntry e) override { return in_->append_log(std::move(e)); }
  store::PersistenceResult<std::optional<store::LogEntry>> log_entry(const Id32& h) override {
    return in_->log_entry(h);
  }
  store::PersistenceResult<std::vector<store::LogEntry>> log_of_root(const Id32& r) override {
    ++log_reads;
    return in_->log_of_root(r);
  }
  store::PersistenceResult<std::vector<store::LogEntry>> log_of_root_since(const Id32& r, int64_t s) override {
    // Reads of part of a log pass through uncounted; only log_of_root raises the counter.
    return in_->log_of_root_since(r, s);
  }
  store::PersistenceResult<void> delete_document(const Id32& h) override { return in_->delete_document(h); }
  store::PersistenceResult<void> put_trash(store::TrashEntry e) override { return in_->put_trash(std::move(e)); }
  store::PersistenceResult<std::optional<store::TrashEntry>> trash_entry(const Id32& r) override {
    return in_->trash_entry(r);
  }
  store::PersistenceResult<std::vector<store::TrashEntry>> trash_of_group(const Id32& g) override {
    return in_->trash_of_group(g);
  }
  store::PersistenceResult<std::vector<store::TrashEntry>> all_trash() override { return in_->all_trash(); }
  store::PersistenceResult<void> delete_trash(const Id32& r) override { return in_->delete_trash(r); }
  store::PersistenceResult<void> delete_log(const Id32& r) override { return in_->delete_log(r); }
  store::PersistenceResult<void> ban_root(const Id32& r) override { return in_->ban_root(r); }
  store::PersistenceResult<void> unban_root(const Id32& r) override { return in_->unban_root(r); }
  store::PersistenceResult<bool> is_banned(const Id32& r) override { return in_->is_banned(r); }
  store::PersistenceResult<std::vector<Id32>> all_bans() override { return in_->all_bans(); }
  store::PersistenceResult<std::vector<store::DocumentRow>> query(const store::Filter& f) override {
    return in_->query(f);
  }
  store::PersistenceResult<std::vector<store::DocumentRow>> query_page(const store::Filter& f, uint64_t l,
                                                                      uint64_t o) override {
    return in_->query_page(f, l, o);
  }
  store::PersistenceResult<std::vector<store::TypeCount>> count_by_type(const Id32& p) override {
    return in_->count_by_type(p);
  }

 private:
  std::shared_ptr<store::Persistence> in_;
};

CborValue text(const char* s) { return CborValue::text(s); }

// Keeps the pairs in the order given and does not look for duplicate keys. The list is taken by
// value so that its values can be moved into the map.
CborValue::Map entries(std::vector<std::pair<const char*, CborValue>> pairs) {
  CborValue::Map m;
  for (auto& [k, v] : pairs) m.emplace_back(text(k), std::move(v));
  return m;
}

// The i-th update: sets a counter and a line of text.
CborValue update_of(int i) {
  // Edit 27 sets n to 27 and line to sixty letters b, as 27 % 26 is 1. Each edit overwrites the
  // same two fields, so the document does not grow along the chain.
  return CborValue::map(entries({{"$set", CborValue::map(entries({{"n", CborValue::integer(i)},
                                                                   {"line", CborValue::text(std::string(60, 'a' + i % 26))}}))}}));
}

// The hash is taken over the canonical bytes, so it must be computed after data is set. The
// encoding result is dereferenced unchecked, which makes an encodable record a precondition.
store::Envelope envelope_of(const CborValue& record, const Bytes& uid) {
  store::Envelope e;
  e.data = *store::canonical_bytes(record);
  e.hash = store::sha256(e.data);
  e.signed_ = std::vector<store::Signature>{store::Signature{uid, "ed25519", Bytes(64, 7), std::nullopt, std::nullopt}};
  return e;
}

struct Workload {
  Bytes uid = Bytes(32, 1);
  store::Document genesis_doc;
  store::Envelope genesis;
  std::vector<store::Envelope> edits;  // a chain, in the order made
  // Runs parallel to edits: updates[i] is parsed from the same program that edits[i] carries.
  std::vector<operators::Update> updates;

  Workload() {
    CborValue::Map g = entries({{"uid", CborValue::bytes(ByteView(uid))},
                                {"time", CborValue::uinteger(1700000000000ULL)},
                                {"_type", text("card")},
                                {"title", text("A card with a title of ordinary length")},
                                {"body", CborValue::text(std::string(400, 'x'))},
                                {"write", CborValue::map(entries({{"*", text("uid")}}))}});
    // Copies the map, so it has to come before the next statement moves g away.
    genesis_doc = store::Document(g);
    genesis = envelope_of(CborValue::map(std::move(g)), uid);
    // Each record holds the hash of the one before it, so the chain can only be built front to
    // back: edit 0 points to the genesis, edit 1 to the hash of edit 0.
    Id32 prev = genesis.hash;
    for (int i = 0; i < kEdits; ++i) {
      CborValue u = update_of(i);
      // Parsed here because u is moved into the record below.
      updates.push_back(*operators::parse_update(u));
      CborValue rec = CborValue::map(entries({{"root", CborValue::bytes(ByteView(genesis.hash))},
                                              {"prev", CborValue::bytes(ByteView(prev))},
                                              {"uid", CborValue::bytes(ByteView(uid))},
                                              {"time", CborValue::uinteger(1700000000001ULL + static_cast<uint64_t>(i))},
                                              {"_type", text("card")},
                                              {"update", std::move(u)}}));
      edits.push_back(envelope_of(rec, uid));
      prev = edits.back().hash;
    }
  }
};

const Workload& workload() {
  // Built on the first call and kept for the whole process. Callers fetch it before their timing
  // loop, so building it is not measured.
  static const Workload w;
  return w;
}

void inject_all(benchmark::State& state, bool reverse) {
  const Workload& w = workload();
  int64_t replays = 0, passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto path = inbound_bench_dir() / "inbound.db";
    std::filesystem::remove(path);
    Bytes k(32, 0x42);
    auto opened = sqlite::SqlitePersistence::open_encrypted(path, base::SecretBytes<32>(k.data()));
    if (!opened.ok()) {
      state.SkipWithError(opened.error().text().c_str());
      return;
    }
    auto counter = std::make_shared<ReplayCounter>(*opened);
    store::Store store(counter);
    store.with_verifier(std::make_shared<ZeroCostVerifier>());
    // The edits name the genesis as their root, so it goes in first, while the clock is still
    // paused.
    if (auto r = store.inject(w.genesis, w.uid); !r.ok() || r->kind != store::InjectOutcome::Kind::Accepted) {
      state.SkipWithError("genesis not accepted");
      return;
    }
    state.ResumeTiming();
    for (int i = 0; i < kEdits; ++i) {
      // In reverse, i = 0 takes edit 999 and i = 999 takes edit 0, whose prev is the genesis.
      const auto& e = w.edits[static_cast<size_t>(reverse ? kEdits - 1 - i : i)];
      auto r = store.inject(e, w.uid);
      // An edit whose predecessor has yet to arrive must also come back as Accepted; any other
      // outcome ends the benchmark with an error.
      if (!r.ok() || r->kind != store::InjectOutcome::Kind::Accepted) {
        state.SkipWithError(r.ok() ? r->reason.c_str() : r.error().text().c_str());
        return;
      }
    }
    state.PauseTiming();
    replays += counter->log_reads.load();
    ++passes;
    // The database is still open here. POSIX lets an open file be unlinked, and its space is
    // released once the last handle closes.
    std::filesystem::remove_all(inbound_bench_dir());
    state.ResumeTiming();
  }
  state.counters["replays"] = passes ? static_cast<double>(replays) / static_cast<double>(passes) : 0;
  state.counters["edits"] = kEdits;
}

// The bound of an in-order inject: the six statements it issues per edit,
// each in its own commit, issued directly on the same kind of keyed
// connection, prepared once, with rows read out as the store reads them:
// the edit's log entry (absent), the root's ban, the root's document, the
// log insert, the head's log entry, the document upsert.
void BM_DirectInjectStatements(benchmark::State& state) {
  const Workload& w = workload();
  // The array order is the order of execution, and st[s] below is prepared from kSql[s]. No table
  // is created here, so open_encrypted must leave _ds_log, _ds_bans and _ds_documents in place, or
  // preparing fails.
  const char* const kSql[6] = {
      "SELECT hash, prev, root, doc_type, time, received_at, cbor, signed FROM _ds_log WHERE hash = ?1",
      "SELECT COUNT(*) FROM _ds_bans WHERE root = ?1",
      "SELECT doc, luid, prev_edit FROM _ds_documents WHERE hash = ?1",
      "INSERT OR IGNORE INTO _ds_log (hash, prev, root, doc_type, time, received_at, cbor, signed) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      "SELECT hash, prev, root, doc_type, time, received_at, cbor, signed FROM _ds_log WHERE hash = ?1",
      "INSERT INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(hash) DO UPDATE SET doc = excluded.doc, luid = excluded.luid, prev_edit = excluded.prev_edit"};
  // The same text is written for every edit, so producing the JSON is not part of the measured
  // time.
  const std::string doc_json = "{\"uid\":{\"__buf\":\"" + std::string(64, '1') +
                               "\"},\"time\":1700000000000,\"_type\":\"card\",\"title\":\"A card with a title "
                               "of ordinary length\",\"body\":\"" + std::string(400, 'x') +
                               "\",\"write\":{\"*\":\"uid\"},\"n\":1,\"line\":\"" + std::string(60, 'a') + "\"}";
  const Bytes signed_blob(110, 0x33);
  for (auto _ : state) {
    state.PauseTiming();
    auto path = inbound_bench_dir() / "direct.db";
    std::filesystem::remove(path);
    Bytes k(32, 0x42);
    auto opened = sqlite::SqlitePersistence::open_encrypted(path, base::SecretBytes<32>(k.data()));
    if (!opened.ok()) {
      state.SkipWithError(opened.error().text().c_str());
      return;
    }
    auto conn = (*opened)->connection();
    // The raw handle is used from here to the end of the pass, so the connection's mutex is held
    // that long.
    auto guard = conn->mutex().lock();
    sqlite3* db = conn->handle();
    sqlite3_stmt* st[6] = {};
    for (int s = 0; s < 6; ++s) {
      if (sqlite3_prepare_v2(db, kSql[s], -1, &st[s], nullptr) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(db));
        return;
      }
    }
    // The genesis row the edits extend.
    const Id32& root = w.genesis.hash;
    // Writing the root's row beforehand means the document SELECT finds a row from the first edit
    // on, and the timed upserts take the ON CONFLICT branch. The genesis gets no log row.
    sqlite3_bind_blob(st[5], 1, root.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_text(st[5], 2, doc_json.c_str(), int(doc_json.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st[5], 3, w.uid.data(), int(w.uid.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st[5], 4, root.data(), 32, SQLITE_TRANSIENT);
    sqlite3_step(st[5]);
    sqlite3_reset(st[5]);
    state.ResumeTiming();
    bool ok = true;
    Id32 prev = root;
    // Steps a statement to its end, copying every column of every row.
    auto run = [&](sqlite3_stmt* s) {
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
          const void* p = sqlite3_column_blob(s, c);
          // SQLite's pointer is valid only until the next step or reset, hence the copy. A NULL
          // column gives a null pointer and length 0, so an empty copy; an integer is converted to
          // text, so a count of 0 is copied as the single byte "0".
          Bytes copy(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + sqlite3_column_bytes(s, c));
          benchmark::DoNotOptimize(copy);
        }
      }
      // Finding no rows also ends in SQLITE_DONE and counts as success. Once false, ok stays false
      // and stops the edit loop.
      ok = ok && rc == SQLITE_DONE;
      // Without the reset, the next bind on this statement would fail with SQLITE_MISUSE.
      sqlite3_reset(s);
    };
    for (int i = 0; i < kEdits && ok; ++i) {
      const auto& e = w.edits[static_cast<size_t>(i)];
      sqlite3_bind_blob(st[0], 1, e.hash.data(), 32, SQLITE_TRANSIENT);
      run(st[0]);
      sqlite3_bind_blob(st[1], 1, root.data(), 32, SQLITE_TRANSIENT);
      run(st[1]);
      sqlite3_bind_blob(st[2], 1, root.data(), 32, SQLITE_TRANSIENT);
      run(st[2]);
      sqlite3_bind_blob(st[3], 1, e.hash.data(), 32, SQLITE_TRANSIENT);
      sqlite3_bind_blob(st[3], 2, prev.data(), 32, SQLITE_TRANSIENT);
      sqlite3_bind_blob(st[3], 3, root.data(), 32, SQLITE_TRANSIENT);
      sqlite3_bind_text(st[3], 4, "card", -1, SQLITE_TRANSIENT);
      // The same formula as the time in the Workload records, so row i has the time of edit i.
      sqlite3_bind_int64(st[3], 5, 1700000000001LL + i);
      sqlite3_bind_int64(st[3], 6, 1700000000001LL + i);
      sqlite3_bind_blob(st[3], 7, e.data.data(), int(e.data.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(st[3], 8, signed_blob.data(), int(signed_blob.size()), SQLITE_TRANSIENT);
      run(st[3]);
      // Looks up the current head. For edit 0 that is the genesis, which has no log row, so
      // nothing is found; for edit 1 it is the row inserted for edit 0.
      sqlite3_bind_blob(st[4], 1, prev.data(), 32, SQLITE_TRANSIENT);
      run(st[4]);
      sqlite3_bind_blob(st[5], 1, root.data(), 32, SQLITE_TRANSIENT);
      sqlite3_bind_text(st[5], 2, doc_json.c_str(), int(doc_json.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(st[5], 3, w.uid.data(), int(w.uid.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(st[5], 4, e.hash.data(), 32, SQLITE_TRANSIENT);
      run(st[5]);
      // Moves the head only after the log insert and the head lookup have used the old one.
      prev = e.hash;
    }
    state.PauseTiming();
    // Statements must be finalized before the connection closes, as sqlite3_close refuses while
    // any remain. Finalizing a null statement does nothing.
    for (auto* s : st) sqlite3_finalize(s);
    if (!ok) state.SkipWithError(sqlite3_errmsg(db));
    std::filesystem::remove_all(inbound_bench_dir());
    state.ResumeTiming();
  }
  state.counters["edits"] = kEdits;
}

void BM_InjectEditsInOrder(benchmark::State& state) { inject_all(state, false); }
void BM_InjectEditsReversed(benchmark::State& state) { inject_all(state, true); }

void BM_ApplyUpdatesInMemory(benchmark::State& state) {
  const Workload& w = workload();
  for (auto _ : state) {
    // Every pass starts from a new copy of the genesis document, since the updates replace doc as
    // they go. This copy is inside the measured time.
    store::Document doc = w.genesis_doc;
    for (const auto& u : w.updates) {
      auto next = operators::apply_update(doc, u);
      // Dereferenced twice without a check, so each update has to apply to the result of the one
      // before it.
      doc = std::move(**next);
    }
    benchmark::DoNotOptimize(doc);
  }
  state.counters["edits"] = kEdits;
}

// One iteration is the whole chain, so 50 ms here would mean 50 µs per edit. The database variants
// fix their iteration count because paused setup does not count toward the library's minimum time,
// and an automatic count could repeat it many times.
BENCHMARK(BM_InjectEditsInOrder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DirectInjectStatements)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_InjectEditsReversed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ApplyUpdatesInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
