/*
 * Keeps a derived card in step with its source document. `ensure_card` takes the turn for the user
 * and document, reads the source and looks up the user's card by `ref`, then hands both to
 * `bring_in_line` when the source exists or to `retire_gone` when it does not. `bring_in_line`
 * lets the pure builders decide: `card_spec` picks the fields, `find_public_entry` finds what
 * makes the source public, and `card_fields` yields the card or none, where none means no card may
 * exist. The resulting `Outcome` decides whether peers are notified and becomes the answer.
 */
#include "cards/ensure.hpp"

#include <algorithm>
#include <utility>

#include "base/fifo_mutex.hpp"
#include "document-store/store.hpp"
#include "forums/keys.hpp"
#include "sorv-app-base/rpc_codes.hpp"
#include "sorv-app-base/sync_signals.hpp"

namespace cards {

using cbor::CborValue;
using domain::Document;

namespace {

// A parent chain longer than this is not followed, so a cycle of parents
// ends.
constexpr int kMaxParentLookups = 32;

// Counts as one character, which is why `summarize` keeps only limit − 1 characters of the text
// before it.
constexpr const char* kEllipsis = "\u2026";

// One turn per (document, acting user): the document's 32 bytes, then the
// uid.
base::KeyedFifoMutex<std::string>& ensure_locks() {
  // One static shared by every call in the process; a lock object built per call would make nobody
  // wait. Its first-use initialisation is thread-safe in C++.
  static base::KeyedFifoMutex<std::string> locks;
  return locks;
}

// The fixed-length hash comes first, so the uid starts at byte 32 whatever its length and two
// different pairs never give the same key.
std::string lock_key(const base::Bytes& uid, const base::Id32& hash) {
  std::string key(hash.begin(), hash.end());
  key.append(uid.begin(), uid.end());
  return key;
}

CborValue hash_value(const base::Id32& hash) { return CborValue::bytes(base::ByteView(hash)); }

// The value of the `public` entry of the document's first `share`, when
// that share is a map.
std::optional<CborValue> own_public_entry(const Document& doc) {
  // Any value under `public` counts, whatever its kind. It is returned as a copy because
  // `find_public_entry` replaces the document it walks on at each step, and a pointer into it
  // would dangle.
  const CborValue* share = doc.get("share");
  const CborValue* entry = share && share->is_map() ? share->get("public") : nullptr;
  if (!entry) return std::nullopt;
  return *entry;
}

// `field` is "ref" for the document's own card and "parentRef" for the cards of its children. The
// uid condition keeps other users' cards of the same document out of reach.
store::Filter cards_of(const base::Bytes& uid, std::string_view field, const base::Id32& hash) {
  store::Filter f = store::Filter::eq({}, "_type", CborValue::text("card"));
  f = store::Filter::eq(std::move(f), field, hash_value(hash));
  return store::Filter::eq(std::move(f), "uid", CborValue::bytes(uid));
}

// `name` points at a string literal, so nothing owns it. "none" also tells `ensure_card` that
// nothing changed and no notification is due.
struct Outcome {
  const char* name;
  std::optional<base::Id32> card;
};

// The card and every card of the user naming `hash` as parent, deleted.
base::Expected<Outcome, std::string> retire_gone(store::Store& store, const base::Bytes& uid, const base::Id32& hash,
                                                 const std::optional<base::Id32>& existing) {
  // Set by either kind of deletion, so children retired without a card of the document itself
  // still report "retired" and notify peers.
  bool retired = false;
  if (existing) {
    auto deleted = store.delete_document(uid, *existing);
    if (!deleted.ok()) return "card.ensure delete: " + deleted.error().text();
    retired = true;
  }
  // Only cards naming `hash` directly are found; a card whose parent is one of those children
  // stays.
  auto children = store.query(cards_of(uid, "parentRef", hash));
  if (!children.ok()) return "child card lookup: " + children.error().text();
  for (const auto& child : *children) {
    auto deleted = store.delete_document(uid, child.first);
    if (!deleted.ok()) return "card.ensure delete child card: " + deleted.error().text();
    retired = true;
  }
  return Outcome{retired ? "retired" : "none", std::nullopt};
}

// Brings the card of the present document `source` in line with it.
base::Expected<Outcome, std::string> bring_in_line(store::Store& store, const base::Bytes& uid,
                                                   const base::Id32& hash, const Document& source,
                                                   const std::optional<base::Id32>& existing) {
  const auto owner = source.uid();
  // The four-iterator form compares lengths too, so a uid that is merely a prefix does not match.
  // A document without a uid is refused as well, before any card is touched.
  if (!owner || !std::equal(owner->begin(), owner->end(), uid.begin(), uid.end())) return std::string(kNotOwner);

  // A document without a type becomes "", which has no spec, and so ends on the same path as an
  // unknown type.
  const auto spec = card_spec(source.doc_type().value_or(""));
  auto entry = find_public_entry(source, [&store](const base::Id32& parent) {
    auto got = store.get(parent);
    if (!got.ok()) return base::Expected<std::optional<Document>, std::string>(got.error().text());
    return base::Expected<std::optional<Document>, std::string>(std::move(got).value());
  });
  // A failed parent lookup leaves it unknown whether the source is public, so the existing card is
  // kept rather than deleted.
  if (!entry.ok()) return std::move(entry).error();
  std::optional<Document> card = spec ? card_fields(*spec, hash, source, *entry) : std::nullopt;

  // Unknown type, no public entry and no usable title all arrive here as none and retire the card
  // alike.
  if (!card) {
    if (!existing) return Outcome{"none", std::nullopt};
    auto deleted = store.delete_document(uid, *existing);
    if (!deleted.ok()) return "card.ensure delete: " + deleted.error().text();
    return Outcome{"retired", std::nullopt};
  }
  if (existing) {
    // A save that changes nothing writes nothing; the card is still in line.
    auto saved = store.save(uid, *existing, *card);
    if (!saved.ok()) return "card.ensure save: " + saved.error().text();
    return Outcome{"updated", *existing};
  }
  auto created = store.create("card", std::move(*card), uid);
  if (!created.ok()) return "card.ensure add: " + created.error().text();
  return Outcome{"created", *created};
}

}  // namespace

// The values follow the order of CardSpec's members: title, summary, poster, tags, duration,
// summary limit.
std::optional<CardSpec> card_spec(std::string_view type) {
  if (type == "channel") return CardSpec{"name", "description", "avatar", std::nullopt, std::nullopt, 280};
  if (type == "videoPost") return CardSpec{"title", "description", "bannerImage", "tags", "videoFile.duration", 280};
  return std::nullopt;
}

// With a limit of 5, "abcdefg" becomes "abcd…", five characters in all. The test for 0 keeps limit
// − 1 from wrapping round to the largest size_t.
std::string summarize(std::string_view text, size_t limit) {
  if (forums::code_points(text) <= limit) return std::string(text);
  std::string out(limit == 0 ? std::string_view() : forums::first_code_points(text, limit - 1));
  return out + kEllipsis;
}

// For "videoFile.duration" the first pass finds the dot at 9 and steps into "videoFile"; the
// second finds no dot, takes all of "duration" and returns its value or null.
const CborValue* value_at_path(const Document& doc, std::string_view path) {
  const CborValue* current = &doc.value();
  for (;;) {
    const size_t dot = path.find('.');
    // Checked at each level, so a path leading through a text or number gives null.
    if (!current->is_map()) return nullptr;
    current = current->get(path.substr(0, dot));
    if (!current || dot == std::string_view::npos) return current;
    path.remove_prefix(dot + 1);
  }
}

base::Expected<std::optional<CborValue>, std::string> find_public_entry(const Document& source,
                                                                      const ParentLookup& lookup) {
  if (auto own = own_public_entry(source)) return own;
  Document current = source;
  // Two documents naming each other as parent would otherwise be walked forever; here the walk
  // stops after 32 lookups with no entry.
  for (int lookups = 0; lookups < kMaxParentLookups; ++lookups) {
    // Tested anew for each document reached: an ancestor whose share does not point to its parent
    // ends the walk, even if a public document lies above it.
    if (!inherits_parent_share(current)) break;
    const auto parent = current.parent();
    if (!parent) break;
    auto got = lookup(*parent);
    if (!got.ok()) return "parent lookup: " + got.error();
    // A parent that is not stored counts as not public, not as a failure.
    if (!got->has_value()) break;
    if (auto found = own_public_entry(**got)) return found;
    current = std::move(**got);
  }
  return std::optional<CborValue>();
}

// Scans the entries itself, so keys that are not text are passed over and a repeated `ref` matches
// if one of its values is "parent".
bool inherits_parent_share(const Document& doc) {
  const CborValue* share = doc.get("share");
  const auto* entries = share ? share->as_map() : nullptr;
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(), [](const auto& entry) {
    const std::string* key = entry.first.as_text();
    const std::string* value = entry.second.as_text();
    return key && value && *key == "ref" && *value == "parent";
  });
}

