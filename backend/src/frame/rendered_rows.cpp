/*
 * Carries rendered rows from a statement to the page's answer in two stages. The row readers step
 * the statement and copy its columns into plain structs, which needs the connection's lock; the
 * next_* functions then turn those structs into answer maps without touching the database. Each
 * next_* function takes its row from next_converted, which drops rows whose content does not
 * convert, and rows_to_array repeats one of them through collect until the span is empty.
 */
#include "frame/rendered_rows.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "document-store/json_bridge.hpp"
#include "frame/method_frame.hpp"

namespace frame {

// ---- Answer maps ------------------------------------------------------------

CborValue::Map entries_with_hash(const Bytes& hash, CborValue value) {
  CborValue::Map entries;
  entries.emplace_back(CborValue::text("hash"), CborValue::bytes(hash));
  // A value that is not a map adds nothing, so the result is then `hash` alone.
  if (auto* m = value.as_map()) {
    entries.reserve(m->size() + 1);
    for (auto& entry : *m) entries.push_back(std::move(entry));
  }
  return entries;
}

CborValue with_latest_message_time(const Bytes& hash, CborValue value, int64_t time) {
  CborValue::Map entries = entries_with_hash(hash, std::move(value));
  // The content's own entry wins whatever its value: content with latestMessageTime 5 and a `time`
  // of 9 answers 5.
  if (!cbor::map_entries_find_key(entries, "latestMessageTime"))
    entries.emplace_back(CborValue::text("latestMessageTime"), CborValue::integer(time));
  return CborValue::map(std::move(entries));
}

void map_set(CborValue::Map& entries, std::string_view key, CborValue value) {
  for (auto& [k, v] : entries) {
    // Keys that are not text give null here and are passed over.
    const std::string* name = k.as_text();
    if (name && *name == key) {
      v = std::move(value);
      // Stopping at the first match leaves a later entry of the same name as it was.
      return;
    }
  }
  entries.emplace_back(CborValue::text(std::string(key)), std::move(value));
}

base::Result<CborValue> convert_content(std::string_view content) {
  return schema_validator::json_text_to_value(content).to_result();
}

int64_t saturating_i64(double value) {
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so these cases
  // must all return before the cast.
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; everything at or beyond it saturates.
  constexpr double kTop = 9223372036854775808.0;
  // The comparison is against 2^63 because the largest int64_t, 2^63-1, has no exact double and
  // would round up to it.
  if (value >= kTop) return std::numeric_limits<int64_t>::max();
  // Strictly less, since -2^63 is itself a valid int64_t and may reach the cast.
  if (value < -kTop) return std::numeric_limits<int64_t>::min();
  // The cast drops the fraction towards zero: 1700.9 gives 1700 and -1.5 gives -1.
  return static_cast<int64_t>(value);
}

// ---- Rows -------------------------------------------------------------------

#define ROW_TRY(decl, expr)                          \
  auto QUORIN_CONCAT(row_, __LINE__) = (expr);       \
  if (!QUORIN_CONCAT(row_, __LINE__).ok())           \
    return std::move(QUORIN_CONCAT(row_, __LINE__)).error(); \
  decl = std::move(QUORIN_CONCAT(row_, __LINE__)).value()

sqlite::EngineResult<std::optional<HashContentRow>> next_hash_content_row(sqlite::Statement& st) {
  // The step has to come before the column reads, which refer to the row it lands on. ROW_TRY
  // returns the engine's error from this function at the first call that fails.
  ROW_TRY(bool more, st.step());
  // The end of the rows is a success holding an empty optional, which is how query_rows tells it
  // from a failure and stops its loop.
  if (!more) return std::optional<HashContentRow>();
  ROW_TRY(Bytes hash, st.blob(0));
  ROW_TRY(std::string content, st.text(1));
  return std::optional<HashContentRow>(HashContentRow{std::move(hash), std::move(content)});
}

sqlite::EngineResult<std::optional<HashContentNameRow>> read_hash_content_name_row(sqlite::Statement& st) {
  ROW_TRY(bool more, st.step());
  if (!more) return std::optional<HashContentNameRow>();
  ROW_TRY(Bytes hash, st.blob(0));
  ROW_TRY(std::string content, st.text(1));
  // The only column here that may be NULL; it becomes an empty optional instead of an error.
  ROW_TRY(std::optional<std::string> name, st.text_or_null(2));
  return std::optional<HashContentNameRow>(HashContentNameRow{std::move(hash), std::move(content), std::move(name)});
}

sqlite::EngineResult<std::optional<DiscussionRow>> read_discussion_row(sqlite::Statement& st) {
  ROW_TRY(bool more, st.step());
  if (!more) return std::optional<DiscussionRow>();
  ROW_TRY(Bytes hash, st.blob(0));
  ROW_TRY(std::string content, st.text(1));
  // Kept as a double until saturating_i64 below, so a time of 1e19 becomes 9223372036854775807.
  ROW_TRY(double latest, st.real(2));
  ROW_TRY(std::optional<std::string> name, st.text_or_null(3));
  return std::optional<DiscussionRow>(
      DiscussionRow{std::move(hash), std::move(content), saturating_i64(latest), std::move(name)});
}

sqlite::EngineResult<std::optional<Bytes>> read_bytes_row(sqlite::Statement& st) {
  ROW_TRY(bool more, st.step());
  if (!more) return std::optional<Bytes>();
  ROW_TRY(Bytes b, st.blob(0));
  return std::optional<Bytes>(std::move(b));
}

sqlite::EngineResult<std::optional<std::string>> read_text_row(sqlite::Statement& st) {
  ROW_TRY(bool more, st.step());
  if (!more) return std::optional<std::string>();
  ROW_TRY(std::string t, st.text(0));
  return std::optional<std::string>(std::move(t));
}

#undef ROW_TRY

// ---- Rows to answers ----------------------------------------------------------

namespace {

// A row without a name gets no entry at all, not an empty or null one.
void append_workspace_name(CborValue::Map& entries, const std::optional<std::string>& name) {
  if (name) entries.emplace_back(CborValue::text("workspaceName"), CborValue::text(*name));
}

// The next row of `rows` whose content converts, with its value; `rows`
// is advanced past it.
template <typename Row>
std::optional<std::pair<const Row*, CborValue>> next_converted(std::span<const Row>& rows) {
  while (!rows.empty()) {
    const Row& row = rows.front();
    // The span moves on before the conversion, so a damaged row is consumed too and the loop
    // cannot meet it again. `row` stays valid because a span only views its elements.
    rows = rows.subspan(1);
    auto value = schema_validator::json_text_to_value(row.content);
    // The pointer refers to the caller's row storage, which must outlive the use of the pair.
    if (value.ok()) return std::make_pair(&row, std::move(value).value());
  }
  return std::nullopt;
}

// `rows` is taken by value, so `next` advances this function's view and the caller's span stays
// where it was.
template <typename Row>
CborValue collect(std::span<const Row> rows, std::optional<CborValue> (*next)(std::span<const Row>&)) {
  CborValue::Array out;
  // An upper bound: with three rows of which one does not convert, the array ends with two
  // elements.
  out.reserve(rows.size());
  while (auto v = next(rows)) out.push_back(std::move(*v));
  return CborValue::array(std::move(out));
}

}  // namespace

std::optional<CborValue> next_row_with_hash(std::span<const HashContentRow>& rows) {
  auto next = next_converted(rows);
  if (!next) return std::nullopt;
  return CborValue::map(entries_with_hash(next->first->hash, std::move(next->second)));
}

std::optional<CborValue> next_row_with_workspace_name(std::span<const HashContentNameRow>& rows) {
  auto next = next_converted(rows);
  if (!next) return std::nullopt;
  CborValue::Map entries = entries_with_hash(next->first->hash, std::move(next->second));
  append_workspace_name(entries, next->first->workspace_name);
  return CborValue::map(std::move(entries));
}

std::optional<CborValue> next_discussion_row(std::span<const DiscussionRow>& rows) {
  auto next = next_converted(rows);
  if (!next) return std::nullopt;
  CborValue answer =
      with_latest_message_time(next->first->hash, std::move(next->second), next->first->latest_message_time);
  // as_map cannot be null here, because with_latest_message_time builds its result as a map
  // whatever the content was.
  append_workspace_name(*answer.as_map(), next->first->workspace_name);
  return answer;
}

CborValue rows_to_array(std::span<const HashContentRow> rows) { return collect(rows, &next_row_with_hash); }
CborValue rows_to_array(std::span<const HashContentNameRow> rows) {
  return collect(rows, &next_row_with_workspace_name);
}
CborValue rows_to_array(std::span<const DiscussionRow> rows) { return collect(rows, &next_discussion_row); }

}  // namespace frame
