// The declaration of a person's profile document.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "document-store/schema_decl.hpp"

namespace identities {

schema::SchemaDecl profile_schema();

}  // namespace identities
