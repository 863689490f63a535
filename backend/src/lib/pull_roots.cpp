/*
 * Gathers the 32-byte hashes to pull for a user: the documents of the listed tables, the user's
 * app state, and the keys under settings.pullRoots in the stored app and host state. The reads run
 * under one hold of the database lock, and a read that fails just adds nothing. The result is not
 * sorted and may hold a hash twice.
 */
#include "pull_roots.hpp"

#include <quorin-config/config.hpp>

#include "app_state/genesis.hpp"
#include "helpers.hpp"
#include "method_frame.hpp"

namespace lib {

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
  // A hash or key of another length cannot be an Id32, so it is dropped silently.
  if (bytes.size() != 32) return;
  base::Id32 id;
  std::copy(bytes.begin(), bytes.end(), id.begin());
  out.push_back(id);
}

}  // namespace

std::vector<base::Id32> compute_pull_roots(const services::RenderedDb& rendered, const backend::SharedState& shared,
                                           base::ByteView uid) {
  std::vector<base::Id32> out;
  if (!rendered) return out;
  // A busy connection is not waited for; the caller gets an empty list.
  auto guard = rendered->mutex().try_lock();
  if (!guard) return out;
  sqlite::Connection& conn = *rendered;

  if (auto hashes = query_rows<base::Bytes>(conn, kPullRootTables, {}, &read_bytes_row); hashes.ok())
    for (const auto& h : hashes.value()) append_if_root(out, h);

  // Added even if no app state is stored yet, as the hash is computed from the product name and
  // the uid.
  const base::Id32 app = app_state::app_state_hash(quorin::config::product_name, uid);
  out.push_back(app);

  const std::string uid_hex = hex_encode(uid);
  std::vector<std::string> keys;
  if (auto k = query_rows<std::string>(conn, kAppStateKeys, {uid_hex}, &read_text_row); k.ok())
    keys = std::move(k).value();
  // The host's keys can be looked up only once the host id is known.
  if (auto hid = shared.host_id.get())
    if (auto k = query_rows<std::string>(conn, kHostStateKeys, {uid_hex, hex_encode(*hid)}, &read_text_row); k.ok())
      keys.insert(keys.end(), k.value().begin(), k.value().end());
  // What follows works on copies, so the connection is freed before the decoding.
  guard.unlock();

  for (const auto& key : keys)
    if (auto bytes = hex_decode(key); bytes.ok()) append_if_root(out, bytes.value());
  return out;
}

PullRoots pull_roots_callback(services::RenderedDb rendered, std::shared_ptr<backend::SharedState> shared) {
  // The callback holds both handles by value, so the shared state lives at least as long as it
  // does.
  return [rendered = std::move(rendered), shared = std::move(shared)](base::ByteView uid) {
    return compute_pull_roots(rendered, *shared, uid);
  };
}

}  // namespace lib
