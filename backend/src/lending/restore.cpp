// The owner's view of its backups at lenders, and a restore from one of them.
#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <map>

#include "app_state/entries.hpp"
#include "base/env.hpp"
#include "base/fifo_mutex.hpp"
#include "blobstore/backup_file_store.hpp"
#include "lending/methods.hpp"
#include "lending/store_methods.hpp"
#include "quorin-config/config.hpp"
#include "shared_state/ensure.hpp"
#include "sorv-app-base/rpc_codes.hpp"
#include "sorv-keyslots/kek.hpp"

namespace lending {

namespace fs = std::filesystem;
using cbor::CborValue;
using rpc::Code;

namespace {

base::Runtime& restore_runtime(const MethodDeps& deps) { return deps.runtime ? *deps.runtime : base::Runtime::global(); }

// The longest real wait of a download between two looks at the clock.
constexpr std::chrono::milliseconds kWaitSlice{50};

// Used in a download for failures at the lender and for failures of the local file alike, so both
// reach the page under the same code.
base::Error peer_failed(std::string text) { return rpc::error(Code::PeerFailed, std::move(text)); }

// ---- backup.list ----

struct Entry {
  base::Bytes hash, uid, hid;
  uint64_t size = 0, time = 0;
  // Points to a string literal, so it needs no owner.
  const char* state = "";
  // Empty when only the lender reported the backup, since its list doesn't say which device made
  // it.
  std::optional<base::Bytes> made_by;  // the recording device
};

using DeviceNames = std::map<base::Bytes, std::string>;

// Maps device ids to the names the devices published in their facts. Names are optional: if the
// states can't be listed the map is empty, and a device without a text name is left out, so
// backup_list still answers.
DeviceNames device_names(const shared_state::EnsuredStates& states) {
  DeviceNames names;
  auto hosts = app_state::list_host_states(states);
  if (!hosts.ok()) return names;
  for (const auto& [doc, hid] : hosts.value()) {
    const CborValue* facts = doc.get("facts");
    const CborValue* name = facts ? facts->get("name") : nullptr;
    if (name && name->as_text()) names.emplace(hid, *name->as_text());
  }
  return names;
}

struct Held {
  OnlineLender lender;
  std::vector<StoredBackup> items;
};

// Builds the list in two passes, first the recorded backups with their state, then those that
// lenders hold without a record. It asks the lenders over the network and blocks, so backup_list
// runs it on the pool. Without a transfer service both lookups stay empty and each record comes
// out as "offline".
std::vector<Entry> collect(const transfer::TransferService* transfer,
                           const std::vector<shared_state::HostBackupEntry>& records) {
  std::vector<std::pair<base::Bytes, base::Bytes>> pairs;
  std::vector<Held> held;
  if (transfer) {
    // Holds the online peers whether they lend or not. This is what later tells a contact that is
    // online but not lending from one that is offline.
    for (const auto& [peer, client] : transfer->online_peers()) pairs.emplace_back(peer.ruid, peer.rhid);
    for (auto& lender : online_lenders(*transfer)) {
      // The list is fetched before the lender is moved into `held`, because the call needs its
      // client.
      auto items = store_list(lender.client);
      held.push_back(Held{std::move(lender), items ? std::move(*items) : std::vector<StoredBackup>{}});
    }
  }
  std::vector<Entry> entries;
  for (const auto& record : records) {
    // A record without size or time counts as 0, which sorts it to the end of the list.
    Entry e{record.hash, record.lender, record.lender_host, record.size.value_or(0), record.time.value_or(0), "",
            record.hid};
    const auto lender = std::find_if(held.begin(), held.end(), [&](const Held& h) {
      return same(h.lender.uid, record.lender) && same(h.lender.hid, record.lender_host);
    });
    // An answering lender decides between "available" and "missing" by whether it lists the hash.
    // If the lender isn't among those, the online peers decide between "notLending" and "offline".
    if (lender != held.end()) {
      const bool listed = std::any_of(lender->items.begin(), lender->items.end(),
                                      [&](const StoredBackup& item) { return same(item.hash, record.hash); });
      e.state = listed ? "available" : "missing";
    } else {
      const bool online = std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) {
        return same(p.first, record.lender) && same(p.second, record.lender_host);
      });
      e.state = online ? "notLending" : "offline";
    }
    entries.push_back(std::move(e));
  }
  for (const auto& h : held)
    for (const auto& item : h.items) {
      // Compares hash, uid and hid together, so the same backup at two lenders gives two entries,
      // while a recorded one isn't listed twice for its lender.
      const bool known = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
        return same(e.hash, item.hash) && same(e.uid, h.lender.uid) && same(e.hid, h.lender.hid);
      });
      if (!known) entries.push_back(Entry{item.hash, h.lender.uid, h.lender.hid, item.size, item.time, "available", {}});
    }
  // Newest first, and stable, so entries with equal times keep the order of the passes, recorded
  // ones ahead. Times 5, 9, 0, 9 come out as 9, 9, 5, 0.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time > b.time; });
  return entries;
}

