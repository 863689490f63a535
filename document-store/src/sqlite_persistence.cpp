// SqlitePersistence over the store's tables: opening a database with its
// schema, then documents, the edit log, the trash, bans, queries and the
// reads over many rows at once.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/runtime.hpp"
#include "document-store/settle.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "sqlite_engine.hpp"
#include "sqlite_rows.hpp"

namespace sqlite {

namespace {

using cbor::CborValue;
using store::DocumentRow;
using store::LogEntry;
using store::StoredDocument;
using store::TrashEntry;

}  // namespace

// ---- Opening ----------------------------------------------------------------------

namespace {

// Both ways of opening end here, and a null key means a plain database. The work runs as a
// blocking task while block_on makes the caller wait for its end. Failure is reported at two
// levels: "spawn_blocking: " when the task itself did not finish, and the open prefix when SQLite
// refused a step.
PersistenceResult<std::shared_ptr<SqlitePersistence>> open_impl(const std::filesystem::path& path,
                                                                 const base::SecretBytes<32>* key) {
  // The task owns its own copy of the key, so it does not hold the caller's pointer.
  std::optional<base::SecretBytes<32>> key_copy;
  if (key != nullptr) key_copy.emplace(*key);
  const std::string prefix = key != nullptr ? "open encrypted: " : "open: ";
  auto joined = base::block_on(base::Runtime::global().spawn_blocking(
      [path, key_copy = std::move(key_copy)]() -> EngineResult<sqlite3*> {
        ETRY(sqlite3 * db, open_connection(path));
        // The steps sit in a lambda of their own so that an early return from any of them lands in
        // `prepared`, and the handle is closed in one place below.
        auto prepared = [&]() -> EngineResult<void> {
          // The key has to go in before the first statement that reads the file, as encrypted
          // pages cannot be read without it.
          if (key_copy) ETRY_VOID(apply_key(db, *key_copy));
          // One transaction: a log by forum created but left unfilled (a
          // crash or failure between the two) would never be filled later.
          ETRY_VOID(exec_batch(db, "BEGIN IMMEDIATE"));
          // BEGIN IMMEDIATE has already taken the write lock, so a second process opening the same
          // file cannot run its probe between this probe and this COMMIT. COMMIT is inside the
          // lambda too, which sends its failure to the same ROLLBACK as the others.
          auto migrated = [db]() -> EngineResult<void> {
            // Done before the schema runs, and the statement gone before it does.
            auto probed = [db]() -> EngineResult<int64_t> {
              // A count of 0 means the forum log table does not exist yet, as in a new file or one
              // last opened before the schema had it.
              ETRY(Stmt probe, Stmt::prepare(db, "SELECT count(*) FROM sqlite_master WHERE name = '_ds_forum_log'"));
              ETRY(bool counted, probe.step());
              // count(*) without GROUP BY yields one row even when nothing matches, so this branch
              // is only a fallback.
              if (!counted) return int64_t{0};
              return probe.integer(0);
            };
            ETRY(int64_t had_forum_log, probed());
            // The script runs at each open, so its statements must work on a database that already
            // has the schema.
            ETRY_VOID(exec_batch(db, kSchemaScript));
            // The fill runs only in the transaction that creates the table. On the next open the
            // probe sees the table and the fill is skipped.
            if (had_forum_log == 0) ETRY_VOID(exec_batch(db, kForumLogBackfill));
            return exec_batch(db, "COMMIT");
          }();
          // The result of ROLLBACK is ignored because the error worth reporting is the one in
          // `migrated`. It also ends a transaction that a failed COMMIT left open.
          if (!migrated.ok()) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
          return migrated;
        }();
        // No Connection owns the handle yet, so a failed preparation has to close it here or it
        // would leak.
        if (!prepared.ok()) {
          sqlite3_close_v2(db);
          return std::move(prepared).error();
        }
        return db;
      }));
  if (!joined.ok()) return PersistenceError::backend("spawn_blocking: " + joined.error().text);
  auto opened = std::move(joined).value();
  if (!opened.ok()) return PersistenceError::backend(prefix + opened.error().message);
  // Only a handle with its key and schema in place is wrapped, so the other methods can count on
  // the tables being there.
  auto conn = std::make_shared<Connection>(opened.value());
  track(conn);
  return std::make_shared<SqlitePersistence>(std::move(conn));
}

}  // namespace

// Passing the address of `key` is enough, because open_impl copies the key and waits for the task
// before it returns.
PersistenceResult<std::shared_ptr<SqlitePersistence>> SqlitePersistence::open_encrypted(
    const std::filesystem::path& path, const base::SecretBytes<32>& key) {
  return open_impl(path, &key);
}

PersistenceResult<std::shared_ptr<SqlitePersistence>> SqlitePersistence::open(const std::filesystem::path& path) {
  return open_impl(path, nullptr);
}

// ---- Documents ----------------------------------------------------------------------

PersistenceResult<void> SqlitePersistence::put_document(const Id32& hash, const StoredDocument& doc) {
  // The JSON is made before the database is touched, so a document that cannot be written as JSON
  // leaves the stored row as it was.
  auto json = document_json_text(doc.doc.value());
  if (!json.ok()) return PersistenceError::backend("doc to json: " + json.error().text);
  // The order here is the order of ?1 to ?4 in the statement below.
  std::vector<SqlValue> params{id_blob(hash), std::move(json).value(), doc.luid, opt_blob(doc.prev_edit)};
  return run_blocking<void>([params = std::move(params), conn = conn_.get()](sqlite3*) {
    // An upsert updates the row in place and keeps its rowid. INSERT OR REPLACE would delete the
    // row and give it a new rowid, which would move an edited document in query_page, subtree and
    // forum_log_after, since these order by rowid.
    return execute_kept(*conn,
                   "INSERT INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, ?4) "
                   "ON CONFLICT(hash) DO UPDATE SET doc = excluded.doc, luid = excluded.luid, "
                   "prev_edit = excluded.prev_edit",
                   params);
  });
}

// The row is read as plain columns first and decoded after run_blocking returns. An empty optional
// means there is no such row, while a row that is there but cannot be decoded is an error, so
// callers can tell the two apart.
PersistenceResult<std::optional<StoredDocument>> SqlitePersistence::get_document(const Id32& hash) {
  struct Raw {
    std::string doc;
    Bytes luid;
    std::optional<Bytes> prev_edit;
  };
  auto raw = run_blocking<std::optional<Raw>>([key = id_blob(hash), conn = conn_.get()](sqlite3*) {
    return read_first<Raw>(*conn, "SELECT doc, luid, prev_edit FROM _ds_documents WHERE hash = ?1", {key},
                           [](Stmt& st) -> EngineResult<Raw> {
                             Raw r;
                             ETRY(r.doc, st.text(0));
                             ETRY(r.luid, st.blob(1));
                             ETRY(r.prev_edit, st.blob_or_null(2));
                             return r;
                           });
  });
  if (!raw.ok()) return std::move(raw).error();
  if (!raw.value()) return std::optional<StoredDocument>();
  Raw& r = *raw.value();
  // The two prefixes tell the failures apart: "doc json decode: " for text that is not valid JSON,
  // "doc: " for JSON that does not make a Document.
  auto doc = parse_document(r.doc, "doc json decode: ", "doc: ");
  if (!doc.ok()) return PersistenceError::backend(doc.error().text);
  auto prev = to_opt_id(r.prev_edit);
  if (!prev.ok()) return PersistenceError::backend(prev.error().text);
  return std::optional<StoredDocument>(StoredDocument{std::move(doc).value(), std::move(r.luid), prev.value()});
}

namespace {

// The text depends only on kDocumentsPerQuery, so it is built once, on first use. With a size of 3
// it would end in IN (?1,?2,?3), and the caller must then bind exactly three values.
const std::string& documents_by_hash_sql() {
  static const std::string sql = [] {
    std::string text = "SELECT hash, doc, luid, prev_edit FROM _ds_documents WHERE hash IN (";
    for (size_t i = 0; i < SqlitePersistence::kDocumentsPerQuery; ++i) text += (i == 0 ? "?" : ",?") + std::to_string(i + 1);
    return text + ")";
  }();
  return sql;
}

}  // namespace

// Rows come back in no promised order, and a hash without a document simply has no row, so callers
// must match on the returned hash and not on position. A hash given twice in one chunk yields one
// row, but twice across two chunks yields two. Each chunk is a statement of its own, so a write
// between two chunks can show in the later one. An empty list runs no query.
PersistenceResult<std::vector<DocumentRow>> SqlitePersistence::get_documents(const std::vector<Id32>& hashes) {
  std::vector<DocumentRawRow> raw;
  for (size_t from = 0; from < hashes.size(); from += kDocumentsPerQuery) {
    // One statement text for every chunk: a short chunk repeats its first hash.
    std::vector<SqlValue> params;
    params.reserve(kDocumentsPerQuery);
    // With a chunk size of 4 and 6 hashes, the second chunk starts at 4 and binds positions 4, 5,
    // 4, 4. Repeats inside IN add no rows, so the padding does not change the result.
    for (size_t i = 0; i < kDocumentsPerQuery; ++i)
      params.emplace_back(id_blob(hashes[from + i < hashes.size() ? from + i : from]));
    auto rows = run_blocking<std::vector<DocumentRawRow>>([params = std::move(params), conn = conn_.get()](sqlite3*) {
      return read_all<DocumentRawRow>(*conn, documents_by_hash_sql(), params, read_document_row);
    });
    if (!rows.ok()) return std::move(rows).error();
    for (auto& r : *rows) raw.push_back(std::move(r));
  }
  return decode_all<DocumentRow>(std::move(raw), decode_document_row);
}

// Deleting a hash that has no row is not an error in SQL, so a repeated delete does no harm.
PersistenceResult<void> SqlitePersistence::delete_document(const Id32& hash) {
  return run_blocking<void>([key = id_blob(hash), conn = conn_.get()](sqlite3*) {
    return execute_kept(*conn, "DELETE FROM _ds_documents WHERE hash = ?1", {key});
  });
}

// ---- Edit log ----------------------------------------------------------------------

PersistenceResult<void> SqlitePersistence::append_log(LogEntry entry) {
  SqlValue signed_param;
  // A list that is present but empty is still encoded, as an empty array, which keeps it distinct
  // from an entry with no list at all.
  if (entry.signed_) {
    auto encoded = encode_signed(*entry.signed_);
    if (!encoded.ok()) return PersistenceError::backend(encoded.error().text);
    signed_param = std::move(encoded).value();
  }
  std::vector<SqlValue> params{id_blob(entry.hash), opt_blob(entry.prev), id_blob(entry.root),
                               opt_text(entry.doc_type), entry.time, entry.received_at,
                               std::move(entry.cbor), std::move(signed_param)};
  return run_blocking<void>([params = std::move(params), conn = conn_.get()](sqlite3*) {
    // OR IGNORE skips a row that would break a uniqueness rule of the table, without an error. The
    // copy already there stays, with its received_at, and the caller is not told which of the two
    // happened.
    return execute_kept(*conn,
                   "INSERT OR IGNORE INTO _ds_log (hash, prev, root, doc_type, time, received_at, cbor, "
                   "signed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   params);
  });
}

PersistenceResult<std::optional<LogEntry>> SqlitePersistence::log_entry(const Id32& hash) {
  auto raw = run_blocking<std::optional<LogRow>>([key = id_blob(hash), conn = conn_.get()](sqlite3*) {
    return read_first<LogRow>(*conn, std::string(kSelectLog) + " WHERE hash = ?1", {key}, read_log_row);
  });
  if (!raw.ok()) return std::move(raw).error();
  if (!raw.value()) return std::optional<LogEntry>();
  auto e = decode_log_entry(std::move(*raw.value()));
  if (!e.ok()) return PersistenceError::backend(e.error().text);
  return std::optional<LogEntry>(std::move(e).value());
}

// Entries come back by their own time. At equal times the one without a `prev` goes first: of two
// entries at time 5, the one with a NULL prev ranks 0 and the other 1, so the start of a chain
// precedes an edit with the same time.
PersistenceResult<std::vector<LogEntry>> SqlitePersistence::log_of_root(const Id32& root) {
  auto rows = run_blocking<std::vector<LogRow>>([key = id_blob(root), conn = conn_.get()](sqlite3*) {
    return read_all<LogRow>(*conn,
                            std::string(kSelectLog) +
                                " WHERE root = ?1 ORDER BY time ASC, CASE WHEN prev IS NULL THEN 0 ELSE 1 END ASC",
                            {key}, read_log_row);
  });
  if (!rows.ok()) return std::move(rows).error();
  return decode_all<LogEntry>(std::move(rows).value(), decode_log_entry);
}

// Filter and order go by received_at, not by time as in log_of_root, so an entry with an old time
// that was received late is still found. The bound is strict: with since = 100, an entry received
// at 100 is left out and one at 101 is returned.
PersistenceResult<std::vector<LogEntry>> SqlitePersistence::log_of_root_since(const Id32& root, int64_t since) {
  auto rows = run_blocking<std::vector<LogRow>>([key = id_blob(root), since, conn = conn_.get()](sqlite3*) {
    return read_all<LogRow>(*conn,
                            std::string(kSelectLog) + " WHERE root = ?1 AND received_at > ?2 ORDER BY received_at ASC",
                            {key, since}, read_log_row);
  });
  if (!rows.ok()) return std::move(rows).error();
  return decode_all<LogEntry>(std::move(rows).value(), decode_log_entry);
}

// The match is on root, so this removes the entries of a whole document and not a single edit.
PersistenceResult<void> SqlitePersistence::delete_log(const Id32& root) {
  return run_blocking<void>([key = id_blob(root), conn = conn_.get()](sqlite3*) {
    return execute_kept(*conn, "DELETE FROM _ds_log WHERE root = ?1", {key});
  });
}

// ---- Trash ----------------------------------------------------------------------------

PersistenceResult<void> SqlitePersistence::put_trash(TrashEntry entry) {
  // As in put_document, a document that cannot be turned into JSON fails before anything is
  // written.
  auto json = document_json_text(entry.doc.value());
  if (!json.ok()) return PersistenceError::backend("doc to json: " + json.error().text);
  std::vector<SqlValue> params{id_blob(entry.root),       std::move(json).value(), std::move(entry.luid),
                               opt_blob(entry.prev_edit), opt_text(entry.doc_type), std::move(entry.deleted_by),
                               entry.deleted_at,          id_blob(entry.grp)};
  return run_blocking<void>([params = std::move(params), conn = conn_.get()](sqlite3*) {
    // There is one row per root. Putting the same root in the trash again overwrites every other
    // column, the group included, so only the latest deletion is kept.
    return execute_kept(*conn,
                   "INSERT INTO _ds_trash (root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(root) DO UPDATE SET doc = excluded.doc, "
                   "luid = excluded.luid, prev_edit = excluded.prev_edit, doc_type = excluded.doc_type, "
                   "deleted_by = excluded.deleted_by, deleted_at = excluded.deleted_at, grp = excluded.grp",
                   params);
  });
}

PersistenceResult<std::optional<TrashEntry>> SqlitePersistence::trash_entry(const Id32& root) {
  auto raw = run_blocking<std::optional<TrashRow>>([key = id_blob(root), conn = conn_.get()](sqlite3*) {
    return read_first<TrashRow>(*conn, std::string(kSelectTrash) + " WHERE root = ?1", {key}, read_trash_row);
  });
  if (!raw.ok()) return std::move(raw).error();
  if (!raw.value()) return std::optional<TrashEntry>();
  auto e = decode_trash_entry(std::move(*raw.value()));
  if (!e.ok()) return PersistenceError::backend(e.error().text);
  return std::optional<TrashEntry>(std::move(e).value());
}

// No ORDER BY is given, so callers must not rely on the order of the entries.
PersistenceResult<std::vector<TrashEntry>> SqlitePersistence::trash_of_group(const Id32& grp) {
  auto rows = run_blocking<std::vector<TrashRow>>([key = id_blob(grp), conn = conn_.get()](sqlite3*) {
    return read_all<TrashRow>(*conn, std::string(kSelectTrash) + " WHERE grp = ?1", {key}, read_trash_row);
  });
  if (!rows.ok()) return std::move(rows).error();
  return decode_all<TrashEntry>(std::move(rows).value(), decode_trash_entry);
}

// The select runs without a WHERE clause and reads the whole table into memory, again in no
// promised order.
PersistenceResult<std::vector<TrashEntry>> SqlitePersistence::all_trash() {
  auto rows = run_blocking<std::vector<TrashRow>>(
      [conn = conn_.get()](sqlite3*) { return read_all<TrashRow>(*conn, kSelectTrash, {}, read_trash_row); });
  if (!rows.ok()) return std::move(rows).error();
  return decode_all<TrashEntry>(std::move(rows).value(), decode_trash_entry);
}

PersistenceResult<void> SqlitePersistence::delete_trash(const Id32& root) {
  return run_blocking<void>([key = id_blob(root), conn = conn_.get()](sqlite3*) {
    return execute_kept(*conn, "DELETE FROM _ds_trash WHERE root = ?1", {key});
  });
}

// ---- Bans -------------------------------------------------------------------------------

PersistenceResult<void> SqlitePersistence::ban_root(const Id32& root) {
  // Banning a root twice is not an error, thanks to OR IGNORE.
  return run_blocking<void>([key = id_blob(root), conn = conn_.get()](sqlite3*) {
    return execute_kept(*conn, "INSERT OR IGNORE INTO _ds_bans (root) VALUES (?1)", {key});
  });
}

PersistenceResult<void> SqlitePersistence::unban_root(const Id32& root) {
  return run_blocking<void>([key = id_blob(root), conn = conn_.get()](sqlite3*) {
    return execute_kept(*conn, "DELETE FROM _ds_bans WHERE root = ?1", {key});
  });
}

// COUNT(*) gives a row for an unlisted root too, with the value 0, and value_or only covers the
// optional's empty case. A failed read comes back as an error and not as false, so the caller has
// to decide what an unknown ban state means.
PersistenceResult<bool> SqlitePersistence::is_banned(const Id32& root) {
  auto count = run_blocking<std::optional<int64_t>>([key = id_blob(root), conn = conn_.get()](sqlite3*) {
    return read_first<int64_t>(*conn, "SELECT COUNT(*) FROM _ds_bans WHERE root = ?1", {key},
                               [](Stmt& st) { return st.integer(0); });
  });
  if (!count.ok()) return std::move(count).error();
  return count.value().value_or(0) > 0;
}

// The raw blobs are collected on the database side and turned into ids only after the read is
// over.
PersistenceResult<std::vector<Id32>> SqlitePersistence::all_bans() {
  auto rows = run_blocking<std::vector<Bytes>>([conn = conn_.get()](sqlite3*) {
    return read_all<Bytes>(*conn, "SELECT root FROM _ds_bans", {}, [](Stmt& st) { return st.blob(0); });
  });
  if (!rows.ok()) return std::move(rows).error();
  return decode_all<Id32>(std::move(rows).value(), [](Bytes b) { return to_id(b); });
}

// ---- Queries -------------------------------------------------------------------------

PersistenceResult<std::vector<DocumentRow>> SqlitePersistence::query_documents(const store::Filter& filter,
                                                                               const std::string& suffix) {
  // Values from the filter travel as bound parameters, and the clause holds only checked names and
  // question marks. The suffix goes into the statement as it stands, so it must be text built by
  // code, as page_suffix does.
  Condition condition = where_clause(filter);
  std::string sql = document_query_sql(condition, suffix);
  auto rows = run_blocking<std::vector<DocumentRawRow>>(
      [sql = std::move(sql), params = std::move(condition.params), conn = conn_.get()](sqlite3*) {
        return read_all<DocumentRawRow>(*conn, sql, params, read_document_row);
      });
  if (!rows.ok()) return std::move(rows).error();
  return decode_all<DocumentRow>(std::move(rows).value(), decode_document_row);
}

// With an empty suffix there is neither order nor limit, so an empty filter returns the whole
// documents table.
PersistenceResult<std::vector<DocumentRow>> SqlitePersistence::query(const store::Filter& filter) {
  return query_documents(filter, "");
}

// Pages run from the highest rowid down: limit 10 and offset 20 give the 21st to 30th row. The
// offset is counted afresh at each call, so documents added between two calls shift the later
// pages.
PersistenceResult<std::vector<DocumentRow>> SqlitePersistence::query_page(const store::Filter& filter, uint64_t limit,
                                                                          uint64_t offset) {
  return query_documents(filter, page_suffix(limit, offset));
}

// Counts direct children only, not the whole subtree. The condition comes from where_clause so
// that its text is the same literal `parent.__buf` expression as in other queries by parent, which
// the expression index needs in order to match.
PersistenceResult<std::vector<store::TypeCount>> SqlitePersistence::count_by_type(const Id32& parent) {
  Condition condition = where_clause(store::Filter::eq(store::Filter{}, "parent", CborValue::bytes(id_blob(parent))));
  // The 1 in GROUP BY and ORDER BY stands for the first result column, the extracted type.
  std::string sql = "SELECT json_extract(doc, '$._type'), COUNT(*) FROM _ds_documents WHERE " + condition.clause +
                    " GROUP BY 1 ORDER BY 1";
  return run_blocking<std::vector<store::TypeCount>>(
      [sql = std::move(sql), params = std::move(condition.params), conn = conn_.get()](sqlite3*) {
        return read_all<store::TypeCount>(*conn, sql, params, [](Stmt& st) -> EngineResult<store::TypeCount> {
          ETRY(std::optional<std::string> type, st.text_or_null(0));
          ETRY(int64_t count, st.integer(1));
          // Documents without a `_type` form one group under NULL, which is reported as an empty
          // string. A document whose type really is an empty string falls into a group of its own,
          // so that name can occur twice.
          return store::TypeCount{type.value_or(""), count};
        });
      });
}

// ---- Reads over many rows at once ---------------------------------------------------------

const std::string& log_of_roots_since_sql() {
  static const std::string sql = [] {
    // The first eight columns are in the order read_log_row expects, and rowid follows as column 8
    // for the final sort.
    std::string text = "SELECT hash, prev, root, doc_type, time, received_at, cbor, signed, rowid FROM _ds_log "
                       "WHERE received_at > ?1 AND root IN (";
    for (size_t i = 0; i < SqlitePersistence::kLogRootsPerQuery; ++i) {
      // Numbering starts at 2 because ?1 is the receipt time: three roots would give ?2,?3,?4.
      text += (i == 0 ? "?" : ",?") + std::to_string(i + 2);
    }
    return text + ")";
  }();
  return sql;
}

// The root itself is not in the result, because it counts as seen from the start. Documents that
// cannot be reached from it through the returned rows are dropped as well.
PersistenceResult<std::vector<DocumentRow>> SqlitePersistence::subtree(const Id32& root) {
  // Every document below the root in one statement; the walk's order (that
  // of one query per parent, which the parent index answers in rowid order)
  // is rebuilt from each row's parent and rowid.
  struct Row {
    DocumentRawRow raw;
    int64_t rowid = 0;
    std::string parent;
  };
  // Parents are compared as hex text, so the root and each row's hash are put in the same form
  // before they are looked up in `children`.
  const std::string root_hex = base::to_hex(base::ByteView(root));
  auto rows = run_blocking<std::vector<Row>>([root_hex, conn = conn_.get()](sqlite3*) {
    return read_all<Row>(*conn, kSubtreeSql, {root_hex}, [](Stmt& st) -> EngineResult<Row> {
      Row row;
      ETRY(row.raw, read_document_row(st));
      ETRY(row.rowid, st.integer(4));
      ETRY(row.parent, st.text(5));
      return row;
    });
  });
  if (!rows.ok()) return std::move(rows).error();
  std::vector<Row> found = std::move(rows).value();
  std::unordered_map<std::string, std::vector<size_t>> children;
  // The lists hold indexes into `found`, so sorting them moves no rows, and each row stays in
  // place until the walk takes it.
  for (size_t i = 0; i < found.size(); ++i) children[found[i].parent].push_back(i);
  for (auto& [parent, list] : children) {
    std::sort(list.begin(), list.end(), [&](size_t a, size_t b) { return found[a].rowid < found[b].rowid; });
  }
  std::vector<DocumentRow> out;
  out.reserve(found.size());
  std::unordered_set<std::string> seen{root_hex};
  std::vector<std::string> stack{root_hex};
  // A parent's children are written out together, then the last one pushed is expanded first. If
  // the root has A and B, A has C and B has D, the result is A, B, D, C. Switching to a queue or
  // to recursion would change the order callers see.
  while (!stack.empty()) {
    std::string p = std::move(stack.back());
    stack.pop_back();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (size_t i : it->second) {
      // The hash is taken before the row is moved into the decoder, since it is needed afterwards
      // as the key for this document's own children.
      std::string hex = base::to_hex(base::ByteView(found[i].raw.hash));
      // Without this check, documents that name each other as parents would keep the loop running
      // for ever. It also makes sure that each row is moved out of `found` at most once.
      if (!seen.insert(hex).second) continue;
      auto row = decode_document_row(std::move(found[i].raw));
      // One row that cannot be decoded fails the whole read, so callers do not get a partial tree.
      if (!row.ok()) return PersistenceError::backend(row.error().text);
      stack.push_back(std::move(hex));
      out.push_back(std::move(row).value());
    }
  }
  return out;
}

PersistenceResult<std::vector<LogEntry>> SqlitePersistence::log_of_roots_since(const std::vector<Id32>& roots,
                                                                               int64_t since) {
  // Each root's place in `roots` orders equal receipt times, then the
  // rowid does (the order of the (root, received_at) index that
  // log_of_root_since reads).
  std::unordered_map<Id32, size_t, store::Id32Hasher> place;
  std::vector<Id32> distinct;
  // Repeats are dropped so that a root cannot fall into two chunks and return its entries twice.
  // The first mention sets the place: A, B, A, C gives A 0, B 1 and C 2.
  for (const auto& r : roots) {
    if (place.emplace(r, distinct.size()).second) distinct.push_back(r);
  }
  struct Row {
    LogRow raw;
    int64_t rowid = 0;
  };
  std::vector<Row> found;
  for (size_t from = 0; from < distinct.size(); from += kLogRootsPerQuery) {
    // One statement text for every chunk: a short chunk repeats its first root.
    std::vector<SqlValue> params{since};
    for (size_t i = 0; i < kLogRootsPerQuery; ++i) {
      // Same padding as in get_documents: past the end of the list, the index falls back to the
      // chunk's first root.
      const size_t k = from + i < distinct.size() ? from + i : from;
      params.emplace_back(id_blob(distinct[k]));
    }
    auto rows = run_blocking<std::vector<Row>>([params = std::move(params), conn = conn_.get()](sqlite3*) {
      return read_all<Row>(*conn, log_of_roots_since_sql(), params, [](Stmt& st) -> EngineResult<Row> {
        Row row;
        ETRY(row.raw, read_log_row(st));
        ETRY(row.rowid, st.integer(8));
        return row;
      });
    });
    if (!rows.ok()) return std::move(rows).error();
    for (auto& r : *rows) found.push_back(std::move(r));
  }
  // decoded[i] is made from found[i], and a failure returns instead of skipping a row, so the two
  // lists stay in step. The sort relies on that when it takes the rowid from `found`.
  std::vector<std::pair<size_t, LogEntry>> decoded;
  decoded.reserve(found.size());
  for (auto& r : found) {
    auto e = decode_log_entry(std::move(r.raw));
    if (!e.ok()) return PersistenceError::backend(e.error().text);
    decoded.emplace_back(place.at(e->root), std::move(e).value());
  }
  std::vector<size_t> order(decoded.size());
  // An index list is sorted instead of the entries, because sorting `decoded` alone would break
  // its match with `found`.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto& x = decoded[a];
    const auto& y = decoded[b];
    // Say entries are (received_at, place, rowid): (100, 1, 7), (100, 0, 9) and (90, 1, 12). The
    // one at 90 comes first, then place 0, then place 1, whatever their rowids. Rowids are unique,
    // so no two entries tie and an unstable sort gives a fixed result.
    if (x.second.received_at != y.second.received_at) return x.second.received_at < y.second.received_at;
    if (x.first != y.first) return x.first < y.first;
    return found[a].rowid < found[b].rowid;
  });
  std::vector<LogEntry> out;
  out.reserve(order.size());
  // Each index occurs once in `order`, so no entry is moved from twice.
  for (size_t i : order) out.push_back(std::move(decoded[i].second));
  return out;
}

