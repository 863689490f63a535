// What the developer inspector reads of one document: its edit history
// rebuilt from the log, its flat rendering, and the check of a log entry's
// signatures. Reads only; writes and locks nothing.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "document-store/doc_cbor.hpp"
#include "edit_record.hpp"
#include "document-store/operators.hpp"
#include "document-store/persistence.hpp"
#include "document-store/store.hpp"
#include "render.hpp"

namespace store {

namespace {

template <typename T>
std::vector<T> page(std::vector<T> newest_first, uint64_t limit, uint64_t offset) {
  if (offset >= newest_first.size()) return {};
  auto begin = newest_first.begin() + static_cast<std::ptrdiff_t>(offset);
  const uint64_t left = static_cast<uint64_t>(newest_first.end() - begin);
  auto end = begin + static_cast<std::ptrdiff_t>(std::min(limit, left));
  return std::vector<T>(std::make_move_iterator(begin), std::make_move_iterator(end));
}

}  // namespace

StoreResult<std::optional<VersionHistory>> Store::replay_versions(const Id32& root, uint64_t limit,
                                                                  uint64_t offset) const {
  auto log = persistence_->log_of_root(root);
  if (!log.ok()) return StoreError(std::move(log).error());
  // The log comes ordered by the writers' clocks, and a peer's clock may
  // put an edit before the genesis it edits: the store's own order puts
  // the genesis first whatever its time.
  std::stable_sort(log->begin(), log->end(), replay_order_less);
  // Without its genesis no state of the document can be rebuilt.
  if (log->empty() || (*log)[0].prev) return std::optional<VersionHistory>();

  // This fold is not the stored state's (apply_inbound_envelope replays in
  // the same order, but a restore revives a deleted document there). The
  // history shows the log as it stands: one state per entry, each the
  // previous one with that entry's update applied, so once an entry deleted
  // the document every later state is absent. An entry that cannot be
  // applied changes nothing and carries its reason; the rest of the log
  // is still shown.
  auto genesis = decode_cbor_value((*log)[0].cbor);
  if (!genesis.ok()) return StoreError(std::move(genesis).error());
  std::vector<std::optional<Document>> states;
  std::vector<std::optional<std::string>> refused;
  states.reserve(log->size() - 1);
  refused.reserve(log->size() - 1);
  std::optional<Document> current = *genesis;
  for (size_t i = 1; i < log->size(); ++i) {
    if (!current) {
      states.emplace_back();
      refused.emplace_back();
      continue;
    }
    auto applied = [&]() -> StoreResult<std::optional<Document>> {
      auto rec = decode_cbor_value((*log)[i].cbor);
      if (!rec.ok()) return StoreError(std::move(rec).error());
      const CborValue* u = rec->get("update");
      if (!u) return StoreError(operators::OperatorError::invalid("edit envelope missing `update`"));
      auto parsed = operators::parse_update(*u);
      if (!parsed.ok()) return StoreError(std::move(parsed).error());
      auto next = operators::apply_update(*current, *parsed);
      if (!next.ok()) return StoreError(std::move(next).error());
      return std::move(next).value();
    }();
    if (!applied.ok()) {
      refused.emplace_back(applied.error().text());
    } else {
      current = std::move(applied).value();
      refused.emplace_back();
    }
    states.push_back(current);
  }

  VersionHistory h;
  h.genesis = std::move(genesis).value();
  h.edit_count = log->size() - 1;
  std::reverse(states.begin(), states.end());
  std::reverse(refused.begin(), refused.end());
  std::vector<LogEntry> edits(std::make_move_iterator(log->begin() + 1), std::make_move_iterator(log->end()));
  std::reverse(edits.begin(), edits.end());
  h.states = page(std::move(states), limit, offset);
  h.refused = page(std::move(refused), limit, offset);
  h.edits = page(std::move(edits), limit, offset);
  return std::optional<VersionHistory>(std::move(h));
}

StoreResult<std::optional<Document>> Store::render_for(const Id32& hash) const {
  auto row = persistence_->get_document(hash);
  if (!row.ok()) return StoreError(std::move(row).error());
  if (!*row) return std::optional<Document>();
  const StoredDocument& stored = **row;

  TimestampColumns columns;
  if (auto def = type_def(stored.doc.doc_type().value_or(""))) columns = def->timestamp_columns;

  // The update time is the newest logged change; a log that cannot be read
  // only costs the inspector that detail, so it falls back to the
  // document's own time.
  uint64_t updated_at = stored.doc.time().value_or(0);
  auto log = persistence_->log_of_root(hash);
  if (log.ok() && !log->empty()) updated_at = static_cast<uint64_t>(log->back().time);

  return std::optional<Document>(
      render::render_flat(stored.doc, columns.created_at, columns.updated_at, updated_at, ByteView(stored.luid)));
}

StoreResult<std::optional<std::vector<bool>>> Store::verify_signatures(const Id32& hash) const {
  auto entry = persistence_->log_entry(hash);
  if (!entry.ok()) return StoreError(std::move(entry).error());
  if (!*entry) return StoreError::not_found();
  if (!verifier_) return std::optional<std::vector<bool>>();
  const LogEntry& e = **entry;
  std::vector<bool> valid;
  if (!e.signed_) return std::optional<std::vector<bool>>(std::move(valid));

  const uint64_t time = static_cast<uint64_t>(e.time);
  const Intent intent = e.prev ? Intent::edit(e.root, time) : Intent::create(e.doc_type.value_or(""), time);
  auto claim = intent_bytes(intent);
  if (!claim.ok()) return StoreError(std::move(claim).error());
  valid.reserve(e.signed_->size());
  for (const Signature& s : *e.signed_) {
    valid.push_back(verifier_->verify(e.hash, s, ByteView(*claim), ByteView(e.cbor)) == VerifyOutcome::Valid);
  }
  return std::optional<std::vector<bool>>(std::move(valid));
}

}  // namespace store
