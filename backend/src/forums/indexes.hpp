// The indexes that make the per-forum reads of the rendered forum tables
// index lookups: posts, comments and statements by their forum key.
//
// Thread safety: waits for the database lock on the calling thread (see
// rendered_sql::with_lock).
#pragma once

#include "sorv-core-services/services.hpp"

namespace forums {

// Creates the three indexes when missing; each failure is one line
// "[forums] create index: …" on standard error, and the next one runs.
void create_indexes(const services::RenderedDb& db);

}  // namespace forums
