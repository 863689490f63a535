/*
 * Answers list, get and mark requests for read positions. Reads run SQL on the flat cursor table
 * through `frame::read_rendered`, while writes go to the document store as edits or a new
 * document, so a write may not show in the next read. `read_cursor_mark` bridges that gap by
 * merging the table's rows with the document remembered in `RecentMarks`, then decides between
 * catching up, moving forward and creating.
 */
#include "read_cursors/read_cursors.hpp"

#include <cmath>
#include <limits>

#include "base/hex.hpp"
#include "document-store/filter.hpp"
#include "document-store/operators.hpp"
#include "frame/page_arguments.hpp"
#include "frame/rendered_rows.hpp"
#include "sorv-app-base/rpc_codes.hpp"
#include "sorv-app-base/sync_signals.hpp"

namespace read_cursors {

namespace {

struct CursorOfUser {
  Bytes hash;
  Bytes discussion;
  int64_t last_read_time = 0;
};
struct Cursor {
  Bytes hash;
  int64_t last_read_time = 0;
};

// Reads columns by position, so it depends on the column order of `kCursorsOfUser`. An empty
// optional means the rows have ended; a failed step or column read is returned as the error.
sqlite::EngineResult<std::optional<CursorOfUser>> next_cursor_of_user(sqlite::Statement& st) {
  auto more = st.step();
  if (!more.ok()) return std::move(more).error();
  if (!more.value()) return std::optional<CursorOfUser>();
  auto hash = st.blob(0);
  if (!hash.ok()) return std::move(hash).error();
  auto discussion = st.blob(1);
  if (!discussion.ok()) return std::move(discussion).error();
  auto time = st.integer(2);
  if (!time.ok()) return std::move(time).error();
  return std::optional<CursorOfUser>(CursorOfUser{std::move(hash).value(), std::move(discussion).value(), time.value()});
}

// Serves both `kNewestCursor` and `kCursorsOfDiscussion`, which must keep selecting the hash first
// and the time second.
sqlite::EngineResult<std::optional<Cursor>> next_cursor(sqlite::Statement& st) {
  auto more = st.step();
  if (!more.ok()) return std::move(more).error();
  if (!more.value()) return std::optional<Cursor>();
  auto hash = st.blob(0);
  if (!hash.ok()) return std::move(hash).error();
  auto time = st.integer(1);
  if (!time.ok()) return std::move(time).error();
  return std::optional<Cursor>(Cursor{std::move(hash).value(), time.value()});
}

CborValue last_read_time_answer(int64_t time) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("lastReadTime"), CborValue::integer(time));
  return CborValue::map(std::move(m));
}

// The new cursor document, fields in their order.
store::Document cursor_document(const Bytes& uid, const Bytes& discussion, int64_t time) {
  store::Document doc;
  doc.set("uid", CborValue::bytes(uid));
  doc.set("discussionHash", CborValue::bytes(discussion));
  doc.set("lastReadTime", CborValue::integer(time));
  CborValue::Map share;
  share.emplace_back(CborValue::text("self"), CborValue::boolean(true));
  doc.set("share", CborValue::map(std::move(share)));
  CborValue::Map write;
  write.emplace_back(CborValue::text("*"), CborValue::text("uid"));
  doc.set("write", CborValue::map(std::move(write)));
  return doc;
}

}  // namespace

page::Custom<int64_t> mark_time() {
  return page::Custom<int64_t>{[](const CborValue* v, size_t, const page::Wording&) -> base::Result<int64_t> {
    // A missing argument arrives as null and falls through both tests to the error. A float such
    // as 12.9 becomes 12.
    if (v && v->is_integer()) return v->as_i64().value_or(0);
    if (const double* d = v ? v->as_float() : nullptr) return frame::saturating_i64(*d);
    return rpc::error(rpc::Code::Malformed, kExpectedTime);
  }};
}

page::Shape<page::Bytes, page::Bytes, page::Custom<int64_t>> mark_shape() {
  return page::shape(page::Wording::shaped(frame::kExpectedBytesPair), page::Bytes{}, page::Bytes{}, mark_time());
}

// Builds the update {$set: {lastReadTime: time}} and applies it to the document whose `hash`
// equals the given one. The time is not compared with the stored one here; keeping positions from
// moving back is up to the caller.
bool set_last_read_time(store::Store& store, base::ByteView uid, base::ByteView document_hash, int64_t time) {
  CborValue::Map set;
  set.emplace_back(CborValue::text("lastReadTime"), CborValue::integer(time));
  CborValue::Map program;
  program.emplace_back(CborValue::text("$set"), CborValue::map(std::move(set)));
  auto update = operators::parse_update(CborValue::map(std::move(program)));
  if (!update.ok()) return false;
  if (document_hash.size() != 32) return false;
  store::Filter filter = store::Filter::eq({}, "hash", CborValue::bytes(document_hash));
  return store.apply_local_edit(uid, filter, update.value(), std::nullopt).ok();
}

