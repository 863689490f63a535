// SqlitePersistence's transactions: one outermost unit per thread holding
// the connection's lock from BEGIN IMMEDIATE to its end, savepoints inside
// it, and the unit's pause while its thread waits for something else.
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "document-store/sqlite.hpp"
#include "sqlite_engine.hpp"

namespace sqlite {

PersistenceResult<void> SqlitePersistence::run_owned(const char* sql) const {
  return run_blocking<void>([sql](sqlite3* db) { return exec_batch(db, sql); });
}

PersistenceResult<void> SqlitePersistence::begin_outermost(Unit& unit) {
  Transaction& t = *txn_;
  t.hold = conn_->mutex().lock();
  t.owner.store(std::this_thread::get_id());
  t.unit = &unit;
  // IMMEDIATE: the write lock now, so no statement of the body meets a
  // busy database halfway through.
  auto begun = run_owned("BEGIN IMMEDIATE");
  if (!begun.ok()) {
    t.unit = nullptr;
    t.owner.store(std::thread::id{});
    t.hold.unlock();
  }
  return begun;
}

PersistenceResult<void> SqlitePersistence::end_outermost(bool keep) {
  Transaction& t = *txn_;
  PersistenceResult<void> committed;
  if (keep) committed = run_owned("COMMIT");
  // A COMMIT that failed may leave the transaction open; nothing of it
  // may stay half kept.
  if ((!keep || !committed.ok()) && !sqlite3_get_autocommit(conn_->handle())) (void)run_owned("ROLLBACK");
  t.unit = nullptr;
  t.owner.store(std::thread::id{});
  t.hold.unlock();
  return committed;
}

PersistenceResult<void> SqlitePersistence::in_transaction(const std::function<PersistenceResult<void>()>& body) {
  Transaction& t = *txn_;
  if (owns_transaction()) {
    Unit& unit = *t.unit;
    // Names are per depth: a savepoint is released before its sibling opens.
    const std::string name = "part" + std::to_string(unit.depth);
    const std::string open = "SAVEPOINT " + name, release = "RELEASE " + name, undo = "ROLLBACK TO " + name;
    if (auto r = run_owned(open.c_str()); !r.ok()) return r;
    ++unit.depth;
    PersistenceResult<void> result;
    try {
      result = body();
    } catch (...) {
      --unit.depth;
      (void)run_owned(undo.c_str());
      (void)run_owned(release.c_str());
      throw;
    }
    --unit.depth;
    if (!result.ok()) (void)run_owned(undo.c_str());
    // Released either way: after ROLLBACK TO the savepoint is still open.
    auto released = run_owned(release.c_str());
    if (result.ok() && !released.ok()) return released;
    return result;
  }

  Unit unit;
  if (auto begun = begin_outermost(unit); !begun.ok()) return begun;
  PersistenceResult<void> result;
  try {
    result = body();
  } catch (...) {
    if (owns_transaction()) (void)end_outermost(false);
    throw;
  }
  // A begin that failed after a wait leaves no transaction to end, and
  // then the lock is not held either.
  if (!owns_transaction()) return unit.lost ? PersistenceResult<void>(*unit.lost) : result;
  auto ended = end_outermost(result.ok() && !unit.lost);
  if (!result.ok()) return result;
  if (unit.lost) return *unit.lost;
  return ended;
}

void SqlitePersistence::wait_outside_transaction(const std::function<void()>& wait) {
  Transaction& t = *txn_;
  if (!owns_transaction() || t.unit->depth != 1) {
    wait();
    return;
  }
  // What is done so far is kept, and the connection is free for whoever
  // holds what this thread is about to wait for. Whole transactions of
  // other threads may run meanwhile; this thread's unit resumes after them.
  Unit& unit = *t.unit;
  if (auto kept = end_outermost(true); !kept.ok() && !unit.lost) unit.lost = std::move(kept).error();
  wait();
  if (auto begun = begin_outermost(unit); !begun.ok() && !unit.lost) unit.lost = std::move(begun).error();
}

}  // namespace sqlite
