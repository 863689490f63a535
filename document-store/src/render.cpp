/*
 * Derives from documents what the read tables need, without writing to a table. render_flat
 * rebuilds a document entry by entry and uses push_time_field for its two times. temporal_changes
 * compares two versions of a document, one temporal field after another, and
 * temporal_changes_removed is the same comparison with no next version.
 */
#include "render.hpp"

#include "document-store/store.hpp"

namespace render {

using cbor::CborValue;

// Appends without looking for an entry of the same name, so old entries have to be dropped
// beforehand, as render_flat does with createdAt and updatedAt.
void push_time_field(CborValue::Map& map, const store::TimeFieldSetting& setting, std::string_view default_name,
                     uint64_t value) {
  switch (setting.kind) {
    case store::TimeFieldSetting::Kind::Default:
      map.emplace_back(CborValue::text(std::string(default_name)), CborValue::uinteger(value));
      break;
    case store::TimeFieldSetting::Kind::Named:
      map.emplace_back(CborValue::text(setting.name), CborValue::uinteger(value));
      break;
    case store::TimeFieldSetting::Kind::Omitted:
      break;
  }
}

domain::Document render_flat(const domain::Document& doc, const store::TimeFieldSetting& created,
                             const store::TimeFieldSetting& updated, uint64_t updated_at, base::ByteView luid) {
  // Taken from `doc` itself, because the loop below leaves `time` out of the result.
  const uint64_t created_at = doc.time().value_or(0);
  CborValue::Map out;
  // Three more for the two times and the luid; skipped entries just leave room unused.
  out.reserve(doc.entries().size() + 3);
  for (const auto& [k, v] : doc.entries()) {
    // A key that is not text cannot be one of these names, so its entry is kept.
    if (const std::string* t = k.as_text()) {
      // luid, createdAt and updatedAt must go because they are appended afresh below and would
      // otherwise appear twice.
      if (*t == "_id" || *t == "root" || *t == "prev" || *t == "time" || *t == "luid" || *t == "_type" ||
          *t == "signed" || *t == "update" || *t == "createdAt" || *t == "updatedAt") {
        continue;
      }
    }
    out.emplace_back(k, v);
  }
  push_time_field(out, created, "createdAt", created_at);
  push_time_field(out, updated, "updatedAt", updated_at);
  out.emplace_back(CborValue::text("luid"), CborValue::bytes(luid));
  return domain::Document(std::move(out));
}

}  // namespace render

namespace domain {

store::StoreResult<std::vector<store::RenderRow>> temporal_changes(const store::Store& store,
                                                                   std::string_view type_name, const Id32& doc_hash,
                                                                   const Document* previous, const Document* next,
                                                                   int64_t time, std::optional<ByteView> author) {
  std::vector<store::RenderRow> rows;
  for (const auto& field : store.temporal_fields(type_name)) {
    // A null version reads like one without the field, so a new document is passed with a null
    // `previous` and a removed one with a null `next`.
    const CborValue* before = previous ? previous->get(field.field) : nullptr;
    const CborValue* after = next ? next->get(field.field) : nullptr;
    auto changes = store::temporal_item_changes(field, doc_hash, before, after, time, author);
    // An error in one field discards the rows gathered from earlier fields: the caller gets the
    // full set or none.
    if (!changes.ok()) return store::StoreError(std::move(changes).error());
    for (auto& r : *changes) rows.push_back(std::move(r));
  }
  return rows;
}

store::StoreResult<std::vector<store::RenderRow>> temporal_changes_removed(const store::Store& store,
                                                                           std::string_view type_name,
                                                                           const Id32& doc_hash, const Document& doc,
                                                                           int64_t time,
                                                                           std::optional<ByteView> author) {
  return temporal_changes(store, type_name, doc_hash, &doc, nullptr, time, author);
}

}  // namespace domain
