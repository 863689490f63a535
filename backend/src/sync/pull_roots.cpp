#include "sync/pull_roots.hpp"

#include <sqlite3.h>

#include <quorin-config/config.hpp>

#include "app_state/genesis.hpp"
#include "base/hex.hpp"
#include "frame/rendered_rows.hpp"
#include "frame/method_frame.hpp"

namespace pulls {

const char* const kPullRootTables =
    "SELECT hash FROM discussion UNION ALL SELECT hash FROM channel UNION ALL SELECT hash FROM videoPost "
    "UNION ALL SELECT hash FROM workspace UNION ALL SELECT hash FROM profile UNION ALL SELECT hash FROM album "
    "UNION ALL SELECT hash FROM playlist UNION ALL SELECT hash FROM presentation UNION ALL SELECT hash FROM invite "
    "UNION ALL SELECT hash FROM subscription UNION ALL SELECT hash FROM readCursor "
    "UNION ALL SELECT hash FROM forumFollow";

namespace {

constexpr const char* kAppStateKeys =
    "SELECT m.key FROM appState a, json_each(a.content, '$.settings.pullRoots') m "
    "WHERE json_extract(a.content, '$.uid.__buf') = ?1";
constexpr const char* kHostStateKeys =
    "SELECT m.key FROM hostState h, json_each(h.content, '$.settings.pullRoots') m "
    "WHERE json_extract(h.content, '$.uid.__buf') = ?1 AND json_extract(h.content, '$.hid.__buf') = ?2";

void append_if_root(std::vector<base::Id32>& out, base::ByteView bytes) {
  if (bytes.size() != 32) return;
  base::Id32 id;
  std::copy(bytes.begin(), bytes.end(), id.begin());
  out.push_back(id);
}

// Appends the hash of every row of the twelve tables, read in place from the
// statement's BLOB column (a hundred thousand rows are common, so no row is
// copied twice). A failure, or a hash of another storage class, drops every
// row of the statement.
void append_table_hashes(sqlite::Connection& conn, std::vector<base::Id32>& out) {
  const size_t start = out.size();
  auto prepared = sqlite::Statement::kept(conn, kPullRootTables);
  if (!prepared.ok()) return;
  sqlite::Statement& st = prepared.value();
  while (true) {
    auto more = st.step();
    if (!more.ok()) break;
    if (!more.value()) return;
    sqlite3_stmt* row = st.handle();
    if (sqlite3_column_type(row, 0) != SQLITE_BLOB) break;
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(row, 0));
    append_if_root(out, base::ByteView(p, static_cast<size_t>(sqlite3_column_bytes(row, 0))));
  }
  out.resize(start);
}

}  // namespace

std::vector<base::Id32> compute_pull_roots(const services::RenderedDb& rendered, const backend::SharedState& shared,
                                           base::ByteView uid) {
  std::vector<base::Id32> out;
  if (!rendered) return out;
  // Waits its turn: a pull run given no roots because the renderer or a
  // page read held the connection at that moment would end as if the peer
  // had nothing, and the change that asked for it would be lost.
  auto guard = rendered->mutex().lock();
  sqlite::Connection& conn = *rendered;

  append_table_hashes(conn, out);

  const base::Id32 app = app_state::app_state_hash(quorin::config::product_name, uid);
  out.push_back(app);

  const std::string uid_hex = base::to_hex(uid);
  std::vector<std::string> keys;
  if (auto k = frame::query_rows<std::string>(conn, kAppStateKeys, {uid_hex}, &frame::read_text_row); k.ok())
    keys = std::move(k).value();
  if (auto hid = shared.host_id.get())
    if (auto k = frame::query_rows<std::string>(conn, kHostStateKeys, {uid_hex, base::to_hex(*hid)}, &frame::read_text_row); k.ok())
      keys.insert(keys.end(), k.value().begin(), k.value().end());
  guard.unlock();

  for (const auto& key : keys)
    if (auto bytes = base::from_hex(key)) append_if_root(out, *bytes);
  return out;
}

PullRoots pull_roots_callback(services::RenderedDb rendered, std::shared_ptr<backend::SharedState> shared) {
  return [rendered = std::move(rendered), shared = std::move(shared)](base::ByteView uid) {
    return compute_pull_roots(rendered, *shared, uid);
  };
}

}  // namespace pulls
