// SqlitePersistence::tree_log_after: the log entries of a tree below a
// root in the walk's order, found by climbing from each entry's document
// to the root, or by the tree's whole walk inside the engine.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "sqlite_engine.hpp"
#include "sqlite_rows.hpp"

namespace sqlite {

// The parent index's walk below the root ?1, no deeper than ?2 levels of
// live and of deleted documents.
#define QUORIN_TREE_WALK(LIVE_KEYS, LIVE_NEXT, TRASH_KEYS, TRASH_FIRST, TRASH_NEXT)                           \
  "live(hash, level" LIVE_KEYS ") AS ("                                                                          \
  "SELECT ?1, 0" LIVE_NEXT(first) " "                                                                            \
  "UNION ALL SELECT d.hash, l.level + 1" LIVE_NEXT(next) " "                                                     \
  "FROM live l JOIN _ds_documents d ON json_extract(d.doc, '$.parent.__buf') = lower(hex(l.hash)) "             \
  "WHERE d.hash != ?1 AND l.level < ?2), "                                                                       \
  "trashed(hash, depth" TRASH_KEYS ") AS ("                                                                      \
  "SELECT t.root, 1" TRASH_FIRST " "                                                                             \
  "FROM live l JOIN _ds_trash t ON (CASE WHEN json_valid(t.doc) THEN json_extract(t.doc, '$.parent.__buf') END) = lower(hex(l.hash)) "                 \
  "WHERE t.root != ?1 "                                                                                          \
  "UNION ALL SELECT t.root, r.depth + 1" TRASH_NEXT " "                                                          \
  "FROM trashed r JOIN _ds_trash t ON (CASE WHEN json_valid(t.doc) THEN json_extract(t.doc, '$.parent.__buf') END) = lower(hex(r.hash)) "              \
  "WHERE t.root != ?1 AND r.depth < ?2)"
#define QUORIN_NO_KEYS(step) ""
#define QUORIN_LIVE_KEYS(step) QUORIN_LIVE_KEYS_##step
#define QUORIN_LIVE_KEYS_first ", '', '0000000000000000'"
#define QUORIN_LIVE_KEYS_next                                            \
  ", l.path || printf('%016x', 9223372036854775807 - d.rowid), "         \
  "l.path || '0000000000000000' || printf('%016x', d.rowid)"

const char* const kTreeLogAfterSql =
    "WITH RECURSIVE "
    QUORIN_TREE_WALK(", path, place", QUORIN_LIVE_KEYS, ", place",
                     ", l.place || '0000000000000000' || printf('%016x', t.rowid)",
                     ", r.place || '0000000000000000' || printf('%016x', t.rowid)")
    ", tree(hash, depth, place) AS ("
    "SELECT hash, 0, '0000000000000000' || place FROM live "
    "UNION ALL SELECT hash, depth, printf('%016x', depth) || place FROM trashed) "
    // The order is settled on the (root, received_at) index alone, and only
    // the rows that make the cut are read whole: sorting the entries with
    // their bodies cost as much as the whole tree's log.
    "SELECT g.hash, g.prev, g.root, g.doc_type, g.time, g.received_at, g.cbor, g.signed, p.depth "
    "FROM (SELECT l.rowid AS rid, l.received_at AS at, t.place AS place, t.depth AS depth "
    "FROM tree t JOIN _ds_log l ON l.root = t.hash AND l.received_at > ?3 "
    "ORDER BY l.received_at, t.place, l.rowid LIMIT ?4) p "
    "JOIN _ds_log g ON g.rowid = p.rid ORDER BY p.at, p.place, p.rid";

const char* const kTreeDeeperThanSql =
    "WITH RECURSIVE "
    QUORIN_TREE_WALK("", QUORIN_NO_KEYS, "", "", "")
    " SELECT EXISTS (SELECT 1 FROM live WHERE level >= ?2) OR EXISTS (SELECT 1 FROM trashed WHERE depth >= ?2)";

#undef QUORIN_TREE_WALK
#undef QUORIN_NO_KEYS
#undef QUORIN_LIVE_KEYS
#undef QUORIN_LIVE_KEYS_first
#undef QUORIN_LIVE_KEYS_next

namespace {

// Where one document stands in the tree below a root, keyed as the whole
// tree's walk (kTreeLogAfterSql) keys it, so that both order a page alike.
struct TreeSpot {
  enum class Kind { Outside, Live, Trashed, TooDeep };
  Kind kind = Kind::Outside;
  int64_t level = 0;  // live: levels below the root; deleted: depth below the live document above
  std::string path;   // live: what its children's keys start with
  std::string place;  // the walk's place, without the live/deleted prefix
};

std::string hex16(int64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return std::string(text, 16);
}

const std::string kZeroKey(16, '0');

// Finds each document's spot by walking up from it through its parents,
// remembering every document passed, so a page costs the documents on it
// and those above them rather than the tree.
class TreeClimb {
 public:
  TreeClimb(Connection& conn, Bytes root, int64_t max_levels)
      : conn_(conn), root_(std::move(root)), max_levels_(max_levels) {}

