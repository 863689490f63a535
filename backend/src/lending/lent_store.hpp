// Storage this device lends to contacts: the grants the user set here, the
// `lent` folder that holds what the contacts uploaded, and the table of
// uploads still open.
//
// Grants: the host-scope setting `lending` of this device's `hostState`,
// a map from the borrower's uid in lowercase hexadecimal to its quota in
// bytes. Only integer quotas from 1 to 2^64-1 under text keys count; keys
// compare bytewise, so an uppercase key never matches a uid.
//
// Layout: `<state>/lent/<uid hex>/` per borrower (the borrower is the
// remote user, so all devices of one contact share it), holding stored
// files named by the 64 hex digits of their content's SHA-256 and, while an
// upload is open, `<id>.partial`. Every name under `lent` is made here from
// bytes (hex, decimal); nothing a peer sends becomes part of a path as it
// is. The folder is created by the first upload, never at start.
//
// Open uploads: at most kMaxOpenUploads per borrower. An upload that
// received no chunk for kUploadIdle (the environment's monotonic clock) is
// dropped with its partial file whenever the table is next taken, so it
// neither holds a descriptor nor counts against the quota for long.
//
// Streams: at most kMaxStreams files are read out per borrower at once; a
// StreamSlot holds one place until it is dropped.
//
// Thread safety: a LentStore is shared by every handler. One lock guards
// the uploads table (held through a chunk's write, so chunks of one device
// are written one at a time); the stream counts have their own lock; the
// next id is atomic. File calls go through base::env().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_state/shared_state.hpp"
#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/result.hpp"
#include "sorv-core-services/services.hpp"

namespace lending {

inline constexpr const char* kLentFolder = "lent";
inline constexpr const char* kSettingName = "lending";
inline constexpr std::string_view kPartialSuffix = ".partial";
inline constexpr size_t kMaxOpenUploads = 4;
inline constexpr std::chrono::seconds kUploadIdle{120};
inline constexpr size_t kMaxStreams = 2;
// A borrower is a user: its uid is a 32-byte key.
inline constexpr size_t kUidSize = 32;

// Borrower uid (lowercase hex) → quota in bytes, keys in bytewise order.
using GrantTable = std::map<std::string, uint64_t>;

// The grants the setting's value holds (none when it is absent or no map);
// a later duplicate key wins.
GrantTable grants_from_setting(const cbor::CborValue* value);

// The grants of user `luid` on this device, read from its state documents
// (created when missing); the failure's text.
base::Result<GrantTable> load_grants(backend::SharedState& shared, base::ByteView luid);

// `<root>/<uid hex>`; none for a uid that is not 32 bytes, which could not
// have come from a contact and must not name the root or a long path.
std::optional<std::filesystem::path> borrower_dir(const std::filesystem::path& root, base::ByteView uid);
// The stored file of `hash` in the borrower's folder.
std::filesystem::path stored_path(const std::filesystem::path& dir, const base::Sha256Digest& hash);
// 64 characters, each 0-9, a-f or A-F.
bool is_stored_name(std::string_view name);

struct StoredFile {
  std::string name;
  uint64_t size = 0;
  uint64_t time = 0;  // last write, Unix ms; 0 before 1970
};

// The borrower's stored files in the listing's order; empty when the folder
// cannot be listed. Entries that cannot be read (a folder's size) are
// skipped.
std::vector<StoredFile> list_stored(const std::filesystem::path& root, base::ByteView uid);

struct LentUpload {
  base::Bytes borrower;
  std::filesystem::path partial;
  base::Sha256Digest hash{};
  uint64_t size = 0;
  uint64_t received = 0;
  base::UniqueFd file;
  base::Sha256 digest;
  std::chrono::steady_clock::time_point last_chunk;
};

using UploadTable = std::map<uint64_t, std::unique_ptr<LentUpload>>;

class LentStore;

// The uploads table while its lock is held, swept of idle uploads.
class Uploads {
 public:
  UploadTable& table() { return *table_; }
  // The upload `id` when it belongs to `borrower`.
  LentUpload* find(uint64_t id, base::ByteView borrower);
  // Announced sizes of the borrower's open uploads, and their number.
  uint64_t announced(base::ByteView borrower, size_t* count = nullptr) const;
  // Closes the upload and deletes its partial file (errors ignored).
  void drop(uint64_t id);

 private:
  friend class LentStore;
  Uploads(std::unique_lock<std::mutex> lock, UploadTable& table) : lock_(std::move(lock)), table_(&table) {}
  std::unique_lock<std::mutex> lock_;
  UploadTable* table_;
};

// One place among a borrower's kMaxStreams.
class StreamSlot {
 public:
  StreamSlot(std::shared_ptr<LentStore> store, base::Bytes borrower)
      : store_(std::move(store)), borrower_(std::move(borrower)) {}
  ~StreamSlot();
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

 private:
  std::shared_ptr<LentStore> store_;
  base::Bytes borrower_;
};

class LentStore : public std::enable_shared_from_this<LentStore> {
 public:
  LentStore(std::filesystem::path root, std::shared_ptr<backend::SharedState> shared)
      : root_(std::move(root)), shared_(std::move(shared)) {}

  const std::filesystem::path& root() const { return root_; }
  const std::shared_ptr<backend::SharedState>& shared() const { return shared_; }

  // Takes the uploads lock and drops every upload idle for kUploadIdle.
  Uploads uploads();
  // The next upload id: 1 first, never reused within the process.
  uint64_t next_id() { return next_id_.fetch_add(1); }
  // A stream place for the borrower, or null when it holds kMaxStreams.
  std::unique_ptr<StreamSlot> take_stream(base::ByteView borrower);
  size_t streams(base::ByteView borrower) const;

 private:
  friend class StreamSlot;
  std::filesystem::path root_;
  std::shared_ptr<backend::SharedState> shared_;
  std::mutex uploads_lock_;
  UploadTable uploads_;
  std::atomic<uint64_t> next_id_{1};
  mutable std::mutex streams_lock_;
  std::map<base::Bytes, size_t> streams_;
};

// Stored sizes plus the announced size of every open upload: an upload
// counts in full from its start.
uint64_t used_bytes(LentStore& store, base::ByteView uid);
// The same with the uploads table already held.
uint64_t used_bytes(const std::filesystem::path& root, const Uploads& uploads, base::ByteView uid);

// Deletes the ".partial" files directly inside each borrower folder of
// `<state>/lent` (nothing else, every failure ignored) and makes the store
// with an empty table. `lent` is not created.
std::shared_ptr<LentStore> remove_partial_uploads(const services::Services& services,
                                                  std::shared_ptr<backend::SharedState> shared);

}  // namespace lending
