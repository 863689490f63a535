/*
 * Answers the page's calls about storage lent to contacts, and sends a backup of this device to a
 * contact that lends. The handlers bound in register_methods decode the arguments and call the
 * functions here with one shared set of dependencies. Grants live in the host settings, while what
 * contacts stored lies in folders named by their hex uid under the lent store's root. An export
 * writes one fixed outgoing file, uploads and prunes on the blocking pool, then records the hash,
 * and the next export's prune works from those records. export_to doesn't take the export lock
 * itself, so its caller must hold it throughout.
 */
#include "lending/methods.hpp"

#include <fcntl.h>

#include <deque>
#include <exception>
#include <string>
#include <system_error>

#include "app_state/entries.hpp"
#include "app_state/settings.hpp"
#include "base/env.hpp"
#include "base/fifo_mutex.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "blobstore/backup_file_store.hpp"
#include "lending/store_methods.hpp"
#include "quorin-config/config.hpp"
#include "shared_state/ensure.hpp"
#include "sorv-app-base/backup_endpoints.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace lending {

namespace fs = std::filesystem;
using cbor::CborValue;
using rpc::Code;

namespace {

base::Runtime& runtime_of(const MethodDeps& deps) { return deps.runtime ? *deps.runtime : base::Runtime::global(); }

using page::Wording;

// An integer 0..2^64-1.
base::Result<uint64_t> read_quota(const CborValue* v, size_t, const page::Wording&) {
  // A missing element arrives as null and is refused like a wrong type. The sign needs its own
  // test because CBOR writes -1 as a negative with argument 0, which would otherwise pass as quota
  // 0 and remove the grant.
  const auto* n = v ? v->as_integer() : nullptr;
  if (!n || n->negative) return rpc::error(Code::Malformed, kExpectQuota);
  return n->arg;
}

CborValue list_entry(base::Bytes uid, uint64_t quota, uint64_t used) {
  return map_from_pairs({{"uid", CborValue::bytes(std::move(uid))},
                         {"quota", CborValue::uinteger(quota)},
                         {"used", CborValue::uinteger(used)}});
}

// Grants and removals go through the settings layer, which also refuses an
// empty key: the contact's folder is never `lent` itself.
base::Result<void> write_grant(const MethodDeps& deps, base::ByteView luid, base::ByteView uid,
                               std::optional<CborValue> quota) {
  // An empty `quota` deletes the entry, and a value creates or replaces it. The key is the
  // contact's uid in hex, the form lending_list decodes again.
  auto set = app_state::set_host_setting(*deps.lent->shared(), luid, kSettingName, base::to_hex(uid), std::move(quota));
  if (!set) return rpc::error(Code::Failed, set.error().text);
  return {};
}

// The blocking pool's job, answering through the reply.
void lenders_job(MethodDeps deps, sdk::Reply reply) {
  // The job owns its copy of the dependencies and the reply, since the handler that started it
  // returns before the lenders have answered.
  runtime_of(deps).spawn_blocking([deps = std::move(deps), reply = std::move(reply)]() mutable {
    page::answer(std::move(reply), storage_lenders(deps));
  });
}

// Serialises exports: they share the outgoing file's names.
base::FifoMutex& export_lock() {
  // Built on first use, which C++ makes thread-safe, and shared by the whole process, so two
  // servers with different dependencies still take turns.
  static base::FifoMutex lock;
  return lock;
}

uint64_t unix_ms() {
  const auto since = base::env().wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A wall clock set before 1970 gives a negative count. It becomes 0 here, because the cast would
  // turn -1 into 2^64-1 and make that backup the newest for good.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

base::Error upload_failed(std::string text) { return rpc::error(Code::PeerFailed, std::move(text)); }

// The hashes this device recorded at the lender; none when the states
// cannot be read.
std::vector<base::Bytes> recorded_at(const MethodDeps& deps, base::ByteView luid, base::ByteView uid,
                                      base::ByteView hid) {
  std::vector<base::Bytes> out;
  auto states = shared_state::ensure_states(*deps.lent->shared(), luid);
  // An empty result makes prune delete nothing, so unreadable states cost space at the lender but
  // no backups.
  if (!states) return out;
  // The states hold records of the user's other devices too. The match on this device's hid keeps
  // prune away from their backups, and the match on lender and lender host keeps out copies stored
  // elsewhere.
  for (auto& record : shared_state::list_backups(*states))
    if (same(record.hid, states->hid) && same(record.lender, uid) && same(record.lender_host, hid))
      out.push_back(std::move(record.hash));
  return out;
}

// Notes a finished upload in this device's status and drops the entries of the backups that prune
// deleted. Failures are only logged: the backup is already at the lender, so the export still
// answers with success.
void record_upload(const MethodDeps& deps, base::ByteView luid, base::ByteView uid, base::ByteView hid,
                   const UploadOutcome& outcome) {
  auto states = shared_state::ensure_states(*deps.lent->shared(), luid);
  if (!states) {
    base::log_line("[lending] record backup: " + states.error().text);
    return;
  }
  CborValue record = map_from_pairs({{"lender", CborValue::bytes(base::Bytes(uid.begin(), uid.end()))},
                                     {"lenderHost", CborValue::bytes(base::Bytes(hid.begin(), hid.end()))},
                                     {"size", CborValue::uinteger(outcome.size)},
                                     {"time", CborValue::uinteger(unix_ms())}});
  // Keyed by the file's hash, so uploading the same bytes again replaces the entry, even one that
  // named another lender.
  auto set = app_state::set_status_entry(*states, kBackupsStatus, base::to_hex(outcome.hash), std::move(record));
  if (!set) base::log_line("[lending] record backup: " + set.error().text());
  for (const auto& hash : outcome.deleted)
    (void)app_state::set_status_entry(*states, kBackupsStatus, base::to_hex(hash), std::nullopt);
}

// Reads `file` whole through the environment: its SHA-256.
base::Result<base::Sha256Digest> hash_file(const fs::path& file) {
  base::UniqueFd fd;
  if (auto ec = base::env().open(file, O_RDONLY, 0, fd)) return upload_failed(ec.message());
  base::Sha256 digest;
  std::vector<uint8_t> buffer(kHashRead);
  for (;;) {
    size_t got = 0;
    if (auto ec = base::env().read(fd.get(), buffer, got)) return upload_failed(ec.message());
    // A read that succeeds with 0 bytes is the end of the file. Shorter reads than the buffer are
    // normal, so just `got` bytes go into the digest.
    if (got == 0) break;
    digest.update(base::ByteView(buffer.data(), got));
  }
  return digest.finish();
}

// Sends the file in kUploadChunk pieces under `id`, up to kUploadWindow of
// them on their way at once, and ends the upload, reporting progress on
// `bus`. The lender takes the pieces in the order they were sent; the first
// that fails ends the upload.
base::Result<void> send_file(const sdk::RpcClient& client, const fs::path& file, uint64_t id, uint64_t length,
                             app_base::SignalBus* bus) {
  store::BackupProgress progress{0, 1, 0, length, store::BackupProgress::Phase::Files};
  const auto publish = [&] {
    // Without a bus the upload runs the same and reports nothing.
    if (bus) app_base::emit_backup_progress(*bus, kUploadOp, progress);
  };
  publish();
  auto last = base::env().monotonic_now();

  std::deque<sdk::PendingAnswer> on_their_way;
  // Waits for the answer to the piece sent first and takes it off the queue. Answers are checked
  // in sending order, so the error returned is that of the earliest failed piece.
  const auto take_oldest = [&]() -> base::Result<void> {
    sdk::PendingAnswer oldest = std::move(on_their_way.front());
    on_their_way.pop_front();
    auto answered = std::move(oldest).wait();
    if (!answered) return upload_failed(std::string(kPutChunk) + ": " + answered.error().display());
    return {};
  };

  base::UniqueFd fd;
  if (auto ec = base::env().open(file, O_RDONLY, 0, fd)) return upload_failed(ec.message());
  std::vector<uint8_t> buffer(kUploadChunk);
  for (;;) {
    // A short read of a regular file means its end; keep asking until the
    // buffer is full or nothing comes, so every piece but the last is whole.
    size_t filled = 0;
    while (filled < buffer.size()) {
      size_t got = 0;
      if (auto ec = base::env().read(fd.get(), std::span<uint8_t>(buffer).subspan(filled), got))
        return upload_failed(ec.message());
      if (got == 0) break;
      filled += got;
    }
    // Reached with nothing read when the file is empty or its length is an exact multiple of the
    // piece size. 1048576 bytes go out as two whole pieces and the third round stops here, so no
    // empty piece is sent.
    if (filled == 0) break;
    // With four pieces unanswered, the fifth waits for the first one's answer. At most 4 x 524288
    // bytes, 2 MiB, are therefore on their way at once.
    if (on_their_way.size() == kUploadWindow)
      if (auto taken = take_oldest(); !taken) return taken;
    auto sent = client.send_one_shot(
        kPutChunk, CborValue::array({CborValue::uinteger(id),
                                     CborValue::bytes(base::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(filled)))}));
    if (!sent) return upload_failed(std::string(kPutChunk) + ": " + sent.error().display());
    on_their_way.push_back(std::move(sent).value());
    // Counts bytes handed to the client, not bytes the lender has confirmed, so progress can run
    // ahead by up to the window.
    progress.bytes += filled;
    const auto now = base::env().monotonic_now();
    if (now - last >= kProgressEvery) {
      publish();
      last = now;
    }
    // A piece that isn't full was the last. A file of 1200000 bytes goes out as 524288, 524288 and
    // 151424, and the loop ends here without another read.
    if (filled < buffer.size()) break;
  }
  // Every piece must be answered before the upload is ended, or a failed one would go unnoticed
  // until after kPutEnd.
  while (!on_their_way.empty())
    if (auto taken = take_oldest(); !taken) return taken;
  auto ended = client.one_shot(kPutEnd, CborValue::array({CborValue::uinteger(id)}));
  if (!ended) return upload_failed(std::string(kPutEnd) + ": " + ended.error().display());
  progress.done = 1;
  publish();
  return {};
}

}  // namespace

