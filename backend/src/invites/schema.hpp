// The declaration of an invitation into a document.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "document-store/schema_decl.hpp"

namespace invites {

schema::SchemaDecl invite_schema();

}  // namespace invites