// ---- Reads by forum ------------------------------------------------------------------------

std::string forum_log_after_sql(size_t types) {
  std::string in, rank = "CASE json_extract(d.doc, '$._type')";
  for (size_t i = 0; i < types; ++i) {
    // Types start at ?4, after the forum, the receipt time and the limit. Two types give the IN
    // list ?4,?5 and the ranks WHEN ?4 THEN 0 WHEN ?5 THEN 1, so the type names stay bound values
    // and only their positions are written as digits.
    const std::string param = "?" + std::to_string(i + 4);
    in += (i == 0 ? "" : ",") + param;
    rank += " WHEN " + param + " THEN " + std::to_string(i);
  }
  rank += " END";
  if (types == 0) in = "NULL";
  // The log by forum gives the rows by received_at (CROSS JOIN keeps it
  // first); the rest of the order is sorted within one receipt time, and
  // the limit stops the read.
  return "SELECT g.hash, g.prev, g.root, g.doc_type, g.time, g.received_at, g.cbor, g.signed, "
         "d.hash, d.doc, d.luid, d.prev_edit, " + rank + " FROM _ds_forum_log k "
         "CROSS JOIN _ds_documents d ON d.hash = k.root CROSS JOIN _ds_log g ON g.hash = k.hash "
         "WHERE k.forum = ?1 AND k.received_at > ?2 AND json_extract(d.doc, '$.forum.__buf') = ?1 "
         "AND json_extract(d.doc, '$._type') IN (" + in + ") "
         "ORDER BY k.received_at, " + rank + ", d.rowid, g.rowid LIMIT ?3";
}

