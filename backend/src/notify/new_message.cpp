/*
 * Turns newly arrived comments into notifications. The function handle drops comments written
 * before the service started, by one of the own identities or without a known discussion, then
 * builds title and body and passes them to the notifier under the discussion's hash. place does
 * the database lookups, and identities supplies own uids and contact names from a cache in the
 * shared state. A comment that cannot be placed is skipped without an error.
 */
#include "notify/new_message.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/env.hpp"
#include "base/hex.hpp"
#include "document-store/sqlite.hpp"
#include "forums/keys.hpp"
#include "forums/statements/contacts.hpp"
#include "i18n/catalog.hpp"

namespace notify {

using cbor::CborValue;

namespace {

constexpr auto kCacheLife = std::chrono::seconds(10);

// `createdAt` as Unix milliseconds: an integer out of range, a missing
// entry or another kind is 0; a float is truncated and saturated, NaN 0.
int64_t created_at(const CborValue* value) {
  if (!value) return 0;
  if (value->is_integer()) {
    auto v = value->as_i64();
    return v ? *v : 0;
  }
  if (const double* d = value->as_float()) {
    // NaN is tested first because it fails both comparisons below and would reach the cast.
    if (std::isnan(*d)) return 0;
    // The literal is 2^63, one above the largest int64; casting a double outside the range is
    // undefined in C++.
    if (*d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (*d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(*d);
  }
  return 0;
}

std::string raw(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// The cached identities, or a fresh answer from the core (cached in turn,
// failed or not).
IdentityCache identities(NotifyService& service) {
  NotifyState& state = *service.state;
  {
    std::lock_guard lk(state.lock);
    // With an answer fetched at 100 s, a call at 109 s uses it and one at 110 s asks again.
    if (state.identities && base::env().monotonic_now() - state.identities->fetched_at < kCacheLife)
      return *state.identities;
  }
  IdentityCache fresh;
  // The lock is not held during the call to the core, so other threads are not kept waiting; two
  // may then ask at once, and the later store wins.
  auto answer = statements::list_identities_task(service.services);
  if (answer.ok())
    if (auto read = statements::contacts_of(answer.value()); read.ok()) {
      fresh.own = std::move(read->own);
      fresh.names = std::move(read->names);
    }
  fresh.fetched_at = base::env().monotonic_now();
  std::lock_guard lk(state.lock);
  state.identities = fresh;
  return fresh;
}

// The one text column of a one-parameter statement's first row; none for
// no row, a failure, or a value of another type.
std::optional<std::string> text_of(sqlite3* db, const char* sql, sqlite::SqlValue param) {
  auto st = sqlite::Statement::prepare(db, sql);
  if (!st.ok()) return std::nullopt;
  if (!st.value().bind(1, param).ok()) return std::nullopt;
  auto row = st.value().step();
  if (!row.ok() || !row.value()) return std::nullopt;
  // The type is read before the text, since SQLite leaves it undefined after a conversion.
  if (sqlite3_column_type(st.value().handle(), 0) != SQLITE_TEXT) return std::nullopt;
  auto text = st.value().text(0);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

// What a notification needs from the database. The tag is the discussion's hash, even when the
// comment answers another comment; profile_name is unset when there is no profile name or it is
// blank.
struct Placed {
  base::Bytes tag;
  std::string title;
  std::optional<std::string> profile_name;
};

// The comment's discussion and its author's profile name, all under one
// hold of the connection; none when the discussion cannot be found.
std::optional<Placed> place(const services::RenderedDb& rendered, const base::Bytes& parent,
                            const base::Bytes& author) {
  std::optional<Placed> out;
  auto done = sqlite::run_locked<void>(rendered, [&](sqlite3* db) -> sqlite::EngineResult<void> {
    Placed p;
    std::optional<Discussion> found = discussion_name(db, parent);
    if (found) {
      p.tag = parent;
    } else {
      // An answer to a comment: one level up, no further.
      auto up = text_of(db, kParentOfComment, parent);
      // An empty return is success with out still unset, which handle takes as a reason to skip
      // the comment.
      if (!up) return {};
      auto decoded = hex_decode(*up);
      if (!decoded) return {};
      found = discussion_name(db, *decoded);
      if (!found) return {};
      p.tag = std::move(*decoded);
    }
    if (found->name) p.title = *found->name;
    else p.title = i18n::translate("notify.unnamedDiscussion");
    // A blank name counts as none, so handle goes on to the contact names.
    if (auto name = text_of(db, kProfileName, base::to_hex(author)); name && !forums::trim(*name).empty())
      p.profile_name = std::move(name);
    out = std::move(p);
    return {};
  });
  if (!done.ok()) return std::nullopt;
  return out;
}

void handle(const CborValue& comment, NotifyService& service) {
  const int64_t time = created_at(comment.get("createdAt"));
  if (time < service.started_at) return;
  const CborValue* uid = comment.get("uid");
  const base::Bytes* author = uid ? uid->as_bytes() : nullptr;
  if (!author) return;
  // Asked after the time and author tests, as this may need a call to the core.
  IdentityCache ids = identities(service);
  if (ids.own.count(raw(*author))) return;
  const CborValue* parent_entry = comment.get("parent");
  const base::Bytes* parent = parent_entry ? parent_entry->as_bytes() : nullptr;
  if (!parent || !service.rendered) return;
  auto placed = place(service.rendered, *parent, *author);
  if (!placed) return;

  std::string author_name;
  if (placed->profile_name) {
    author_name = std::move(*placed->profile_name);
  } else if (auto known = ids.names.find(raw(*author)); known != ids.names.end()) {
    author_name = known->second;
  } else {
    author_name = i18n::translate("notify.someone");
  }

  const CborValue* text_entry = comment.get("comment");
  const std::string* text = text_entry ? text_entry->as_text() : nullptr;
  std::string body;
  if (!text || text->empty()) {
    body = author_name;
  } else {
    const i18n::MessageArg args[] = {{"author", author_name}, {"text", message_start(*text)}};
    body = i18n::translate("notify.newMessage.body", args);
  }
  const i18n::MessageArg title_args[] = {{"title", placed->title}};
  notifications::Notification n{i18n::translate("notify.newMessage.title", title_args), std::move(body), fold_line,
                                time};
  if (service.notifier) service.notifier->notify(placed->tag, n);
}

}  // namespace

std::optional<Discussion> discussion_name(sqlite3* db, base::ByteView hash) {
  auto st = sqlite::Statement::prepare(db, kDiscussionName);
  if (!st.ok()) return std::nullopt;
  if (!st.value().bind(1, base::Bytes(hash.begin(), hash.end())).ok()) return std::nullopt;
  auto row = st.value().step();
  if (!row.ok() || !row.value()) return std::nullopt;
  Discussion d;
  // A discussion whose name is not text is still found, but without a name; place then uses the
  // general title.
  if (sqlite3_column_type(st.value().handle(), 0) == SQLITE_TEXT)
    if (auto name = st.value().text(0); name.ok()) d.name = std::move(name).value();
  return d;
}

std::optional<base::Bytes> hex_decode(std::string_view text) { return base::from_hex(text); }

std::string fold_line(uint32_t count) {
  const i18n::MessageArg args[] = {{"count", static_cast<double>(count)}};
  return i18n::translate("notify.newMessage.fold", args);
}

std::string message_start(std::string_view text) {
  if (forums::code_points(text) <= kMaxBodyChars) return std::string(text);
  // One place is kept for the ellipsis: with a limit of 5, "abcdefg" would give "abcd" and the
  // ellipsis, five code points. Counting code points and not bytes keeps a UTF-8 character whole.
  return std::string(forums::first_code_points(text, kMaxBodyChars - 1)) + "\u2026";
}

void notification_thread_body(const std::vector<CborValue>& comments, NotifyService& service) {
  for (const CborValue& comment : comments) handle(comment, service);
}

}  // namespace notify
