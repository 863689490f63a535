#include "cards/methods.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "app_state/entries.hpp"
#include "base/hex.hpp"
#include "document-store/render_sqlite.hpp"
#include "frame/page_arguments.hpp"
#include "frame/rendered_rows.hpp"
#include "frame/list_rows.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace cards {

using cbor::CborValue;

namespace {

// Each list with its form that leaves out rows whose content is not JSON.
constexpr frame::ListSql kCardList = {
    "SELECT hash, content FROM card ORDER BY json_extract(content, '$.updatedAt') DESC LIMIT ?1 OFFSET ?2",
    "SELECT hash, content FROM card WHERE json_valid(content) "
    "ORDER BY json_extract(content, '$.updatedAt') DESC LIMIT ?1 OFFSET ?2"};
constexpr frame::ListSql kCardListOfType = {
    "SELECT hash, content FROM card WHERE json_extract(content, '$.refType') = ?1 "
    "ORDER BY json_extract(content, '$.updatedAt') DESC LIMIT ?2 OFFSET ?3",
    "SELECT hash, content FROM card WHERE json_valid(content) AND json_extract(content, '$.refType') = ?1 "
    "ORDER BY json_extract(content, '$.updatedAt') DESC LIMIT ?2 OFFSET ?3"};
constexpr frame::ListSql kInviteList = {
    "SELECT hash, content FROM invite ORDER BY json_extract(content, '$.createdAt') DESC",
    "SELECT hash, content FROM invite WHERE json_valid(content) ORDER BY json_extract(content, '$.createdAt') DESC"};
constexpr const char* kCardRef =
    "SELECT json_extract(content, '$.ref.__buf'), json_extract(content, '$.parentRef.__buf') FROM card "
    "WHERE lower(hex(hash)) = ?1";
// The parent named by some card of the document `?1`.
constexpr const char* kParentOfRef =
    "SELECT json_extract(content, '$.parentRef.__buf') FROM card WHERE lower(json_extract(content, '$.ref.__buf')) = ?1 "
    "AND json_extract(content, '$.parentRef.__buf') IS NOT NULL LIMIT 1";
// As deep as a card's own walk for a public entry looks.
constexpr size_t kMaxParents = 32;

struct CardRefs {
  std::optional<std::string> ref;
  std::optional<std::string> parent;
};

sqlite::EngineResult<std::optional<std::optional<std::string>>> read_nullable_text(sqlite::Statement& st) {
  auto more = st.step();
  if (!more.ok()) return std::move(more).error();
  if (!more.value()) return std::optional<std::optional<std::string>>();
  auto t = st.text_or_null(0);
  if (!t.ok()) return std::move(t).error();
  return std::optional<std::optional<std::string>>(std::move(t).value());
}

sqlite::EngineResult<std::optional<CardRefs>> read_card_refs(sqlite::Statement& st) {
  auto more = st.step();
  if (!more.ok()) return std::move(more).error();
  if (!more.value()) return std::optional<CardRefs>();
  auto ref = st.text_or_null(0);
  if (!ref.ok()) return std::move(ref).error();
  auto parent = st.text_or_null(1);
  if (!parent.ok()) return std::move(parent).error();
  return std::optional<CardRefs>(CardRefs{std::move(ref).value(), std::move(parent).value()});
}

sqlite::EngineResult<std::optional<int64_t>> read_integer_row(sqlite::Statement& st) {
  auto more = st.step();
  if (!more.ok()) return std::move(more).error();
  if (!more.value()) return std::optional<int64_t>();
  auto i = st.integer(0);
  if (!i.ok()) return std::move(i).error();
  return std::optional<int64_t>(i.value());
}

// Whether some type table holds a row whose hash is `ref_hex`; a type
// without a table, or any failing statement, moves on to the next type.
bool held_in_a_type_table(const OpenHandles& h, const std::string& ref_hex) {
  if (!h.services || !h.services->store) return false;
  const std::vector<std::string> types = h.services->store->schema_names();
  return frame::read_rendered(h.rendered, [&](sqlite::Connection& conn) {
    for (const auto& type : types) {
      const std::string sql = "SELECT 1 FROM " + render_sqlite::quoted_name(render_sqlite::table_name(type)) +
                              " WHERE lower(hex(hash)) = ?1 LIMIT 1";
      auto rows = frame::query_rows<int64_t>(conn, sql, {ref_hex}, &read_integer_row, frame::Text::Built, 1);
      if (rows.ok() && !rows.value().empty()) return true;
    }
    return false;
  });
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The parent that some card of the document `ref_hex` names, if any.
std::optional<std::string> parent_named_by_a_card(const OpenHandles& h, const std::string& ref_hex) {
  auto rows = frame::read_rendered(h.rendered, [&](sqlite::Connection& conn) {
    return frame::query_rows<std::optional<std::string>>(conn, kParentOfRef, {ref_hex}, &read_nullable_text,
                                                       frame::Text::Fixed, 1);
  });
  if (!rows.ok() || rows.value().empty()) return std::nullopt;
  return rows.value().front();
}

// A store takes a child only under its parent's rules, and a pull brings a
// tree from its root down: a document whose parent is not here never
// arrives. The parents this device lacks, nearest first, as the cards that
// reached it name them; the walk ends at a held parent, at a parent no card
// names, at a reference that is not a hash, or at a loop.
std::vector<base::Bytes> missing_parents(const OpenHandles& h, const std::string& ref_hex,
                                         std::optional<std::string> parent_hex) {
  std::vector<base::Bytes> out;
  std::set<std::string> seen{lower(ref_hex)};
  while (parent_hex && out.size() < kMaxParents) {
    const std::string hex = lower(*parent_hex);
    auto parent = base::from_hex(hex);
    if (!parent || parent->size() != 32 || !seen.insert(hex).second) break;
    if (held_in_a_type_table(h, hex)) break;
    out.push_back(std::move(parent).value());
    parent_hex = parent_named_by_a_card(h, hex);
  }
  return out;
}

}  // namespace

page::Shape<page::Options<ListOptions>> list_shape() {
  page::Options<ListOptions> options;
  options.entry = [](std::string_view key, const CborValue& value, ListOptions& o) {
    if (frame::paging_entry(key, value, o.paging)) return;
    if (key == "refType" && !o.ref_type && value.is_text()) o.ref_type = *value.as_text();
  };
  return page::shape(page::Wording::none(), std::move(options));
}

frame::Answer card_list(const services::RenderedDb& rendered, const ListOptions& options) {
  const frame::Paging& paging = options.paging;
  const auto& type = options.ref_type;
  auto rows = frame::read_rendered(rendered, [&](sqlite::Connection& conn) {
    if (type)
      return frame::query_list_rows<frame::HashContentRow>(
          conn, "card.list", kCardListOfType, {*type, frame::sql_count(paging.limit), frame::sql_count(paging.skip)},
          &frame::next_hash_content_row);
    return frame::query_list_rows<frame::HashContentRow>(conn, "card.list", kCardList,
                                                     {frame::sql_count(paging.limit), frame::sql_count(paging.skip)},
                                                     &frame::next_hash_content_row);
  });
  if (!rows.ok()) return frame::db_failure("card.list", rows.error());
  return frame::rows_to_array(std::span<const frame::HashContentRow>(rows.value()));
}

frame::Answer invite_list(const services::RenderedDb& rendered) {
  auto rows = frame::read_rendered(rendered, [](sqlite::Connection& conn) {
    return frame::query_list_rows<frame::HashContentRow>(conn, "invite.list", kInviteList, {}, &frame::next_hash_content_row);
  });
  if (!rows.ok()) return frame::db_failure("invite.list", rows.error());
  return frame::rows_to_array(std::span<const frame::HashContentRow>(rows.value()));
}

page::Shape<page::Bytes, page::Bytes> open_shape() {
  return page::shape(page::Wording::only(kOpenArgTypes, kOpenArgs), page::Bytes{}, page::Bytes{});
}

frame::Answer card_open(const OpenHandles& h, const base::Bytes& uid, const base::Bytes& card) {

  auto found = frame::read_rendered(h.rendered, [&](sqlite::Connection& conn) {
    return frame::query_rows<CardRefs>(conn, kCardRef, {base::to_hex(card)}, &read_card_refs,
                                       frame::Text::Fixed, 1);
  });
  if (!found.ok() || found.value().empty() || !found.value().front().ref)
    return rpc::error(rpc::Code::NotFound, kCardNotFound);
  const std::string ref_hex = *found.value().front().ref;
  auto ref = base::from_hex(ref_hex);
  if (!ref) return rpc::error(rpc::Code::Failed, kRefNotHash);

  const bool present = held_in_a_type_table(h, ref_hex);
  if (!present) {
    if (!h.shared || !h.bus) return rpc::error(rpc::Code::Failed, "card.open: no shared state");
    // The farthest parent first, so that every pull that the roots start
    // finds the parents of what it brings already wanted.
    std::vector<base::Bytes> roots;
    if (ref->size() == 32) roots = missing_parents(h, ref_hex, found.value().front().parent);
    std::reverse(roots.begin(), roots.end());
    roots.push_back(ref.value());
    for (const auto& root : roots) {
      auto added = app_state::add_pull_root(*h.shared, uid, root, *h.bus);
      if (!added.ok()) return std::move(added).error();
    }
  }
  CborValue::Map answer;
  answer.emplace_back(CborValue::text("ref"), CborValue::bytes(std::move(ref).value()));
  answer.emplace_back(CborValue::text("present"), CborValue::boolean(present));
  return CborValue::map(std::move(answer));
}

}  // namespace cards
