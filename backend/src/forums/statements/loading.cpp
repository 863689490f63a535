/*
 * Loads a forum's statements and reduces them to those that stand. load_forum_statements first
 * builds a SubjectIndex from the shown items, then reads the statement rows and keeps those
 * subject_in_forum accepts. latest_statements picks the standing ones from such a list by
 * reference, and statement_entry or note_entry turns a single statement into an answer value. A
 * failed read ends the load with an error, while a row that cannot be used is only skipped.
 */
#include "forums/statements/loading.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <tuple>

#include "base/hex.hpp"
#include "forums/values.hpp"
#include "frame/rendered_rows.hpp"
#include "frame/method_frame.hpp"

namespace statements {

using cbor::CborValue;

const char* const kLoadStatementsSql =
    "SELECT hash, content FROM forumStatement\n"
    "              WHERE json_extract(content, '$.forum.__buf') = ?1";

namespace {

// A time of the content: an integer in range, a float truncated and
// saturated (NaN as 0); none for anything else.
std::optional<int64_t> time_of(const CborValue& doc, std::string_view name) {
  const CborValue* v = doc.get(name);
  return v ? forums::int64_of(*v) : std::nullopt;
}

// Orders by all four parts, so two statements meet in the map only when author, kind, subject and
// slot all agree. The subject type is not part of the key.
struct Key {
  base::Bytes uid;
  std::string kind;
  base::Id32 subject;
  std::string slot;
  bool operator<(const Key& o) const {
    return std::tie(uid, kind, subject, slot) < std::tie(o.uid, o.kind, o.subject, o.slot);
  }
};

}  // namespace

base::Expected<std::vector<LoadedStatement>, std::string> load_forum_statements(const store::Store& store,
                                                                               const services::RenderedDb& rendered,
                                                                               const forums::ForumKey& forum,
                                                                               const base::Id32& license) {
  // Must come before the row loop, since a statement about a post or comment is judged against
  // this index; with no items shown, only statements about people can pass.
  auto items = forums::load_forum_items(rendered, store, forum, license);
  if (!items.ok()) return std::move(items).error();
  SubjectIndex index;
  for (const forums::ForumItem& item : *items) index[item.links.hash] = item.links.kind;

  // The rendered JSON holds byte strings as hex text under __buf, so the key is bound as hex
  // rather than as raw bytes.
  const std::vector<sqlite::SqlValue> params{base::to_hex(base::ByteView(forum))};
  auto rows = frame::read_rendered(rendered, [&](sqlite::Connection& c) {
    return frame::query_rows<frame::HashContentRow>(c, kLoadStatementsSql, params, &frame::next_hash_content_row);
  });
  if (!rows.ok()) return "forumStatement: " + rows.error().message;

  std::vector<LoadedStatement> out;
  out.reserve(rows->size());
  for (const frame::HashContentRow& row : *rows) {
    if (row.hash.size() != 32) continue;
    auto content = frame::convert_content(row.content);
    if (!content.ok() || !content->is_map()) continue;
    base::Id32 hash;
    std::copy(row.hash.begin(), row.hash.end(), hash.begin());
    StatementFields fields = statement_fields(hash, *content);
    if (!subject_in_forum(fields, forum, index)) continue;
    LoadedStatement s;
    // created_at has to be set first because it is the fallback for updated_at: createdAt 100
    // without updatedAt gives 100 and 100, and neither gives 0 and 0. Both read content, which is
    // moved out only after them.
    s.created_at = time_of(*content, "createdAt").value_or(0);
    s.updated_at = time_of(*content, "updatedAt").value_or(s.created_at);
    s.fields = std::move(fields);
    s.document = std::move(content).value();
    out.push_back(std::move(s));
  }
  return out;
}

bool subject_in_forum(const StatementFields& fields, const forums::ForumKey& forum, const SubjectIndex& index) {
  // The query matched the forum as JSON text; this checks the decoded field again, and an absent
  // or malformed forum or subject fails here.
  if (!fields.forum || *fields.forum != forum || !fields.subject) return false;
  if (fields.subject_type == "identity") return true;
  forums::ItemKind wanted;
  if (fields.subject_type == "forumPost") wanted = forums::ItemKind::Post;
  else if (fields.subject_type == "forumComment") wanted = forums::ItemKind::Comment;
  else return false;
  // A hash in the index is not enough: a statement saying forumPost about a comment's hash is
  // refused because the kinds differ.
  auto it = index.find(*fields.subject);
  return it != index.end() && it->second == wanted;
}

SubjectIndex subject_index(const std::vector<forums::ItemLinks>& links, const forums::HashSet& keep) {
  SubjectIndex index;
  for (const forums::ItemLinks& l : links)
    if (keep.count(l.hash)) index[l.hash] = l.kind;
  return index;
}

std::vector<std::reference_wrapper<const LoadedStatement>> latest_statements(
    const std::vector<LoadedStatement>& loaded) {
  std::vector<std::reference_wrapper<const LoadedStatement>> out;
  // Keys are ordered here only to find them again; the keyed part of the
  // answer is ordered by statement hash below.
  std::map<Key, const LoadedStatement*> latest;
  for (const LoadedStatement& s : loaded) {
    const std::optional<std::string> slot = slot_of(s.fields);
    if (!slot || !s.fields.subject) {
      // Without a full key nothing can supersede this statement, so its own flag alone decides.
      if (!s.fields.withdrawn) out.emplace_back(s);
      continue;
    }
    auto [it, fresh] = latest.try_emplace(Key{s.fields.uid, s.fields.kind, *s.fields.subject, *slot}, &s);
    // Withdrawn statements compete here too. With updates at 5, 7 and 7 the second is kept, as an
    // equal time does not replace.
    if (!fresh && s.updated_at > it->second->updated_at) it->second = &s;
  }
  std::vector<const LoadedStatement*> keyed;
  keyed.reserve(latest.size());
  // Withdrawal is tested only once the newest of each key is known. Dropping withdrawn ones
  // earlier would let an older statement of the same key stand again.
  for (const auto& [key, s] : latest)
    if (!s->fields.withdrawn) keyed.push_back(s);
  std::sort(keyed.begin(), keyed.end(),
            [](const LoadedStatement* a, const LoadedStatement* b) { return a->fields.hash < b->fields.hash; });
  for (const LoadedStatement* s : keyed) out.emplace_back(*s);
  return out;
}

CborValue statement_entry(const LoadedStatement& statement) {
  CborValue::Map entries = frame::entries_with_hash(
      base::Bytes(statement.fields.hash.begin(), statement.fields.hash.end()), statement.document);
  // Set in place after the leading hash, so a content entry named `hash`
  // is never mistaken for it.
  bool set = false;
  for (size_t i = 1; i < entries.size(); ++i) {
    const std::string* k = entries[i].first.as_text();
    if (k && *k == "withdrawn") {
      entries[i].second = CborValue::boolean(statement.fields.withdrawn);
      set = true;
      break;
    }
  }
  if (!set) entries.emplace_back(CborValue::text("withdrawn"), CborValue::boolean(statement.fields.withdrawn));
  return CborValue::map(std::move(entries));
}

std::optional<CborValue> note_entry(const LoadedStatement& statement) {
  if (!statement.fields.note) return std::nullopt;
  CborValue::Map m;
  m.emplace_back(CborValue::text("uid"), CborValue::bytes(statement.fields.uid));
  m.emplace_back(CborValue::text("note"), CborValue::text(*statement.fields.note));
  return CborValue::map(std::move(m));
}

}  // namespace statements
