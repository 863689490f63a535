/*
 * Turns the page's requests for discussions and comments into SELECTs over the rendered tables,
 * and the rows into answers. A shape parses the arguments into an options struct, and the matching
 * body binds those options to the statement's numbered placeholders, so a change to the SQL text
 * needs the same change in the parameter list. The two list bodies build their statement twice,
 * plain and without unreadable rows, while the two single lookups share one helper. Nothing is
 * kept between calls.
 */
#include "discussions/discussions.hpp"

#include <span>
#include <vector>

#include "base/hex.hpp"
#include "frame/page_arguments.hpp"
#include "frame/rendered_rows.hpp"
#include "frame/list_rows.hpp"
#include "frame/temporal_rows.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace discussions {

namespace {

// The discussion's latest comment time, 0 without comments.
constexpr const char* kLatestMessage =
    "COALESCE((SELECT MAX(json_extract(c.content, '$.createdAt')) FROM comment c "
    "WHERE json_extract(c.content, '$.parent.__buf') = lower(hex(d.hash))), 0)";

// Here the parameter is compared with the BLOB column itself, so the caller binds the raw bytes
// and not their hex.
const std::string kDiscussionGet =
    std::string("SELECT d.hash, d.content, ") + kLatestMessage + " FROM discussion d WHERE d.hash = ? LIMIT 1";
// The parent is stored inside the JSON as hex text, so this parameter must be lowercase hex.
// SQLite never finds a blob equal to a text, and raw bytes would match no row.
const std::string kDiscussionGetByParent = std::string("SELECT d.hash, d.content, ") + kLatestMessage +
                                           " FROM discussion d WHERE json_extract(d.content, '$.parent.__buf') = ? "
                                           "LIMIT 1";

// Passed as the fallback for a negative `limit`. An absent `limit` keeps the default in
// CommentTreeOptions instead, also 100, so the two have to change together.
constexpr uint64_t kCommentPage = 100;

// (hash BLOB, content TEXT, latest comment time as a real number).
sqlite::EngineResult<std::optional<frame::DiscussionRow>> read_single_discussion_row(sqlite::Statement& st) {
  // The column numbers follow the SELECT lists above: 0 hash, 1 content, 2 latest time. Running
  // out of rows is an empty optional, not an error.
  auto more = st.step();
  if (!more.ok()) return std::move(more).error();
  if (!more.value()) return std::optional<frame::DiscussionRow>();
  auto hash = st.blob(0);
  if (!hash.ok()) return std::move(hash).error();
  auto content = st.text(1);
  if (!content.ok()) return std::move(content).error();
  // A JSON `createdAt` may be an integer or a fraction, so the time is read as a real and only
  // then brought into the row's integer.
  auto latest = st.real(2);
  if (!latest.ok()) return std::move(latest).error();
  return std::optional<frame::DiscussionRow>(
      frame::DiscussionRow{std::move(hash).value(), std::move(content).value(), frame::saturating_i64(latest.value()), {}});
}

// Runs a statement that yields at most one row, with `param` as its single parameter. A database
// failure, no row, and content that does not convert each get their own error. There is no second
// statement without unreadable rows as in the lists, so broken content is reported instead of
// passed over.
frame::Answer one_discussion(const services::RenderedDb& rendered, std::string_view method, const std::string& sql,
                      sqlite::SqlValue param) {
  const std::vector<sqlite::SqlValue> params{std::move(param)};
  auto rows = frame::read_rendered(rendered, [&](sqlite::Connection& c) {
    return frame::query_rows<frame::DiscussionRow>(c, sql, params, &read_single_discussion_row, frame::Text::Fixed, 1);
  });
  if (!rows.ok()) return frame::db_failure(method, rows.error());
  if (rows.value().empty()) return rpc::error(rpc::Code::NotFound, kDiscussionNotFound);
  frame::DiscussionRow& row = rows.value().front();
  // The row was copied out inside read_rendered, so converting its JSON does not lengthen the time
  // the database is held.
  auto content = frame::convert_content(row.content);
  if (!content.ok()) return rpc::error(rpc::Code::Failed, "decode: " + content.error().text);
  return frame::with_latest_message_time(row.hash, std::move(content).value(), row.latest_message_time);
}

}  // namespace

