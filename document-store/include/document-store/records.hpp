// Records the store hands to and reads from its persistence and render
// handler: signatures, edit-log entries and render rows.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "document-store/domain.hpp"

namespace store {

// One entry of a `signed` list.
struct Signature {
  base::Bytes uid;
  std::string algo;
  base::Bytes sign;
  std::optional<base::Bytes> signer_id;  // `signerId`
  std::optional<base::Bytes> claim;
  bool operator==(const Signature&) const = default;
};

// One entry of the edit log: a genesis document or an edit record.
struct LogEntry {
  base::Id32 hash{};                 // SHA-256 of `cbor`
  std::optional<base::Id32> prev;    // absent only for a genesis
  base::Id32 root{};
  std::optional<std::string> doc_type;
  int64_t time = 0;                  // the record's own time, Unix ms
  int64_t received_at = 0;           // when this device stored it, Unix ms
  base::Bytes cbor;                  // canonical bytes, without `signed`
  // The signatures; an empty list and an absent one are distinct.
  std::optional<std::vector<Signature>> signed_;
  bool operator==(const LogEntry&) const = default;
};

// One change handed to the render handler.
struct RenderRow {
  // Write the document's row into its type table.
  struct Upsert {
    std::string table;  // the document's _type
    base::Id32 hash{};
    Document doc;       // the flat rendering
  };
  // Remove the document's row from its type table.
  struct Delete {
    std::string table;
    base::Id32 hash{};
  };
  // Add one active item row to a temporal table.
  struct TemporalInsert {
    std::string table;
    Document row;  // the item with hash, docHash, addedAt and maybe addedBy
  };
  // Close the active rows of one document whose key matches.
  struct TemporalArchive {
    std::string table;
    base::Id32 doc_hash{};
    std::string key_field;
    cbor::CborValue key_value;
    int64_t removed_at = 0;
    std::optional<base::Bytes> removed_by;
  };

  std::variant<Upsert, Delete, TemporalInsert, TemporalArchive> row;

  const Upsert* as_upsert() const { return std::get_if<Upsert>(&row); }
  const Delete* as_delete() const { return std::get_if<Delete>(&row); }
  const TemporalInsert* as_temporal_insert() const { return std::get_if<TemporalInsert>(&row); }
  const TemporalArchive* as_temporal_archive() const { return std::get_if<TemporalArchive>(&row); }
};

}  // namespace store
