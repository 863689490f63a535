/*
 * Finds a user's follows in the document store and loads a forum's posts and comments from the
 * rendered database, keeping those that fit together. load_forum_items drives the second part: it
 * copies raw rows under the database lock, then parses them, extracts their links, asks the store
 * about cross-post targets and filters the result through select_consistent_items. item_answer
 * then shapes one kept item for the page. The functions share no mutable state; the hash key
 * behind their sets and maps is drawn once and then stays fixed.
 */
#include "forums/reads.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "document-store/doc_cbor.hpp"
#include "forums/values.hpp"
#include "frame/rendered_sql.hpp"

namespace forums {

namespace {

using cbor::CborValue;

std::string text_or_empty(const CborValue* v) {
  const std::string* t = v ? v->as_text() : nullptr;
  return t ? *t : std::string();
}

struct Table {
  const char* name;
  ItemKind kind;
};
// Posts are read before comments, which sets the load order that callers see. The names are pasted
// into SQL text, so they must stay constants.
constexpr Table kTables[] = {{"forumPost", ItemKind::Post}, {"forumComment", ItemKind::Comment}};

// Finalizes on each way out of read_table, early error returns included. When prepare fails the
// pointer is null, which sqlite3_finalize accepts.
struct Statement {
  sqlite3_stmt* st = nullptr;
  ~Statement() { sqlite3_finalize(st); }
};

// One row as read: the hash and the content text, converted after the lock
// is released.
struct RawRow {
  ItemKind kind;
  base::Bytes hash;
  std::string content;
};

// Reads the rows of one table whose forum is `key_hex`; the engine's text
// on failure.
base::Expected<void, std::string> read_table(sqlite3* db, const Table& table, const std::string& key_hex,
                                             std::vector<RawRow>& out) {
  // SQLite cannot bind a table name, so it is concatenated, while the key is bound as a parameter.
  // The key is compared in hex because the JSON content holds the forum's bytes as text under
  // `__buf`.
  const std::string sql = std::string("SELECT hash, content FROM ") + table.name +
                          " WHERE json_extract(content, '$.forum.__buf') = ?1";
  Statement s;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s.st, nullptr) != SQLITE_OK)
    return sqlite::engine_error(db).message;
  if (sqlite3_bind_text(s.st, 1, key_hex.data(), static_cast<int>(key_hex.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return sqlite::engine_error(db).message;
  for (;;) {
    const int rc = sqlite3_step(s.st);
    if (rc == SQLITE_DONE) return {};
    // Rows read so far stay in `out` on an error; load_forum_items discards them by returning the
    // error.
    if (rc != SQLITE_ROW) return sqlite::engine_error(db).message;
    RawRow row{table.kind, {}, {}};
    const auto* hash = static_cast<const uint8_t*>(sqlite3_column_blob(s.st, 0));
    // SQLite's column pointers last only until the next step, hence the copies. A NULL hash comes
    // out empty and is dropped later by the size check.
    row.hash.assign(hash, hash + sqlite3_column_bytes(s.st, 0));
    // The length is asked for after the text, since fetching the text may convert the value and
    // change its size.
    if (const auto* text = sqlite3_column_text(s.st, 1))
      row.content.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(s.st, 1)));
    out.push_back(std::move(row));
  }
}

// The per-process key of KeyedIdHash.
struct HashKey {
  uint64_t k0, k1;
};
// The static is initialised once even when several threads arrive together. It must not change
// afterwards, or existing maps would no longer find their entries. The values differ between
// processes, so a hash must not be stored.
const HashKey& hash_key() {
  static const HashKey key = [] {
    const base::Bytes r = base::random_bytes(16);
    HashKey k{};
    std::memcpy(&k.k0, r.data(), 8);
    std::memcpy(&k.k1, r.data() + 8, 8);
    k.k1 |= 1;  // an odd multiplier
    return k;
  }();
  return key;
}

}  // namespace

// Mixes the 32 bytes as four 8-byte words; memcpy reads them without any alignment demand on the
// id.
size_t KeyedIdHash::operator()(const base::Id32& id) const noexcept {
  const HashKey& key = hash_key();
  uint64_t h = key.k0;
  for (size_t i = 0; i < id.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, id.data() + i, 8);
    // Multiplying by an odd number is reversible modulo 2^64, so no input bits are lost. It
    // carries bits upwards only, and the shift on the next line brings high bits back down to
    // where a table may pick its bucket.
    h = (h ^ w) * key.k1;
    h ^= h >> 31;
  }
  return static_cast<size_t>(h);
}

