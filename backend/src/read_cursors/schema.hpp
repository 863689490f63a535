// The declaration of a read cursor: how far a person has read a discussion.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "document-store/schema_decl.hpp"

namespace read_cursors {

schema::SchemaDecl read_cursor_schema();

}  // namespace read_cursors
