#include "document-store/persistence.hpp"

namespace store {

PersistenceResult<std::optional<Document>> Persistence::get_document_value(const base::Id32& hash) {
  auto stored = get_document(hash);
  if (!stored.ok()) return std::move(stored).error();
  if (!stored.value()) return std::optional<Document>();
  return std::optional<Document>(std::move(stored.value()->doc));
}

}  // namespace store