// Both forms take ?1 as the hex of the parent or the user, ?2 as the limit and ?3 as the offset.
// The LEFT JOIN keeps a discussion whose parent is no workspace; its `ws_name` is then NULL.
std::string discussion_list_sql(bool by_parent, bool skip_unreadable) {
  std::string sql = std::string("SELECT d.hash, d.content, ") + kLatestMessage +
                    " AS lmt, json_extract(w.content, '$.name') AS ws_name FROM discussion d LEFT JOIN workspace w ON ";
  // This test belongs in the ON clause. An unreadable workspace then merely fails to match and its
  // discussion stays in the list; in the WHERE clause the discussion would be lost too.
  if (skip_unreadable) sql += "json_valid(w.content) AND ";
  sql += "lower(hex(w.hash)) = json_extract(d.content, '$.parent.__buf') WHERE ";
  // The cheap test comes first, so the engine never reads such a row's JSON.
  if (skip_unreadable) sql += "json_valid(d.content) AND ";
  // EXISTS, not a join over the members: a user listed twice still gives
  // the discussion once.
  sql += by_parent ? "json_extract(d.content, '$.parent.__buf') = ?1 "
                   : "EXISTS (SELECT 1 FROM json_each(d.content, '$.members') m "
                     "WHERE json_extract(m.value, '$.userId.__buf') = ?1) ";
  // With two arguments `max` is SQLite's scalar function, not the aggregate. A discussion created
  // at 500 whose latest comment is from 300 sorts by 500, and one without comments has an `lmt` of
  // 0 and sorts by its own time.
  sql += "ORDER BY max(lmt, json_extract(d.content, '$.createdAt')) DESC LIMIT ?2 OFFSET ?3";
  return sql;
}

std::string comment_tree_sql(bool by_target, std::optional<int64_t> before, std::optional<int64_t> after,
                             bool ascending, bool skip_unreadable) {
  std::string sql = "SELECT hash, content FROM comment WHERE ";
  if (skip_unreadable) sql += "json_valid(content) AND ";
  // json_extract gives SQL NULL both for a missing key and for a JSON null, so either counts as
  // unset. A comment is top-level only when both links are unset.
  sql += by_target ? "json_extract(content, '$.replyTo.__buf') = ?1"
                   : "json_extract(content, '$.replyTo') IS NULL AND json_extract(content, '$.parent') IS NULL";
  // Integers only, so writing them into the text changes nothing but the
  // bounds.
  if (before) sql += " AND json_extract(content, '$.createdAt') < " + std::to_string(*before);
  // Both bounds are strict: after 100 and before 200 leaves out comments at exactly 100 or 200. A
  // comment without `createdAt` compares as NULL and drops out as soon as either bound is given.
  if (after) sql += " AND json_extract(content, '$.createdAt') > " + std::to_string(*after);
  sql += " ORDER BY json_extract(content, '$.createdAt') ";
  sql += ascending ? "ASC" : "DESC";
  // Without a target there is no hex parameter, so the limit and offset move down to ?1 and ?2.
  sql += by_target ? " LIMIT ?2 OFFSET ?3" : " LIMIT ?1 OFFSET ?2";
  return sql;
}


page::Shape<page::Bytes, page::Options<DiscussionListOptions>> discussion_list_shape() {
  page::Options<DiscussionListOptions> options;
  options.entry = [](std::string_view key, const CborValue& value, DiscussionListOptions& o) {
    if (key == "limit") {
      if (auto n = page::option_count(value, frame::kDefaultLimit)) o.limit = *n;
    } else if (key == "skip") {
      if (auto n = page::option_count(value, 0)) o.skip = *n;
    } else if (key == "parent") {
      // A `parent` of another kind is not an error: the option stays as it was, and if no parent
      // was set the user's own discussions are listed.
      if (const auto* b = value.as_bytes()) o.parent = *b;
    }
  };
  return page::shape(page::Wording::shaped(frame::kExpectedUid), page::Bytes{}, std::move(options));
}

frame::Answer discussion_list(const services::RenderedDb& rendered, const base::Bytes& uid,
                              const DiscussionListOptions& options) {
  const base::Bytes* parent = options.parent ? &*options.parent : nullptr;
  const std::string sql = discussion_list_sql(parent != nullptr);
  // Both texts number their placeholders alike, so the one parameter list below serves either.
  const std::string skipping = discussion_list_sql(parent != nullptr, true);
  const std::vector<sqlite::SqlValue> params{base::to_hex(parent ? *parent : uid), frame::sql_count(options.limit),
                                             frame::sql_count(options.skip)};
  auto rows = frame::read_rendered(rendered, [&](sqlite::Connection& c) {
    return frame::query_list_rows<frame::DiscussionRow>(c, "discussion.list", {sql, skipping}, params,
                                                        &frame::read_discussion_row);
  });
  if (!rows.ok()) return frame::db_failure("discussion.list", rows.error());
  return frame::rows_to_array(std::span<const frame::DiscussionRow>(rows.value()));
}

