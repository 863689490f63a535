/*
 * Turns accepted invitations into memberships, and members' profiles into pull roots.
 * admit_accepted_invitees reads the accepted rows and hands each to admit, which looks up the
 * current members, finds the acceptance in the invitation's replayed log and adds the invitee with
 * an edit. pull_member_profiles does not depend on that path: it scans the context tables,
 * collects pairs of user and profile, and adds the roots afterwards. Both go on after a single
 * failure, so one bad row does not hold up the others.
 */
#include "invites/admission.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "app_state/entries.hpp"
#include "base/hex.hpp"
#include "document-store/filter.hpp"
#include "document-store/operators.hpp"
#include "document-store/store.hpp"
#include "frame/rendered_rows.hpp"
#include "frame/method_frame.hpp"
#include "frame/rendered_sql.hpp"
#include "sorv-app-base/sync_signals.hpp"

namespace invites {

using base::Bytes;
using cbor::CborValue;

namespace {

constexpr const char* kReadAccepted =
    "SELECT hash, content FROM invite\n"
    "              WHERE json_extract(content, '$.status') = 'accepted'";

// The match is exact and case-sensitive: "album" passes, "Album" does not.
bool is_context_type(const std::string& type) {
  return std::any_of(std::begin(kContextTypes), std::end(kContextTypes), [&](const char* t) { return type == t; });
}

// Guards a name that member_ids joins into SQL text unquoted. Only ASCII letters and digits pass,
// so "album2" is accepted while "my_album" or a name with a space, quote or semicolon is not.
bool is_plain_name(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Drops the parser's error text, because the callers either skip such a row or treat it as having
// no members.
std::optional<Json> parse_json(const std::string& text) {
  auto json = schema_validator::parse_json_text(text);
  if (!json.ok()) return std::nullopt;
  return std::move(json).value();
}

// The context's content and local user of one row of a context table.
struct ContextRow {
  std::string content;
  std::optional<Bytes> luid;
};

// Expects the columns in the order content, luid, as pull_member_profiles selects them. Content
// that cannot be read as text is an error and ends the scan of that table.
sqlite::EngineResult<std::optional<ContextRow>> next_context_row(sqlite::Statement& st) {
  auto more = st.step();
  if (!more.ok()) return std::move(more).error();
  if (!more.value()) return std::optional<ContextRow>();
  auto content = st.text(0);
  if (!content.ok()) return std::move(content).error();
  ContextRow row{std::move(content).value(), std::nullopt};
  // A local user that is no byte string counts as none; the row stays.
  if (sqlite3_column_type(st.handle(), 1) == SQLITE_BLOB) {
    auto luid = st.blob(1);
    if (luid.ok()) row.luid = std::move(luid).value();
  }
  return std::optional<ContextRow>(std::move(row));
}

// The `members` entry that admits `invitee` with the profile its
// acceptance recorded.
CborValue member_entry(const Bytes& invitee, const std::optional<Bytes>& profile_hash) {
  // Two runs that work from the same acceptance build the same fields in the same order, which is
  // what lets $addToSet recognise the second entry as a repeat.
  CborValue::Map entry;
  entry.emplace_back(CborValue::text("userId"), CborValue::bytes(invitee));
  if (profile_hash) entry.emplace_back(CborValue::text("profileHash"), CborValue::bytes(*profile_hash));
  entry.emplace_back(CborValue::text("role"), CborValue::text("member"));
  return CborValue::map(std::move(entry));
}

// Admits the invitee of one accepted invitation unless something is
// missing or the invitee is a member already.
void admit(const services::SharedServices& services, const services::RenderedDb& rendered, app_base::SignalBus& bus,
           const InviteRow& invite) {
  // These five optionals are dereferenced below without another test, so a new use of an optional
  // field needs its check here.
  if (!invite.context || !invite.invitee || !invite.uid || !invite.context_type || !invite.hash) return;
  // The hash must be exactly 32 bytes because it is copied whole into a base::Id32 further down; a
  // longer one would write past its end.
  if (!is_context_type(*invite.context_type) || invite.context->size() != 32 || invite.hash->size() != 32) return;

  // A failed lookup stops here and does not count as "no members". A context document that has not
  // reached this device yet is therefore left for a later run.
  auto members = member_ids(rendered, *invite.context_type, *invite.context);
  if (!members.ok()) return;
  // Comparing user ids before the edit does what $addToSet alone would not: an existing member
  // whose entry has another role or profile hash differs from the entry built here, and would get
  // a second one. It also spares the log replay for those already admitted.
  if (std::find(members->begin(), members->end(), *invite.invitee) != members->end()) return;
  if (!services || !services->store) return;
  store::Store& store = *services->store;

  base::Id32 root;
  std::copy(invite.hash->begin(), invite.hash->end(), root.begin());
  auto log = store.replay_versions(root, std::numeric_limits<uint64_t>::max(), 0);
  if (!log.ok() || !log.value()) return;
  auto acceptance = earliest_acceptance(log.value()->edits, *invite.invitee);
  // An "accepted" status in the rendered row is not enough by itself; without a matching
  // acceptance in the log nobody is admitted.
  if (!acceptance) return;

  CborValue::Map add;
  add.emplace_back(CborValue::text("members"), member_entry(*invite.invitee, acceptance->profile_hash));
  CborValue::Map update;
  update.emplace_back(CborValue::text("$addToSet"), CborValue::map(std::move(add)));
  auto parsed = operators::parse_update(CborValue::map(std::move(update)));
  if (!parsed.ok()) return;

  // The filter names the context document, not the invitation, since the members list lives there.
  const store::Filter filter = store::Filter::eq(store::Filter{}, "hash", CborValue::bytes(*invite.context));
  auto edited = store.apply_local_edit(*invite.uid, filter, parsed.value(), std::nullopt);
  // The failure is logged and not returned, so the loop in admit_accepted_invitees goes on with
  // the next invitation, and no notification is sent for this one.
  if (!edited.ok()) {
    rendered_sql::log_line("[invites] join member failed: ", edited.error().text());
    return;
  }
  app_base::sync::emit_peer_notify(bus);
}

}  // namespace

base::Result<std::vector<InviteRow>> read_accepted(const services::RenderedDb& rendered) {
  auto rows = frame::read_rendered(rendered, [](sqlite::Connection& conn) {
    return frame::query_rows<frame::HashContentRow>(conn, kReadAccepted, {}, &frame::next_hash_content_row);
  });
  if (!rows.ok()) return base::err("read accepted: " + rows.error().message);
  std::vector<InviteRow> out;
  for (auto& row : rows.value()) {
    if (row.hash.size() != 32) continue;
    auto json = parse_json(row.content);
    if (!json) continue;
    // The hash comes from its own column and is passed in beside the content; admit needs it to
    // replay the invitation's log.
    out.push_back(parse_invite(*json, std::move(row.hash)));
  }
  return out;
}

base::Result<std::vector<Bytes>> member_ids(const services::RenderedDb& rendered, const std::string& type,
                                            base::ByteView hash) {
  // Must come before the statement text is built, because type becomes part of it.
  if (!is_plain_name(type)) return base::err("invalid context_type " + type);
  const std::string sql = "SELECT hash, content FROM " + type + " WHERE hash = ? LIMIT 1";
  // The six context types' texts are kept from run to run; any other is
  // prepared for one use.
  const frame::Text kept = is_context_type(type) ? frame::Text::Fixed : frame::Text::Built;
  auto rows = frame::read_rendered(rendered, [&](sqlite::Connection& conn) {
    return frame::query_rows<frame::HashContentRow>(conn, sql, {Bytes(hash.begin(), hash.end())},
                                                    &frame::next_hash_content_row, kept, 1);
  });
  if (!rows.ok()) return base::err(type + " lookup: " + rows.error().message);
  if (rows->empty()) return base::err(type + " " + base::to_hex(hash) + " not found");
  const frame::HashContentRow& row = rows->front();
  if (row.hash.size() != 32) return base::err("expected 32-byte hash, got " + std::to_string(row.hash.size()) + " bytes");
  auto json = parse_json(row.content);
  // Content that does not parse gives an empty list, whereas a missing row is an error; callers
  // see the two differently.
  if (!json) return std::vector<Bytes>{};
  return member_uids(*json);
}

void admit_accepted_invitees(const services::SharedServices& services, const services::RenderedDb& rendered,
                             app_base::SignalBus& bus) {
  // The accepted rows are fully read before the first admit, so its lookups and edits do not run
  // inside this read's callback. If the read itself fails, the whole run ends.
  auto accepted = read_accepted(rendered);
  if (!accepted.ok()) {
    rendered_sql::log_line("[invites] read accepted: ", accepted.error().text);
    return;
  }
  for (const auto& invite : accepted.value()) admit(services, rendered, bus, invite);
}

void pull_member_profiles(const services::RenderedDb& rendered, backend::SharedState& shared,
                          app_base::SignalBus& bus) {
  // Filled inside the callback and used after it. The pairs own their bytes, since the rows and
  // the parsed JSON they come from are gone by then.
  std::vector<std::pair<Bytes, Bytes>> roots;
  frame::read_rendered(rendered, [&](sqlite::Connection& conn) {
    for (const char* table : kContextTypes) {
      const std::string sql = std::string("SELECT content, luid FROM ") + table;
      auto rows = frame::query_rows<ContextRow>(conn, sql, {}, &next_context_row);
      // One table that cannot be read, for example because it does not exist yet, does not keep
      // the remaining tables from being scanned.
      if (!rows.ok()) continue;
      for (const auto& row : rows.value()) {
        if (!row.luid) continue;
        auto json = parse_json(row.content);
        if (!json) continue;
        // Yields one pair for each profile hash found: a row whose members list gives three hashes
        // adds three roots, all for that row's luid.
        for (auto& profile : member_profile_hashes(*json)) roots.emplace_back(*row.luid, std::move(profile));
      }
    }
  });
  // The result is discarded on purpose of the loop: a root that cannot be added must not keep the
  // later ones from being tried.
  for (const auto& [luid, profile] : roots) (void)app_state::add_pull_root(shared, luid, profile, bus);
}

}  // namespace invites