CborValue entry_map(Entry e, base::ByteView self, const DeviceNames& names) {
  std::vector<std::pair<std::string, CborValue>> pairs{{"hash", CborValue::bytes(std::move(e.hash))},
                                                       {"uid", CborValue::bytes(std::move(e.uid))},
                                                       {"hid", CborValue::bytes(std::move(e.hid))},
                                                       {"size", CborValue::uinteger(e.size)},
                                                       {"time", CborValue::uinteger(e.time)},
                                                       {"state", CborValue::text(e.state)}};
  if (e.made_by) {
    // The comparison and the name lookup both read made_by, so they must come before it is moved
    // into the map under "hid".
    std::vector<std::pair<std::string, CborValue>> made{{"self", CborValue::boolean(same(*e.made_by, self))}};
    if (auto name = names.find(*e.made_by); name != names.end()) made.emplace_back("name", CborValue::text(name->second));
    made.emplace_back("hid", CborValue::bytes(std::move(*e.made_by)));
    pairs.emplace_back("madeBy", map_from_pairs(std::move(made)));
  }
  return map_from_pairs(std::move(pairs));
}

// ---- backup.restoreFrom ----

// Restores from lenders take turns: they share the incoming file.
base::FifoMutex& restore_lock() {
  // One lock per process. Unlike the export lock it is held beyond the handler's return, until the
  // file pass has finished with the incoming file.
  static base::FifoMutex lock;
  return lock;
}

// A restore's hold on the incoming file: its turn, released once every
// holder (the handler, the clean-up action) has let go.
struct Turn {
  base::FifoMutex::Guard guard;
};

}  // namespace

page::Answer backup_list(const MethodDeps& deps, base::ByteView luid) {
  auto states = shared_state::ensure_states(*deps.lent->shared(), luid);
  if (!states) return rpc::error(Code::Failed, states.error().text);
  const DeviceNames names = device_names(*states);
  const std::vector<shared_state::HostBackupEntry> records = shared_state::list_backups(*states);
  std::vector<Entry> entries;
  try {
    // Only the lender queries go to the pool. get() waits for them, which keeps the captured
    // references valid, and rethrows what the job threw.
    entries = restore_runtime(deps).spawn_blocking([&deps, &records] { return collect(deps.transfer.get(), records); }).get();
  } catch (const std::exception& e) {
    return rpc::error(Code::Failed, std::string("backup.list: ") + e.what());
  }
  CborValue::Array out;
  for (auto& e : entries) out.push_back(entry_map(std::move(e), states->hid, names));
  return CborValue::array(std::move(out));
}

base::Result<void> lending_download_task(const transfer::TransferService& transfer, base::ByteView uid,
                                         base::ByteView hid, base::ByteView hash, const fs::path& file,
                                         app_base::SignalBus* bus, std::chrono::steady_clock::duration frame_wait) {
  auto lender = find_lender(transfer, uid, hid);
  if (!lender) return std::move(lender).error();
  auto listed = store_list(lender->client);
  if (!listed) return peer_failed(listed.error().text);
  const auto item = std::find_if(listed->begin(), listed->end(), [&](const StoredBackup& b) {
    // Only an entry with a full 32-byte SHA-256 can match, so a malformed hash in the lender's
    // list is never requested.
    return b.hash.size() == 32 && same(b.hash, hash);
  });
  if (item == listed->end()) return rpc::error(Code::NotFound, kNoLongerStored);
  // The listed size serves twice: as the total shown in the progress and as the most the reader
  // accepts before it stops the download.
  const uint64_t limit = item->size;

  auto stream = lender->client.stream(kGet, CborValue::array({CborValue::bytes(base::Bytes(hash.begin(), hash.end()))}));
  if (!stream) return peer_failed(std::string(kGet) + ": " + stream.error().display());
  base::UniqueFd fd;
  // Opened only after the lender has accepted the stream, so a refusal up to this point neither
  // creates nor truncates the file. Mode 0600 lets just the owner read a newly created one.
  if (auto ec = base::env().open(file, O_WRONLY | O_CREAT | O_TRUNC, 0600, fd)) return peer_failed(ec.message());

  store::BackupProgress progress{0, 1, 0, limit, store::BackupProgress::Phase::Files};
  const auto publish = [&] {
    if (bus) app_base::emit_backup_progress(*bus, kDownloadOp, progress);
  };
  // Each piece gets the whole wait again, however long the stream runs.
  auto last = base::env().monotonic_now();
  auto deadline = last + frame_wait;
  publish();
  DownloadReader reader(limit);
  for (;;) {
    // The wait is measured on the environment's clock, which need not be
    // the one the channel waits on: short real waits notice a clock that
    // jumped past the deadline. Whatever is taken after it came too late.
    using Status = sdk::RpcStream::Next::Status;
    // With 10 s left the wait is one 50 ms slice, and with 12 ms left it is 12 ms. With nothing
    // left the channel isn't asked at all: a made-up timeout stands in, and the deadline check
    // that follows ends the download.
    const auto left = deadline - base::env().monotonic_now();
    auto next = left > decltype(left)::zero() ? stream->next_timeout(std::min<decltype(left)>(left, kWaitSlice))
                                              : sdk::RpcStream::Next{Status::TimedOut, {}};
    // Read again after the wait, because the deadline may have passed meanwhile. A frame that
    // arrived with it is then dropped.
    const auto now = base::env().monotonic_now();
    if (now >= deadline)
      return peer_failed(std::string(kGet) + ": " +
                         sdk::ClientError::timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(frame_wait))
                             .display());
    // Here only a slice has run out, not the whole wait, so the loop looks again.
    if (next.status == Status::TimedOut) continue;
    // A stream that closes without an end frame leaves the loop the same way as one that ended.
    // The check in finish decides whether what came is the whole backup.
    if (next.status == Status::Closed || !next.item) break;
    // Leaving on an error drops the stream, which ends it at the lender.
    auto step = reader.take(*next.item);
    if (!step) return std::move(step).error();
    if (step->ended) break;
    // Counted from when the frame was taken, so the time spent writing it uses up part of the next
    // wait. With a 30 s wait, a frame at 12 s moves the deadline to 42 s, and one at 40 s moves it
    // to 70 s.
    deadline = now + frame_wait;
    if (auto ec = base::env().write_all(fd.get(), step->piece)) return peer_failed(ec.message());
    progress.bytes = reader.received();
    if (now - last >= kProgressEvery) {
      publish();
      last = now;
    }
  }
  // The pieces are on disk before the hash is known to match. On an error here the file holds
  // unverified bytes and the caller must discard it, as restore_from does.
  if (auto checked = reader.finish(hash); !checked) return std::move(checked).error();
  // Set after the check, so a signal with `done` at 1 means the hash matched.
  progress.done = 1;
  publish();
  return {};
}

