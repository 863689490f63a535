// The store's only way to its storage: 21 operations over documents, the
// edit log, the trash, banned roots and document queries, always in this
// order, and a few reads built on them that an implementation may answer
// with fewer, larger queries (the same answer in the same order). The store
// holds one shared Persistence and calls it from many tasks at once.
//
// Every operation "awaits" in this tree's sense: it blocks the calling task
// until the storage has answered (an implementation runs its SQL on the
// caller's thread, announced to the runtime as blocking). A write that returned success is stored, unless
// it ran inside in_transaction, whose writes land together or not at all;
// outside one, other callers' operations may run between two calls.
//
// Absence is never an error: a missing row reads as none or an empty list,
// and deleting something absent succeeds. Every list read returns all rows
// or an error, never a partial list.
//
// Thread safety: every operation may be called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "document-store/domain.hpp"
#include "base/expected.hpp"
#include "document-store/records.hpp"
#include "document-store/filter.hpp"
#include "document-store/store_error.hpp"

namespace store {

// A document as stored: the document, the local identity it belongs to and
// the hash of its previous edit. Its own 32-byte hash travels beside it.
struct StoredDocument {
  Document doc;
  base::Bytes luid;                     // any length, stored byte for byte
  std::optional<base::Id32> prev_edit;  // none is stored as NULL
  bool operator==(const StoredDocument&) const = default;
};

// One deleted document in the trash.
struct TrashEntry {
  base::Id32 root{};
  Document doc;
  base::Bytes luid;
  std::optional<base::Id32> prev_edit;
  std::optional<std::string> doc_type;
  base::Bytes deleted_by;  // the deleting edit's author; any length
  int64_t deleted_at = 0;  // the deleting edit's time, Unix ms
  base::Id32 grp{};        // the deletion group: the deleting edit's hash
  bool operator==(const TrashEntry&) const = default;
};

// One log entry of a document tree as tree_log_after finds it.
struct TreeLogRow {
  LogEntry entry;
  // 0: the entry's document is the tree's root or a live document below
  // it; n > 0: a deleted document reached n trash links below the root or
  // a live document.
  uint32_t trash_depth = 0;
  bool operator==(const TreeLogRow&) const = default;
};

// One log entry of a document that names a forum, as forum_log_after
// finds it, with the document it belongs to.
struct ForumLogRow {
  LogEntry entry;
  StoredDocument doc;
  // The place of the document's `_type` in the types asked for.
  size_t type_index = 0;
  bool operator==(const ForumLogRow&) const = default;
};

// A query row: the document's hash and the stored document.
using DocumentRow = std::pair<base::Id32, StoredDocument>;
// A type name ("" for documents without `_type`) and its document count.
using TypeCount = std::pair<std::string, int64_t>;

template <typename T>
using PersistenceResult = base::Expected<T, PersistenceError>;

class Persistence {
 public:
  virtual ~Persistence() = default;

  // Stores the document row of `hash`, replacing an existing one (which
  // keeps its place in the row order of query_page).
  virtual PersistenceResult<void> put_document(const base::Id32& hash, const StoredDocument& doc) = 0;
  // The row of `hash`, or none.
  virtual PersistenceResult<std::optional<StoredDocument>> get_document(const base::Id32& hash) = 0;
  // The document of get_document alone (luid and prev_edit dropped).
  // Built on get_document; implementations do not override it.
  virtual PersistenceResult<std::optional<Document>> get_document_value(const base::Id32& hash);
  // The rows of those of `hashes` that are stored, in no particular order
  // (a hash given twice may come once). Built on get_document; a storage
  // that pays per call reads them together.
  virtual PersistenceResult<std::vector<DocumentRow>> get_documents(const std::vector<base::Id32>& hashes);
  // Inserts a log entry; an entry whose hash is stored already is left
  // as it was, and the call succeeds.
  virtual PersistenceResult<void> append_log(LogEntry entry) = 0;
  // The log entry of `hash`, or none.
  virtual PersistenceResult<std::optional<LogEntry>> log_entry(const base::Id32& hash) = 0;
  // Every entry of `root`, by time ascending, the genesis first among equal times.
  virtual PersistenceResult<std::vector<LogEntry>> log_of_root(const base::Id32& root) = 0;
  // The entries of `root` whose received_at is greater than `since`, by received_at.
  virtual PersistenceResult<std::vector<LogEntry>> log_of_root_since(const base::Id32& root,
                                                                     int64_t since) = 0;
  // Removes the document row of `hash`.
  virtual PersistenceResult<void> delete_document(const base::Id32& hash) = 0;
  // Stores the trash row of the entry's root, replacing an existing one.
  virtual PersistenceResult<void> put_trash(TrashEntry entry) = 0;
  // The trash row of `root`, or none.
  virtual PersistenceResult<std::optional<TrashEntry>> trash_entry(const base::Id32& root) = 0;
  // Every trash row of one deletion group, in no fixed order.
  virtual PersistenceResult<std::vector<TrashEntry>> trash_of_group(const base::Id32& grp) = 0;
  // Every trash row, in no fixed order.
  virtual PersistenceResult<std::vector<TrashEntry>> all_trash() = 0;
  // Removes the trash row of `root`.
  virtual PersistenceResult<void> delete_trash(const base::Id32& root) = 0;
  // Removes every log entry of `root`.
  virtual PersistenceResult<void> delete_log(const base::Id32& root) = 0;
  // Records `root` as banned; banning twice is no error.
  virtual PersistenceResult<void> ban_root(const base::Id32& root) = 0;
  // Removes the ban of `root`.
  virtual PersistenceResult<void> unban_root(const base::Id32& root) = 0;
  // Whether `root` is banned.
  virtual PersistenceResult<bool> is_banned(const base::Id32& root) = 0;
  // Every banned root, in no fixed order.
  virtual PersistenceResult<std::vector<base::Id32>> all_bans() = 0;
  // Every document row matching the filter, in no fixed order.
  virtual PersistenceResult<std::vector<DocumentRow>> query(const Filter& filter) = 0;
  // The matching rows, last stored first, at most `limit` after skipping `offset`.
  virtual PersistenceResult<std::vector<DocumentRow>> query_page(const Filter& filter, uint64_t limit,
                                                                 uint64_t offset) = 0;
  // The number of documents under `parent` per type, by type name; the
  // documents without a `_type` first, under "".
  virtual PersistenceResult<std::vector<TypeCount>> count_by_type(const base::Id32& parent) = 0;

