// Rendered rows as the page methods read and answer them: the readers of a
// statement's rows, the answer maps made of them, and the forms their
// values take on the way (byte strings as lowercase hex, stored content as
// a value, real times as integers).
//
// A rendered row is a document's hash (BLOB) and its content as JSON text
// in which every byte string is an object {"__buf": lowercase hex}. An
// answer map starts with `hash` (bytes), then the stored content's entries
// in their stored order with byte strings restored, then whatever the
// method appends. A listed row whose content does not convert is left out
// without a word; the lists stay usable when one document is damaged.
//
// Errors are values: row readers return the engine's error.
//
// Thread safety: pure functions; the row readers are for the holder of the
// statement's connection lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/result.hpp"
#include "document-store/sqlite.hpp"

namespace frame {

using base::Bytes;
using cbor::CborValue;

// ---- Answer maps ------------------------------------------------------------

// `hash` first, then the value's entries when it is a map (a `hash` inside
// the content stays, as a second entry).
CborValue::Map entries_with_hash(const Bytes& hash, CborValue value);
// entries_with_hash, then `latestMessageTime` = `time` unless the content
// has an entry of that name.
CborValue with_latest_message_time(const Bytes& hash, CborValue value, int64_t time);
// Sets the first entry named `key`, or appends it.
void map_set(CborValue::Map& entries, std::string_view key, CborValue value);


// The stored content as a value, byte strings restored; the converter's
// text on failure (callers of single documents add "decode: ").
base::Result<CborValue> convert_content(std::string_view content);

// A real number as a signed 64-bit integer: the fraction dropped, values
// beyond the range at its nearest end, NaN as 0.
int64_t saturating_i64(double value);

// ---- Rows -------------------------------------------------------------------

struct HashContentRow {
  Bytes hash;
  std::string content;
};
struct HashContentNameRow {
  Bytes hash;
  std::string content;
  std::optional<std::string> workspace_name;
};
struct DiscussionRow {
  Bytes hash;
  std::string content;
  int64_t latest_message_time = 0;
  std::optional<std::string> workspace_name;
};

// Each reads the listed columns of the statement's next row, in column
// order, or none at the end; a column of another storage class fails.
// (hash BLOB, content TEXT)
sqlite::EngineResult<std::optional<HashContentRow>> next_hash_content_row(sqlite::Statement& st);
// (hash BLOB, content TEXT, workspace name TEXT or NULL)
sqlite::EngineResult<std::optional<HashContentNameRow>> read_hash_content_name_row(sqlite::Statement& st);
// (hash BLOB, content TEXT, latest comment time read as a real number and
// saturated, workspace name TEXT or NULL)
sqlite::EngineResult<std::optional<DiscussionRow>> read_discussion_row(sqlite::Statement& st);
// One BLOB column.
sqlite::EngineResult<std::optional<Bytes>> read_bytes_row(sqlite::Statement& st);
// One TEXT column.
sqlite::EngineResult<std::optional<std::string>> read_text_row(sqlite::Statement& st);

// ---- Rows to answers ----------------------------------------------------------

// Each takes the rows not yet answered, skips those whose content does not
// convert, and returns the next answer map (advancing `rows` past it), or
// none when no row is left.
std::optional<CborValue> next_row_with_hash(std::span<const HashContentRow>& rows);
// ... with `workspaceName` appended when the row has a name.
std::optional<CborValue> next_row_with_workspace_name(std::span<const HashContentNameRow>& rows);
// ... with_latest_message_time, then `workspaceName` as above.
std::optional<CborValue> next_discussion_row(std::span<const DiscussionRow>& rows);

// Every answer map of `rows`, in order, as one array.
CborValue rows_to_array(std::span<const HashContentRow> rows);
CborValue rows_to_array(std::span<const HashContentNameRow> rows);
CborValue rows_to_array(std::span<const DiscussionRow> rows);

}  // namespace frame
