// The application's own document types, each declared by its feature
// (fields, default write rules with the texts of their actions, and
// sharing), assembled in the order the store registers them.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <vector>

#include "document-store/schema_decl.hpp"

namespace backend {

// The sixteen declarations, in the order they are registered.
std::vector<schema::SchemaDecl> builtin_schemas();

}  // namespace backend
