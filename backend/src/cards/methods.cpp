#include "cards/methods.hpp"

#include "app_state/entries.hpp"
#include "base/hex.hpp"
#include "document-store/render_sqlite.hpp"
#include "frame/helpers.hpp"
#include "frame/list_rows.hpp"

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
constexpr const char* kCardRef = "SELECT json_extract(content, '$.ref.__buf') FROM card WHERE lower(hex(hash)) = ?1";

// The first `refType` entry whose value is a text.
std::optional<std::string> ref_type(const CborValue& args) {
  const auto* a = args.as_array();
  const auto* options = a && !a->empty() ? a->front().as_map() : nullptr;
  if (!options) return std::nullopt;
  for (const auto& [k, v] : *options) {
    const std::string* key = k.as_text();
    if (key && *key == "refType" && v.is_text()) return *v.as_text();
  }
  return std::nullopt;
}

sqlite::EngineResult<std::optional<std::optional<std::string>>> read_nullable_text(sqlite::Statement& st) {
  auto more = st.step();
  if (!more.ok()) return std::move(more).error();
  if (!more.value()) return std::optional<std::optional<std::string>>();
  auto t = st.text_or_null(0);
  if (!t.ok()) return std::move(t).error();
  return std::optional<std::optional<std::string>>(std::move(t).value());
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

}  // namespace

frame::Answer card_list(const services::RenderedDb& rendered, const CborValue& args) {
  const frame::Paging paging = frame::page_args(args);
  const auto type = ref_type(args);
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

frame::Answer card_open(const OpenHandles& h, const CborValue& args) {
  const auto* a = args.as_array();
  if (!a) return frame::failure(frame::kMalformed, kOpenArgs);
  const base::Bytes* uid = frame::bytes_at(*a, 0);
  const base::Bytes* card = frame::bytes_at(*a, 1);
  if (!uid || !card) return frame::failure(frame::kMalformed, kOpenArgTypes);

  auto found = frame::read_rendered(h.rendered, [&](sqlite::Connection& conn) {
    return frame::query_rows<std::optional<std::string>>(conn, kCardRef, {frame::hex_encode(*card)},
                                                       &read_nullable_text, frame::Text::Fixed, 1);
  });
  if (!found.ok() || found.value().empty() || !found.value().front())
    return frame::failure(frame::kNotFound, kCardNotFound);
  const std::string ref_hex = *found.value().front();
  auto ref = base::from_hex(ref_hex);
  if (!ref) return frame::failure(frame::kFailed, kRefNotHash);

  const bool present = held_in_a_type_table(h, ref_hex);
  if (!present) {
    if (!h.shared || !h.bus) return frame::failure(frame::kFailed, "card.open: no shared state");
    auto added = app_state::add_pull_root(*h.shared, *uid, ref.value(), *h.bus);
    if (!added.ok()) return std::move(added).error();
  }
  CborValue::Map answer;
  answer.emplace_back(CborValue::text("ref"), CborValue::bytes(std::move(ref).value()));
  answer.emplace_back(CborValue::text("present"), CborValue::boolean(present));
  return CborValue::map(std::move(answer));
}

}  // namespace cards
