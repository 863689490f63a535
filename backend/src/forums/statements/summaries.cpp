/*
 * Turns the stored statements of a forum into one CBOR summary per requested subject. The path
 * runs from the user's follow, whose licence selects what is loaded, through the choice of the
 * latest statements, to grouping by subject and tallying each group. The groups hold pointers to
 * the loaded statements rather than copies, so the loaded list must stay unchanged until the last
 * summary is built.
 */
#include "forums/statements/summaries.hpp"

#include <algorithm>
#include <map>

#include "forums/statements/contacts.hpp"

namespace statements {

namespace {

using cbor::CborValue;

// `count` includes the user, but `by_contacts` leaves the user out: with the user, one contact and
// one stranger, count is 3, `mine` is true and `by_contacts` has one entry.
struct LabelTally {
  CborValue::Array by_contacts;
  int64_t count = 0;
  bool mine = false;
  CborValue::Array notes;
};

// Unlike a label's tally, `by` names all authors, the user among them, so no count or own flag is
// kept.
struct FallacyTally {
  CborValue::Array by;
  CborValue::Array notes;
};

// Keeps the pairs in the order written. The elements of an initializer list are const, so each
// value is copied into the map, even one the caller moved into the list.
CborValue::Map entries(std::initializer_list<std::pair<const char*, CborValue>> pairs) {
  CborValue::Map m;
  m.reserve(pairs.size());
  for (const auto& [k, v] : pairs) m.emplace_back(CborValue::text(k), v);
  return m;
}

// The form of `std::equal` with both ends compares lengths too, so a uid that is only a prefix of
// the other does not match.
bool same_bytes(const base::Bytes& a, base::ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// `about` holds the standing statements about `subject`, in standing order.
CborValue summary_of(const std::vector<const LoadedStatement*>& about, base::ByteView uid,
                     const std::unordered_set<std::string>& contacts, const base::Id32& subject) {
  int64_t up = 0, down = 0, my_score = 0;
  // Ordered by the texts' bytes, so equal counts keep label order.
  std::map<std::string, LabelTally> labels;
  // Written out in the map's own order, by name; unlike labels, fallacies are not ranked by how
  // many authors gave them.
  std::map<std::string, FallacyTally> fallacies;
  CborValue::Array mine;
  for (const LoadedStatement* statement : about) {
    const LoadedStatement& s = *statement;
    const StatementFields& f = s.fields;
    const bool own = same_bytes(f.uid, uid);
    // Taken before the kind is looked at, so the user's statement is listed even when it lacks the
    // value its kind needs and enters no tally.
    if (own) mine.push_back(statement_entry(s));
    if (f.kind == "decision" && f.label) {
      LabelTally& t = labels[*f.label];
      ++t.count;
      if (own) t.mine = true;
      else if (contacts.count(std::string(f.uid.begin(), f.uid.end()))) t.by_contacts.push_back(CborValue::bytes(f.uid));
      if (auto note = note_entry(s)) t.notes.push_back(std::move(*note));
    } else if (f.kind == "annotation" && f.fallacy) {
      FallacyTally& t = fallacies[*f.fallacy];
      t.by.push_back(CborValue::bytes(f.uid));
      if (auto note = note_entry(s)) t.notes.push_back(std::move(*note));
    } else if (f.kind == "score" && f.score) {
      // Only exactly 1 and -1 are counted; a score of 0 changes neither side.
      if (*f.score == 1) ++up;
      else if (*f.score == -1) ++down;
    }
    // Stands outside the chain above because a score statement without a value must also be seen,
    // and reads as 0.
    if (f.kind == "score" && own) my_score = f.score.value_or(0);
  }

  // Pointers into the map's nodes, valid because `labels` is not changed after this point.
  std::vector<std::pair<const std::string*, LabelTally*>> ordered;
  ordered.reserve(labels.size());
  for (auto& [label, tally] : labels) ordered.emplace_back(&label, &tally);
  // Highest count first. With abusive 2, off_topic 3 and spam 2 the order is off_topic, abusive,
  // spam: the stable sort keeps the map's order for the tie.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second->count > b.second->count; });
  CborValue::Array label_list;
  label_list.reserve(ordered.size());
  for (auto& [label, t] : ordered)
    label_list.push_back(CborValue::map(entries({{"label", CborValue::text(*label)},
                                                 {"count", CborValue::integer(t->count)},
                                                 {"mine", CborValue::boolean(t->mine)},
                                                 {"byContacts", CborValue::array(std::move(t->by_contacts))},
                                                 {"notes", CborValue::array(std::move(t->notes))}})));
  CborValue::Array fallacy_list;
  fallacy_list.reserve(fallacies.size());
  for (auto& [fallacy, t] : fallacies)
    fallacy_list.push_back(CborValue::map(entries({{"fallacy", CborValue::text(fallacy)},
                                                   {"by", CborValue::array(std::move(t.by))},
                                                   {"notes", CborValue::array(std::move(t.notes))}})));

  return CborValue::map(entries({{"subject", CborValue::bytes(base::ByteView(subject))},
                                 {"scoreUp", CborValue::integer(up)},
                                 {"scoreDown", CborValue::integer(down)},
                                 {"myScore", CborValue::integer(my_score)},
                                 {"labels", CborValue::array(std::move(label_list))},
                                 {"fallacies", CborValue::array(std::move(fallacy_list))},
                                 {"mine", CborValue::array(std::move(mine))}}));
}

}  // namespace

CborValue summaries_of(const std::vector<std::reference_wrapper<const LoadedStatement>>& standing, base::ByteView uid,
                       const std::unordered_set<std::string>& contacts, const std::vector<base::Id32>& subjects) {
  // One pass over the standing list puts each statement with its subject.
  std::unordered_map<base::Id32, std::vector<const LoadedStatement*>, forums::KeyedIdHash> about;
  // The requested subjects are entered first, so the lookup below drops statements about anything
  // else. A subject requested twice has one group here and still gets two equal summaries.
  for (const base::Id32& subject : subjects) about.try_emplace(subject);
  // Binds to the statement behind each wrapper, so the address kept is that of the caller's
  // object, and each group keeps the standing order.
  for (const LoadedStatement& s : standing)
    if (s.fields.subject)
      if (auto it = about.find(*s.fields.subject); it != about.end()) it->second.push_back(&s);
  CborValue::Array out;
  out.reserve(subjects.size());
  for (const base::Id32& subject : subjects) out.push_back(summary_of(about[subject], uid, contacts, subject));
  return CborValue::array(std::move(out));
}

base::Expected<CborValue, std::string> summarize(const services::SharedServices& services,
                                                 const services::RenderedDb& rendered, base::ByteView uid,
                                                 const forums::ForumKey& key, const std::vector<base::Id32>& subjects) {
  std::vector<LoadedStatement> loaded;
  // Without a follow `loaded` stays empty and the rest runs as usual, which gives each subject a
  // summary of zeros.
  if (auto follow = forums::find_follow(*services->store, uid, key)) {
    auto read = load_forum_statements(*services->store, rendered, key, follow->license);
    if (!read.ok()) return std::move(read).error();
    loaded = std::move(read).value();
  }
  const auto standing = latest_statements(loaded);
  std::unordered_set<std::string> contacts;
  // Contacts matter only for `byContacts`, so the lookup is spared when there is nothing to tally.
  if (!standing.empty()) {
    if (auto found = contact_uids(services); found.ok())
      for (const base::Bytes& c : found->contacts) contacts.emplace(c.begin(), c.end());
  }
  return summaries_of(standing, uid, contacts, subjects);
}

}  // namespace statements
