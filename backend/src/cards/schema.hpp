// The declaration of a card: what the page shows for a document elsewhere.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "document-store/schema_decl.hpp"

namespace cards {

schema::SchemaDecl card_schema();

}  // namespace cards