  // The spot of the document whose log entries name `hash` as their root.
  EngineResult<TreeSpot> spot(const Bytes& hash) {
    if (hash == root_) return root_spot();
    ETRY(TreeSpot live, live_spot(hash));
    if (live.kind != TreeSpot::Kind::Outside) return live;
    return trash_spot(hash);
  }

 private:
  static TreeSpot too_deep() {
    TreeSpot s;
    s.kind = TreeSpot::Kind::TooDeep;
    return s;
  }

  TreeSpot root_spot() const {
    TreeSpot s;
    s.kind = TreeSpot::Kind::Live;
    s.place = kZeroKey;
    return s;
  }

  // The parent a stored `parent` text names, as the walk's join matches it
  // (the lowercase hex of the parent's hash, nothing else).
  static std::optional<Bytes> parent_of(const std::optional<std::string>& text) {
    if (!text || !base::is_lower_hex(*text)) return std::nullopt;
    return base::from_hex(*text);
  }

  struct Link {
    int64_t rowid = 0;
    std::optional<Bytes> parent;
  };

  EngineResult<std::optional<Link>> link(const char* sql, const Bytes& hash) {
    return read_first<Link>(conn_, sql, {hash}, [](Stmt& st) -> EngineResult<Link> {
      ETRY(int64_t rowid, st.integer(0));
      ETRY(std::optional<std::string> text, st.text_or_null(1));
      return Link{rowid, parent_of(text)};
    });
  }

  EngineResult<TreeSpot> live_spot(const Bytes& hash) {
    std::vector<std::pair<Bytes, int64_t>> chain;
    std::unordered_set<std::string> passed;
    TreeSpot top;  // the spot of the document above the chain's last
    Bytes at = hash;
    for (;;) {
      if (at == root_) {
        top = root_spot();
        break;
      }
      if (auto it = live_.find(key(at)); it != live_.end()) {
        top = it->second;
        break;
      }
      if (!passed.insert(key(at)).second) break;  // a loop that never meets the root
      if (static_cast<int64_t>(chain.size()) > max_levels_) return too_deep();
      auto found = link("SELECT rowid, json_extract(doc, '$.parent.__buf') FROM _ds_documents WHERE hash = ?1", at);
      if (!found.ok()) return std::move(found).error();
      const std::optional<Link>& l = found.value();
      if (!l || !l->parent) {
        live_.emplace(key(at), TreeSpot{});
        break;
      }
      chain.emplace_back(at, l->rowid);
      at = *l->parent;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      TreeSpot s;
      if (top.kind == TreeSpot::Kind::Live) {
        s.kind = top.level + 1 >= max_levels_ ? TreeSpot::Kind::TooDeep : TreeSpot::Kind::Live;
        s.level = top.level + 1;
        s.path = top.path + hex16(INT64_MAX - it->second);
        s.place = top.path + kZeroKey + hex16(it->second);
      } else {
        s.kind = top.kind;
      }
      if (s.kind == TreeSpot::Kind::TooDeep) return s;
      top = live_.insert_or_assign(key(it->first), std::move(s)).first->second;
    }
    auto found = live_.find(key(hash));
    return found == live_.end() ? TreeSpot{} : found->second;
  }

  EngineResult<TreeSpot> trash_spot(const Bytes& hash) {
    std::vector<std::pair<Bytes, int64_t>> chain;
    std::unordered_set<std::string> passed;
    TreeSpot top;  // a live spot (depth 0) or a deleted one
    Bytes at = hash;
    for (;;) {
      if (auto it = trash_.find(key(at)); it != trash_.end()) {
        top = it->second;
        break;
      }
      if (at == root_ || !passed.insert(key(at)).second) break;
      if (static_cast<int64_t>(chain.size()) > max_levels_) return too_deep();
      ETRY(std::optional<Link> l,
           link("SELECT rowid, CASE WHEN json_valid(doc) THEN json_extract(doc, '$.parent.__buf') END "
                "FROM _ds_trash WHERE root = ?1",
                at));
      if (!l || !l->parent) break;
      chain.emplace_back(at, l->rowid);
      const Bytes& above = *l->parent;
      // A live document above ends the climb: deleted documents hang from
      // the live tree, the root included.
      ETRY(TreeSpot live, above == root_ ? EngineResult<TreeSpot>(root_spot()) : live_spot(above));
      if (live.kind == TreeSpot::Kind::TooDeep) return live;
      if (live.kind == TreeSpot::Kind::Live) {
        top = std::move(live);
        top.level = 0;
        break;
      }
      at = above;
    }
    // Documents of the chain not reached from a live one lie outside.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      TreeSpot s;
      if (top.kind == TreeSpot::Kind::Live || top.kind == TreeSpot::Kind::Trashed) {
        s.kind = top.level + 1 >= max_levels_ ? TreeSpot::Kind::TooDeep : TreeSpot::Kind::Trashed;
        s.level = top.level + 1;
        s.place = top.place + kZeroKey + hex16(it->second);
      }
      if (s.kind == TreeSpot::Kind::TooDeep) return s;
      top = trash_.insert_or_assign(key(it->first), std::move(s)).first->second;
    }
    auto found = trash_.find(key(hash));
    return found == trash_.end() ? TreeSpot{} : found->second;
  }