  // ---- Reads built on the operations above ----

  // The documents below `root` by `parent`, each once and never `root`
  // itself: depth first from `root`, the children of one document in
  // query's order, the last found visited first. Built on query.
  virtual PersistenceResult<std::vector<DocumentRow>> subtree(const base::Id32& root);
  // The entries of the `roots` (a root listed twice counts once) whose
  // received_at is greater than `since`, by received_at; equal times keep
  // the order of `roots`, then log_of_root_since's order. Built on
  // log_of_root_since.
  virtual PersistenceResult<std::vector<LogEntry>> log_of_roots_since(const std::vector<base::Id32>& roots,
                                                                      int64_t since);
  // The first `limit` entries received after `since` of the tree under
  // `root`: of the root, of the live documents below it (subtree) and of
  // the deleted documents whose `parent` is one of those or another such
  // deleted document. By received_at; equal times by document, in this
  // order: the root, the live documents in subtree's order, the deleted
  // ones by depth, then by the place of the document above them, then in
  // all_trash's order; then log_of_root_since's order. Which of them a
  // viewer may see is the store's business. Built on subtree, all_trash
  // and log_of_roots_since; an implementation may answer it reading about
  // `limit` rows whatever the tree's size.
  virtual PersistenceResult<std::vector<TreeLogRow>> tree_log_after(const base::Id32& root, int64_t since,
                                                                    size_t limit);

  // ---- Units of writes ----

  // Runs `body` on the calling thread so that the writes it makes land
  // together: kept when it succeeds, undone when it fails (its failure is
  // the answer). A body run inside another one is a part of it that is
  // undone alone when it fails, and kept only with the outer one. The
  // answer is also a failure when the unit could not be begun or kept (then
  // none of it stays). While a unit runs, the operations of other threads
  // wait for its end, so none is folded into a unit that is undone; the
  // body must not wait for another thread that uses this persistence
  // (see wait_outside_transaction). By default `body` just runs, each of
  // its writes kept on its own.
  virtual PersistenceResult<void> in_transaction(const std::function<PersistenceResult<void>()>& body);
  // Runs `wait` (a wait for something another thread may hold while it
  // waits for this persistence) with this thread's outermost unit, if it
  // runs one outside any inner part, kept so far and the storage left to
  // others meanwhile; the unit then goes on as a new one. When what was
  // done so far cannot be kept, the unit's answer is that failure. Inside
  // an inner part, or by default, `wait` just runs.
  virtual void wait_outside_transaction(const std::function<void()>& wait);
  // The first `limit` entries received after `since` of the stored (not
  // deleted) documents whose `forum` is the 32 bytes `forum` and whose
  // `_type` is one of `types`, with their documents. By received_at; equal
  // times by the type's place in `types`, then in query's order of the
  // documents, then log_of_root_since's order. Built on query and
  // log_of_roots_since; an implementation may answer it reading about
  // `limit` rows whatever the forum's size.
  virtual PersistenceResult<std::vector<ForumLogRow>> forum_log_after(const base::Id32& forum,
                                                                      const std::vector<std::string>& types,
                                                                      int64_t since, size_t limit);
};

}  // namespace store
