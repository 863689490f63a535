// The declarations of the state documents of an identity's apps and hosts.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "document-store/schema_decl.hpp"

namespace app_state {

schema::SchemaDecl app_state_schema();
schema::SchemaDecl host_state_schema();

}  // namespace app_state