// Gives one entry per discussion. With a single MAX in the query, SQLite takes the plain `hash`
// column from the row that holds the maximum, so hash and time belong to the same document.
frame::Answer read_cursor_list(const services::RenderedDb& db, const Bytes& uid) {
  auto rows = frame::read_rendered(db, [&](sqlite::Connection& conn) {
    return frame::query_rows<CursorOfUser>(conn, kCursorsOfUser, {uid}, next_cursor_of_user);
  });
  if (!rows.ok()) return frame::db_failure("readCursor.list", rows.error());
  CborValue::Array out;
  for (auto& r : rows.value()) {
    CborValue::Map m;
    m.emplace_back(CborValue::text("hash"), CborValue::bytes(std::move(r.hash)));
    m.emplace_back(CborValue::text("discussionHash"), CborValue::bytes(std::move(r.discussion)));
    m.emplace_back(CborValue::text("lastReadTime"), CborValue::integer(r.last_read_time));
    out.push_back(CborValue::map(std::move(m)));
  }
  return CborValue::array(std::move(out));
}

frame::Answer read_cursor_get(const services::RenderedDb& db, const Bytes& uid, const Bytes& discussion) {
  auto rows = frame::read_rendered(db, [&](sqlite::Connection& conn) {
    return frame::query_rows<Cursor>(conn, kNewestCursor, {uid, discussion}, next_cursor, frame::Text::Fixed, 1);
  });
  if (!rows.ok()) return frame::db_failure("readCursor.get", rows.error());
  // With no cursor the answer is time 0 and has no `hash` field, which tells it apart from a
  // stored position of 0.
  if (rows->empty()) return last_read_time_answer(0);
  CborValue::Map m;
  m.emplace_back(CborValue::text("hash"), CborValue::bytes(std::move(rows->front().hash)));
  m.emplace_back(CborValue::text("lastReadTime"), CborValue::integer(rows->front().last_read_time));
  return CborValue::map(std::move(m));
}

frame::Answer read_cursor_mark(const services::SharedServices& services, app_base::SignalBus& bus,
                               const services::RenderedDb& db, RecentMarks& recent, const Bytes& uid,
                               const Bytes& discussion, int64_t time) {
  const auto key = std::make_pair(base::to_hex(uid), base::to_hex(discussion));

  // Held until return. Without it, two marks for a discussion with no cursor could both find
  // nothing and each create a document.
  auto marks_guard = recent.lock.lock();
  auto read = frame::read_rendered(db, [&](sqlite::Connection& conn) {
    return frame::query_rows<Cursor>(conn, kCursorsOfDiscussion, {uid, discussion}, next_cursor);
  });
  if (!read.ok()) return frame::db_failure("readCursor.mark", read.error());
  std::vector<Cursor> rows = std::move(read).value();
  // The remembered document joins the rows only when the table lacks its hash, so no document is
  // edited twice in one mark. It goes at the end, whatever its time, so the rows may no longer be
  // sorted.
  if (auto it = recent.marks.find(key); it != recent.marks.end()) {
    bool listed = false;
    for (const auto& r : rows) listed = listed || r.hash == it->second.hash;
    if (!listed) rows.push_back(Cursor{it->second.hash, it->second.last_read_time});
  }

  if (!services || !services->store) return rpc::error(rpc::Code::Failed, "readCursor.mark: no document store");
  store::Store& store = *services->store;

  if (!rows.empty()) {
    // Scans all rows because the appended one may be the greatest. With 50 and 30 in the table and
    // 70 remembered, the maximum is 70; a mark at 60 then lifts the first two to 70 and answers
    // 70.
    int64_t max = rows.front().last_read_time;
    for (const auto& r : rows) max = std::max(max, r.last_read_time);
    if (time <= max) {
      // The position never moves back; cursors left behind catch up.
      for (const auto& r : rows)
        if (r.last_read_time < max) (void)set_last_read_time(store, uid, r.hash, max);
      return last_read_time_answer(max);
    }
    bool all = true;
    // The edit stands before `&& all` so that it runs for every row even after one has failed; the
    // other order would skip the remaining cursors.
    for (const auto& r : rows) all = set_last_read_time(store, uid, r.hash, time) && all;
    if (!all) return rpc::error(rpc::Code::Failed, kEditFailed);
    // Reached only when every edit succeeded. The front row is the newest one the table listed, or
    // the remembered document when the table listed none.
    recent.marks[key] = RecentMarks::Mark{rows.front().hash, time};
    app_base::sync::emit_peer_notify(bus);
    return last_read_time_answer(time);
  }

  // Neither the table nor this process knows a cursor here, so the first one is made. Its hash is
  // remembered at once, letting the next mark edit it instead of creating a second.
  auto created = store.create("readCursor", cursor_document(uid, discussion, time), uid);
  if (!created.ok()) return rpc::error(rpc::Code::Failed, "readCursor.mark: " + created.error().text());
  recent.marks[key] = RecentMarks::Mark{Bytes(created->begin(), created->end()), time};
  app_base::sync::emit_peer_notify(bus);
  return last_read_time_answer(time);
}

}  // namespace read_cursors
