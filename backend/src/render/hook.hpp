// The backend's render hook: the store's render handler for this
// application. Read-cursor rows keep the flat `readCursor` table current
// (and withdraw a desktop notification the user's own read position has
// caught up with); every other row goes on to the rendered-table handler,
// and the documents of the indexed types keep `doc_fts` in step.
//
// One batch, in order: each read-cursor row (upsert or delete of the table
// `readCursor`) is written as it is met, and never reaches the generic
// handler; the first failure ends the batch with its text, and the rows
// gathered for the generic handler are then not rendered either. The rest
// go to the generic handler in one call, whose failure text is returned
// unchanged; only after it succeeded are the comments they wrote handed to
// the notification service's worker (never waited for), and their indexed
// rows written to `doc_fts`, all in one job under one hold of the
// connection's lock.
// Nothing is rolled back.
//
// A read cursor is a document like any other, and a contact may share one
// of theirs with the user: only the user's own cursor (its `uid` is the
// local identity the row was rendered for) withdraws a notification.
//
// Thread safety: the hook may be called from any number of threads at once;
// each read-cursor statement, and each batch's full-text work, takes the
// connection's lock on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/result.hpp"
#include "document-store/records.hpp"
#include "document-store/store.hpp"
#include "notify/service.hpp"
#include "sorv-app-base/notifications.hpp"
#include "sorv-core-services/services.hpp"

namespace render {

inline constexpr const char* kReadCursorTable = "readCursor";
inline constexpr const char* kMissingUid = "readCursor render: missing uid";
inline constexpr const char* kMissingDiscussion = "readCursor render: missing discussionHash";

inline constexpr const char* kUpsertReadCursor =
    "INSERT OR REPLACE INTO readCursor\n"
    "                         (hash, uid, discussionHash, lastReadTime, createdAt, updatedAt)\n"
    "                         VALUES (?, ?, ?, ?, ?, ?)";
inline constexpr const char* kDeleteReadCursor = "DELETE FROM readCursor WHERE hash = ?";

// A read cursor's time as a signed 64-bit number: an integer in range as it
// is; a float truncated toward zero and saturated, NaN as 0; anything else
// (an integer out of range, another kind) none.
std::optional<int64_t> cursor_number(const cbor::CborValue* value);

// The columns of one read-cursor row, read from its flat rendering.
struct ReadCursorRow {
  base::Bytes uid;
  base::Bytes discussion;
  int64_t last_read_time = 0;
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;
};
// kMissingUid or kMissingDiscussion when either is not a byte string.
base::Result<ReadCursorRow> read_cursor_row(const cbor::CborValue& flat);

// Each runs its statement holding the connection's lock (off a task worker);
// "spawn_blocking: …" when the job did not run to its end, else
// "readCursor upsert: " / "readCursor delete: " and the engine's text.
base::Status upsert_read_cursor(const services::RenderedDb& db, const base::Id32& hash, const ReadCursorRow& row);
base::Status delete_read_cursor(const services::RenderedDb& db, const base::Id32& hash);

// Applies the upsert and delete rows of indexed types to `doc_fts`, in
// order, holding the connection's lock once for all of them; other rows are
// skipped. Stops at the first failing statement ("search index: " and the
// engine's text), keeping what ran before it; "spawn_blocking: …" when the
// job did not run to its end.
base::Status update_search_index(const services::RenderedDb& db, std::span<const store::RenderRow> rows);

// Finds the process's notification service at the time of each batch
// (none: nothing to withdraw, no new-message notifications).
using ServiceLookup = std::function<std::shared_ptr<notify::NotifyService>()>;

// The comment documents of a batch's upserts, copied, in batch order.
std::vector<cbor::CborValue> written_comments(std::span<const store::RenderRow> rows);

// The hook over `db` and the rendered-table handler `generic`.
store::RenderHandler render_hook(services::RenderedDb db, store::RenderHandler generic, ServiceLookup service);

}  // namespace render
