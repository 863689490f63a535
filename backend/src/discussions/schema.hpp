// The declarations of discussions and the comments under them.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "document-store/schema_decl.hpp"

namespace discussions {

schema::SchemaDecl discussion_schema();
schema::SchemaDecl comment_schema();

}  // namespace discussions
