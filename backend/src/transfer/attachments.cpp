/*
 * Finds the attachments that stored documents refer to and queues those the blob store does not
 * hold. The tables' JSON is read under the database lock into one set of hashes; the blob checks
 * and the queueing follow after the lock is released. Since it is a set, a hash named by many
 * documents is queued at most once per scan.
 */
#include "transfer/attachments.hpp"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "document-store/sqlite.hpp"
#include "transfer/download.hpp"
#include "transfer/service.hpp"

namespace transfer {

namespace {

// The reference's hash text, when `object` is one.
const std::string* reference_hash(const nlohmann::json& object) {
  auto type = object.find("type");
  // A slash in `type` marks a reference: "image/png" passes, "card" does not.
  if (type == object.end() || !type->is_string() || type->get_ref<const std::string&>().find('/') == std::string::npos)
    return nullptr;
  auto hash = object.find("hash");
  if (hash == object.end() || !hash->is_object()) return nullptr;
  auto buf = hash->find("__buf");
  if (buf == hash->end() || !buf->is_string()) return nullptr;
  const auto& text = buf->get_ref<const std::string&>();
  return is_hash_text(text) ? &text : nullptr;
}

// The content texts of one table, parsed; rows that are not JSON are left
// out. A table that does not prepare gives nothing.
void read_table(sqlite3* db, const char* table, std::set<std::string>& hashes) {
  const std::string sql = std::string("SELECT content FROM \"") + table + "\"";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (!text) continue;
    // Asked after sqlite3_column_text, so the size is that of the text form just returned.
    const auto size = static_cast<size_t>(sqlite3_column_bytes(st, 0));
    // The last argument turns exceptions off; bad JSON comes back as a discarded value and only
    // that row is skipped.
    auto value = nlohmann::json::parse(text, text + size, nullptr, false);
    if (value.is_discarded()) continue;
    collect_attachment_hashes(value, hashes);
  }
  sqlite3_finalize(st);
}

}  // namespace

void collect_attachment_hashes(const nlohmann::json& value, std::set<std::string>& hashes) {
  // An explicit stack replaces recursion, so deeply nested content does not use up the call stack.
  // The pointers refer into `value`, which stays unchanged during the walk.
  std::vector<const nlohmann::json*> todo{&value};
  while (!todo.empty()) {
    const nlohmann::json* v = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      if (const std::string* h = reference_hash(*v)) hashes.insert(*h);
    } else if (!v->is_array()) {
      continue;
    }
    // Members of a matched reference are walked too, so references nested inside it are found.
    for (const auto& member : *v) todo.push_back(&member);
  }
}

void auto_enqueue_missing(const services::RenderedDb& rendered, const std::shared_ptr<TransferService>& transfer) {
  if (!rendered || !transfer) return;
  std::set<std::string> hashes;
  // One hold of the lock for the whole read, so the scan sees one state of
  // the tables.
  (void)sqlite::run_locked<void>(rendered, [&](sqlite3* db) -> sqlite::EngineResult<void> {
    for (const char* table : kAttachmentTables) read_table(db, table, hashes);
    return {};
  });
  size_t queued = 0;
  for (const auto& hash : hashes) {
    // Without a blob store nothing counts as held, and every hash is queued.
    if (transfer->blobs() && transfer->blobs()->has(hash)) continue;
    transfer->enqueue(hash, 0);
    ++queued;
  }
  if (queued > 0) base::log_line("[transfer] auto-enqueued " + std::to_string(queued) + " missing attachment(s)");
}

}  // namespace transfer
