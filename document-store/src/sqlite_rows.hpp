// The store's rows as the database holds them: hashes as 32-byte blobs,
// the SELECTs of the log and the trash, the readers of their raw rows, and
// the turn of raw rows into the store's values. Private to the document
// store's database files; the row decoders themselves are in sqlite.hpp.
//
// Thread safety: the row readers run on a statement of a held connection;
// the rest holds no state.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "document-store/domain.hpp"
#include "document-store/sqlite.hpp"
#include "sqlite_engine.hpp"

namespace sqlite {

inline Bytes id_blob(const Id32& id) { return Bytes(id.begin(), id.end()); }
inline SqlValue opt_blob(const std::optional<Id32>& id) {
  return id ? SqlValue(id_blob(*id)) : SqlValue(std::monostate{});
}
inline SqlValue opt_text(const std::optional<std::string>& t) {
  return t ? SqlValue(*t) : SqlValue(std::monostate{});
}

inline base::Result<Id32> to_id(const Bytes& b) {
  if (b.size() != 32) return base::err("hash blob wrong length: " + std::to_string(b.size()));
  Id32 id;
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}
inline base::Result<std::optional<Id32>> to_opt_id(const std::optional<Bytes>& b) {
  if (!b) return std::optional<Id32>();
  QTRY(Id32 id, to_id(*b));
  return std::optional<Id32>(id);
}

// The JSON text of a stored document back to a Document; the two failure
// texts are the caller's prefixes.
base::Result<store::Document> parse_document(const std::string& text, const std::string& json_prefix,
                                             const std::string& map_prefix);

inline constexpr const char* kSelectLog =
    "SELECT hash, prev, root, doc_type, time, received_at, cbor, signed FROM _ds_log";
inline constexpr const char* kSelectTrash =
    "SELECT root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp FROM _ds_trash";

// The columns of kSelectLog, from the first on.
inline EngineResult<LogRow> read_log_row(Stmt& st) {
  LogRow row;
  ETRY(row.hash, st.blob(0));
  ETRY(row.prev, st.blob_or_null(1));
  ETRY(row.root, st.blob(2));
  ETRY(row.doc_type, st.text_or_null(3));
  ETRY(row.time, st.integer(4));
  ETRY(row.received_at, st.integer(5));
  ETRY(row.cbor, st.blob(6));
  ETRY(row.signed_, st.blob_or_null(7));
  return row;
}

// The columns of kSelectTrash.
inline EngineResult<TrashRow> read_trash_row(Stmt& st) {
  TrashRow row;
  ETRY(row.root, st.blob(0));
  ETRY(row.doc, st.text(1));
  ETRY(row.luid, st.blob(2));
  ETRY(row.prev_edit, st.blob_or_null(3));
  ETRY(row.doc_type, st.text_or_null(4));
  ETRY(row.deleted_by, st.blob(5));
  ETRY(row.deleted_at, st.integer(6));
  ETRY(row.grp, st.blob(7));
  return row;
}

// hash, doc, luid, prev_edit: the first columns of a document query.
inline EngineResult<DocumentRawRow> read_document_row(Stmt& st) {
  DocumentRawRow row;
  ETRY(row.hash, st.blob(0));
  ETRY(row.doc, st.text(1));
  ETRY(row.luid, st.blob(2));
  ETRY(row.prev_edit, st.blob_or_null(3));
  return row;
}

// Decodes raw rows in order; the first failure fails the whole list.
template <typename Out, typename Row, typename Decode>
PersistenceResult<std::vector<Out>> decode_all(std::vector<Row> rows, Decode decode) {
  std::vector<Out> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto d = decode(std::move(row));
    if (!d.ok()) return PersistenceError::backend(d.error().text);
    out.push_back(std::move(d).value());
  }
  return out;
}

}  // namespace sqlite
