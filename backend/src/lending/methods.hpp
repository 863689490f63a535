// The page's lending methods: the grants this device gives contacts, the
// contacts that lend storage to this user, and a backup written straight to
// such a contact.
//
//   lending.list     [luid]                  [{uid, quota, used}, ...]
//   lending.set      [luid, uid, quotaBytes] true
//   lending.remove   [luid, uid]             true
//   storage.lenders  (not read)              [{uid, hid, quota, used}, ...]
//   backup.exportTo  [luid, uid, hid]        {size} (and leftOut: [hex] when
//                                            damaged files were left out)
//   backup.list      [luid]                  [{hash, uid, hid, size, time,
//                                            state, madeBy?}, ...] newest first
//   backup.restoreFrom [uid, hid, hash, phrase]  the restore's report
//
// Arguments are positional; extra elements are ignored, ids are byte
// strings of any length. Refusals are 400 with the method's shape; a
// failed read or write of the grants is 500 with its text.
//
// A grant is the entry <uid hex> of the host-scope setting `lending`;
// quota 0 removes the entry and leaves what the contact stored, which only
// lending.remove deletes (open uploads are left to their own limits).
// lending.list adds, with quota 0, contacts without a grant whose files
// still occupy space here.
//
// Threads: lending.* and backup.exportTo run as tasks on the shared
// runtime; storage.lenders and the upload of an export are jobs on the
// blocking pool, asking lenders one after another. Exports run one at a
// time in the process (they share their file names); a second waits until
// the first has answered.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "blobstore/blob_store.hpp"
#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "lending/lenders.hpp"
#include "lending/lent_store.hpp"
#include "sorv-app-base/backup_endpoints.hpp"
#include "sorv-app-base/page_method.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace lending {

inline constexpr const char* kExpectLuid = "expected [luid]";
inline constexpr const char* kExpectLuidUid = "expected [luid, uid]";
inline constexpr const char* kExpectQuota = "expected [luid, uid, quotaBytes]";
inline constexpr const char* kExpectLender = "expected [luid, uid, hid]";
inline constexpr const char* kNoVault = "app has no vault";
inline constexpr const char* kNotSetUp = "backups are not set up yet (backup.setup)";
inline constexpr const char* kOutgoing = "outgoing-backup.sbk";
inline constexpr const char* kBackupsStatus = "backups";
inline constexpr const char* kUploadOp = "upload";
inline constexpr const char* kExportOp = "export";
inline constexpr const char* kIncoming = "incoming-backup.sbk";
inline constexpr const char* kDownloadOp = "download";
inline constexpr const char* kExpectRestore = "expected [uid, hid, hash, phrase]";
inline constexpr const char* kNotAPhrase = "not a valid 12-word phrase";
inline constexpr const char* kNoLongerStored = "that backup is no longer stored there";
// How long a download waits for each next piece of the lender's stream.
inline constexpr std::chrono::seconds kFrameWait{30};
inline constexpr size_t kUploadChunk = 524288;
// Pieces of an upload on their way to the lender at once. One at a time,
// the link would stand idle while each crossed both cores and came back
// answered; the lender still takes them in order, one after another.
inline constexpr size_t kUploadWindow = 4;
inline constexpr size_t kHashRead = 8192;
inline constexpr std::chrono::milliseconds kProgressEvery{250};
// Backups of this device kept at a lender besides the newest.
inline constexpr size_t kKeptBackups = 2;

struct MethodDeps {
  services::SharedServices services;
  std::shared_ptr<app_base::SignalBus> bus;
  std::shared_ptr<blobstore::BlobStore> blobs;
  std::shared_ptr<LentStore> lent;
  std::shared_ptr<transfer::TransferService> transfer;
  // Where the blocking work runs; none: the process's runtime.
  base::Runtime* runtime = nullptr;
  // What a restore from a lender runs once its file pass is over, after the
  // incoming file is gone (none when empty).
  backup_endpoints::Completion after_restore;
  std::chrono::steady_clock::duration frame_wait = kFrameWait;
};

// The bodies, as the registered methods run them.
page::Answer lending_list(const MethodDeps& deps, base::ByteView luid);
page::Answer lending_set(const MethodDeps& deps, base::ByteView luid, base::ByteView uid, uint64_t quota);
page::Answer lending_remove(const MethodDeps& deps, base::ByteView luid, base::ByteView uid);
page::Answer storage_lenders(const MethodDeps& deps);
page::Answer export_to(const MethodDeps& deps, base::ByteView luid, base::ByteView uid, base::ByteView hid);

// What an upload did.
struct UploadOutcome {
  base::Sha256Digest hash{};
  uint64_t size = 0;
  std::vector<base::Bytes> deleted;  // older backups the lender removed
};

// Uploads `file` to the lender (uid, hid) in kUploadChunk pieces with
// "backup.progress" of op "upload" on `bus` (at most every kProgressEvery
// on the environment's clock, plus the first and the last), then prunes
// this device's `recorded` backups there to the kKeptBackups newest. The
// file is removed whatever happens. 404 kNotLending; 502 with the failing
// step's text. Blocks throughout.
base::Result<UploadOutcome> lending_upload_task(const transfer::TransferService& transfer, base::ByteView uid,
                                                base::ByteView hid, const std::filesystem::path& file,
                                                app_base::SignalBus* bus, const std::vector<base::Bytes>& recorded);

// Deletes at the lender those of `recorded` it lists, other than `newest`,
// beyond the kKeptBackups newest; the hashes it confirmed deleting.
std::vector<base::Bytes> prune(const sdk::RpcClient& lender, base::ByteView newest,
                               const std::vector<base::Bytes>& recorded);

// The backups of the user's devices recorded at lenders and those that the
// online lenders hold for the user, each with its state: "available",
// "missing", "notLending" or "offline".
page::Answer backup_list(const MethodDeps& deps, base::ByteView luid);

// Downloads the backup `hash` from the lender (uid, hid) into `file`
// (created or truncated), checking its SHA-256 on the way, with
// "backup.progress" of op "download" on `bus`. Waits at most `frame_wait`
// on the environment's clock for each piece (a frame that comes in time
// starts the wait afresh) and stops as soon as more bytes arrive than the
// lender listed for the backup. 404 kNotLending or kNoLongerStored; 502 for every
// other failure. Leaves `file` behind whatever happens. Blocks throughout.
base::Result<void> lending_download_task(const transfer::TransferService& transfer, base::ByteView uid,
                                         base::ByteView hid, base::ByteView hash, const std::filesystem::path& file,
                                         app_base::SignalBus* bus, std::chrono::steady_clock::duration frame_wait);

// backup.restoreFrom's body: the words checked, the backup downloaded into
// the state folder's kIncoming and its documents restored; the file pass
// follows the answer, and the file goes once it is over. Waits for the
// previous restore's turn.
page::Followed restore_from(const MethodDeps& deps, base::ByteView uid, base::ByteView hid, base::ByteView hash,
                            const std::string& phrase);

// Registers the seven methods in the order above.
void register_methods(sdk::RpcServer& server, MethodDeps deps);

}  // namespace lending