std::optional<Document> card_fields(const CardSpec& spec, const base::Id32& hash, const Document& source,
                                    const std::optional<CborValue>& public_entry) {
  if (!public_entry) return std::nullopt;
  const CborValue* uid = source.get("uid");
  if (!uid || !uid->is_bytes()) return std::nullopt;
  const CborValue* title = value_at_path(source, spec.title);
  if (!title || !title->is_text()) return std::nullopt;
  // A view into `source`; the text is copied when the title is set below.
  const std::string_view trimmed_title = forums::trim(*title->as_text());
  if (trimmed_title.empty()) return std::nullopt;

  Document card;
  card.set("uid", *uid);
  card.set("ref", hash_value(hash));
  card.set("refType", CborValue::text(std::string(source.doc_type().value_or(""))));
  // `retire_gone` later finds this card through this field when the parent is gone.
  if (const auto parent = source.parent()) card.set("parentRef", hash_value(*parent));
  card.set("title", CborValue::text(std::string(trimmed_title)));

  if (spec.summary) {
    const CborValue* summary = value_at_path(source, *spec.summary);
    if (summary && summary->is_text()) {
      const std::string_view trimmed = forums::trim(*summary->as_text());
      // The limit applies after trimming, so surrounding blanks use up none of it.
      if (!trimmed.empty()) card.set("summary", CborValue::text(summarize(trimmed, spec.summary_limit)));
    }
  }
  if (spec.tags) {
    const CborValue* tags = value_at_path(source, *spec.tags);
    if (const auto* items = tags ? tags->as_array() : nullptr) {
      CborValue::Array texts;
      for (const auto& item : *items)
        if (item.is_text()) texts.push_back(item);
      // Items that are not text were skipped above; a list with no text left gives no `tags` field
      // at all.
      if (!texts.empty()) card.set("tags", CborValue::array(std::move(texts)));
    }
  }
  if (spec.poster) {
    const CborValue* poster = value_at_path(source, *spec.poster);
    // The three keys must be present but their kinds are not checked; the map is then copied
    // whole, other keys included.
    if (poster && poster->is_map() && poster->get("hash") && poster->get("name") && poster->get("type"))
      card.set("poster", *poster);
  }
  if (spec.duration) {
    const CborValue* duration = value_at_path(source, *spec.duration);
    if (duration && (duration->is_integer() || duration->is_float())) card.set("duration", *duration);
  }
  card.set("standard", CborValue::text(kCardStandard));
  // The card carries the found entry itself, even when it came from an ancestor, so its own share
  // needs no walk up the parents.
  CborValue::Map share, write;
  share.emplace_back(CborValue::text("public"), *public_entry);
  write.emplace_back(CborValue::text("*"), CborValue::text("uid"));
  write.emplace_back(CborValue::text("$delete"), CborValue::text("uid"));
  card.set("share", CborValue::map(std::move(share)));
  card.set("write", CborValue::map(std::move(write)));
  return card;
}

