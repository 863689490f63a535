// SyncProgress: the sync cursors of this instance in `sync_progress.db`,
// an encrypted SQLite file in the state directory (WAL journal), keyed with
// the vault's at-rest key of purpose "sync_progress". Its one table holds a
// row per (uid, root, peer): the identity's bytes and the root in lowercase
// hex, the peer key as the engine gave it, and the cursor's 64 bits as a
// signed integer (a cursor from 2^63 up reads negative in the table).
//
// The table is read into memory at the first get or set and answers every
// read from then on; set marks its triple changed, and flush writes the
// changed triples in one transaction on the blocking pool. There is no
// close and no flush at exit: what was set after the last flush is lost
// with the process, and the next pulls start from the flushed cursors.
//
// Lines on standard error, one each:
//   "[sync_progress] load failed: <text>"        a get (answers 0) or a set
//                                                 (drops its value) that
//                                                 cannot read the table
//   "[sync_progress] flush failed: <text>"       the write failed; the
//                                                 triples are written by the
//                                                 next flush, with the
//                                                 cursors held then
//   "[sync_progress] flush join failed: <text>"  the write's job never ran
//
// Thread safety: any thread may call any operation at once. Two locks: the
// state lock (memory) is taken before the connection lock (the file's
// FifoMutex); both are held together only while loading, and a flush's
// write holds only the connection lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/result.hpp"
#include "document-store/sqlite.hpp"
#include "sorv-sync/progress_store.hpp"

namespace app_base {

class SyncProgress : public sorv_sync::ProgressStore {
 public:
  static constexpr const char* kFileName = "sync_progress.db";
  static constexpr const char* kTableStatement =
      "CREATE TABLE IF NOT EXISTS _ds_sync_progress (\n"
      "uid   TEXT NOT NULL,\n"
      "root  TEXT NOT NULL,\n"
      "peer  TEXT NOT NULL,\n"
      "since INTEGER NOT NULL,\n"
      "PRIMARY KEY (uid, root, peer)\n"
      ")";

  // Opens (creating when missing) `sync_progress.db` in `state_dir` with
  // `key` and makes sure the table exists; the table is not read yet.
  // Errors: "spawn_blocking: …", "open sync_progress.db: …" (the file cannot
  // be opened, keyed or switched to WAL), "init sync_progress: …" (the table
  // statement failed).
  static base::Result<std::shared_ptr<SyncProgress>> open(const std::filesystem::path& state_dir,
                                                          const base::SecretBytes<32>& key);

  uint64_t get(base::ByteView uid, const base::Id32& root, std::string_view peer) override;
  void set(base::ByteView uid, const base::Id32& root, std::string_view peer, uint64_t since) override;
  void flush() override;

  // The file's connection; its FifoMutex is the connection lock.
  const sqlite::SharedConnection& connection() const { return conn_; }

  // hex(uid) ":" hex(root) ":" peer.
  static std::string progress_key(base::ByteView uid, const base::Id32& root, std::string_view peer);

  explicit SyncProgress(sqlite::SharedConnection conn) : conn_(std::move(conn)) {}

 private:
  using Row = std::pair<std::string, uint64_t>;

  // Reads the table into `map_` unless that was done; the error's text.
  base::Status ensure_loaded();
  // One transaction of INSERT OR REPLACE for `rows`, holding the connection lock.
  static sqlite::EngineResult<void> write_rows(const sqlite::SharedConnection& conn, const std::vector<Row>& rows);

  sqlite::SharedConnection conn_;
  std::mutex state_lock_;
  std::unordered_map<std::string, uint64_t> map_;
  std::unordered_set<std::string> dirty_;
  bool loaded_ = false;
};

}  // namespace app_base