std::optional<FollowRecord> follow_record(const base::Id32& hash, const store::Document& doc) {
  auto forum = id_of(doc.get("forum"));
  auto license = id_of(doc.get("license"));
  // A follow without a forum or licence cannot select any items and is skipped; missing texts
  // merely become empty and a missing time becomes 0.
  if (!forum || !license) return std::nullopt;
  FollowRecord r;
  r.title = text_or_empty(doc.get("title"));
  r.description = text_or_empty(doc.get("description"));
  r.hash = hash;
  r.forum = *forum;
  r.license = *license;
  const CborValue* at = doc.get("followedAt");
  r.followed_at = at ? int64_of(*at).value_or(0) : 0;
  return r;
}

std::vector<FollowRecord> find_follows(const store::Store& store, base::ByteView uid,
                                       const std::optional<ForumKey>& key) {
  store::Filter filter = store::Filter::eq({}, "_type", CborValue::text("forumFollow"));
  filter = store::Filter::eq(std::move(filter), "uid", CborValue::bytes(uid));
  if (key) filter = store::Filter::eq(std::move(filter), "forum", CborValue::bytes(base::ByteView(*key)));
  auto rows = store.query(filter);
  if (!rows.ok()) {
    rendered_sql::log_line("[forums] follows: ", rows.error().text());
    return {};
  }
  std::vector<FollowRecord> out;
  out.reserve(rows->size());
  for (const auto& [hash, stored] : *rows)
    if (auto r = follow_record(hash, stored.doc)) out.push_back(std::move(*r));
  // find_follow takes the front and forum_list keeps the first per forum, so both depend on this
  // ascending order. A record with time 0 counts as the earliest.
  std::stable_sort(out.begin(), out.end(),
                   [](const FollowRecord& a, const FollowRecord& b) { return a.followed_at < b.followed_at; });
  return out;
}