  static std::string key(const Bytes& b) { return std::string(b.begin(), b.end()); }

  Connection& conn_;
  Bytes root_;
  int64_t max_levels_;
  std::unordered_map<std::string, TreeSpot> live_;
  std::unordered_map<std::string, TreeSpot> trash_;
};

}  // namespace

PersistenceResult<std::vector<store::TreeLogRow>> SqlitePersistence::tree_log_after(const Id32& root, int64_t since,
                                                                                    size_t limit) {
  struct Row {
    LogRow raw;
    int64_t depth = 0;
  };
  // Every level makes the keys longer: a tree deeper than this is read
  // the long way, which keeps its cost to the tree's size.
  static constexpr int64_t kKeyedLevels = 64;
  // The log is read from `since` on and each entry's document climbed to
  // the root; entries of other trees are passed over. Past this many of
  // them for one page, the tree's own walk is cheaper.
  static constexpr size_t kLongestClimbRead = size_t{1} << 20;
  const size_t passable = limit > kLongestClimbRead / 8 ? 0 : 4 * limit + 256;
  const auto capped = static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX));
  struct Read {
    bool too_deep = false;
    std::vector<Row> rows;
  };
  auto read = run_blocking<Read>([key = id_blob(root), since, limit, capped, passable,
                                  conn = conn_.get()](sqlite3*) -> EngineResult<Read> {
    Read out;
    if (limit == 0) return out;
    // By the log's receipt order: each entry of the tree until `limit`
    // are in and the receipt time of the last of them has no more.
    struct Found {
      int64_t received_at = 0;
      std::string key;  // the whole walk's place
      int64_t rowid = 0;
      int64_t depth = 0;
    };
    bool climbed = passable > 0;
    std::vector<Found> found;
    if (climbed) {
      TreeClimb climb(*conn, key, kKeyedLevels);
      ETRY(Stmt st, Stmt::kept(*conn, "SELECT rowid, root, received_at FROM _ds_log WHERE received_at > ?1 "
                                      "ORDER BY received_at"));
      ETRY_VOID(st.bind_all({since}));
      size_t passed = 0;
      for (;;) {
        ETRY(bool more, st.step());
        if (!more) break;
        ETRY(int64_t rowid, st.integer(0));
        ETRY(Bytes of, st.blob(1));
        ETRY(int64_t at, st.integer(2));
        if (found.size() >= limit && at != found[limit - 1].received_at) break;
        ETRY(TreeSpot spot, climb.spot(of));
        if (spot.kind == TreeSpot::Kind::TooDeep) {
          out.too_deep = true;
          return out;
        }
        if (spot.kind == TreeSpot::Kind::Outside) {
          if (++passed > passable) {
            climbed = false;
            break;
          }
          continue;
        }
        const bool live = spot.kind == TreeSpot::Kind::Live;
        found.push_back(Found{at, (live ? kZeroKey : hex16(spot.level)) + spot.place, rowid, live ? 0 : spot.level});
      }
    }
    if (climbed) {
      std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.received_at != b.received_at) return a.received_at < b.received_at;
        if (a.key != b.key) return a.key < b.key;
        return a.rowid < b.rowid;
      });
      if (found.size() > limit) found.resize(limit);
      const std::string by_rowid = std::string(kSelectLog) + " WHERE rowid = ?1";
      for (const auto& f : found) {
        ETRY(std::optional<LogRow> raw, read_first<LogRow>(*conn, by_rowid, {f.rowid}, read_log_row));
        if (!raw) return make_error(SQLITE_CORRUPT, "a log entry went while read");
        out.rows.push_back(Row{std::move(*raw), f.depth});
      }
      return out;
    }
    ETRY(std::optional<int64_t> deeper, read_first<int64_t>(*conn, kTreeDeeperThanSql, {key, kKeyedLevels},
                                                           [](Stmt& st) { return st.integer(0); }));
    out.too_deep = deeper.value_or(0) != 0;
    if (out.too_deep) return out;
    ETRY(out.rows, read_all<Row>(*conn, kTreeLogAfterSql, {key, kKeyedLevels, since, capped},
                                 [](Stmt& st) -> EngineResult<Row> {
                                   Row row;
                                   ETRY(row.raw, read_log_row(st));
                                   ETRY(row.depth, st.integer(8));
                                   return row;
                                 }));
    return out;
  });
  if (!read.ok()) return std::move(read).error();
  if (read->too_deep) return store::Persistence::tree_log_after(root, since, limit);
  auto* rows = &read->rows;
  std::vector<store::TreeLogRow> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    auto e = decode_log_entry(std::move(r.raw));
    if (!e.ok()) return PersistenceError::backend(e.error().text);
    out.push_back(store::TreeLogRow{std::move(e).value(), static_cast<uint32_t>(r.depth)});
  }
  return out;
}

}  // namespace sqlite
