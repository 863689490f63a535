// The pure helpers of the store's writes: edit records and signing intents,
// the update document a parsed program renders back to, signature maps, the
// clock, the licence identifier, positional binding of update paths, the
// save diff, and the rendering of declared write rules.
//
// An edit record is a map {root, prev, uid, time, _type?, update, share?,
// write?}; its hash is the document hash of its canonical encoding, and the
// canonical bytes (without `signed`) are what the log keeps. Signatures
// travel beside the record, never inside the hashed bytes.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "document-store/doc_cbor.hpp"
#include "document-store/domain.hpp"
#include "base/expected.hpp"
#include "document-store/operators.hpp"
#include "document-store/permission.hpp"
#include "document-store/records.hpp"
#include "document-store/schema_decl.hpp"
#include "document-store/store_error.hpp"

namespace store {

using base::ByteView;
using base::Bytes;
using base::Id32;
using cbor::CborValue;

// What a signature covers: {intent: "create", type, time} for a new
// document, {intent: "edit", root, time} for an edit or a restore.
struct Intent {
  enum class Kind { Create, Edit };
  Kind kind = Kind::Edit;
  std::string type;  // Create
  Id32 root{};       // Edit
  uint64_t time = 0;

  static Intent create(std::string type, uint64_t time) { return {Kind::Create, std::move(type), {}, time}; }
  static Intent edit(const Id32& root, uint64_t time) { return {Kind::Edit, {}, root, time}; }
};

// The canonical encoding of the intent map.
base::Expected<Bytes, CodecError> intent_bytes(const Intent& intent);

// The update document of a parsed program: "$set", "$unset" (path -> ""),
// "$inc", "$push", "$pull", "$pullAll", "$addToSet" (a value, or {"$each":
// [...]}), "$delete": true, "$restore": true; empty operators left out.
CborValue update_to_value(const operators::Update& update);
// A map with one text key per path and a copy of each value.
CborValue path_map_to_value(const operators::PathMap<CborValue>& paths);

// {uid, algo, sign, signerId?, claim?}.
CborValue signed_to_value(const Signature& signature);
std::vector<Signature> clone_signatures(const std::vector<Signature>& signatures);

// Wall-clock Unix milliseconds; 0 before 1970.
uint64_t now_millis();

// The update with every positional "$" segment bound to the element the
// edit filter selected; nothing when no path holds one (use the update as
// it is); FilterError::Invalid for the first path that cannot be bound.
base::Expected<std::optional<operators::Update>, operators::FilterError> bind_positional_paths(
    const operators::Update& update, const std::vector<operators::PositionalBinding>& bindings);

// ---- Save diff ----------------------------------------------------------------

struct DiffLimits {
  size_t max_changes = 3;
  size_t max_depth = 10;
};

struct PathChanges {
  std::vector<std::pair<std::string, CborValue>> sets;
  std::vector<std::string> unsets;
};

// The changes from `previous` to `next`, or nothing when the value must be
// replaced whole (past max_depth, a change of kind, arrays of different
// lengths, or more than max_changes changes in one container).
std::optional<PathChanges> diff_values(const CborValue& previous, const CborValue& next, size_t max_changes,
                                       size_t max_depth, size_t depth);
// The $set/$unset program turning one content map into the other; nothing
// when they hold the same content.
std::optional<operators::Update> diff_to_update(const CborValue& previous, const CborValue& next,
                                                const DiffLimits& limits);
// Appends (key, value) to a map; nothing happens to a non-map.
void map_push_text(CborValue& map, std::string_view key, CborValue value);

// ---- Write rules ---------------------------------------------------------------

// A permission in the form declarations and documents write it.
CborValue permission_to_value(const permission::Permission& permission);
// The declaration's write rules as the `write` map documents carry:
// "$delete", "$child" (per child type: "$create", "$delete", field rules),
// then the field rules.
CborValue write_rules_to_value(const schema::SchemaDecl& decl);

// ---- Order of a root's log --------------------------------------------------------

// The order a root's log is replayed in, whatever the writers' clocks
// said: the genesis first, then time, then hash. A peer's clock may put an
// edit before the genesis it edits; it still comes after it here.
bool replay_order_less(const LogEntry& a, const LogEntry& b);

// ---- Error classes --------------------------------------------------------------

// The answer code of a failed edit's filter: 409 when the document no
// longer matches (stale), 400 when the filter itself is unusable; nothing
// for any other error.
std::optional<int> filter_status(const StoreError& error);

}  // namespace store
