// The full-text index `doc_fts` of `rendered.db`: which fields of which
// document types it indexes, the text it keeps for a document, the SQL text
// that builds the same text from a rendered row, its creation with the
// back-fill from the rendered type tables, and the writing of one
// document's row.
//
// FTS5 keeps `hash` unindexed, so finding a document's row by its hash
// would read the whole index. The map `doc_fts_rowid` (hash → rowid) finds
// it instead; every row of `doc_fts` written here has its one entry there.
//
// The field names and type names of the back-fill are fixed here; nothing
// of outside origin is ever written into these statements, and a
// document's texts are always bound.
//
// Thread safety: ensure_fts waits for the database lock on the calling
// thread (see rendered_sql::with_lock); index_document and unindex_document
// are for the holder of the connection's lock; the rest is pure.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "document-store/sqlite.hpp"
#include "sorv-core-services/services.hpp"

namespace search {

// One indexed type and the fields whose texts fill its `title` and `body`.
struct IndexedType {
  std::string_view type;
  std::vector<std::string_view> title;
  std::vector<std::string_view> body;
};

// Every indexed type, in back-fill order.
extern const std::vector<IndexedType> FTS_FIELDS;

// The entry of exactly `type` (case counts), or nothing.
const IndexedType* indexed_type(std::string_view type);

// The texts of `fields` in `doc` joined by single blanks; a field that is
// missing, empty or not a text adds nothing. Nothing is trimmed.
std::string fts_text(const cbor::CborValue& doc, std::span<const std::string_view> fields);

inline constexpr const char* kInsertFts = "INSERT INTO doc_fts(hash, doc_type, title, body) VALUES (?, ?, ?, ?)";

// The SQL text of the fields joined by single blanks, each missing field an
// empty text, trimmed at both ends; "''" for no field.
std::string fts_text_expression(std::span<const std::string_view> fields);

// The SELECT of one type's index rows from its type table: hash, type name,
// title, body.
std::string backfill_select(const IndexedType& fields);

// The statement that copies one type's rows into `doc_fts`.
std::string backfill_statement(const IndexedType& fields);

// Creates `doc_fts` and its rowid map when missing; while the index holds
// no row, fills it from the type tables, one statement per type; fills the
// map from the index when it was missing or the index was just filled.
// Each failure and each type that gained rows is one line on standard
// error.
void ensure_fts(const services::RenderedDb& db);

// Removes the row of `hash` and its map entry; no row is no error.
sqlite::EngineResult<void> unindex_document(sqlite::Connection& conn, const base::Id32& hash);
// Replaces the row of `hash` with the texts of `doc` by `type`'s fields.
sqlite::EngineResult<void> index_document(sqlite::Connection& conn, const base::Id32& hash, const IndexedType& type,
                                          const cbor::CborValue& doc);

}  // namespace search
