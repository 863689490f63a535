/*
 * Keeps and reads how far media files have been played, and builds the list of files to continue.
 * The shape functions turn page arguments into the typed values that the three answer functions
 * take. Those run their SQL inside one frame::read_rendered call and turn an engine error into a
 * db_failure named after the method. The next_ readers take one step of a statement and give an
 * empty optional at its end, which is how query_rows collects rows through them. The list looks
 * up, for the rows it found, the post or else the comment that holds the file.
 */
#include "videos/playback.hpp"

#include "base/hex.hpp"
#include "frame/rendered_rows.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace videos {

namespace {

struct ProgressRow {
  std::string hash;
  double progress = 0;
  std::optional<double> duration;
  std::optional<int64_t> updated_at;
};
struct Parent {
  Bytes hash;
  std::optional<std::string> name;
  std::optional<std::string> type;
};

// Reads columns by position, so the order must stay that of kListProgress: hash, progress,
// duration, updatedAt. An empty optional means the statement is done, while a failed step or
// column read is returned as an error; the two must not be mixed up, or a broken read would pass
// for a short list.
sqlite::EngineResult<std::optional<ProgressRow>> next_progress_row(sqlite::Statement& st) {
  auto more = st.step();
  if (!more.ok()) return std::move(more).error();
  if (!more.value()) return std::optional<ProgressRow>();
  ProgressRow row;
  auto hash = st.text(0);
  if (!hash.ok()) return std::move(hash).error();
  row.hash = std::move(hash).value();
  auto progress = st.real(1);
  if (!progress.ok()) return std::move(progress).error();
  row.progress = progress.value();
  auto duration = st.real_or_null(2);
  if (!duration.ok()) return std::move(duration).error();
  row.duration = duration.value();
  auto updated = st.integer_or_null(3);
  if (!updated.ok()) return std::move(updated).error();
  row.updated_at = updated.value();
  return std::optional<ProgressRow>(std::move(row));
}

sqlite::EngineResult<std::optional<double>> next_real(sqlite::Statement& st) {
  auto more = st.step();
  if (!more.ok()) return std::move(more).error();
  if (!more.value()) return std::optional<double>();
  auto v = st.real(0);
  if (!v.ok()) return std::move(v).error();
  return std::optional<double>(v.value());
}

// (hash BLOB, name TEXT or NULL[, type TEXT or NULL])
sqlite::EngineResult<std::optional<Parent>> next_parent(sqlite::Statement& st) {
  auto more = st.step();
  if (!more.ok()) return std::move(more).error();
  if (!more.value()) return std::optional<Parent>();
  Parent p;
  auto hash = st.blob(0);
  if (!hash.ok()) return std::move(hash).error();
  p.hash = std::move(hash).value();
  auto name = st.text_or_null(1);
  if (!name.ok()) return std::move(name).error();
  p.name = std::move(name).value();
  // kPostOfVideo selects two columns and kCommentOfFile three, so the reader asks the statement
  // how many it has before touching the third. For a post, type stays empty.
  if (sqlite3_column_count(st.handle()) > 2) {
    auto type = st.text_or_null(2);
    if (!type.ok()) return std::move(type).error();
    p.type = std::move(type).value();
  }
  return std::optional<Parent>(std::move(p));
}

}  // namespace

std::optional<double> number_value(const CborValue& v) {
  if (const double* d = v.as_float()) return *d;
  // The argument is converted to double before the subtraction, so the arithmetic cannot wrap
  // around in integers. A stored arg of 4 with the negative flag gives -1.0 - 4.0 = -5.0.
  // Magnitudes above 2^53 may be rounded.
  if (const auto* i = v.as_integer()) {
    // -1 - arg for a negative integer, exactly as a float can hold it.
    return i->negative ? -1.0 - static_cast<double>(i->arg) : static_cast<double>(i->arg);
  }
  return std::nullopt;
}

page::Options<std::optional<double>> number_option(std::string_view key) {
  page::Options<std::optional<double>> options;
  options.entry = [key = std::string(key)](std::string_view name, const CborValue& value, std::optional<double>& n) {
    // An entry that is no number leaves n empty, so a later one with the same key can still fill
    // it: limit "x" followed by limit 5 gives 5, while limit 5 followed by limit 9 stays 5.
    if (!n && name == key) n = number_value(value);
  };
  return options;
}

page::Shape<page::Text, page::Custom<double>, page::Options<std::optional<double>>> progress_set_shape() {
  page::Custom<double> progress{[](const CborValue* v, size_t, const page::Wording&) -> base::Result<double> {
    // A null v is an argument the page left out; it ends in the same refusal as a value of the
    // wrong kind.
    std::optional<double> n = v ? number_value(*v) : std::nullopt;
    if (!n) return rpc::error(rpc::Code::Malformed, kProgressNotNumber);
    return *n;
  }};
  return page::shape(page::Wording::shaped(kExpectedSetArgs), page::Text{}, std::move(progress),
                     number_option("duration"));
}

page::Shape<page::Text> progress_get_shape() {
  return page::shape(page::Wording::shaped(kExpectedHashHex), page::Text{});
}

page::Shape<page::Options<std::optional<double>>> progress_list_shape() {
  return page::shape(page::Wording::none(), number_option("limit"));
}

