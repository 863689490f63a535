/*
 * Reads discussions and comments from the rendered database and turns the rows into CBOR answers.
 * The shape functions describe how a call's arguments become typed values; the answer functions
 * take those values, pick or build a statement, run it through read_rendered and convert the rows.
 * Hashes inside the JSON content are lowercase hex text under __buf, while the hash column is a
 * blob, so a value must be bound in the form it is compared with.
 */
#include "discussions.hpp"

#include <span>
#include <vector>

#include "helpers.hpp"
#include "identities.hpp"
#include "temporal_rows.hpp"

namespace lib {

namespace {

// The discussion's latest comment time, 0 without comments.
constexpr const char* kLatestMessage =
    "COALESCE((SELECT MAX(json_extract(c.content, '$.createdAt')) FROM comment c "
    "WHERE json_extract(c.content, '$.parent.__buf') = lower(hex(d.hash))), 0)";

// The ? here meets the blob column, so the raw hash is bound; the statement by parent below
// compares JSON text and needs lowercase hex.
const std::string kDiscussionGet =
    std::string("SELECT d.hash, d.content, ") + kLatestMessage + " FROM discussion d WHERE d.hash = ? LIMIT 1";
const std::string kDiscussionGetByParent = std::string("SELECT d.hash, d.content, ") + kLatestMessage +
                                           " FROM discussion d WHERE json_extract(d.content, '$.parent.__buf') = ? "
                                           "LIMIT 1";

constexpr uint64_t kCommentPage = 100;

// (hash BLOB, content TEXT, latest comment time as a real number).
sqlite::EngineResult<std::optional<DiscussionRow>> read_single_discussion_row(sqlite::Statement& st) {
  auto more = st.step();
  if (!more.ok()) return std::move(more).error();
  // No row is a regular outcome: it ends the reading and leaves the list empty, which
  // one_discussion answers as not found.
  if (!more.value()) return std::optional<DiscussionRow>();
  auto hash = st.blob(0);
  if (!hash.ok()) return std::move(hash).error();
  auto content = st.text(1);
  if (!content.ok()) return std::move(content).error();
  // createdAt may be stored as an integer or a float, and SQLite converts either to a double;
  // saturating_i64 then brings it into the int64 range.
  auto latest = st.real(2);
  if (!latest.ok()) return std::move(latest).error();
  return std::optional<DiscussionRow>(
      DiscussionRow{std::move(hash).value(), std::move(content).value(), saturating_i64(latest.value()), {}});
}

// Runs a statement with one placeholder and the columns hash, content and latest time, in that
// order. A database failure, no row, and content that cannot be converted each give their own
// error.
Answer one_discussion(const services::RenderedDb& rendered, std::string_view method, const std::string& sql,
                      sqlite::SqlValue param) {
  const std::vector<sqlite::SqlValue> params{std::move(param)};
  auto rows = read_rendered(rendered, [&](sqlite::Connection& c) {
    return query_rows<DiscussionRow>(c, sql, params, &read_single_discussion_row, Text::Fixed, 1);
  });
  if (!rows.ok()) return db_failure(method, rows.error());
  if (rows.value().empty()) return failure(kNotFound, kDiscussionNotFound);
  DiscussionRow& row = rows.value().front();
  auto content = convert_content(row.content);
  if (!content.ok()) return failure(kFailed, "decode: " + content.error().text);
  return with_latest_message_time(row.hash, std::move(content).value(), row.latest_message_time);
}

}  // namespace

// With by_parent ?1 is the parent in hex, otherwise the member's uid in hex; ?2 and ?3 are limit
// and offset in both forms.
std::string discussion_list_sql(bool by_parent) {
  // hex() gives uppercase digits, so lower() is needed for the match. The LEFT JOIN keeps
  // discussions whose parent is no workspace, with a NULL name.
  std::string sql = std::string("SELECT d.hash, d.content, ") + kLatestMessage +
                    " AS lmt, json_extract(w.content, '$.name') AS ws_name FROM discussion d "
                    "LEFT JOIN workspace w ON lower(hex(w.hash)) = json_extract(d.content, '$.parent.__buf') ";
  // EXISTS, not a join over the members: a user listed twice still gives
  // the discussion once.
  sql += by_parent ? "WHERE json_extract(d.content, '$.parent.__buf') = ?1 "
                   : "WHERE EXISTS (SELECT 1 FROM json_each(d.content, '$.members') m "
                     "WHERE json_extract(m.value, '$.userId.__buf') = ?1) ";
  // With two arguments max is SQLite's scalar function. A discussion created at 500 with its last
  // comment at 900 sorts at 900, one created at 700 without comments at max(0, 700) = 700, so the
  // older one comes first. A missing createdAt makes the result NULL, which sorts last in
  // descending order.
  sql += "ORDER BY max(lmt, json_extract(d.content, '$.createdAt')) DESC LIMIT ?2 OFFSET ?3";
  return sql;
}

std::string comment_tree_sql(bool by_target, std::optional<int64_t> before, std::optional<int64_t> after,
                             bool ascending) {
  std::string sql = "SELECT hash, content FROM comment WHERE ";
  // json_extract gives NULL both for a missing entry and for a JSON null, so either counts as top
  // level.
  sql += by_target ? "json_extract(content, '$.replyTo.__buf') = ?1"
                   : "json_extract(content, '$.replyTo') IS NULL AND json_extract(content, '$.parent') IS NULL";
  // Integers only, so writing them into the text changes nothing but the
  // bounds.
  if (before) sql += " AND json_extract(content, '$.createdAt') < " + std::to_string(*before);
  // Both bounds are strict: before 200 and after 100 leave the integer times 101 to 199, and a
  // comment at exactly 200 is left out.
  if (after) sql += " AND json_extract(content, '$.createdAt') > " + std::to_string(*after);
  sql += " ORDER BY json_extract(content, '$.createdAt') ";
  sql += ascending ? "ASC" : "DESC";
  // Without a target nothing else takes ?1, so the numbers move down by one; comment_tree has to
  // build its parameters in the same order.
  sql += by_target ? " LIMIT ?2 OFFSET ?3" : " LIMIT ?1 OFFSET ?2";
  return sql;
}

page::Shape<page::Bytes> first_bytes_shape() { return page::shape(page::Wording::shaped(kExpectedUid), page::Bytes{}); }

page::Shape<page::Bytes, page::Options<DiscussionListOptions>> discussion_list_shape() {
  page::Options<DiscussionListOptions> options;
  options.entry = [](std::string_view key, const CborValue& value, DiscussionListOptions& o) {
    if (key == "limit") {
      if (auto n = option_u64(value, kDefaultLimit)) o.limit = *n;
    } else if (key == "skip") {
      if (auto n = option_u64(value, 0)) o.skip = *n;
    } else if (key == "parent") {
      // A parent that is not a byte string is ignored; if no other entry sets one, the list goes
      // by the uid.
      if (const auto* b = value.as_bytes()) o.parent = *b;
    }
  };
  return page::shape(page::Wording::shaped(kExpectedUid), page::Bytes{}, std::move(options));
}

Answer discussion_list(const services::RenderedDb& rendered, const base::Bytes& uid,
                       const DiscussionListOptions& options) {
  // With a parent the uid takes no part in the statement, as both would fill ?1.
  const base::Bytes* parent = options.parent ? &*options.parent : nullptr;
  const std::string sql = discussion_list_sql(parent != nullptr);
  const std::vector<sqlite::SqlValue> params{hex_encode(parent ? *parent : uid), sql_count(options.limit),
                                             sql_count(options.skip)};
  auto rows = read_rendered(rendered, [&](sqlite::Connection& c) {
    return query_rows<DiscussionRow>(c, sql, params, &read_discussion_row);
  });
  if (!rows.ok()) return db_failure("discussion.list", rows.error());
  return rows_to_array(std::span<const DiscussionRow>(rows.value()));
}

Answer discussion_get(const services::RenderedDb& rendered, const base::Bytes& hash) {
  return one_discussion(rendered, "discussion.get", kDiscussionGet, hash);
}

Answer discussion_get_by_parent(const services::RenderedDb& rendered, const base::Bytes& parent) {
  return one_discussion(rendered, "discussion.getByParent", kDiscussionGetByParent, hex_encode(parent));
}

// Reads the temporal side table by the raw hash, not the members array in the content. An error's
// text is passed on without the method name.
Answer discussion_members(const services::RenderedDb& rendered, const base::Bytes& hash) {
  auto rows = temporal_rows(rendered, "discussion_members", hash);
  if (!rows.ok()) return failure(kFailed, rows.error().text);
  return CborValue::array(std::move(rows).value());
}

page::Shape<page::Custom<std::optional<base::Bytes>>, page::Options<CommentTreeOptions>> comment_tree_shape() {
  page::Custom<std::optional<base::Bytes>> target{
      [](const CborValue* v, size_t, const page::Wording&) -> base::Result<std::optional<base::Bytes>> {
        if (!v || v->is_null()) return std::optional<base::Bytes>();
        if (const auto* b = v->as_bytes()) return std::optional<base::Bytes>(*b);
        return failure(kFailed, kFirstArgBytesOrNull);
      }};
  page::Options<CommentTreeOptions> options;
  options.entry = [](std::string_view key, const CborValue& value, CommentTreeOptions& o) {
    if (key == "limit") {
      if (auto n = option_u64(value, kCommentPage)) o.limit = *n;
    } else if (key == "skip") {
      if (auto n = option_u64(value, 0)) o.skip = *n;
    } else if (key == "before" || key == "after") {
      if (!value.is_integer()) return;
      (key == "before" ? o.before : o.after) = value.as_i64();  // out of range unsets
    } else if (key == "sortOrder") {
      // Setting bit 0x20 folds ASCII capitals, so 'A' (0x41) becomes 'a' (0x61) and ASC, Asc and
      // asc all match. Other text means descending; a value that is not text keeps the setting.
      if (const std::string* order = value.as_text())
        o.ascending = order->size() == 3 && (((*order)[0] | 0x20) == 'a') && (((*order)[1] | 0x20) == 's') &&
                      (((*order)[2] | 0x20) == 'c');
    }
  };
  // A target that is missing or null lists the top-level comments.
  return page::shape(page::Wording::shaped(kFirstArgBytesOrNull), std::move(target), std::move(options));
}

Answer comment_tree(const services::RenderedDb& rendered, const std::optional<base::Bytes>& target,
                    const CommentTreeOptions& o) {
  const std::string sql = comment_tree_sql(target.has_value(), o.before, o.after, o.ascending);
  std::vector<sqlite::SqlValue> params;
  if (target) params.emplace_back(hex_encode(*target));
  params.emplace_back(sql_count(o.limit));
  params.emplace_back(sql_count(o.skip));
  // Without bounds the text is one of four; with them it is new each time.
  const Text text = o.before || o.after ? Text::Built : Text::Fixed;
  auto rows = read_rendered(rendered, [&](sqlite::Connection& c) {
    return query_rows<HashContentRow>(c, sql, params, &next_hash_content_row, text);
  });
  if (!rows.ok()) return db_failure("comment.tree", rows.error());
  return rows_to_array(std::span<const HashContentRow>(rows.value()));
}

}  // namespace lib