std::optional<FollowRecord> find_follow(const store::Store& store, base::ByteView uid, const ForumKey& key) {
  auto all = find_follows(store, uid, key);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

ItemLinks item_links(const base::Id32& hash, ItemKind kind, const CborValue& doc) {
  ItemLinks l;
  l.kind = kind;
  l.hash = hash;
  // A document that is not a map keeps its forum unset, which never equals a key, so
  // select_consistent_items drops it.
  if (!doc.is_map()) return l;
  l.forum = id_of(doc.get("forum"));
  l.license = id_of(doc.get("license"));
  l.post = id_of(doc.get("post"));
  l.reply_to = id_of(doc.get("replyTo"));
  l.cross_of = id_of(doc.get("crossOf"));
  return l;
}

// Collects the targets that are known to be something other than a post. Posts among `items` need
// no store read.
HashSet invalid_cross_targets(const std::vector<ItemLinks>& items, const store::Store& store) {
  HashSet posts;
  for (const auto& item : items)
    if (item.kind == ItemKind::Post) posts.insert(item.hash);
  HashSet invalid;
  for (const auto& item : items) {
    if (!item.cross_of) continue;
    const base::Id32& target = *item.cross_of;
    if (posts.count(target) || invalid.count(target)) continue;
    auto doc = store.get(target);
    // A target that is absent or unreadable here is not called invalid, so a cross-post stays
    // visible when the user does not have the original locally.
    if (!doc.ok() || !*doc) continue;
    const auto type = (*doc)->doc_type();
    if (!type || *type != "forumPost") invalid.insert(target);
  }
  return invalid;
}

// Works in two stages, since a comment can be judged only once the kept posts are known. Posts
// need the right forum and licence and no invalid cross-post target; comments need the same forum
// and licence, a kept post, and an unbroken chain of replies.
HashSet select_consistent_items(const ForumKey& key, const base::Id32& license, const std::vector<ItemLinks>& items,
                                const HashSet& invalid_cross) {
  HashSet kept;
  for (const auto& item : items) {
    if (item.kind != ItemKind::Post || item.forum != key || item.license != license) continue;
    if (item.cross_of && invalid_cross.count(*item.cross_of)) continue;
    kept.insert(item.hash);
  }
  if (kept.empty()) return kept;

  std::unordered_map<base::Id32, const ItemLinks*, KeyedIdHash> comments;
  for (const auto& item : items) {
    if (item.kind != ItemKind::Comment || item.forum != key || item.license != license) continue;
    if (!item.post || !kept.count(*item.post)) continue;
    comments.emplace(item.hash, &item);
  }
  // Repeats because removing a comment can orphan its replies. If c1 answers a missing comment, c2
  // answers c1 and c3 answers c2, the rounds remove c1, then c2, then c3, and a fourth finds
  // nothing. Each round that continues erases at least one entry, so the loop ends.
  for (;;) {
    // Collected first and erased afterwards, because erasing inside the loop would invalidate its
    // iterator.
    std::vector<base::Id32> orphans;
    for (const auto& [hash, links] : comments) {
      if (!links->reply_to) continue;
      auto parent = comments.find(*links->reply_to);
      // The parent must also hang on the same post: a reply on post A to a comment on post B is
      // dropped.
      if (parent == comments.end() || parent->second->post != links->post) orphans.push_back(hash);
    }
    if (orphans.empty()) break;
    for (const auto& hash : orphans) comments.erase(hash);
  }
  for (const auto& [hash, links] : comments) kept.insert(hash);
  return kept;
}

base::Expected<std::vector<ForumItem>, std::string> load_forum_items(const services::RenderedDb& rendered,
                                                                     const store::Store& store, const ForumKey& key,
                                                                     const base::Id32& license) {
  const std::string key_hex = store::to_hex(base::ByteView(key));
  std::vector<RawRow> rows;
  {
    // One lock spans both tables, so another holder of the mutex cannot change them between the
    // two reads. Parsing and store reads wait until the block has released it.
    auto guard = rendered->mutex().lock();
    for (const Table& table : kTables) {
      auto read = read_table(rendered->handle(), table, key_hex, rows);
      if (!read.ok()) return std::string(table.name) + ": " + read.error();
    }
  }

  std::vector<ForumItem> items;
  items.reserve(rows.size());
  for (RawRow& row : rows) {
    // The copy below fills a fixed 32-byte id, so any other length must be skipped first. A row
    // that does not parse is skipped as well and does not fail the listing.
    if (row.hash.size() != 32) continue;
    auto content = store::value_from_json_text(row.content);
    if (!content.ok()) continue;
    base::Id32 hash;
    std::copy(row.hash.begin(), row.hash.end(), hash.begin());
    // The links are taken before the content is moved into the item on the next line.
    ItemLinks links = item_links(hash, row.kind, *content);
    items.push_back(ForumItem{std::move(content).value(), std::move(links)});
  }

  std::vector<ItemLinks> links;
  links.reserve(items.size());
  for (const auto& item : items) links.push_back(item.links);
  const HashSet keep = select_consistent_items(key, license, links, invalid_cross_targets(links, store));

  std::vector<ForumItem> out;
  out.reserve(keep.size());
  // Walks `items` and not the set, which has no useful order, so the load order survives for the
  // stable sort in posts_page.
  for (auto& item : items)
    if (keep.count(item.links.hash)) out.push_back(std::move(item));
  return out;
}

// The content must be a map or the process aborts; items from load_forum_items meet this, as
// others were dropped for lack of a forum. The answer starts with the hash, followed by the
// content's entries and then `extra`.
CborValue item_answer(const ForumItem& item, std::vector<std::pair<std::string, CborValue>> extra) {
  const CborValue::Map* content = item.content.as_map();
  if (!content) {
    base::log_line("internal error: entered unreachable code: flatten_doc returns a map");
    std::abort();
  }
  CborValue copy = item.content;
  const CborValue* withdrawn = copy.get("withdrawn");
  const bool* flag = withdrawn ? withdrawn->as_bool() : nullptr;
  // The page gets a real boolean in each answer: a missing flag or one of another type, such as
  // the text "true", becomes false.
  copy.set("withdrawn", CborValue::boolean(flag && *flag));
  CborValue::Map out;
  // Counts the content, the extras and the hash: 8 entries with one extra reserve 10.
  out.reserve(copy.as_map()->size() + extra.size() + 1);
  out.emplace_back(CborValue::text("hash"), CborValue::bytes(base::ByteView(item.links.hash)));
  for (auto& entry : *copy.as_map()) out.push_back(std::move(entry));
  for (auto& [k, v] : extra) out.emplace_back(CborValue::text(std::move(k)), std::move(v));
  return CborValue::map(std::move(out));
}

}  // namespace forums
