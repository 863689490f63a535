// The full-text index `doc_fts` of `rendered.db`: which fields of which
// document types it indexes, the SQL text that turns those fields into the
// indexed title and body, and its creation with the back-fill from the
// rendered type tables.
//
// The field names and type names are fixed here; nothing of outside origin
// is ever written into these statements.
//
// Thread safety: ensure_fts waits for the database lock on the calling
// thread (see rendered_sql::with_lock); the rest is pure.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorv-core-services/services.hpp"

namespace search {

// The fields whose texts fill one type's `title` and `body`.
struct FtsFields {
  std::string_view type;
  std::vector<std::string_view> title;
  std::vector<std::string_view> body;
};

// Every indexed type, in back-fill order.
extern const std::vector<FtsFields> FTS_FIELDS;

// The SQL text of the fields joined by single blanks, each missing field an
// empty text, trimmed at both ends; "''" for no field.
std::string fts_text_expression(std::span<const std::string_view> fields);

// The SELECT of one type's index rows from its type table: hash, type name,
// title, body.
std::string backfill_select(const FtsFields& fields);

// The statement that copies one type's rows into `doc_fts`.
std::string backfill_statement(const FtsFields& fields);

// Creates `doc_fts` when missing and, while it holds no row, fills it from
// the type tables, one statement per type; each failure and each type that
// gained rows is one line on standard error.
void ensure_fts(const services::RenderedDb& db);

}  // namespace search
