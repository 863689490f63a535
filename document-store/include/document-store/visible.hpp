// The share visibility test of one stored document, for callers that read
// the documents themselves and hold the viewer's context
// (Store::visibility_context).
#pragma once

#include "base/bytes.hpp"
#include "document-store/domain.hpp"
#include "document-store/visibility.hpp"

namespace share {

// True when the requester may see the document, its ancestors' policies
// included while the document refers to its parent.
bool is_visible_to(ByteView peer, const Id32& hash, const Document& doc, const VisibilityContext& ctx);

}  // namespace share
