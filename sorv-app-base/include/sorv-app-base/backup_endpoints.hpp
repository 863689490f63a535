// The page's backup methods: the recovery words and the backup key, and the
// export of one encrypted backup file.
//
// `backup.status` -> {recovery, ready} (task); `backup.setup` -> {ready:
// true}, {needWords: true} or {words: [12 texts]} (inline); `backup.confirm`
// [[[position, word], …]] -> {ready: true} (inline); `backup.words`
// [phrase] -> {ready: true} (inline); `backup.export` [path] -> {ds, files,
// fileBytes, leftOut: [hex of files left out as damaged]} (task), with
// "backup.progress" signals of the operation "export"; `backup.restore`
// [path, phrase] -> restore_backup's answer (task), with "backup.progress"
// signals of the operation "restore" and, after the answer has been sent,
// "backup.restore.files".
//
// The words a setup shows stay in memory, in one holder shared by the
// methods of one registration; a restart forgets them. Word methods answer
// 500 "app has no vault" when the services have no vault.
//
// An export is written to the target's ".partial" sibling through an
// 8,192-byte buffer, flushed to disk and renamed over the target, whose
// folder is flushed before the answer, so an earlier backup there stays
// whole when it fails and the new one survives a power cut once answered;
// the temporary is removed on every failure. Exports to one target run one
// at a time.
//
// Thread safety: registration from any thread; the inline methods run on
// the delivering thread, the tasks on the shared runtime, many at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-backup/app_backup.hpp"
#include "sorv-sdk/backup.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace backup_endpoints {

// Runs once after a restore's file phase has ended, whichever way it ended.
using Completion = std::function<void()>;

// `after_restore`: what every `backup.restore` runs once its files are in
// (none when empty).
void register_methods(sdk::RpcServer& server, services::SharedServices services,
                      std::shared_ptr<app_base::SignalBus> bus, std::string app_name,
                      std::shared_ptr<const backup::BackupFileStore> file_store, Completion after_restore = {});

// Writes one backup of `store`'s documents and `file_store`'s files to
// `target` the way `backup.export` does: into the ".partial" sibling through
// an 8,192-byte buffer, reporting "backup.progress" under `op` on `bus` (none:
// no reports), then flushed, synced and renamed over `target`, and its
// folder flushed. Writes to one target run one at a time. Every failure
// removes the temporary and answers 500: "create {temp}: {}", the writer's
// own text, "flush: {}", "sync: {}", "rename: {}" (the folder's flush too).
base::Result<backup::Written> write_backup_file(const std::filesystem::path& target, keyslots::AppSecrets& vault,
                                                std::string_view app_name, store::Persistence& store,
                                                const backup::BackupFileStore& file_store,
                                                std::shared_ptr<app_base::SignalBus> bus, std::string op);

// A restore whose documents are in: the answer for them, and its file
// phase, which the caller starts (once) after the answer has been sent, so
// that the page never learns how the files went before it has the answer.
struct Restore {
  cbor::CborValue answer;
  std::function<void()> start_files;
};

// The report of a file phase that could not start because the program is
// stopping: "backup.restore.files" {error: this}.
inline constexpr std::string_view kFilesNotStarted = "the files were not restored: the program is stopping";

// Brings the backup at `path` back with the words' `entropy`: opens and
// unlocks it (404 "open {path}: {}"; 400 with the opening's texts, see
// backup::open_for_restore), imports its documents through the store's
// inbound checks (500 with the import's text; what it stored stays), adopts
// the words when `vault` has no backup key yet (its outcome unreported),
// and gives backup::restore_answer. The files follow once `start_files`
// runs, on `runtime`'s blocking pool (none: the process's), with the reader
// and the open file: "backup.progress" of phase files, then
// "backup.restore.files" {restored, alreadyPresent, failed} or {error},
// then `completion`. Every phase started ends with that report: one the
// pool refuses (the program is stopping) reports {error: kFilesNotStarted}
// at once. A failure before the answer runs no completion. Blocks the
// calling task through the document phase.
base::Result<Restore> restore_backup(const std::string& path, const kek::Entropy& entropy, std::string_view app_name,
                                     std::shared_ptr<store::Store> store, std::shared_ptr<keyslots::AppSecrets> vault,
                                     std::shared_ptr<app_base::SignalBus> bus,
                                     std::shared_ptr<const backup::BackupFileStore> file_store,
                                     Completion completion, base::Runtime* runtime = nullptr);

}  // namespace backup_endpoints
