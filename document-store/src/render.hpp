// The document's projections for the read tables: the flat rendering that
// becomes its row in its type table, and the temporal rows that keep the
// history of list items (members of a group, for example) in side tables.
//
// Thread safety: pure functions, except that the temporal changes read the
// store's types registry under its read lock (only while copying the list
// of temporal fields).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "document-store/domain.hpp"
#include "document-store/records.hpp"
#include "document-store/store_error.hpp"
#include "document-store/type_def.hpp"

namespace store {
class Store;
}

namespace render {

// Every entry of the document except _id, root, prev, time, luid, _type,
// signed, update, createdAt and updatedAt (all duplicates included), then
// the creation time (the document's `time`, 0 when unusable), the update
// time and `luid`, each time entry as its setting says. Never fails.
domain::Document render_flat(const domain::Document& doc, const store::TimeFieldSetting& created,
                             const store::TimeFieldSetting& updated, uint64_t updated_at, base::ByteView luid);

// Appends one time entry: under the default name, under the setting's
// name, or not at all.
void push_time_field(cbor::CborValue::Map& map, const store::TimeFieldSetting& setting, std::string_view default_name,
                     uint64_t value);

}  // namespace render

namespace domain {

// The temporal rows of one write: for each temporal field of the type, in
// the type's order, the item comparison of the field's value in the
// previous and the new version. Nothing for an unregistered type.
store::StoreResult<std::vector<store::RenderRow>> temporal_changes(const store::Store& store,
                                                                   std::string_view type_name, const Id32& doc_hash,
                                                                   const Document* previous, const Document* next,
                                                                   int64_t time, std::optional<ByteView> author);

// Archive rows for every item of every temporal field of a removed document.
store::StoreResult<std::vector<store::RenderRow>> temporal_changes_removed(const store::Store& store,
                                                                           std::string_view type_name,
                                                                           const Id32& doc_hash, const Document& doc,
                                                                           int64_t time,
                                                                           std::optional<ByteView> author);

}  // namespace domain
