// The page's backup methods: the recovery words and the backup key, and the
// export of one encrypted backup file.
//
// `backup.status` -> {recovery, ready} (task); `backup.setup` -> {ready:
// true}, {needWords: true} or {words: [12 texts]} (inline); `backup.confirm`
// [[[position, word], …]] -> {ready: true} (inline); `backup.words`
// [phrase] -> {ready: true} (inline); `backup.export` [path] -> {ds, files,
// fileBytes, leftOut: [hex of files left out as damaged]} (task), with
// "backup.progress" signals of the operation "export".
//
// The words a setup shows stay in memory, in one holder shared by the
// methods of one registration; a restart forgets them. Word methods answer
// 500 "app has no vault" when the services have no vault.
//
// An export is written to the target's ".partial" sibling through an
// 8,192-byte buffer, flushed to disk and renamed over the target, so an
// earlier backup there stays whole when it fails; the temporary is removed
// on every failure. Exports to one target run one at a time.
//
// Thread safety: registration from any thread; the inline methods run on
// the delivering thread, the tasks on the shared runtime, many at once.
#pragma once

#include <memory>
#include <string>

#include "sorv-app-base/signal_bus.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-sdk/backup.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace backup_endpoints {

void register_methods(sdk::RpcServer& server, services::SharedServices services,
                      std::shared_ptr<app_base::SignalBus> bus, std::string app_name,
                      std::shared_ptr<const backup::BackupFileStore> file_store);

}  // namespace backup_endpoints