// Writes the row for this hash or replaces its values on a conflict. The duration is replaced too:
// a call without one sets the column to NULL, even if an earlier call had stored a length.
frame::Answer video_progress_set(const services::RenderedDb& db, const std::string& hash, double progress,
                                 std::optional<double> duration, int64_t updated_at) {
  auto done = frame::read_rendered(db, [&](sqlite::Connection& conn) -> sqlite::EngineResult<void> {
    auto st = sqlite::Statement::kept(conn, kSetProgress);
    if (!st.ok()) return std::move(st).error();
    sqlite3_stmt* h = st.value().handle();
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does not depend
    // on how long the string lives. The size is passed explicitly, so the text is not cut at a
    // zero byte.
    sqlite3_bind_text(h, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
    // SQLite stores a NaN as NULL, which the NOT NULL on this column rejects.
    sqlite3_bind_double(h, 2, progress);
    if (duration) sqlite3_bind_double(h, 3, *duration);
    else sqlite3_bind_null(h, 3);
    sqlite3_bind_int64(h, 4, updated_at);
    return st.value().run();
  });
  if (!done.ok()) return frame::db_failure("video.progress.set", done.error());
  return CborValue::null();
}

frame::Answer video_progress_get(const services::RenderedDb& db, const std::string& hash) {
  auto rows = frame::read_rendered(db, [&](sqlite::Connection& conn) {
    return frame::query_rows<double>(conn, kGetProgress, {hash}, next_real, frame::Text::Fixed, 1);
  });
  if (!rows.ok()) return frame::db_failure("video.progress.get", rows.error());
  // A file without a row answers 0.0, the same as one stored at position zero, so the page needs
  // no case for files not yet played.
  return CborValue::floating(rows->empty() ? 0.0 : rows->front());
}

frame::Answer video_progress_list(const services::RenderedDb& db, std::optional<double> limit_option) {
  // The value goes to SQL's LIMIT as it is: 0 gives an empty list, and SQLite reads a negative
  // limit as no limit.
  const int64_t limit = limit_option ? frame::saturating_i64(*limit_option) : kDefaultProgressLimit;

  // parent and parent_type are set together or not at all, so parent_type may be read only where
  // parent holds a value. It points at a string literal and needs no owner.
  struct Entry {
    ProgressRow row;
    std::optional<Parent> parent;
    const char* parent_type = nullptr;
  };
  auto read = frame::read_rendered(db, [&](sqlite::Connection& conn) -> sqlite::EngineResult<std::vector<Entry>> {
    auto rows = frame::query_rows<ProgressRow>(conn, kListProgress, {limit}, next_progress_row);
    if (!rows.ok()) return std::move(rows).error();
    std::vector<Entry> entries;
    for (auto& row : rows.value()) {
      // The row is moved into the entry first, so the lookups below must read the hash from e.row,
      // not from row.
      Entry e{std::move(row), std::nullopt, nullptr};
      // Prepared anew for each row: a statement kept across rows would be
      // reset under a caller that still reads it.
      auto post = frame::query_rows<Parent>(conn, kPostOfVideo, {e.row.hash}, next_parent, frame::Text::Built, 1);
      if (!post.ok()) return std::move(post).error();
      if (!post->empty()) {
        e.parent = std::move(post->front());
        e.parent_type = "videoPost";
      } else {
        // Reached only when no post has this video, so a file found in both places is listed under
        // its post.
        auto comment = frame::query_rows<Parent>(conn, kCommentOfFile, {e.row.hash}, next_parent, frame::Text::Built, 1);
        if (!comment.ok()) return std::move(comment).error();
        if (!comment->empty()) {
          e.parent = std::move(comment->front());
          e.parent_type = "comment";
        }
      }
      entries.push_back(std::move(e));
    }
    return entries;
  });
  if (!read.ok()) return frame::db_failure("video.progress.list", read.error());

  // The answer is built from the collected entries once the read has ended, so none of this work
  // touches the connection. Absent values leave their key out of the map instead of appearing as
  // null.
  CborValue::Array out;
  for (auto& e : read.value()) {
    CborValue::Map m;
    m.emplace_back(CborValue::text("hash"), CborValue::text(e.row.hash));
    m.emplace_back(CborValue::text("progress"), CborValue::floating(e.row.progress));
    if (e.row.duration) m.emplace_back(CborValue::text("duration"), CborValue::floating(*e.row.duration));
    if (e.row.updated_at) m.emplace_back(CborValue::text("updatedAt"), CborValue::integer(*e.row.updated_at));
    if (e.parent) {
      if (e.parent->name) m.emplace_back(CborValue::text("name"), CborValue::text(*e.parent->name));
      // Only a comment's attachment can be reported as audio, and only if its type starts with
      // "audio/": "audio/ogg" gives "audio", while "video/mp4" or a missing type gives "video".
      const bool audio = std::string_view(e.parent_type) == "comment" && e.parent->type &&
                         e.parent->type->rfind("audio/", 0) == 0;
      m.emplace_back(CborValue::text("type"), CborValue::text(audio ? "audio" : "video"));
      m.emplace_back(CborValue::text("parentHash"), CborValue::text(base::to_hex(e.parent->hash)));
      m.emplace_back(CborValue::text("parentType"), CborValue::text(e.parent_type));
    }
    out.push_back(CborValue::map(std::move(m)));
  }
  return CborValue::array(std::move(out));
}

}  // namespace videos
