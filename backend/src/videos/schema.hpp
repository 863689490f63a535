// The declarations of video channels, their posts and subscriptions to them.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "document-store/schema_decl.hpp"

namespace videos {

schema::SchemaDecl channel_schema();
schema::SchemaDecl video_post_schema();
schema::SchemaDecl subscription_schema();

}  // namespace videos