// Joins two sources: the grants first, then the folders on disk that no grant accounts for.
// `listed` holds the uids already written, so a contact with both a grant and a folder appears
// once, with its quota.
page::Answer lending_list(const MethodDeps& deps, base::ByteView luid) {
  auto grants = load_grants(*deps.lent->shared(), luid);
  if (!grants) return rpc::error(Code::Failed, grants.error().text);
  CborValue::Array out;
  std::vector<base::Bytes> listed;
  for (const auto& [key, quota] : *grants) {
    auto uid = base::from_hex(key);
    // A key that isn't hex can't name a contact and is skipped instead of failing the whole list.
    if (!uid) continue;
    out.push_back(list_entry(*uid, quota, used_bytes(*deps.lent, *uid)));
    listed.push_back(std::move(*uid));
  }
  std::error_code ec;
  // An error opening or advancing the iterator ends the scan quietly. If the root can't be opened,
  // the answer is just the grants.
  for (fs::directory_iterator it(deps.lent->root(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto uid = base::from_hex(it->path().filename().string());
    if (!uid || std::find(listed.begin(), listed.end(), *uid) != listed.end()) continue;
    const uint64_t used = used_bytes(*deps.lent, *uid);
    // An empty folder takes no space, so without a grant there is nothing to show for that
    // contact.
    if (used == 0) continue;
    out.push_back(list_entry(*uid, 0, used));
    listed.push_back(std::move(*uid));
  }
  return CborValue::array(std::move(out));
}

page::Answer lending_set(const MethodDeps& deps, base::ByteView luid, base::ByteView uid, uint64_t quota) {
  std::optional<CborValue> value;
  // Quota 0 leaves `value` empty, which write_grant turns into a removal, so this method doesn't
  // store an entry with quota 0.
  if (quota != 0) value = CborValue::uinteger(quota);
  if (auto set = write_grant(deps, luid, uid, std::move(value)); !set) return std::move(set).error();
  return CborValue::boolean(true);
}

page::Answer lending_remove(const MethodDeps& deps, base::ByteView luid, base::ByteView uid) {
  // The grant goes first, and a refusal ends the call before the folder is touched. That matters
  // for an empty uid: its hex is empty too, and the path built below would be the store's root,
  // with every contact's files in it.
  if (auto set = write_grant(deps, luid, uid, std::nullopt); !set) return std::move(set).error();
  const fs::path dir = deps.lent->root() / base::to_hex(uid);
  std::error_code ec;
  // Looks at the entry itself without following a link. A contact that stored nothing has no
  // folder, and removing it still answers true.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(dir, ec);
    if (ec) return rpc::error(Code::Failed, ec.message());
  }
  return CborValue::boolean(true);
}

page::Answer storage_lenders(const MethodDeps& deps) {
  CborValue::Array out;
  // Without a transfer service the answer is an empty list, not an error. Otherwise this asks
  // lenders over the network and blocks, which is why the registered method runs it on the pool.
  if (deps.transfer)
    for (auto& lender : online_lenders(*deps.transfer))
      out.push_back(map_from_pairs({{"uid", CborValue::bytes(std::move(lender.uid))},
                                    {"hid", CborValue::bytes(std::move(lender.hid))},
                                    {"quota", CborValue::uinteger(lender.quota)},
                                    {"used", CborValue::uinteger(lender.used)}}));
  return CborValue::array(std::move(out));
}

// Walks the lender's list in the order store_list gives it and keeps the first kKeptBackups that
// qualify, so that order decides which count as newest. With N just uploaded and A, B, C, D
// recorded, a list of N, A, B, C, D keeps A and B and deletes C and D.
std::vector<base::Bytes> prune(const sdk::RpcClient& lender, base::ByteView newest,
                               const std::vector<base::Bytes>& recorded) {
  std::vector<base::Bytes> deleted;
  auto held = store_list(lender);
  if (!held) return deleted;
  size_t kept = 0;
  for (const auto& backup : *held) {
    // The new backup is passed over without using up a kept place. Backups missing from
    // `recorded`, such as those of the user's other devices, are neither counted nor deleted.
    if (same(backup.hash, newest) || std::find(recorded.begin(), recorded.end(), backup.hash) == recorded.end())
      continue;
    if (kept < kKeptBackups) {
      ++kept;
      continue;
    }
    // Only a confirmed deletion is reported. The record of a failed one stays, so the next export
    // tries that backup again.
    if (lender.one_shot(kDelete, CborValue::array({CborValue::bytes(backup.hash)}))) deleted.push_back(backup.hash);
  }
  return deleted;
}

base::Result<UploadOutcome> lending_upload_task(const transfer::TransferService& transfer, base::ByteView uid,
                                                base::ByteView hid, const fs::path& file, app_base::SignalBus* bus,
                                                const std::vector<base::Bytes>& recorded) {
  // Declared before the first step that can return, so the file is removed on every way out,
  // including when the lender isn't found. It keeps a reference, so the caller's path must outlive
  // the call.
  struct RemoveAtEnd {
    const fs::path& file;
    ~RemoveAtEnd() { (void)base::env().remove(file); }
  } remove_at_end{file};

  auto lender = find_lender(transfer, uid, hid);
  if (!lender) return std::move(lender).error();
  std::error_code ec;
  const uint64_t length = fs::file_size(file, ec);
  if (ec) return upload_failed(ec.message());
  // The hash is needed before the first request because kPutBegin names the backup by it. The file
  // is therefore read twice, once here and once while sending.
  auto hash = hash_file(file);
  if (!hash) return std::move(hash).error();

  const auto& client = lender->client;
  auto begun = client.one_shot(kPutBegin, CborValue::array({CborValue::bytes(base::Bytes(hash->begin(), hash->end())),
                                                            CborValue::uinteger(length)}));
  if (!begun) return upload_failed(std::string(kPutBegin) + ": " + begun.error().display());
  const PutStart start = read_put_begin(*begun);
  // The lender already holds these bytes, so nothing is sent and no upload progress is published.
  // Pruning and recording go on as after a real upload.
  if (!start.exists)
    if (auto sent = send_file(client, file, start.id, length, bus); !sent) return std::move(sent).error();

  UploadOutcome outcome;
  outcome.hash = *hash;
  outcome.size = length;
  outcome.deleted = prune(client, *hash, recorded);
  return outcome;
}

page::Answer export_to(const MethodDeps& deps, base::ByteView luid, base::ByteView uid, base::ByteView hid) {
  const auto& services = deps.services;
  if (!services || !services->secrets) return rpc::error(Code::Failed, kNoVault);
  auto& vault = *services->secrets;
  // Checked before anything is written, so a device without a backup key gets a Conflict and
  // leaves no file.
  if (!backup::backup_key_exists(vault).ready) return rpc::error(Code::Conflict, kNotSetUp);
  if (!services->store || !services->store->persistence()) return rpc::error(Code::Failed, "app has no store");

  const fs::path outgoing = services->state_dir / kOutgoing;
  const blobstore::BlobBackupFileStore files(deps.blobs);
  auto written = backup_endpoints::write_backup_file(outgoing, vault, quorin::config::product_name,
                                                     *services->store->persistence(), files, deps.bus, kExportOp);
  if (!written) return std::move(written).error();

  // Read before this upload is recorded, so these are the earlier exports.
  const std::vector<base::Bytes> recorded = recorded_at(deps, luid, uid, hid);
  base::Result<UploadOutcome> uploaded = base::err("upload: not run");
  try {
    // The wait in get() keeps this frame alive until the job is over, which is what makes the
    // captured references and byte views valid. An exception thrown in the job comes out of get()
    // and becomes the answer below.
    uploaded = runtime_of(deps)
                   .spawn_blocking([&deps, uid, hid, &outgoing, &recorded] {
                     if (!deps.transfer) return base::Result<UploadOutcome>(rpc::error(Code::NotFound, kNotLending));
                     return lending_upload_task(*deps.transfer, uid, hid, outgoing, deps.bus.get(), recorded);
                   })
                   .get();
  } catch (const std::exception& e) {
    return rpc::error(Code::Failed, std::string("upload: ") + e.what());
  }
  if (!uploaded) return std::move(uploaded).error();

  record_upload(deps, luid, uid, hid, *uploaded);
  std::vector<std::pair<std::string, CborValue>> answer{{"size", CborValue::uinteger(uploaded->size)}};
  // The key is present only when files were left out, so the page can take its absence as a
  // complete backup.
  if (!written->left_out.empty()) {
    CborValue::Array left_out;
    for (const auto& hash : written->left_out) left_out.push_back(CborValue::text(base::to_hex(hash)));
    answer.emplace_back("leftOut", CborValue::array(std::move(left_out)));
  }
  return map_from_pairs(std::move(answer));
}

void register_methods(sdk::RpcServer& server, MethodDeps deps) {
  // One constant copy shared by the handlers. Each holds its own pointer, so the dependencies live
  // as long as any handler or running task needs them.
  auto d = std::make_shared<const MethodDeps>(std::move(deps));
  page::add(server, "lending.list", page::shape(Wording::only(kExpectLuid), page::Bytes{}),
            [d](const base::Bytes& luid) { return lending_list(*d, luid); });
  page::add(server, "lending.set",
            page::shape(Wording::only(kExpectQuota), page::Bytes{}, page::Bytes{}, page::Custom<uint64_t>{read_quota}),
            [d](const base::Bytes& luid, const base::Bytes& uid, uint64_t quota) {
              return lending_set(*d, luid, uid, quota);
            });
  page::add(server, "lending.remove", page::shape(Wording::only(kExpectLuidUid), page::Bytes{}, page::Bytes{}),
            [d](const base::Bytes& luid, const base::Bytes& uid) { return lending_remove(*d, luid, uid); });
  // Registered as streaming because the reply is handed to the pool job and answered later, not
  // returned by the handler.
  page::add_streaming(server, "storage.lenders",
                      [d](sdk::MethodCall, sdk::Reply reply) { lenders_job(*d, std::move(reply)); });
  // Answered with the export lock still held, so the next export's writer
  // starts only once this one has answered.
  page::add_streaming(server, "backup.exportTo", [d](sdk::MethodCall call, sdk::Reply reply) {
    runtime_of(*d).spawn([d, args = std::move(call.args), reply = std::move(reply)]() mutable {
      static const auto lender_shape = page::shape(Wording::only(kExpectLender), page::Bytes{}, page::Bytes{}, page::Bytes{});
      // The arguments are read before the lock is taken, so a malformed call is refused at once
      // and doesn't wait behind a running export.
      auto values = lender_shape.read(args);
      if (!values) return page::answer(std::move(reply), std::move(values).error());
      const auto& [luid, uid, hid] = *values;
      const base::FifoMutex::Guard one_at_a_time = export_lock().lock();
      page::Answer answered = rpc::error(Code::Failed, "backup.exportTo: stopped");
      // An exception must not leave the task with the reply unanswered, so it is turned into a
      // Failed answer that goes out like the others.
      try {
        answered = export_to(*d, luid, uid, hid);
      } catch (const std::exception& e) {
        answered = rpc::error(Code::Failed, std::string("backup.exportTo: ") + e.what());
      }
      page::answer(std::move(reply), std::move(answered));
    });
  });
  page::add(server, "backup.list", page::shape(Wording::only(kExpectLuid), page::Bytes{}),
            [d](const base::Bytes& luid) { return backup_list(*d, luid); });
  page::add(server, "backup.restoreFrom",
            page::shape(Wording::only(kExpectRestore), page::Bytes{}, page::Bytes{}, page::Hash{}, page::Text{}),
            [d](const base::Bytes& uid, const base::Bytes& hid, const page::Hash::Value& hash,
                const std::string& phrase) { return restore_from(*d, uid, hid, hash, phrase); });
}

}  // namespace lending