page::Followed restore_from(const MethodDeps& deps, base::ByteView uid, base::ByteView hid, base::ByteView hash,
                            const std::string& phrase) {
  // Wiped by its own destructor whichever way this ends; never copied out.
  const std::optional<kek::Entropy> entropy = kek::parse_recovery_phrase(phrase);
  // The phrase and the services are checked before the turn is taken, so a mistyped phrase is
  // refused at once and doesn't wait behind another restore.
  if (!entropy) return {rpc::error(Code::Malformed, kNotAPhrase), {}};
  const auto& services = deps.services;
  if (!services || !services->store) return {rpc::error(Code::Failed, "app has no store"), {}};
  const fs::path path = services->state_dir / kIncoming;

  // Taken before the incoming path is touched. The shared pointer lets this function and the
  // clean-up action hold the same turn, which is freed when the last of them lets go.
  auto turn = std::make_shared<Turn>(Turn{restore_lock().lock()});
  // Captures the path by reference and so works only inside this function. The clean-up action
  // runs after the return and carries its own copy.
  const auto remove_file = [&path] { (void)base::env().remove(path); };
  base::Result<void> downloaded = base::err("download: not run");
  try {
    // get() waits for the job, so the captured references and the byte views stay valid while it
    // runs.
    downloaded = restore_runtime(deps)
                     .spawn_blocking([&deps, uid, hid, hash, &path]() -> base::Result<void> {
                       if (!deps.transfer) return rpc::error(Code::NotFound, kNotLending);
                       return lending_download_task(*deps.transfer, uid, hid, hash, path, deps.bus.get(),
                                                    deps.frame_wait);
                     })
                     .get();
  } catch (const std::exception& e) {
    return {rpc::error(Code::Failed, std::string("download: ") + e.what()), {}};
  }
  // A failed download may have left part of a file behind, so it is removed while the turn is
  // still held.
  if (!downloaded) {
    remove_file();
    return {std::move(downloaded).error(), {}};
  }

  // The file pass reads the file after the answer; the action removes it,
  // then gives up the turn, then looks for the files the backup left out.
  backup_endpoints::Completion clean_up = [turn, path, scan = deps.after_restore]() mutable {
    (void)base::env().remove(path);
    // Must follow the removal. If the turn were given up first, the next restore could create its
    // file under the same path and lose it to this removal.
    turn.reset();
    // Runs after the turn is released, so a long scan doesn't hold up the next restore. It may be
    // empty, and calling an empty std::function would throw.
    if (scan) scan();
  };
  auto restored = backup_endpoints::restore_backup(path.string(), *entropy, quorin::config::product_name,
                                                   services->store, services->secrets, deps.bus,
                                                   std::make_shared<blobstore::BlobBackupFileStore>(deps.blobs),
                                                   std::move(clean_up), deps.runtime);
  // The local `turn` is still held here, so the removal can't hit a file that belongs to another
  // restore.
  if (!restored) {
    remove_file();
    return {std::move(restored).error(), {}};
  }
  // The file phase starts once the answer is on its way.
  return {std::move(restored->answer), std::move(restored->start_files)};
}

}  // namespace lending
