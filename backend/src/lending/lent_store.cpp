/*
 * Keeps account of storage lent to contacts: each borrower's quota, what it occupies, and which
 * uploads and read-outs are open. remove_partial_uploads makes the LentStore, and the uploads
 * table is then reached through uploads(), whose result holds the lock and has already dropped
 * idle entries. used_bytes adds the finished files on disk to the announced sizes in that table.
 * Stream places are counted under a separate lock and given back when a StreamSlot is destroyed.
 */
#include "lending/lent_store.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "app_state/effective.hpp"
#include "base/hex.hpp"
#include "shared_state/ensure.hpp"

namespace lending {

namespace fs = std::filesystem;
using cbor::CborValue;

GrantTable grants_from_setting(const CborValue* value) {
  GrantTable grants;
  const CborValue::Map* entries = value ? value->as_map() : nullptr;
  if (!entries) return grants;
  for (const auto& [key, quota] : *entries) {
    const std::string* name = key.as_text();
    const std::optional<uint64_t> bytes = quota.as_u64();
    // A skipped entry does not undo an earlier one under the same key: quotas 5 then 7 give 7, but
    // 5 then 0 leave 5.
    if (!name || !bytes || *bytes == 0) continue;
    grants.insert_or_assign(*name, *bytes);
  }
  return grants;
}

base::Result<GrantTable> load_grants(backend::SharedState& shared, base::ByteView luid) {
  auto states = shared_state::ensure_states(shared, luid);
  if (!states) return std::move(states.error());
  auto settings = app_state::get_host_state(*states, states->hid, {});
  if (!settings) return base::err(settings.error().text());
  auto it = settings->find(kSettingName);
  return grants_from_setting(it == settings->end() ? nullptr : &it->second);
}

std::optional<fs::path> borrower_dir(const fs::path& root, base::ByteView uid) {
  if (uid.size() != kUidSize) return std::nullopt;
  return root / base::to_hex(uid);
}

fs::path stored_path(const fs::path& dir, const base::Sha256Digest& hash) { return dir / base::to_hex(hash); }

bool is_stored_name(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

namespace {

uint64_t unix_ms_of(fs::file_time_type t) {
  const auto since = std::chrono::file_clock::to_sys(t).time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

std::vector<StoredFile> list_stored(const fs::path& root, base::ByteView uid) {
  std::vector<StoredFile> out;
  const auto dir = borrower_dir(root, uid);
  if (!dir) return out;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  // increment(ec) is used instead of ++ so that a listing error ends the loop rather than
  // throwing; the files found up to then are still returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // This also passes over the .partial files of open uploads. used_bytes relies on it, because
    // those uploads are already counted by their announced size.
    if (!is_stored_name(name)) continue;
    std::error_code size_ec, time_ec;
    const uintmax_t size = it->file_size(size_ec);
    const auto time = it->last_write_time(time_ec);
    if (size_ec || time_ec) continue;
    out.push_back({name, static_cast<uint64_t>(size), unix_ms_of(time)});
  }
  return out;
}

// ---- the uploads table ----

LentUpload* Uploads::find(uint64_t id, base::ByteView borrower) {
  // An id that belongs to another borrower gives the same null as an unknown id. The pointer stays
  // valid only until the entry is dropped, and should be used only while this Uploads holds the
  // lock.
  auto it = table_->find(id);
  if (it == table_->end()) return nullptr;
  const base::Bytes& owner = it->second->borrower;
  if (!std::equal(owner.begin(), owner.end(), borrower.begin(), borrower.end())) return nullptr;
  return it->second.get();
}

uint64_t Uploads::announced(base::ByteView borrower, size_t* count) const {
  uint64_t sum = 0;
  size_t n = 0;
  for (const auto& [id, upload] : *table_) {
    const base::Bytes& owner = upload->borrower;
    if (!std::equal(owner.begin(), owner.end(), borrower.begin(), borrower.end())) continue;
    ++n;
    // Saturates: a sum past 2^64-1 is over any quota.
    sum = upload->size > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max()
                                                                   : sum + upload->size;
  }
  if (count) *count = n;
  return sum;
}

void Uploads::drop(uint64_t id) {
  auto it = table_->find(id);
  if (it == table_->end()) return;
  // The path is copied because erasing the entry destroys the LentUpload that owns it.
  const fs::path partial = it->second->partial;
  table_->erase(it);  // closes the file first
  (void)base::env().remove(partial);
}

Uploads LentStore::uploads() {
  Uploads held(std::unique_lock<std::mutex>(uploads_lock_), uploads_);
  const auto now = base::env().monotonic_now();
  // Ids are collected first because drop erases from the map this loop walks. An upload whose last
  // chunk came 120 seconds ago goes, one at 119 seconds stays. The lock taken above moves out with
  // held, so the table cannot change before the caller sees it.
  std::vector<uint64_t> idle;
  for (const auto& [id, upload] : uploads_)
    if (now >= upload->last_chunk && now - upload->last_chunk >= kUploadIdle) idle.push_back(id);
  for (uint64_t id : idle) held.drop(id);
  return held;
}

std::unique_ptr<StreamSlot> LentStore::take_stream(base::ByteView borrower) {
  base::Bytes key(borrower.begin(), borrower.end());
  {
    std::lock_guard lk(streams_lock_);
    // A new borrower starts at 0 and is raised at once, so a refusal never leaves an empty entry
    // behind. Testing and counting under one lock keeps two callers from both taking the last
    // place.
    size_t& n = streams_[key];
    if (n >= kMaxStreams) return nullptr;
    ++n;
  }
  // shared_from_this needs a store owned by a shared_ptr, as remove_partial_uploads makes it. The
  // slot then keeps the store alive.
  return std::make_unique<StreamSlot>(shared_from_this(), std::move(key));
}

size_t LentStore::streams(base::ByteView borrower) const {
  std::lock_guard lk(streams_lock_);
  auto it = streams_.find(base::Bytes(borrower.begin(), borrower.end()));
  return it == streams_.end() ? 0 : it->second;
}

StreamSlot::~StreamSlot() {
  // The guard is released at the end of this body, before the member store_ is destroyed, so the
  // mutex still exists when it is unlocked even if this slot held the last reference.
  std::lock_guard lk(store_->streams_lock_);
  auto it = store_->streams_.find(borrower_);
  if (it != store_->streams_.end() && --it->second == 0) store_->streams_.erase(it);
}

// ---- accounting ----

uint64_t used_bytes(const fs::path& root, const Uploads& uploads, base::ByteView uid) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t sum = uploads.announced(uid);
  // Comparing with kMax - sum keeps the test itself from overflowing: with sum at kMax - 5, a
  // 10-byte file gives kMax instead of wrapping round to 4.
  for (const auto& f : list_stored(root, uid)) sum = f.size > kMax - sum ? kMax : sum + f.size;
  return sum;
}

uint64_t used_bytes(LentStore& store, base::ByteView uid) {
  // The uploads mutex is not recursive, so a caller that already holds an Uploads must use the
  // other overload or it would block on itself. The lock is kept until both parts are added up.
  auto held = store.uploads();
  return used_bytes(store.root(), held, uid);
}

std::shared_ptr<LentStore> remove_partial_uploads(const services::Services& services,
                                                  std::shared_ptr<backend::SharedState> shared) {
  // The new store starts with an empty table, so no partial file found here belongs to one of its
  // uploads. This must run before uploads are opened under the same root, as it would delete their
  // files too.
  const fs::path root = services.state_dir / kLentFolder;
  std::error_code ec;
  fs::directory_iterator borrowers(root, ec);
  for (; !ec && borrowers != fs::directory_iterator(); borrowers.increment(ec)) {
    std::error_code inner_ec;
    fs::directory_iterator files(borrowers->path(), inner_ec);
    for (; !inner_ec && files != fs::directory_iterator(); files.increment(inner_ec)) {
      const std::string name = files->path().filename().string();
      if (name.size() >= kPartialSuffix.size() && name.ends_with(kPartialSuffix))
        (void)base::env().remove(files->path());
    }
  }
  return std::make_shared<LentStore>(root, std::move(shared));
}

}  // namespace lending
