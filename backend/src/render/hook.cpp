/*
 * Routes each batch of rendered rows. Read cursor rows are written to their own table one by one,
 * and the user's own also dismiss notifications; the rest go together to the generic handler, then
 * their comments to the notification worker, and finally to the search index. The first failing
 * step ends the batch with its error, so later steps do not run.
 */
#include "render/hook.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "document-store/sqlite.hpp"
#include "search/fts.hpp"

namespace render {

using cbor::CborValue;

// None stands for a missing value, another kind, or an integer outside the signed 64-bit range;
// the caller chooses the substitute.
std::optional<int64_t> cursor_number(const CborValue* value) {
  if (!value) return std::nullopt;
  if (value->is_integer()) return value->as_i64();
  if (const double* d = value->as_float()) {
    // NaN must be caught first: it fails both range comparisons and would reach the cast, which is
    // undefined for it.
    if (std::isnan(*d)) return 0;
    // The bound is 2^63, one above the largest int64, because that largest value has no exact
    // double. Testing with `>=` keeps 2^63 itself away from the cast.
    if (*d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (*d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

// The two byte fields are required and their absence is an error. The times are lenient: an
// unusable `lastReadTime` becomes 0, while the other two stay none and are stored as NULL.
base::Result<ReadCursorRow> read_cursor_row(const CborValue& flat) {
  ReadCursorRow row;
  const CborValue* uid = flat.get("uid");
  if (!uid || !uid->as_bytes()) return base::err(kMissingUid);
  row.uid = *uid->as_bytes();
  const CborValue* discussion = flat.get("discussionHash");
  if (!discussion || !discussion->as_bytes()) return base::err(kMissingDiscussion);
  row.discussion = *discussion->as_bytes();
  row.last_read_time = cursor_number(flat.get("lastReadTime")).value_or(0);
  row.created_at = cursor_number(flat.get("createdAt"));
  row.updated_at = cursor_number(flat.get("updatedAt"));
  return row;
}

namespace {

sqlite::SqlValue optional_integer(std::optional<int64_t> v) {
  return v ? sqlite::SqlValue(*v) : sqlite::SqlValue(std::monostate{});
}

// Two results are nested: the outer one tells whether the locked call ran, the inner one whether
// the statement worked. Only the inner error carries `prefix`.
base::Status run(const services::RenderedDb& db, const char* prefix, std::string_view sql,
                 std::vector<sqlite::SqlValue> params) {
  auto done = sqlite::run_locked<void>(db, [&](sqlite3*) -> sqlite::EngineResult<void> {
    auto st = sqlite::Statement::kept(*db, sql);
    if (!st.ok()) return std::move(st).error();
    if (auto b = st.value().bind_all(params); !b.ok()) return std::move(b).error();
    return st.value().run();
  });
  if (!done.ok()) return base::err("spawn_blocking: " + done.error().text);
  if (!done.value().ok()) return base::err(prefix + done.value().error().message);
  return {};
}

}  // namespace

base::Status upsert_read_cursor(const services::RenderedDb& db, const base::Id32& hash, const ReadCursorRow& row) {
  return run(db, "readCursor upsert: ", kUpsertReadCursor,
             {base::Bytes(hash.begin(), hash.end()), row.uid, row.discussion, row.last_read_time,
              optional_integer(row.created_at), optional_integer(row.updated_at)});
}

base::Status delete_read_cursor(const services::RenderedDb& db, const base::Id32& hash) {
  return run(db, "readCursor delete: ", kDeleteReadCursor, {base::Bytes(hash.begin(), hash.end())});
}

// All rows are indexed within one locked call, stopping at the first failure. Rows of tables
// without an indexed type are passed over.
base::Status update_search_index(const services::RenderedDb& db, std::span<const store::RenderRow> rows) {
  auto done = sqlite::run_locked<void>(db, [&](sqlite3*) -> sqlite::EngineResult<void> {
    for (const auto& row : rows) {
      if (const auto* up = row.as_upsert()) {
        if (const auto* type = search::indexed_type(up->table))
          if (auto r = search::index_document(*db, up->hash, *type, up->doc.value()); !r.ok()) return r;
      } else if (const auto* del = row.as_delete(); del && search::indexed_type(del->table)) {
        if (auto r = search::unindex_document(*db, del->hash); !r.ok()) return r;
      }
    }
    return {};
  });
  if (!done.ok()) return base::err("spawn_blocking: " + done.error().text);
  if (!done.value().ok()) return base::err("search index: " + done.value().error().message);
  return {};
}

namespace {

// A row rendered for another local identity than the cursor's owner holds
// a contact's cursor; a row without a local identity is taken as the
// user's.
bool is_own_cursor(const store::Document& flat, const ReadCursorRow& cursor) {
  const CborValue* luid = flat.get("luid");
  const base::Bytes* local = luid ? luid->as_bytes() : nullptr;
  return !local || *local == cursor.uid;
}

// Lets the hook skip `update_search_index`, and the locked call it makes, for batches with nothing
// to index.
bool has_indexed_row(std::span<const store::RenderRow> rows) {
  for (const auto& row : rows) {
    if (const auto* up = row.as_upsert(); up && search::indexed_type(up->table)) return true;
    if (const auto* del = row.as_delete(); del && search::indexed_type(del->table)) return true;
  }
  return false;
}

}  // namespace

// Copies the documents, since the worker handles them after the hook has returned and the rows may
// be gone. Deleted comments contribute nothing.
std::vector<CborValue> written_comments(std::span<const store::RenderRow> rows) {
  std::vector<CborValue> out;
  for (const auto& row : rows)
    if (const auto* up = row.as_upsert(); up && up->table == "comment") out.push_back(up->doc.value());
  return out;
}

store::RenderHandler render_hook(services::RenderedDb db, store::RenderHandler generic, ServiceLookup lookup) {
  return [db = std::move(db), generic = std::move(generic),
          lookup = std::move(lookup)](std::span<const store::RenderRow> rows) -> base::Status {
    // Looked up for each batch, so a service made after the hook is picked up. Without a lookup or
    // a service, rows are still rendered and indexed.
    const std::shared_ptr<notify::NotifyService> service = lookup ? lookup() : nullptr;
    std::vector<store::RenderRow> rest;
    for (const auto& row : rows) {
      if (const auto* up = row.as_upsert(); up && up->table == kReadCursorTable) {
        auto cursor = read_cursor_row(up->doc.value());
        // A malformed cursor fails the whole batch here, before any row in `rest` reaches the
        // generic handler; cursor rows ahead of it have already been written.
        if (!cursor.ok()) return std::move(cursor).error();
        // Only the dismissal depends on ownership; a contact's cursor is stored all the same.
        if (is_own_cursor(up->doc, cursor.value()))
          if (service && service->notifier)
            service->notifier->dismiss(cursor.value().discussion, cursor.value().last_read_time);
        if (auto w = upsert_read_cursor(db, up->hash, cursor.value()); !w.ok()) return w;
      } else if (const auto* del = row.as_delete(); del && del->table == kReadCursorTable) {
        if (auto w = delete_read_cursor(db, del->hash); !w.ok()) return w;
      } else {
        rest.push_back(row);
      }
    }
    if (rest.empty()) return {};
    // Runs before the hand-over because the worker's handling looks things up in `rendered.db`,
    // where this batch's rows should already be. If it fails, no notification is raised.
    if (generic)
      if (auto rendered = generic(std::span<const store::RenderRow>(rest)); !rendered.ok()) return rendered;
    // Comes before indexing, so a search index error does not hold back notifications.
    if (service && service->worker)
      if (auto comments = written_comments(rest); !comments.empty()) service->worker->hand_over(std::move(comments));
    if (!has_indexed_row(rest)) return {};
    return update_search_index(db, rest);
  };
}

}  // namespace render
