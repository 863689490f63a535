// The `forumStatement` type: one reader's score, mark, moderation decision
// or fallacy annotation about a forum post, a forum comment or a person.
// Its author may change the verdict (score, note, label, fallacy, effect)
// and withdraw it; what it is about (forum, kind, subject) never changes,
// and statements are never deleted.
//
// Thread safety: pure function.
#pragma once

#include "document-store/schema_decl.hpp"

namespace statements {

// A fresh declaration of the type.
schema::SchemaDecl forum_statement_schema();

}  // namespace statements