// Returns log entries received after `since`, each with the current document of its root and the
// index of that document's type in `types`. Those indexes also break ties between equal receipt
// times, so the order of `types` matters, and a type listed twice gets its first index.
PersistenceResult<std::vector<store::ForumLogRow>> SqlitePersistence::forum_log_after(
    const Id32& forum, const std::vector<std::string>& types, int64_t since, size_t limit) {
  struct Row {
    LogRow log;
    DocumentRawRow doc;
    int64_t type_index = 0;
  };
  // These are ?1 to ?3, with the forum as hex text because it is compared with the `__buf` text.
  // The limit is capped before the cast: SQLite reads a negative LIMIT as no limit, which the
  // largest size_t would otherwise turn into.
  std::vector<SqlValue> params{base::to_hex(base::ByteView(forum)), since,
                               static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX))};
  for (const auto& t : types) params.emplace_back(t);
  auto rows = run_blocking<std::vector<Row>>(
      [sql = forum_log_after_sql(types.size()), params = std::move(params), conn = conn_.get()](sqlite3*) {
        return read_all<Row>(*conn, sql, params, [](Stmt& st) -> EngineResult<Row> {
          Row row;
          ETRY(row.log, read_log_row(st));
          // The document's columns start at 8 here, behind the log's eight, so they are read one
          // by one instead of through read_document_row, which is used on rows that begin with
          // them.
          ETRY(row.doc.hash, st.blob(8));
          ETRY(row.doc.doc, st.text(9));
          ETRY(row.doc.luid, st.blob(10));
          ETRY(row.doc.prev_edit, st.blob_or_null(11));
          ETRY(row.type_index, st.integer(12));
          return row;
        });
      });
  if (!rows.ok()) return std::move(rows).error();
  std::vector<store::ForumLogRow> out;
  out.reserve(rows->size());
  // A document with many entries on the page is decoded once.
  std::optional<DocumentRow> last;
  // Only the previous document is remembered. That is enough because the statement sorts by
  // document within a receipt time, and a document that turns up again later is just decoded anew.
  for (auto& r : *rows) {
    auto e = decode_log_entry(std::move(r.log));
    if (!e.ok()) return PersistenceError::backend(e.error().text);
    // Both ranges are compared with their ends, so a blob of another length counts as different
    // and goes to the decoder, which checks it.
    if (!last || !std::equal(last->first.begin(), last->first.end(), r.doc.hash.begin(), r.doc.hash.end())) {
      auto d = decode_document_row(std::move(r.doc));
      if (!d.ok()) return PersistenceError::backend(d.error().text);
      last = std::move(d).value();
    }
    // The document is copied, not moved, since the next row may need it again. The index is never
    // NULL or negative here, because the IN list lets through only types that have a rank.
    out.push_back(store::ForumLogRow{std::move(e).value(), last->second, static_cast<size_t>(r.type_index)});
  }
  return out;
}

// ---- Plain export ------------------------------------------------------------------------

PersistenceResult<void> SqlitePersistence::export_plaintext(const std::filesystem::path& target) {
  // The sqlite:: prefix is needed: inside the member function the bare name would find the member
  // itself and not the free function.
  return run_blocking<void>([target](sqlite3* db) { return sqlite::export_plaintext(db, target); });
}

}  // namespace sqlite