// The callbacks outlive this function inside the returned shape, so each holds `malformed` by
// value. They ignore the position and details they are given and answer with fixed texts.
page::Shape<page::Bytes, page::Hash> ensure_shape() {
  page::Wording w;
  auto malformed = [](const char* text) { return rpc::error(rpc::Code::Malformed, text); };
  w.not_array = [malformed](size_t) { return malformed(kEnsureArgs); };
  w.missing = [malformed](size_t) { return malformed(kEnsureArgTypes); };
  w.wrong_kind = [malformed](size_t, const CborValue&, std::string_view) { return malformed(kEnsureArgTypes); };
  w.wrong_length = [malformed](size_t, std::string_view, size_t, size_t) { return malformed(kEnsureHashLength); };
  w.bad_options = [malformed](size_t, const cbor::ReadError&) { return malformed(kEnsureArgTypes); };
  return page::shape(std::move(w), page::Bytes{}, page::Hash{});
}

size_t ensure_waiters(const base::Bytes& uid, const base::Id32& hash) {
  return ensure_locks().waiters(lock_key(uid, hash));
}

frame::Answer ensure_card(const EnsureHandles& handles, const base::Bytes& uid, const base::Id32& hash) {
  if (!handles.services || !handles.services->store || !handles.bus)
    return rpc::error(rpc::Code::Failed, "card.ensure get: no document store");
  store::Store& store = *handles.services->store;

  // Held through a pointer: GCC 12 reads the guard's key as maybe
  // uninitialised on the early returns when the guard sits on the stack.
  auto turn = std::make_unique<base::KeyedFifoMutex<std::string>::Guard>(ensure_locks().lock(lock_key(uid, hash)));

  // Read only once the turn is held, as is the card lookup; with either done earlier, two first
  // calls could both see no card and both create one.
  auto source = store.get(hash);
  if (!source.ok()) return rpc::error(rpc::Code::Failed, "card.ensure get: " + source.error().text());
  auto found = store.query(cards_of(uid, "ref", hash));
  if (!found.ok()) return rpc::error(rpc::Code::Failed, "card lookup: " + found.error().text());
  std::optional<base::Id32> existing;
  if (!found->empty()) existing = found->front().first;

  auto outcome = source->has_value() ? bring_in_line(store, uid, hash, **source, existing)
                                     : retire_gone(store, uid, hash, existing);
  // Ends the turn before notifying and building the answer, so waiting calls need not wait for
  // those. The early returns above release it through the pointer's destructor.
  turn.reset();
  if (!outcome.ok()) return rpc::error(rpc::Code::Failed, std::move(outcome).error());

  // Compared as a string_view because == on the bare pointers would compare addresses. "updated"
  // notifies even when the save found nothing to change.
  if (std::string_view(outcome->name) != "none") app_base::sync::emit_peer_notify(*handles.bus);
  CborValue::Map answer;
  answer.emplace_back(CborValue::text("outcome"), CborValue::text(outcome->name));
  if (outcome->card) answer.emplace_back(CborValue::text("card"), hash_value(*outcome->card));
  return CborValue::map(std::move(answer));
}

}  // namespace cards
