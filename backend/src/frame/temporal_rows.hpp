// The history of one document's items in a temporal side table (who was
// added when, and who removed them when), as the page reads it: the stored
// row objects, oldest addition first, a removed item's object carrying
// `removedAt` and, when the remover was recorded, `removedBy`.
//
// The table text comes from the page: only its render_sqlite::table_name
// form (letters, digits and "_") is placed into the statement, quoted.
//
// Thread safety: call from a task of the runtime; it holds the rendered.db
// lock for its statement only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/result.hpp"
#include "document-store/sqlite.hpp"
#include "sorv-core-services/services.hpp"

namespace frame {

struct TemporalRow {
  std::string row;
  std::optional<int64_t> removed_at;
  std::optional<base::Bytes> removed_by;
};

// (row TEXT, removed_at INTEGER or NULL, removed_by BLOB or NULL), or none
// at the end.
sqlite::EngineResult<std::optional<TemporalRow>> next_temporal_row(sqlite::Statement& st);

// The item rows of `doc_hash` in `table`. A table that cannot be prepared
// (not created yet, or no table at all) gives []. Errors (their whole
// text): "schema.temporal: " and the engine's text for a failed read,
// "decode temporal row: …" or the decoder's text for a stored row that does
// not convert, which ends the whole call.
base::Result<std::vector<cbor::CborValue>> temporal_rows(const services::RenderedDb& rendered, std::string_view table,
                                                         const base::Bytes& doc_hash);

}  // namespace frame