frame::Answer discussion_get(const services::RenderedDb& rendered, const base::Bytes& hash) {
  return one_discussion(rendered, "discussion.get", kDiscussionGet, hash);
}

frame::Answer discussion_get_by_parent(const services::RenderedDb& rendered, const base::Bytes& parent) {
  return one_discussion(rendered, "discussion.getByParent", kDiscussionGetByParent, base::to_hex(parent));
}

// The history comes from the shared temporal reader under the name `discussion_members`, the same
// name discussion_schema gives its `members` field.
frame::Answer discussion_members(const services::RenderedDb& rendered, const base::Bytes& hash) {
  auto rows = frame::temporal_rows(rendered, "discussion_members", hash);
  if (!rows.ok()) return rpc::error(rpc::Code::Failed, rows.error().text);
  return CborValue::array(std::move(rows).value());
}

page::Shape<page::Custom<std::optional<base::Bytes>>, page::Options<CommentTreeOptions>> comment_tree_shape() {
  page::Custom<std::optional<base::Bytes>> target{
      [](const CborValue* v, size_t, const page::Wording&) -> base::Result<std::optional<base::Bytes>> {
        if (!v || v->is_null()) return std::optional<base::Bytes>();
        if (const auto* b = v->as_bytes()) return std::optional<base::Bytes>(*b);
        return rpc::error(rpc::Code::Failed, kFirstArgBytesOrNull);
      }};
  page::Options<CommentTreeOptions> options;
  options.entry = [](std::string_view key, const CborValue& value, CommentTreeOptions& o) {
    if (key == "limit") {
      if (auto n = page::option_count(value, kCommentPage)) o.limit = *n;
    } else if (key == "skip") {
      if (auto n = page::option_count(value, 0)) o.skip = *n;
    } else if (key == "before" || key == "after") {
      // Leaving here keeps a bound that an earlier entry set; only an integer reaches the
      // assignment below.
      if (!value.is_integer()) return;
      (key == "before" ? o.before : o.after) = value.as_i64();  // out of range unsets
    } else if (key == "sortOrder") {
      // Setting bit 0x20 folds ASCII capitals: 'A' is 0x41 and becomes 0x61, 'a'. The size is
      // tested first so that the three index reads stay inside the text. Any other text,
      // \"ascending\" included, means newest first, while a value that is no text leaves the
      // direction alone.
      if (const std::string* order = value.as_text())
        o.ascending = order->size() == 3 && (((*order)[0] | 0x20) == 'a') && (((*order)[1] | 0x20) == 's') &&
                      (((*order)[2] | 0x20) == 'c');
    }
  };
  // A target that is missing or null lists the top-level comments.
  return page::shape(page::Wording::shaped(kFirstArgBytesOrNull), std::move(target), std::move(options));
}

frame::Answer comment_tree(const services::RenderedDb& rendered, const std::optional<base::Bytes>& target,
                           const CommentTreeOptions& o) {
  const std::string sql = comment_tree_sql(target.has_value(), o.before, o.after, o.ascending);
  const std::string skipping = comment_tree_sql(target.has_value(), o.before, o.after, o.ascending, true);
  // The order must follow the placeholders: with a target the list is hex, limit, offset, and
  // without one just limit, offset.
  std::vector<sqlite::SqlValue> params;
  if (target) params.emplace_back(base::to_hex(*target));
  params.emplace_back(frame::sql_count(o.limit));
  params.emplace_back(frame::sql_count(o.skip));
  // Without bounds the text is one of four; with them it is new each time.
  const frame::Text text = o.before || o.after ? frame::Text::Built : frame::Text::Fixed;
  auto rows = frame::read_rendered(rendered, [&](sqlite::Connection& c) {
    return frame::query_list_rows<frame::HashContentRow>(c, "comment.tree", {sql, skipping}, params,
                                                         &frame::next_hash_content_row, text);
  });
  if (!rows.ok()) return frame::db_failure("comment.tree", rows.error());
  return frame::rows_to_array(std::span<const frame::HashContentRow>(rows.value()));
}

}  // namespace discussions
